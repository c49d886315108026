// bench_memory stalls|short|rebuilds [count]: resident memory, descriptors and threads of the
// receive pipeline of a visit while media flows, as in a visit behind a NAT (namespaces of its
// own, coturn as the STUN server, the remote party sending from the STUN server's address).
//   stalls   the remote party goes silent for 2.5 s, count times (10); each silence is caught,
//            the remote stream goes back to fresh ICE streams, the party sends to their ports
//            and the stream runs again (two rebuilds per stall);
//   short    silences of 1.5 s, count times (6): too short for the silence rule, no rebuild;
//   rebuilds count rebuilds of the ICE form (60) with data flowing: each one is followed by
//            the detection of the party's media on the new ports and a running rebuild.
// Memory is read as it is, without trimming: what the process holds is what the user pays.
// Before and after are medians over two seconds of the running visit, after three warm-up
// cycles. The stalls also give how soon the picture is back: from the first packet the party
// sends after the silence (a fresh sender, so a key frame) to the first picture composed after
// the remote decoder's next frame. A picture that waited for the next key frame would take the
// sender's key-frame interval, 1 s.
// Prints RESULT lines (before, after, drift) for bench.sh.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/ice.h"
#include "media/receive.h"
#include "media_recv/recv_support.h"
#include "nat_env.h"
#include "platform/platform.h"
#include "util/log.h"

using namespace recv_test;

namespace {

// When the party's first packet after a silence left, and when the picture came back.
std::atomic<int64_t> resumed_at{0}, decoded_at{0}, drawn_at{0};

int64_t now_us() { return g_get_monotonic_time(); }

GstPadProbeReturn first_sent(GstPad*, GstPadProbeInfo*, gpointer) {
    int64_t zero = 0;
    resumed_at.compare_exchange_strong(zero, now_us());
    return GST_PAD_PROBE_REMOVE;
}

GstPadProbeReturn remote_decoded(GstPad*, GstPadProbeInfo*, gpointer) {
    if (resumed_at == 0) return GST_PAD_PROBE_OK;
    int64_t zero = 0;
    decoded_at.compare_exchange_strong(zero, now_us());
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn composed(GstPad*, GstPadProbeInfo*, gpointer) {
    if (decoded_at == 0) return GST_PAD_PROBE_OK;
    int64_t zero = 0;
    drawn_at.compare_exchange_strong(zero, now_us());
    return GST_PAD_PROBE_OK;
}

void probe(GstElement* e, const char* pad_name, GstPadProbeCallback cb) {
    GstPad* pad = gst_element_get_static_pad(e, pad_name);
    if (!pad) return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, cb, nullptr, nullptr);
    gst_object_unref(pad);
}

void on_element_added(GstBin*, GstElement* e, gpointer) {
    if (g_strcmp0(GST_OBJECT_NAME(e), "kestrin_avdec_h264") == 0) probe(e, "src", remote_decoded);
}

// Each build of the receive pipeline: watch its remote decoder and its composed pictures.
void watch_build(vid* v, void*) {
    g_signal_connect(v->pipe.get(), "element-added", G_CALLBACK(on_element_added), nullptr);
    probe(v->dis.sink.get(), "sink", composed);
}

// The remote party: a video and an audio sender, each on its own facility socket, with a
// valve that silences it.
struct party {
    GstElement* video = nullptr;
    GstElement* audio = nullptr;
    void stop() {
        stop_pipeline(video);
        stop_pipeline(audio);
    }
    // Sends to the ports of the current ICE streams; false when they have none.
    bool aim(vid* v, NiceAgent* agent) {
        stop();
        char va[65] = {}, aa[65] = {};
        int pv = 0, pa = 0;
        pump_until(v, 5000, [&] {
            pv = get_selected_port(agent, v->nice_stream[0], nullptr, va);
            pa = get_selected_port(agent, v->nice_stream[1], nullptr, aa);
            return pv && pa;
        });
        if (!pv || !pa) return false;
        int vfd = bench_nat::facility_socket(va, pv), afd = bench_nat::facility_socket(aa, pa);
        if (vfd < 0 || afd < 0) return false;
        video = start_sender_on_socket(h264_sender(va, pv, "! video/x-raw,format=I420 ! valve name=gate"), vfd);
        if (video) {
            GstElement* out = gst_bin_get_by_name(GST_BIN(video), "out");
            probe(out, "sink", first_sent);
            gst_object_unref(out);
        }
        audio = start_sender_on_socket(speex_sender(aa, pa, 440, "! valve name=gate"), afd);
        return video && audio;
    }
    void silence(bool on) {
        for (GstElement* p : {video, audio}) {
            if (!p) continue;
            GstElement* g = gst_bin_get_by_name(GST_BIN(p), "gate");
            g_object_set(g, "drop", on ? TRUE : FALSE, nullptr);
            gst_object_unref(g);
        }
    }
};

struct sample {
    long rss;
    int fds, threads;
};
sample now() { return {rss_kb(), open_fds(), kt::threads()}; }

// The running visit settled: both streams running and decoding, then the median of each
// figure over two seconds, so that before and after are read in the same state.
sample settled(vid* v) {
    pump_until(v, 5000,
               [&] { return v->s1.state == stream_state::running && v->s2.state == stream_state::running; });
    pump_for(v, 1000);
    std::vector<long> rss;
    std::vector<int> fds, thr;
    for (int i = 0; i < 10; i++) {
        pump_for(v, 100);
        sample s = now();
        rss.push_back(s.rss);
        fds.push_back(s.fds);
        thr.push_back(s.threads);
    }
    std::sort(rss.begin(), rss.end());
    std::sort(fds.begin(), fds.end());
    std::sort(thr.begin(), thr.end());
    return {rss[5], fds[5], thr[5]};
}

void print(const char* what, const sample& s) {
    std::printf("%-28s rss %7ld kB  descriptors %4d  threads %3d\n", what, s.rss, s.fds, s.threads);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        // Each kind in a fresh process, so none starts from another's memory.
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
        int rc = 0;
        for (const char* m : {"stalls", "short", "rebuilds"}) {
            const std::string cmd = std::string(self) + " " + m;
            rc |= std::system(cmd.c_str());
        }
        return rc ? 1 : 0;
    }
    const std::string mode = argv[1];
    // Resident memory levels off after the warm-up cycles (the samples between the
    // cycles stay within their noise of a few MB), so a few tens of cycles show what hundreds do.
    const int count = argc > 2 ? std::atoi(argv[2]) : mode == "stalls" ? 10 : mode == "short" ? 6 : 60;
    platform::tune_allocator();  // as the client does at start-up
    bench_nat::stop_on_signals();
    if (!bench_nat::start()) {
        std::fprintf(stderr, "namespaces or coturn did not start (needs root)\n");
        return 1;
    }
    if (!init_gui()) {
        std::fprintf(stderr, "no display\n");
        bench_nat::stop();
        return 1;
    }
    test_window::get().install();
    NiceAgent* agent = create_agent(bench_nat::facility_addr, 3478, g_main_context_default());
    auto v = std::make_unique<vid>();
    v->udp_timeout = 2000000000ull;
    v->agent = agent;
    v->s1.vport = 9999;
    video_new_pipeline_cb = watch_build;
    video_clean_pipeline(v.get());

    // The local picture, looped back as the capture pipeline does.
    // In I420 as the capture pipeline sends it; left to itself, x264 here picks 4:4:4 10-bit.
    GstElement* local = start_pipeline(h264_sender("127.0.0.1", 9999, "! capsfilter caps=video/x-raw,format=I420"));
    party remote;
    int failures = 0;
    auto wait_running = [&] {
        return pump_until(v.get(), 8000, [&] {
            return v->s1.state == stream_state::running && v->s2.state == stream_state::running && v->pipe.get();
        });
    };
    auto wait_waiting_ice = [&](unsigned last) {
        return pump_until(v.get(), 8000,
                          [&] { return v->s2.state == stream_state::waiting && v->nice_stream[1] > last; });
    };

    video_init_pipeline_extra(v.get(), nullptr);
    if (!wait_waiting_ice(0) || !remote.aim(v.get(), agent) || !wait_running()) {
        std::fprintf(stderr, "the visit's media did not start\n");
        bench_nat::stop();
        return 1;
    }
    // Warm-up: a few cycles of the same kind so the first-use allocations are behind us.
    auto cycle = [&](int kind) {
        const unsigned last = v->nice_stream[1];
        if (kind == 0) {  // a 2.5 s silence
            remote.silence(true);
            pump_for(v.get(), 2500);
            remote.silence(false);
        } else if (kind == 1) {  // a 1.5 s silence
            remote.silence(true);
            pump_for(v.get(), 1500);
            remote.silence(false);
            pump_for(v.get(), 500);
            return true;
        } else {  // a rebuild into the ICE form, as the silence rule or the deadline makes it
            pump_for(v.get(), 300);
            v->s2.state = stream_state::waiting;
            v->needs_reset = 1;
        }
        resumed_at = 0;
        decoded_at = 0;
        drawn_at = 0;
        if (!wait_waiting_ice(last)) {
            std::fprintf(stderr, "cycle: no new ICE form (remote state %s)\n", stream_state_name(v->s2.state));
            return false;
        }
        if (!remote.aim(v.get(), agent)) {
            std::fprintf(stderr, "cycle: the new ICE streams have no ports\n");
            return false;
        }
        if (!wait_running()) {
            std::fprintf(stderr, "cycle: not running again (local %s, remote %s)\n", stream_state_name(v->s1.state),
                         stream_state_name(v->s2.state));
            return false;
        }
        pump_until(v.get(), 3000, [&] { return drawn_at != 0; });
        pump_for(v.get(), 300);
        return true;
    };
    std::vector<double> back_ms;
    int late = 0;  // pictures that did not come back within 3 s
    const int kind = mode == "stalls" ? 0 : mode == "short" ? 1 : 2;
    for (int i = 0; i < 3; i++) failures += !cycle(kind);
    const sample before = settled(v.get());
    print("before", before);
    sample peak = before;
    for (int i = 0; i < count; i++) {
        if (!cycle(kind)) failures++;
        if (kind == 0) {
            if (resumed_at && drawn_at) back_ms.push_back(double(drawn_at - resumed_at) / 1000);
            else late++;
        }
        sample s = now();
        peak.rss = std::max(peak.rss, s.rss);
        if ((i + 1) % std::max(1, count / 6) == 0) {
            char what[40];
            std::snprintf(what, sizeof what, "after %d", i + 1);
            print(what, s);
        }
    }
    const sample after = settled(v.get());
    print("after", after);
    const char* name = kind == 0 ? "2.5-s stalls" : kind == 1 ? "1.5-s stalls (no rebuild)" : "ICE rebuilds";
    std::printf("%d %s: rss %+ld kB (peak %ld kB), descriptors %+d, threads %+d, %d cycles failed\n", count, name,
                after.rss - before.rss, peak.rss, after.fds - before.fds, after.threads - before.threads, failures);
    std::printf("RESULT\t%d %s: RSS growth\t%.1f\t-\tMB\n", count, name, double(after.rss - before.rss) / 1024);
    std::printf("RESULT\t%d %s: descriptor growth\t%d\t-\tcount\n", count, name, after.fds - before.fds);
    std::printf("RESULT\t%d %s: thread growth\t%d\t-\tcount\n", count, name, after.threads - before.threads);
    if (kind == 0 && !back_ms.empty()) {
        std::sort(back_ms.begin(), back_ms.end());
        std::printf("picture back after a stall, ms from the first key frame sent:");
        for (double m : back_ms) std::printf(" %.0f", m);
        std::printf(" (%d not back within 3 s)\n", late);
        std::printf("RESULT\t%s: first key frame after the gap -> picture drawn (median)\t%.1f\t-\tms\n", name,
                    back_ms[back_ms.size() / 2]);
        std::printf("RESULT\t%s: first key frame after the gap -> picture drawn (max)\t%.1f\t-\tms\n", name,
                    back_ms.back());
    }

    remote.stop();
    stop_pipeline(local);
    video_kill_pipeline(v.get());
    bench_nat::stop();
    // With the leaks tracer on, what is still alive is reported at deinit.
    if (const char* t = std::getenv("GST_TRACERS"); t && std::strstr(t, "leaks")) {
        pump_for(nullptr, 200);
        gst_deinit();
    }
    return failures ? 2 : 0;
}
