// bench_join: from Join to the first remote frame drawn, with its parts, in a visit against
// the facility simulator and coturn on the loopback; then the CPU a running visit costs.
//   - Join to the first remote frame and the steps it is made of (from the client's log lines
//     as they are written, and pad probes on the remote decoder and the display sink);
//   - CPU over six seconds of a running visit: the whole process and the main thread.
//
//   build/bench/bench_join            (run inside the test environment: X server, PulseAudio)
#include <gst/gst.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_station.h"
#include "media/receive.h"
#include "net/longpoll.h"
#include "support/facility.h"

namespace {
std::atomic<int64_t> decoded_at{0}, drawn_at{0};
video_new_pipeline_fn page_cb = nullptr;

GstPadProbeReturn on_decoded(GstPad*, GstPadProbeInfo*, gpointer) {
    int64_t zero = 0;
    decoded_at.compare_exchange_strong(zero, bench::wall_us());
    return GST_PAD_PROBE_REMOVE;
}

GstPadProbeReturn on_drawn(GstPad*, GstPadProbeInfo*, gpointer) {
    if (decoded_at == 0) return GST_PAD_PROBE_OK;
    int64_t zero = 0;
    drawn_at.compare_exchange_strong(zero, bench::wall_us());
    return GST_PAD_PROBE_REMOVE;
}

void on_element_added(GstBin*, GstElement* e, gpointer) {
    if (g_strcmp0(GST_OBJECT_NAME(e), "kestrin_avdec_h264") != 0) return;
    GstPad* pad = gst_element_get_static_pad(e, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_decoded, nullptr, nullptr);
    gst_object_unref(pad);
}

// Wraps the visit page's callback: after each build, watch for the remote decoder and for
// the first composed picture that follows its first frame.
void watch_build(vid* v, void* data) {
    if (page_cb) page_cb(v, data);
    g_signal_connect(v->pipe, "element-added", G_CALLBACK(on_element_added), nullptr);
    GstPad* pad = gst_element_get_static_pad(v->dis.sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_drawn, nullptr, nullptr);
    gst_object_unref(pad);
}
}  // namespace

int main() {
    bench::capture_log();
    char tmpl[] = "/tmp/kestrin-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    setenv("XDG_CACHE_HOME", tmpl, 1);

    facility_config cfg;
    cfg.stun = true;
    cfg.scenario_json = R"({"name":"bench_join","login":{"accept":["*"],"keepalive":10},
        "replies":{"visit_rules":{"return_code":0,"visit_rules":""}}})";
    facility fac(cfg);
    if (!fac.running()) {
        std::fprintf(stderr, "simulator: %s\n", fac.error().c_str());
        return 1;
    }
    kestrin_video_station* vs = bench::make_station(fac.host(), fac.port(), "BENCH-JOIN1");
    const int64_t join = bench::press_join(vs);
    if (!bench::step_until(vs, [&] { return video_new_pipeline_cb != nullptr; }, 15000)) {
        std::fprintf(stderr, "lobby not reached\n%s", bench::log_tail(40).c_str());
        return 1;
    }
    page_cb = video_new_pipeline_cb;
    video_new_pipeline_cb = watch_build;
    if (!bench::step_until(vs, [&] { return drawn_at != 0; }, 30000)) {
        std::fprintf(stderr, "no remote frame\n%s", bench::log_tail(60).c_str());
        return 1;
    }

    auto ms = [&](std::optional<int64_t> from, std::optional<int64_t> to) -> std::optional<double> {
        if (!from || !to) return std::nullopt;
        return double(*to - *from) / 1000.0;
    };
    auto at = [&](const char* needle, std::optional<int64_t> after) -> std::optional<int64_t> {
        return after ? bench::logged_at(needle, *after) : std::nullopt;
    };
    std::optional<int64_t> t_join = join;
    auto t_info = at("kestrin::: action: visit_info", t_join);
    auto t_cam = at("cam    ::: Cam init", t_info);
    auto t_local = at("Video stream detected on port 9999 (local)", t_cam);
    auto t_ice = at("make_nicesrc stream", t_local);
    auto t_ports = at("sending visit_remote_ports", t_ice);
    std::optional<int64_t> t_media;
    if (auto l = fac.wait_for({facility::ev("media_send_start")}, 1000))
        if (auto t = facility::number(*l, "t")) t_media = int64_t(*t * 1e6);
    // The remote stream turns running once both its video and its audio have arrived.
    auto t_remote_v = at("(kestrin).  Removing probe", t_ports);
    auto t_remote_a = at("Audio stream detected on port", t_ports);
    std::optional<int64_t> t_remote;
    if (t_remote_v && t_remote_a) t_remote = std::max(*t_remote_v, *t_remote_a);
    std::optional<int64_t> t_decoded = decoded_at.load(), t_drawn = drawn_at.load();

    struct part {
        const char* name;
        std::optional<double> v;
    } parts[] = {
        {"Join to first remote frame drawn", ms(t_join, t_drawn)},
        {"  Join -> visit_info handled", ms(t_join, t_info)},
        {"  visit_info -> capture start", ms(t_info, t_cam)},
        {"  capture start -> local picture detected", ms(t_cam, t_local)},
        {"  local picture -> ICE started", ms(t_local, t_ice)},
        {"  ICE started -> ports reported", ms(t_ice, t_ports)},
        {"  ports reported -> simulator sends media", ms(t_ports, t_media)},
        {"  ports reported -> remote media detected", ms(t_ports, t_remote)},
        {"  remote media detected -> first frame decoded", ms(t_remote, t_decoded)},
        {"  decoded -> drawn", ms(t_decoded, t_drawn)},
    };
    for (const part& p : parts)
        if (p.v) bench::result(p.name, *p.v, std::nullopt, "ms");

    // A running visit: both pipelines, the long poll, the window.
    bench::step_for(vs, 2000);
    double p0 = bench::process_cpu(), m0 = bench::thread_cpu();
    int64_t w0 = bench::wall_us();
    bench::step_for(vs, 6000);
    double secs = double(bench::wall_us() - w0) / 1e6;
    bench::result("visit: whole-process CPU", 100.0 * (bench::process_cpu() - p0) / secs, std::nullopt, "% of a core");
    bench::result("visit: main-thread CPU", 100.0 * (bench::thread_cpu() - m0) / secs, std::nullopt, "% of a core");

    bench::dump_log();
    stop_curl_poll();
    fac.stop();
    std::fflush(stdout);
    std::string rm = std::string("rm -rf ") + tmpl;
    _exit(std::system(rm.c_str()) == 0 ? 0 : 1);
}
