// bench_join: from Join to the first remote frame drawn, with its parts, in a visit against
// the facility simulator and coturn on the loopback; then the CPU a running visit costs.
//   - Join to the first remote frame and the steps it is made of (from the client's log lines
//     as they are written, and pad probes on the remote decoder and the display sink);
//   - CPU over six seconds of a running visit: the whole process and the main thread; and
//     the whole process's PSS at their end.
//
//   build/bench/bench_join            (run inside the test environment: X server, PulseAudio)
//   With the test NAT up ($KESTRIN_NS_HOME and $KESTRIN_NS_FACILITY set, as scripts/bench.sh
//   does), it then runs itself in the home namespace with KESTRIN_BENCH_NAT=1 for the same
//   figures behind the NAT, where STUN answers.
//   KESTRIN_BENCH_VOICE=0 runs the visit without echo cancellation and noise suppression (as
//   the wizard's check box can), to tell what they cost.
#include <dirent.h>
#include <gio/gio.h>
#include <gst/gst.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_station.h"
#include "media/capture.h"
#include "media/receive.h"
#include "media/send_settings.h"
#include "net/longpoll.h"
#include "platform/platform.h"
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
// A free UDP port on the loopback (free when asked; nothing else here takes ports).
int free_udp_port() {
    GSocket* s = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
    GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* a = g_inet_socket_address_new(lo, 0);
    g_socket_bind(s, a, FALSE, nullptr);
    GSocketAddress* bound = g_socket_get_local_address(s, nullptr);
    int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_object_unref(a);
    g_object_unref(lo);
    g_socket_close(s, nullptr);
    g_object_unref(s);
    return port;
}

double proc_cpu_secs(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');
    if (!p) return 0;
    unsigned long utime = 0, stime = 0;
    // Fields after the command: state is field 3, utime 14, stime 15.
    std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Proportional set size of a process in MiB (its share of shared pages counted), or nothing.
std::optional<double> proc_pss_mib(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return std::nullopt;
    char line[256];
    std::optional<double> pss;
    while (std::fgets(line, sizeof line, f))
        if (unsigned long kb = 0; std::sscanf(line, "Pss: %lu kB", &kb) == 1) pss = double(kb) / 1024.0;
    std::fclose(f);
    return pss;
}

// CPU seconds of each thread of a process so far, by thread id, with the thread's name.
struct thread_times {
    std::map<long, std::pair<std::string, double>> by_tid;
};

thread_times threads_of(pid_t pid) {
    thread_times t;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return t;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE* f = std::fopen((dir + "/" + e->d_name + "/stat").c_str(), "r");
        if (!f) continue;
        char buf[1024];
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = 0;
        const char* open = std::strchr(buf, '(');
        const char* close = std::strrchr(buf, ')');
        if (!open || !close) continue;
        unsigned long utime = 0, stime = 0;
        std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
        t.by_tid[std::atol(e->d_name)] = {std::string(open + 1, close),
                                          double(utime + stime) / double(sysconf(_SC_CLK_TCK))};
    }
    closedir(d);
    return t;
}

// % of a core per thread name between two readings (threads of one name summed; a thread
// that ended in between is left out).
std::map<std::string, double> thread_shares(const thread_times& a, const thread_times& b, double secs) {
    std::map<std::string, double> out;
    for (auto& [tid, v] : b.by_tid) {
        auto it = a.by_tid.find(tid);
        const double before = it == a.by_tid.end() ? 0 : it->second.second;
        out[v.first] += 100.0 * (v.second - before) / secs;
    }
    return out;
}

// Where a process's CPU went, for the log: the busiest threads first.
void print_threads(const char* who, const std::map<std::string, double>& shares) {
    std::vector<std::pair<double, std::string>> rows;
    for (auto& [name, pct] : shares) rows.push_back({pct, name});
    std::sort(rows.rbegin(), rows.rend());
    std::fprintf(stderr, "%s, CPU by thread (%% of a core):\n", who);
    for (auto& [pct, name] : rows)
        if (pct >= 0.05) std::fprintf(stderr, "  %-18s %6.2f\n", name.c_str(), pct);
}

struct usage {
    double cpu;  // % of a core
    std::optional<double> pss;
};

// The same work as the client's visit in one bare gst-launch-1.0 process: the capture
// pipeline with the client's elements and settings sending to the same receivers, and the
// receive pipeline's running form (local tile, remote picture and sound, composited into a
// GTK sink). The simulator is told to send the remote media to it. CPU in % of a core over
// `secs` seconds and PSS at their end, or nothing.
std::optional<usage> bare_pipelines(const facility& fac, const std::string& video_to,
                                         const std::string& audio_to, int secs) {
    const int rv = free_udp_port(), ra = free_udp_port();
    namespace send = media::send;
    const std::string rtp_video = "caps=\"application/x-rtp,clock-rate=(int)90000,payload=(int)96\"";
    std::string desc =
        "videotestsrc is-live=true pattern=ball ! video/x-raw,width=640,height=480 ! videoconvert ! videorate "
        "! capsfilter caps=\"" + std::string(send::raw_caps) + "\" ! textoverlay ! " + send::encode_description() +
        " ! queue ! " + send::udpsink_description("127.0.0.1:9999," + video_to) + " "
        "pulsesrc " + send::no_sound_clock + " ! audio/x-raw,format=S16LE,rate=8000 ! tee ! queue ! audioconvert ! speexenc ! rtpspeexpay ! " +
        send::udpsink_description("127.0.0.1:9998," + audio_to) + " "
        "udpsrc port=9999 " + rtp_video + " ! rtph264depay ! avdec_h264 ! queue ! videoscale "
        "! video/x-raw,width=160,height=120 ! videorate ! " + send::tile_frame_description() + " ! comp.sink_0 "
        "udpsrc port=" + std::to_string(rv) + " " + rtp_video + " ! rtph264depay ! avdec_h264 ! queue ! videorate "
        "! comp.sink_1 "
        "compositor name=comp sink_0::xpos=" + std::to_string(10 - tile_frame_light - tile_frame_dark) +
        " sink_0::ypos=" + std::to_string(10 - tile_frame_light - tile_frame_dark) +
        " sink_0::zorder=2 sink_1::zorder=1 ! gtksink sync=false force-aspect-ratio=true "
        "udpsrc port=" + std::to_string(ra) + " caps=\"application/x-rtp,clock-rate=(int)8000,payload=(int)110\" "
        "! queue ! rtpspeexdepay ! speexdec ! tee ! queue ! volume volume=1.0 ! pulsesink " + send::no_sound_clock;
    gchar** argv = nullptr;
    std::string cmd = "gst-launch-1.0 -q " + desc;
    if (!g_shell_parse_argv(cmd.c_str(), nullptr, &argv, nullptr)) return std::nullopt;
    GPid pid = 0;
    gboolean ok = g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                nullptr, nullptr, &pid, nullptr);
    g_strfreev(argv);
    if (!ok) return std::nullopt;
    fac.get("/vproxy?action=visit_remote_ports&csn=42&ahost0=127.0.0.1:" + std::to_string(ra) +
            "&vhost0=127.0.0.1:" + std::to_string(rv));
    // The same settling time as the client's visit had after its first remote frame.
    g_usleep(3 * G_USEC_PER_SEC);
    double c0 = proc_cpu_secs(pid);
    const thread_times t0 = threads_of(pid);
    int64_t w0 = bench::wall_us();
    g_usleep(guint64(secs) * G_USEC_PER_SEC);
    double used = proc_cpu_secs(pid) - c0;
    double wall = double(bench::wall_us() - w0) / 1e6;
    print_threads("bare pipelines", thread_shares(t0, threads_of(pid), wall));
    std::optional<double> pss = proc_pss_mib(pid);
    int status = 0;
    bool alive = waitpid(pid, &status, WNOHANG) == 0;
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    if (!alive) return std::nullopt;
    return usage{100.0 * used / wall, pss};
}

void watch_build(vid* v, void* data) {
    if (page_cb) page_cb(v, data);
    g_signal_connect(v->pipe.get(), "element-added", G_CALLBACK(on_element_added), nullptr);
    GstPad* pad = gst_element_get_static_pad(v->dis.sink.get(), "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_drawn, nullptr, nullptr);
    gst_object_unref(pad);
}
}  // namespace

int main() {
    platform::tune_allocator();  // as the client does at start-up
    bench::capture_log();
    char tmpl[] = "/tmp/kestrin-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    setenv("XDG_CACHE_HOME", tmpl, 1);

    facility_config cfg;
    cfg.stun = true;
    // KESTRIN_BENCH_NAT=1, with the benchmark itself run in $KESTRIN_NS_HOME: the facility
    // behind the test NAT, so that STUN answers (on the loopback it stays silent, and ICE
    // gathering ends by its time-out).
    const bool nat = getenv("KESTRIN_BENCH_NAT") != nullptr;
    cfg.in_namespace = nat;
    cfg.send_from_stun = nat;
    cfg.scenario_json = R"({"name":"bench_join","login":{"accept":["*"],"keepalive":10},
        "replies":{"visit_rules":{"return_code":0,"visit_rules":""}}})";
    facility fac(cfg);
    if (!fac.running()) {
        std::fprintf(stderr, "simulator: %s\n", fac.error().c_str());
        return 1;
    }
    kestrin_video_station* vs = bench::make_station(fac.host(), fac.port(), "BENCH-JOIN1");
    if (const char* voice = getenv("KESTRIN_BENCH_VOICE"); voice && std::strcmp(voice, "0") == 0)
        vs->c.voice_processing = 0;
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
    const std::string where = nat ? " (behind the NAT, STUN answering)" : "";
    for (const part& p : parts)
        if (p.v) bench::result(p.name + where, *p.v, std::nullopt, "ms");

    // A running visit: both pipelines, the long poll, the window.
    bench::step_for(vs, 2000);
    // What reaches the facility: its receiver journals its running counts as it goes.
    struct counts {
        double t = 0, packets = 0, frames = 0;
    };
    auto received = [&](const char* stream) {
        counts c;
        const std::string tag = facility::kv("stream", stream);
        for (const std::string& l : fac.journal())
            if (l.find(facility::ev("media_received")) != std::string::npos && l.find(tag) != std::string::npos)
                c = {facility::number(l, "t").value_or(0), facility::number(l, "packets").value_or(0),
                     facility::number(l, "frames").value_or(0)};
        return c;
    };
    const counts rv0 = received("video"), ra0 = received("audio");
    double p0 = bench::process_cpu(), m0 = bench::thread_cpu();
    const thread_times threads0 = threads_of(getpid());
    int64_t w0 = bench::wall_us();
    bench::step_for(vs, 6000);
    double secs = double(bench::wall_us() - w0) / 1e6;
    print_threads("client", thread_shares(threads0, threads_of(getpid()), secs));
    const counts rv1 = received("video"), ra1 = received("audio");
    if (rv1.t > rv0.t && ra1.t > ra0.t)
        std::fprintf(bench::results(), "received at the facility: video %.1f frames/s, %.1f packets/s; audio %.1f packets/s\n",
                    (rv1.frames - rv0.frames) / (rv1.t - rv0.t), (rv1.packets - rv0.packets) / (rv1.t - rv0.t),
                    (ra1.packets - ra0.packets) / (ra1.t - ra0.t));
    const double visit_cpu = 100.0 * (bench::process_cpu() - p0) / secs;
    const std::optional<double> visit_pss = proc_pss_mib(getpid());
    bench::result("visit: main-thread CPU" + where, 100.0 * (bench::thread_cpu() - m0) / secs, std::nullopt,
                  "% of a core");

    // The bare pipelines doing the same work, with the client's media stopped first.
    const std::string video_to = vs->c.video_clients.value_or(""), audio_to = vs->c.audio_clients.value_or("");
    cam_delete(&vs->c);
    video_kill_pipeline(&vs->v);
    std::optional<usage> bare;
    // Behind the NAT the simulator could not reach bare pipelines on this side's loopback.
    if (!nat && !video_to.empty() && !audio_to.empty()) bare = bare_pipelines(fac, video_to, audio_to, 6);
    if (!bare && !nat) std::fprintf(stderr, "bare pipelines did not run\n");
    if (getenv("KESTRIN_BENCH_LOG"))
        for (const std::string& l : fac.journal())
            if (l.find("media_send_start") != std::string::npos || l.find("\"media_sent\"") != std::string::npos)
                std::fprintf(stderr, "%s\n", l.c_str());
    bench::result("visit: whole-process CPU" + where, visit_cpu, bare ? std::optional(bare->cpu) : std::nullopt,
                  "% of a core");
    if (visit_pss)
        bench::result("visit: whole-process PSS" + where, *visit_pss, bare ? bare->pss : std::nullopt, "MiB");

    bench::dump_log();
    long_poll_reset();
    fac.stop();
    std::fflush(stdout);
    // With the test NAT up (scripts/testenv.sh), the same visit once more from its home side.
    if (!nat && getenv("KESTRIN_NS_HOME") && getenv("KESTRIN_NS_FACILITY")) {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = 0;
            std::string cmd = std::string("env KESTRIN_BENCH_NAT=1 ip netns exec ") + getenv("KESTRIN_NS_HOME") + " " + self;
            gchar** argv = nullptr;
            gchar* out = nullptr;
            if (g_shell_parse_argv(cmd.c_str(), nullptr, &argv, nullptr) &&
                g_spawn_sync(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                             &out, nullptr, nullptr, nullptr) && out)
                std::fputs(out, bench::results());
            g_free(out);
            g_strfreev(argv);
        }
    }
    std::string rm = std::string("rm -rf ") + tmpl;
    _exit(std::system(rm.c_str()) == 0 ? 0 : 1);
}
