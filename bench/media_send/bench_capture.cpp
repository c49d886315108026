// bench_capture [cycles]: figures of the capture-and-send pipeline against real receivers
// on the loopback.
//   - time from cam_setup to the first video and the first audio packet, and cam_delete time;
//   - the steady video and audio send rates over five seconds (target 512 kbit/s video);
//   - resident memory and open descriptors before and after the cycles.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/capture.h"
#include "media_send/send_support.h"
#include "platform/platform.h"
#include "util/gref.h"

using namespace send_test;

namespace {

// Atomic because the probes add to them on the pipeline's streaming threads while main reads them.
std::atomic<int> sent_video{0}, sent_audio{0};

// The counter arrives as user data, so one callback serves both streams. Returning OK lets the
// buffer pass and keeps the probe installed.
GstPadProbeReturn count_sent(GstPad*, GstPadProbeInfo*, gpointer counter) {
    ++*static_cast<std::atomic<int>*>(counter);
    return GST_PAD_PROBE_OK;
}

// Dropping the pad reference does not remove the probe, which lives as long as the pad. The probe
// type matches single buffers, not buffer lists.
void count_at(GstElement* e, std::atomic<int>* counter) {
    GstPad* pad = gst_element_get_static_pad(e, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_sent, counter, nullptr);
    gst_object_unref(pad);
}

// Counts user and system time of every thread in the process, so streaming threads are included.
double cpu_secs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The monotonic clock is in microseconds: a difference of 2500 gives 2.5 ms.
double ms_since(gint64 t0) { return double(g_get_monotonic_time() - t0) / 1000.0; }

struct stats {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    // Nearest-rank percentile, sorting in place on each call. With 20 samples, p = 0.5 gives
    // int(0.5 * 19 + 0.5) = index 10 and p = 1 the last one; no samples give 0.
    double pct(double p) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
    }
};

}  // namespace

int main(int argc, char** argv) {
    platform::tune_allocator();  // as the client does at start-up
    gst_init(&argc, &argv);
    // Eight cycles: the first-packet medians and the memory after the third cycle settle by then.
    int cycles = argc > 1 ? std::atoi(argv[1]) : 8;
    cam c;
    c.localport = free_port_pair();
    // KESTRIN_BENCH_TESTMIC=1: the test tone instead of the microphone (the system clock
    // then drives the pipeline instead of the sound server's).
    c.testmic = std::getenv("KESTRIN_BENCH_TESTMIC") ? 1 : 0;
    // The test bed's microphone is the monitor of a null sink (micfeed), which with nothing
    // playing into it renders in two-second blocks: every start's first sound then waited up
    // to two seconds, which no real microphone does. Silence played into the feed with a short
    // latency keeps the sink rendering in small blocks, as a device's period would.
    // KESTRIN_BENCH_IDLE_FEED=1 leaves the feed idle, to see the bed's own delay.
    util::GRef<GstElement> feed;
    if (!c.testmic && !std::getenv("KESTRIN_BENCH_IDLE_FEED")) {
        feed = util::GRef<GstElement>::ref_sink(gst_parse_launch(
            "audiotestsrc is-live=true wave=silence ! audio/x-raw,rate=8000,channels=1 ! "
            "pulsesink device=micfeed buffer-time=40000 latency-time=10000",
            nullptr));
        if (!feed || gst_element_set_state(feed.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ||
            gst_element_get_state(feed.get(), nullptr, nullptr, 5 * GST_SECOND) == GST_STATE_CHANGE_FAILURE) {
            std::fprintf(stderr, "no silence into micfeed\n");
            return 1;
        }
    }
    video_receiver vr;
    audio_receiver ar;
    std::string err;
    if (!start_video_receiver(vr, c.localport, err) || !start_audio_receiver(ar, c.localport - 1, err)) {
        std::fprintf(stderr, "receivers: %s\n", err.c_str());
        return 1;
    }

    stats first_video, first_audio, teardown;
    long rss0 = 0;
    int fds0 = 0;
    for (int i = 0; i < cycles; ++i) {
        int v0 = vr.packets, a0 = ar.packets;
        gint64 t0 = g_get_monotonic_time();
        if (cam_setup(&c, 1) != 1) {
            std::fprintf(stderr, "cam_setup failed in cycle %d\n", i);
            return 1;
        }
        bool v_seen = false, a_seen = false;
        wait_until(
            [&] {
                if (!v_seen && vr.packets > v0) {
                    v_seen = true;
                    first_video.add(ms_since(t0));
                }
                if (!a_seen && ar.packets > a0) {
                    a_seen = true;
                    first_audio.add(ms_since(t0));
                }
                return v_seen && a_seen;
            },
            10000);
        gint64 t1 = g_get_monotonic_time();
        cam_delete(&c);
        teardown.add(ms_since(t1));
        if (i == 2) {
            rss0 = rss_kb();
            fds0 = open_fds();
        }
    }
    long rss1 = rss_kb();
    int fds1 = open_fds();

    // Steady state: five seconds of sending.
    // The window opens once this start's own first packets have come: the receivers' counts
    // run on from the cycles, and a sound server may take seconds to deliver the first sound.
    const int va = vr.packets, aa = ar.packets;
    cam_setup(&c, 1);
    wait_until([&] { return ar.packets > aa && vr.packets > va; }, 10000);
    count_at(c.video_sink.get(), &sent_video);
    count_at(c.audio_sink.get(), &sent_audio);
    int vp0 = vr.packets, ap0 = ar.packets, f0 = vr.frames;
    gint64 t0 = g_get_monotonic_time();
    GstElement* sink = c.video_sink.get();
    guint64 bytes0 = 0, bytes1 = 0;
    g_object_get(sink, "bytes-served", &bytes0, nullptr);
    double cpu0 = cpu_secs();
    GstClock* clock = gst_pipeline_get_clock(GST_PIPELINE(c.campipe.get()));
    GstClockTime ct0 = clock ? gst_clock_get_time(clock) : 0;
    wait_until([] { return false; }, 5000);
    g_object_get(sink, "bytes-served", &bytes1, nullptr);
    if (clock) {
        std::printf("pipeline clock %s advanced %.2f s in %.2f s\n", GST_OBJECT_NAME(clock),
                    double(gst_clock_get_time(clock) - ct0) / GST_SECOND, ms_since(t0) / 1000.0);
        gst_object_unref(clock);
    }
    double secs = ms_since(t0) / 1000.0;
    double cpu = cpu_secs() - cpu0;
    int vp = vr.packets - vp0, ap = ar.packets - ap0, frames = vr.frames - f0;
    int sv = sent_video, sa = sent_audio;
    cam_delete(&c);

    std::printf("capture start to first video packet: median %.1f ms, p90 %.1f ms (%d cycles)\n",
                first_video.pct(0.5), first_video.pct(0.9), cycles);
    std::printf("capture start to first audio packet: median %.1f ms, p90 %.1f ms\n", first_audio.pct(0.5),
                first_audio.pct(0.9));
    std::printf("cam_delete: median %.1f ms, max %.1f ms\n", teardown.pct(0.5), teardown.pct(1.0));
    std::printf("steady send: video %.1f frames/s, %.1f packets/s, %.0f kbit/s on the wire; audio %.1f packets/s\n",
                frames / secs, vp / secs, double(bytes1 - bytes0) * 8 / 1000 / secs, ap / secs);
    std::printf("process CPU while sending (sender and the loopback decoders): %.0f%% of one core\n",
                100.0 * cpu / secs);
    std::printf("sent by the pipeline: video %.1f packets/s, audio %.1f packets/s\n", sv / secs, sa / secs);
    std::printf("RESULT\tcapture start to first video packet (median)\t%.1f\t-\tms\n", first_video.pct(0.5));
    std::printf("RESULT\tcapture start to first audio packet (median)\t%.1f\t-\tms\n", first_audio.pct(0.5));
    std::printf("RESULT\tcam_delete (median)\t%.1f\t-\tms\n", teardown.pct(0.5));
    std::printf("RESULT\tcapture: video on the wire\t%.0f\t-\tkbit/s\n", double(bytes1 - bytes0) * 8 / 1000 / secs);
    std::printf("RESULT\tcapture: process CPU while sending (with loopback decoders)\t%.0f\t-\t%% core\n",
                100.0 * cpu / secs);
    std::printf("RESULT\tcapture: RSS growth over %d build/teardown cycles\t%.1f\t-\tMB\n", cycles,
                double(rss1 - rss0) / 1024);
    std::printf("after cycle 3: %ld kB resident, %d descriptors; after %d cycles: %ld kB (%+ld kB), %d descriptors\n",
                rss0, fds0, cycles, rss1, rss1 - rss0, fds1);
    return 0;
}
