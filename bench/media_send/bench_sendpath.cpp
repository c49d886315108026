// bench_sendpath: the two send-path settings of the capture pipeline, measured.
//   sync    the video branch as the client builds it (live camera picture, 640x480@30, the
//           client's encoder settings, payloader, queue, UDP sender), with the sender's "sync"
//           on and off: the time from a frame leaving the camera source to its packets
//           arriving at a receiver on the loopback, and the spacing of those packets;
//   config  a receiver that starts late (at a random moment of a running stream), with the
//           payloader's parameter sets every 30 s, every second, and with every key frame:
//           the time from the receiver's start to its first decoded picture.
// Prints RESULT lines for bench.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gst/gst.h>

namespace {

int free_udp_port() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

GstElement* launch(const std::string& desc) {
    GError* err = nullptr;
    GstElement* p = gst_parse_launch(desc.c_str(), &err);
    if (!p) {
        std::fprintf(stderr, "%s: %s\n", desc.c_str(), err ? err->message : "?");
        std::exit(1);
    }
    return p;
}

GstElement* by_name(GstElement* p, const char* n) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(p), n);
    gst_object_unref(e);  // the bin keeps its own
    return e;
}

void add_probe(GstElement* e, const char* pad, GstPadProbeCallback cb, gpointer data) {
    GstPad* p = gst_element_get_static_pad(e, pad);
    gst_pad_add_probe(p, GST_PAD_PROBE_TYPE_BUFFER, cb, data, nullptr);
    gst_object_unref(p);
}

void run_for(int ms) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(ms, [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

const char* encoder = "x264enc speed-preset=faster tune=zerolatency key-int-max=30 bitrate=512 ! video/x-h264,profile=high";

// --- sync ---------------------------------------------------------------------------------

struct timing {
    std::mutex mu;
    std::map<uint32_t, gint64> captured;  // a frame's time at 90 kHz -> when it left the source
    bool have_offset = false;
    uint32_t offset = 0;  // RTP time of the first frame minus its buffer time
    std::vector<double> latency_ms, gap_ms, span_ms;
    uint32_t last_ts = 0;
    gint64 last_arrival = 0, frame_first = 0;
    bool have = false;
};

GstPadProbeReturn on_captured(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* t = static_cast<timing*>(data);
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    // The payloader's RTP time follows the buffer time at 90 kHz from an offset, found at the
    // first packet (the receiver runs before the sender starts, so it sees the first frame).
    const uint32_t ts = uint32_t(gst_util_uint64_scale(GST_BUFFER_PTS(b), 90000, GST_SECOND));
    std::lock_guard<std::mutex> l(t->mu);
    t->captured[ts] = g_get_monotonic_time();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_arrived(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* t = static_cast<timing*>(data);
    const gint64 now = g_get_monotonic_time();
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    guint8 h[8];
    if (gst_buffer_extract(b, 0, h, 8) != 8) return GST_PAD_PROBE_OK;
    const uint32_t rtp = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
    std::lock_guard<std::mutex> l(t->mu);
    if (!t->have_offset && !t->captured.empty()) {
        t->offset = rtp - t->captured.begin()->first;
        t->have_offset = true;
    }
    const uint32_t ts = rtp - t->offset;
    if (t->have) t->gap_ms.push_back(double(now - t->last_arrival) / 1000);
    if (!t->have || ts != t->last_ts) {
        if (t->have) t->span_ms.push_back(double(t->last_arrival - t->frame_first) / 1000);
        t->frame_first = now;
        // One latency per frame, from its first packet.
        for (uint32_t d = 0; d <= 2; d++) {  // rounding of the 90-kHz conversion
            auto it = t->captured.find(ts - d);
            if (it == t->captured.end()) it = t->captured.find(ts + d);
            if (it != t->captured.end()) {
                t->latency_ms.push_back(double(now - it->second) / 1000);
                t->captured.erase(t->captured.begin(), it);
                break;
            }
        }
    }
    t->have = true;
    t->last_ts = ts;
    t->last_arrival = now;
    return GST_PAD_PROBE_OK;
}

void measure_sync(bool sync, int seconds) {
    const int port = free_udp_port();
    GstElement* rx = launch("udpsrc name=in address=127.0.0.1 port=" + std::to_string(port) + " ! fakesink sync=false");
    GstElement* tx = launch(
        "videotestsrc is-live=true pattern=18 ! video/x-raw,width=640,height=480 ! videoconvert ! videorate ! "
        "video/x-raw,format=I420,width=640,height=480,framerate=30/1 ! textoverlay name=ovl ! " + std::string(encoder) +
        " ! rtph264pay config-interval=-1 timestamp-offset=0 ! queue ! udpsink name=out clients=127.0.0.1:" +
        std::to_string(port) + (sync ? " sync=true" : " sync=false"));
    timing t;
    // Stamped after the rate adapter, which gives the frames their final times.
    add_probe(by_name(tx, "ovl"), "video_sink", on_captured, &t);
    add_probe(by_name(rx, "in"), "src", on_arrived, &t);
    gst_element_set_state(rx, GST_STATE_PLAYING);
    gst_element_set_state(tx, GST_STATE_PLAYING);
    run_for(1000);  // the encoder's first frames are slow
    {
        std::lock_guard<std::mutex> l(t.mu);
        t.latency_ms.clear();
        t.gap_ms.clear();
        t.span_ms.clear();
    }
    run_for(seconds * 1000);
    gst_element_set_state(tx, GST_STATE_NULL);
    gst_element_set_state(rx, GST_STATE_NULL);
    gst_object_unref(tx);
    gst_object_unref(rx);
    std::lock_guard<std::mutex> l(t.mu);
    const char* s = sync ? "on" : "off";
    std::printf("udpsink sync %-3s: source to wire median %6.2f ms p90 %6.2f ms; packet gap median %.3f ms p90 %.3f ms; "
                "one frame's packets span median %.2f ms max %.2f ms (%zu frames)\n",
                s, pct(t.latency_ms, 0.5), pct(t.latency_ms, 0.9), pct(t.gap_ms, 0.5), pct(t.gap_ms, 0.9),
                pct(t.span_ms, 0.5), pct(t.span_ms, 1.0), t.latency_ms.size());
    std::printf("RESULT\tvideo source to wire, sync %s (median)\t%.2f\t-\tms\n", s, pct(t.latency_ms, 0.5));
    std::printf("RESULT\tvideo packets of one frame span, sync %s (median)\t%.2f\t-\tms\n", s, pct(t.span_ms, 0.5));
}

// --- config-interval ----------------------------------------------------------------------

std::atomic<gint64> first_picture{0};

GstPadProbeReturn on_picture(GstPad*, GstPadProbeInfo*, gpointer) {
    gint64 zero = 0;
    first_picture.compare_exchange_strong(zero, g_get_monotonic_time());
    return GST_PAD_PROBE_REMOVE;
}

// Median and worst time to the first picture of late receivers; -1 for one that saw none
// within limit_ms.
void measure_config(int interval, int joins, int limit_ms) {
    const int port = free_udp_port();
    GstElement* tx = launch("videotestsrc is-live=true pattern=18 ! video/x-raw,format=I420,width=640,height=480,framerate=30/1 ! " +
                            std::string(encoder) + " ! rtph264pay config-interval=" + std::to_string(interval) +
                            " ! queue ! udpsink sync=false clients=127.0.0.1:" + std::to_string(port));
    gst_element_set_state(tx, GST_STATE_PLAYING);
    std::vector<double> ttff;
    int none = 0;
    GRand* r = g_rand_new_with_seed(42);
    run_for(1500);
    for (int i = 0; i < joins; i++) {
        run_for(g_rand_int_range(r, 100, 1100));  // a random phase against the key frames
        GstElement* rx = launch("udpsrc name=in address=127.0.0.1 port=" + std::to_string(port) +
                                " caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96\" ! "
                                "rtph264depay ! avdec_h264 name=dec ! fakesink sync=false");
        first_picture = 0;
        add_probe(by_name(rx, "dec"), "src", on_picture, nullptr);
        const gint64 t0 = g_get_monotonic_time();
        gst_element_set_state(rx, GST_STATE_PLAYING);
        for (int waited = 0; first_picture == 0 && waited < limit_ms; waited += 10) run_for(10);
        if (first_picture) ttff.push_back(double(first_picture - t0) / 1000);
        else none++;
        gst_element_set_state(rx, GST_STATE_NULL);
        gst_object_unref(rx);
    }
    g_rand_free(r);
    gst_element_set_state(tx, GST_STATE_NULL);
    gst_object_unref(tx);
    const char* what = interval == -1 ? "with every key frame" : interval == 1 ? "every 1 s" : "every 30 s";
    std::printf("parameter sets %-20s: late receiver's first picture median %7.1f ms, max %7.1f ms; %d of %d saw none "
                "within %d ms\n",
                what, pct(ttff, 0.5), pct(ttff, 1.0), none, joins, limit_ms);
    if (none * 2 > joins)
        std::printf("RESULT\tlate receiver to first picture, parameter sets %s (median)\t>%d\t-\tms\n", what, limit_ms);
    else
        std::printf("RESULT\tlate receiver to first picture, parameter sets %s (median)\t%.1f\t-\tms\n", what,
                    pct(ttff, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    const std::string what = argc > 1 ? argv[1] : "all";
    if (what == "all" || what == "sync") {
        for (int i = 0; i < 2; i++) {  // alternating, so drift of the machine's load hits both
            measure_sync(true, 5);
            measure_sync(false, 5);
        }
    }
    if (what == "all" || what == "config") {
        measure_config(30, 8, 5000);
        measure_config(1, 8, 5000);
        measure_config(-1, 8, 5000);
    }
    return 0;
}
