// bench_latency [seconds]: send and receive latency of the client's pipelines against bare
// gst-launch-1.0 pipelines of the same elements and properties, both measured by GStreamer's
// latency tracer (source pad to sink pad, in-process), in the same invocation.
//   send     the capture pipeline (test picture, microphone): camera source to the video UDP
//            sender, microphone to the audio UDP sender;
//   receive  the display pipeline with both streams running: the local and the remote video
//            from their UDP sources to the display sink, the remote sound to the sound sink,
//            fed by a sender of the formats the capture pipeline sends.
//   visit    CPU of the send and receive pipelines of a visit running together (sending to
//            the loopback picture and a remote address, receiving the own picture and the
//            remote party), client against the bare pipelines. (The whole client's visit CPU
//            is bench_join's, against a baseline of its own.)
// Each traced pipeline runs until every figure has 90 latencies past its first second, or
// `seconds` (6) after its start at most (a fixed 4 s had left the client's own picture without
// a traced pair in one round of five). The visit's CPU is taken over `seconds`.
// Each side runs in a process of its own with the tracer on; the first second is left out.
// KESTRIN_BENCH_ROUND odd runs the baseline first. Prints RESULT lines for bench.sh.
// Run in the test environment (X server, PulseAudio) in a network namespace of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media/capture.h"
#include "media/devices.h"
#include "media/receive.h"
#include "media/send_settings.h"
#include "media_recv/recv_support.h"
#include "platform/platform.h"

using namespace recv_test;

namespace {

// The capture pipeline as cam_setup builds it with the test picture and a microphone.
const std::string bare_send =
    "videotestsrc name=cam_videotestsrc pattern=18 is-live=true ! capsfilter caps=\"video/x-raw, width=640, height=480\" ! "
    "videoconvert ! videorate ! capsfilter caps=\"" + std::string(media::send::raw_caps) + "\" ! textoverlay ! " +
    media::send::encode_description() + " ! queue ! " +
    media::send::udpsink_description("127.0.0.1:9999", "cam_udpsink") + " "
    "pulsesrc name=mic_pulsesrc " + media::send::no_sound_clock + " ! capsfilter caps=\"audio/x-raw, format=S16LE, rate=(int)8000\" ! tee ! queue ! "
    "audioconvert ! speexenc ! rtpspeexpay ! " +
    media::send::udpsink_description("127.0.0.1:9998", "mic_udpsink");

// The display pipeline with the local stream (in its frame) and the remote stream (video and
// sound) running.
const std::string bare_receive =
    "compositor name=dis_compositor sink_0::xpos=" + std::to_string(10 - tile_frame_light - tile_frame_dark) +
    " sink_0::ypos=" + std::to_string(10 - tile_frame_light - tile_frame_dark) +
    " sink_0::zorder=2 sink_1::zorder=1 ! gtksink name=dis_gtksink force-aspect-ratio=true sync=false "
    "udpsrc name=local_udpsrc port=9999 ! capsfilter caps=\"application/x-rtp, clock-rate=(int)90000, payload=(int)96\" ! "
    "rtph264depay ! avdec_h264 ! queue ! videoscale ! capsfilter caps=\"video/x-raw, width=160, height=120\" ! videorate ! " +
    media::send::tile_frame_description() + " ! dis_compositor.sink_0 "
    "udpsrc name=kestrin_udpsrc port=9997 ! capsfilter caps=\"application/x-rtp, clock-rate=(int)90000, payload=(int)96\" ! "
    "rtph264depay ! avdec_h264 ! queue ! videorate ! dis_compositor.sink_1 "
    "udpsrc name=audio_udpsrc port=9996 ! capsfilter caps=\"application/x-rtp, clock-rate=(int)8000, payload=(int)110\" ! "
    "queue ! rtpspeexdepay ! speexdec ! tee ! queue ! volume volume=1.0 ! pulsesink name=audio_pulsesink " +
    media::send::no_sound_clock;

// What feeds the receive side: the capture pipeline's formats to the three ports.
const std::string feeder =
    "videotestsrc is-live=true pattern=18 ! capsfilter caps=\"" + std::string(media::send::raw_caps) + "\" ! " +
    media::send::encode_description() + " ! " +
    media::send::udpsink_description("127.0.0.1:9999,127.0.0.1:9997") + " "
    "audiotestsrc is-live=true wave=sine ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! speexenc ! rtpspeexpay ! " +
    media::send::udpsink_description("127.0.0.1:9996");

// gst-launch-1.0 through the shell, which splits the description as a user's shell would.
std::vector<std::string> launch(const std::string& desc) {
    return {"/bin/sh", "-c", "exec gst-launch-1.0 -q " + desc};
}

pid_t spawn(const std::vector<std::string>& args, const std::string& trace_file) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!trace_file.empty()) {
            setenv("GST_TRACERS", "latency(flags=pipeline)", 1);
            setenv("GST_DEBUG", "GST_TRACER:7", 1);
            setenv("GST_DEBUG_FILE", trace_file.c_str(), 1);
            setenv("GST_DEBUG_NO_COLOR", "1", 1);
        }
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

std::string field(const std::string& line, const char* key) {
    const std::string k = std::string(key) + "=(";
    size_t a = line.find(k);
    if (a == std::string::npos) return {};
    a = line.find(')', a) + 1;
    size_t b = line.find_first_of(",;", a);
    return line.substr(a, b - a);
}

// "source -> sink" of a tracer line, by the elements' names. The client names its UDP sources
// after their ports and streams; the bare pipelines by their role.
std::string pair_of(const std::string& line) {
    std::string src = field(line, "src-element");
    for (auto [from, to] : {std::pair<const char*, const char*>{"udpsrc_9999_local_udpsrc", "local_udpsrc"},
                            {"udpsrc_9997_kestrin_udpsrc", "kestrin_udpsrc"}})
        if (src.rfind(from, 0) == 0) src = to + src.substr(std::strlen(from));
    return src + " -> " + field(line, "sink-element");
}

// Latencies in ms per pair, leaving out the first second.
std::map<std::string, std::vector<double>> samples(const std::string& trace) {
    std::map<std::string, std::vector<double>> by_pair;
    std::ifstream f(trace);
    std::string line;
    while (std::getline(f, line)) {
        if (line.find(" latency, ") == std::string::npos) continue;
        if (std::strtoull(field(line, "ts").c_str(), nullptr, 10) < 1000000000ull) continue;
        by_pair[pair_of(line)].push_back(double(std::strtoull(field(line, "time").c_str(), nullptr, 10)) / 1e6);
    }
    return by_pair;
}

std::map<std::string, double> medians(const std::string& trace) {
    std::map<std::string, double> out;
    for (auto& [pair, v] : samples(trace)) {
        std::sort(v.begin(), v.end());
        out[pair] = v[v.size() / 2];
    }
    return out;
}

// Three seconds of pictures: their medians are those of six, within the spread between rounds.
// (The remote picture traces about six a second, so a receive run goes its whole length.)
constexpr size_t wanted_samples = 90;

// Runs a traced process until each of `pairs` has wanted_samples latencies past its first
// second, or for `seconds` at most.
void run_for(const std::vector<std::string>& args, const std::string& trace, int seconds,
             const std::vector<std::string>& pairs) {
    pid_t p = spawn(args, trace);
    const gint64 start = g_get_monotonic_time(), end = start + gint64(seconds) * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < end) {
        usleep(200000);
        const auto got = samples(trace);
        if (std::all_of(pairs.begin(), pairs.end(), [&](const std::string& pair) {
                auto it = got.find(pair);
                return it != got.end() && it->second.size() >= wanted_samples;
            }))
            break;
    }
    std::fprintf(stderr, "%s: stopped after %.1f s\n", trace.c_str(), double(g_get_monotonic_time() - start) / 1e6);
    kill(p, SIGINT);
    for (int i = 0; i < 50; i++) {
        if (waitpid(p, nullptr, WNOHANG) == p) return;
        usleep(100000);
    }
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
}

// The client's side of a run, in this (child) process.
int client_send(int seconds) {
    gst_init(nullptr, nullptr);
    cam c;
    c.localport = 9999;
    c.testcam = 1;
    if (cam_setup(&c, 1) != 1) return 1;
    pump_for(nullptr, seconds * 1000);
    cam_delete(&c);
    return 0;
}

int client_receive(int seconds, bool send_too = false) {
    if (!init_gui()) return 1;
    cam c;
    if (send_too) {
        c.localport = 9999;
        c.testcam = 1;
        c.video_clients = "127.0.0.1:9995";
        c.audio_clients = "127.0.0.1:9994";
        if (cam_setup(&c, 1) != 1) return 1;
    }
    test_window::get().install();
    auto v = std::make_unique<vid>();
    v->udp_timeout = 2000000000ull;
    v->s1.vport = 9999;
    v->s1.state = stream_state::running;
    v->s2.vport = 9997;
    v->s2.aport = 9996;
    v->s2.state = stream_state::running;
    video_init_pipeline_extra(v.get(), nullptr);
    pump_for(v.get(), seconds * 1000);
    video_kill_pipeline(v.get());
    if (send_too) cam_delete(&c);
    return 0;
}

// CPU seconds a process has used so far (user and system), from /proc.
double cpu_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = stat.rfind(')');
    if (p == std::string::npos) return 0;
    std::vector<std::string> fields;
    size_t a = p + 2;
    while (a < stat.size()) {
        size_t b = stat.find(' ', a);
        if (b == std::string::npos) b = stat.size();
        fields.push_back(stat.substr(a, b - a));
        a = b + 1;
    }
    // Fields 14 and 15 of the whole line (utime, stime) are 12 and 13 after the name.
    if (fields.size() < 13) return 0;
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / double(sysconf(_SC_CLK_TCK));
}

// Share of one core that the processes use between second 2 and second 2 + seconds.
double cpu_share(const std::vector<std::vector<std::string>>& commands, int seconds) {
    std::vector<pid_t> pids;
    for (auto& c : commands) pids.push_back(spawn(c, ""));
    sleep(2);
    double c0 = 0, c1 = 0;
    for (pid_t p : pids) c0 += cpu_of(p);
    const gint64 t0 = g_get_monotonic_time();
    sleep(unsigned(seconds));
    for (pid_t p : pids) c1 += cpu_of(p);
    const double wall = double(g_get_monotonic_time() - t0) / 1e6;
    for (pid_t p : pids) kill(p, SIGINT);
    for (pid_t p : pids) {
        bool gone = false;
        for (int i = 0; i < 50 && !gone; i++) {
            gone = waitpid(p, nullptr, WNOHANG) == p;
            if (!gone) usleep(100000);
        }
        if (!gone) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
    return 100.0 * (c1 - c0) / wall;
}

struct figure {
    const char* name;
    const char* pair;  // source -> sink, by the elements' names (the same on both sides)
};

}  // namespace

int main(int argc, char** argv) {
    platform::tune_allocator();
    if (argc > 2 && std::strcmp(argv[1], "client-send") == 0) return client_send(std::atoi(argv[2]));
    if (argc > 2 && std::strcmp(argv[1], "client-receive") == 0) return client_receive(std::atoi(argv[2]));
    if (argc > 2 && std::strcmp(argv[1], "client-visit") == 0) return client_receive(std::atoi(argv[2]), true);
    const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 6;
    const char* round = std::getenv("KESTRIN_BENCH_ROUND");
    const bool bare_first = round && std::atoi(round) % 2 == 1;
    char dir[] = "/tmp/kestrin-latency-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string d = dir, self = "/proc/self/exe", secs = std::to_string(seconds + 1);
    const std::string exe = [] {
        char buf[4096] = {};
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }();

    auto both = [&](const std::vector<std::string>& client, const std::vector<std::string>& bare, const char* tag,
                    const std::vector<figure>& figs) {
        const std::string ct = d + "/" + tag + "-client.log", bt = d + "/" + tag + "-bare.log";
        std::vector<std::string> pairs;
        for (const figure& f : figs) pairs.push_back(f.pair);
        if (bare_first) run_for(bare, bt, seconds + 1, pairs);
        run_for(client, ct, seconds + 2, pairs);
        if (!bare_first) run_for(bare, bt, seconds + 1, pairs);
        return std::make_pair(medians(ct), medians(bt));
    };
    auto report = [](const std::pair<std::map<std::string, double>, std::map<std::string, double>>& m,
                     const std::vector<figure>& figs) {
        for (const figure& f : figs) {
            auto c = m.first.find(f.pair), b = m.second.find(f.pair);
            std::printf("%-44s client %s ms, bare %s ms\n", f.name,
                        c == m.first.end() ? "-" : std::to_string(c->second).c_str(),
                        b == m.second.end() ? "-" : std::to_string(b->second).c_str());
            if (c == m.first.end()) continue;
            if (b == m.second.end())
                std::printf("RESULT\t%s\t%.2f\t-\tms\n", f.name, c->second);
            else
                std::printf("RESULT\t%s\t%.2f\t%.2f\tms\n", f.name, c->second, b->second);
        }
    };

    const std::vector<figure> send_figs = {
        {"send latency, video (camera to UDP sender)", "cam_videotestsrc -> cam_udpsink"},
        {"send latency, sound (microphone to UDP sender)", "mic_pulsesrc -> mic_udpsink"}};
    const std::vector<figure> recv_figs = {
        {"receive latency, remote video (UDP to display)", "kestrin_udpsrc -> dis_gtksink"},
        {"receive latency, own picture (UDP to display)", "local_udpsrc -> dis_gtksink"},
        {"receive latency, remote sound (UDP to speaker)", "audio_udpsrc -> audio_pulsesink"}};
    auto send = both({exe, "client-send", secs}, launch(bare_send), "send", send_figs);
    report(send, send_figs);

    pid_t feed = spawn(launch(feeder), "");
    auto recv = both({exe, "client-receive", secs}, launch(bare_receive), "receive", recv_figs);
    // A visit's media: both pipelines at once, the remote party fed from outside.
    std::string send_visit = bare_send;
    for (auto [from, to] : {std::pair<const char*, const char*>{"clients=127.0.0.1:9999", "clients=127.0.0.1:9999,127.0.0.1:9995"},
                            {"clients=127.0.0.1:9998", "clients=127.0.0.1:9998,127.0.0.1:9994"}})
        send_visit.replace(send_visit.find(from), std::strlen(from), to);
    const int cpu_secs = seconds;
    double client_cpu = 0, bare_cpu = 0;
    const std::vector<std::vector<std::string>> bare_visit = {launch(send_visit), launch(bare_receive)};
    const std::vector<std::vector<std::string>> client_visit = {{exe, "client-visit", std::to_string(cpu_secs + 4)}};
    if (bare_first) bare_cpu = cpu_share(bare_visit, cpu_secs);
    client_cpu = cpu_share(client_visit, cpu_secs);
    if (!bare_first) bare_cpu = cpu_share(bare_visit, cpu_secs);
    kill(feed, SIGINT);
    waitpid(feed, nullptr, 0);
    std::printf("visit media (send and receive pipelines): client %.1f %%, bare %.1f %% of a core\n", client_cpu, bare_cpu);
    std::printf("RESULT\tvisit media pipelines: CPU\t%.1f\t%.1f\t%% of a core\n", client_cpu, bare_cpu);
    report(recv, recv_figs);
    if (!std::getenv("KESTRIN_BENCH_KEEP")) std::system(("rm -rf " + d).c_str());
    return 0;
}
