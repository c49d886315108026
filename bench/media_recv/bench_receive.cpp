// bench_receive [cycles]: figures of the receive-and-display pipeline on a loopback of its own.
//   - build and teardown times of the waiting and the running forms (median, worst);
//   - from the first looped-back packet to the first decoded local frame (detection + rebuild);
//   - CPU used by a display whose two streams both wait, over three seconds;
//   - resident memory and open descriptors over the build/teardown cycles.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "media/receive.h"
#include "media_recv/recv_support.h"
#include "platform/platform.h"
#include "util/clock.h"

using namespace recv_test;
using clk = std::chrono::steady_clock;

namespace {

double ms_since(clk::time_point t) { return std::chrono::duration<double, std::milli>(clk::now() - t).count(); }

double cpu_secs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void report(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-34s median %7.2f ms  worst %7.2f ms  (%zu runs)\n", what, v[v.size() / 2], v.back(), v.size());
    std::printf("RESULT\treceive pipeline: %s (median)\t%.2f\t-\tms\n", what, v[v.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 200;
    platform::tune_allocator();  // as the client does at start-up
    private_loopback();
    if (!init_gui()) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    test_window::get().install();
    auto v = std::make_unique<vid>();
    v->udp_timeout = 2000000000ull;
    v->s1.vport = 9999;
    v->s2.aport = 9998;

    // Build and teardown times.
    std::vector<double> build_wait, kill_wait, build_run, kill_run;
    for (int i = 0; i < 30; i++) {
        const bool running = i % 2;
        v->s1.state = running ? stream_state::running : stream_state::not_started;
        v->s2.state = running ? stream_state::running : stream_state::not_started;
        auto t = clk::now();
        video_init_pipeline_extra(v.get(), nullptr);
        (running ? build_run : build_wait).push_back(ms_since(t));
        pump_for(v.get(), 30);
        t = clk::now();
        video_kill_pipeline(v.get());
        (running ? kill_run : kill_wait).push_back(ms_since(t));
    }
    report("build, waiting forms", build_wait);
    report("teardown, waiting forms", kill_wait);
    report("build, running forms", build_run);
    report("teardown, running forms", kill_run);

    // First packet to first decoded frame of the local tile.
    std::vector<double> first_frame;
    for (int i = 0; i < 5; i++) {
        v->s1.state = stream_state::not_started;
        v->s2.state = stream_state::not_started;
        video_init_pipeline_extra(v.get(), nullptr);
        pump_for(v.get(), 100);
        buffer_counter sent;
        GstElement* sender = start_pipeline(h264_sender("127.0.0.1", 9999), [&](GstElement* p) {
            GstElement* out = gst_bin_get_by_name(GST_BIN(p), "out");
            sent.attach(out, "sink");
            gst_object_unref(out);
        });
        pump_until(v.get(), 10000, [&] { return sent.n > 0; });
        auto t = clk::now();
        buffer_counter frames;
        pump_until(v.get(), 10000, [&] {
            if (!frames.pad) frames.attach(element(v.get(), "local_avdec_h264"), "src");
            return frames.n > 0;
        });
        first_frame.push_back(ms_since(t));
        frames.detach();
        sent.detach();
        stop_pipeline(sender);
        video_kill_pipeline(v.get());
    }
    report("first packet to decoded frame", first_frame);

    // A waiting display: two black tiles at their frame rate.
    v->s1.state = stream_state::not_started;
    v->s2.state = stream_state::not_started;
    video_init_pipeline_extra(v.get(), nullptr);
    pump_for(v.get(), 500);
    const double c0 = cpu_secs();
    auto t = clk::now();
    pump_for(v.get(), 3000);
    const double waiting_cpu = 100.0 * (cpu_secs() - c0) / (ms_since(t) / 1000);
    std::printf("%-34s %5.1f %% of one core\n", "CPU of a waiting display", waiting_cpu);
    std::printf("RESULT\treceive pipeline: CPU of a waiting display\t%.1f\t-\t%% core\n", waiting_cpu);
    video_kill_pipeline(v.get());

    // Memory and descriptors over the cycles, every form of both branches.
    // Without media flowing; bench_memory measures the rebuilds of a visit with media.
    long rss0 = 0;
    int fds0 = 0;
    auto sample = [&](int at) {
        pump_for(nullptr, 20);
        std::printf("after %4d cycles: rss %7ld kB, open descriptors %d\n", at, rss_kb(), open_fds());
        if (at == 0) {
            rss0 = rss_kb();
            fds0 = open_fds();
        }
    };
    sample(0);
    for (int i = 0; i < cycles; i++) {
        set_cycle_forms(v.get(), i);
        video_init_pipeline_extra(v.get(), nullptr);
        pump_for(v.get(), 0);
        video_kill_pipeline(v.get());
        if ((i + 1) % 50 == 0) sample(i + 1);
    }
    std::printf("RESULT\treceive pipeline: RSS growth over %d build/teardown cycles, no media\t%.1f\t-\tMB\n", cycles,
                double(rss_kb() - rss0) / 1024);
    std::printf("RESULT\treceive pipeline: descriptor growth over %d cycles, no media\t%d\t-\tcount\n", cycles,
                open_fds() - fds0);
    return 0;
}
