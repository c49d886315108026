/*
 * Runs a client station inside the benchmark and times it against its own log. Standard output is
 * diverted into a pipe, where a reader thread stamps each line and stores it under a mutex for the
 * calling thread to search, while results go to a duplicate of the original output. The calling
 * thread also steps the station's main loop, so a station must be built before Join can be pressed
 * on it.
 */
#include "bench_station.h"

#include <glib.h>
#include <gst/gst.h>
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "gui/window.h"
#include "platform/platform.h"
#include "util/log.h"

namespace bench {
namespace {
// The stamp is the wall-clock time in microseconds at which the reader got the text; lines that
// arrive in one read share it.
struct stamped {
    int64_t at;
    std::string text;
};
std::mutex lines_mutex;
std::vector<stamped> lines;
// Stays on standard output if the capture cannot be set up, so results still appear.
FILE* out = stdout;
}  // namespace

int64_t wall_us() { return g_get_real_time(); }
// Deadlines use the monotonic clock, so setting the system time cannot stretch or cut a wait.
int64_t mono_ms() { return g_get_monotonic_time() / 1000; }

void capture_log() {
    int saved = dup(1);
    int fds[2];
    if (saved < 0 || pipe(fds) != 0) return;
    out = fdopen(saved, "w");
    setvbuf(out, nullptr, _IOLBF, 0);
    dup2(fds[1], 1);
    close(fds[1]);
    std::thread([fd = fds[0]] {
        std::string part;
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return;
            // Stamped before taking the lock, so a search holding the mutex does not make the line
            // look later.
            int64_t at = wall_us();
            part.append(buf, size_t(n));
            size_t nl;
            std::lock_guard<std::mutex> lock(lines_mutex);
            // Text after the last newline waits in `part` for the next read: "ab\ncd" stores "ab"
            // and keeps "cd".
            while ((nl = part.find('\n')) != std::string::npos) {
                lines.push_back({at, part.substr(0, nl)});
                part.erase(0, nl + 1);
            }
        }
    }).detach();
}

FILE* results() { return out; }

void result(const std::string& figure, double value, std::optional<double> baseline, const char* unit) {
    if (baseline)
        std::fprintf(out, "RESULT\t%s\t%.3f\t%.3f\t%s\n", figure.c_str(), value, *baseline, unit);
    else
        std::fprintf(out, "RESULT\t%s\t%.3f\t-\t%s\n", figure.c_str(), value, unit);
    std::fflush(out);
}

std::optional<int64_t> logged_at(const std::string& needle, int64_t from_us) {
    // Pushes buffered log text into the pipe. The reader may still not have stored it, so an empty
    // result means not yet, and callers poll.
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(lines_mutex);
    for (const stamped& l : lines)
        if (l.at >= from_us && l.text.find(needle) != std::string::npos) return l.at;
    return std::nullopt;
}

void dump_log() {
    const char* path = getenv("KESTRIN_BENCH_LOG");
    if (!path) return;
    std::lock_guard<std::mutex> lock(lines_mutex);
    FILE* f = std::fopen(path, "w");
    if (!f) return;
    for (const stamped& l : lines) std::fprintf(f, "%.6f %s\n", double(l.at) / 1e6, l.text.c_str());
    std::fclose(f);
}

std::string log_tail(size_t n) {
    std::lock_guard<std::mutex> lock(lines_mutex);
    std::string s;
    // The comparison keeps the unsigned subtraction from wrapping: 50 lines with n = 30 start at
    // index 20, 5 lines at index 0.
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) s += lines[i].text + "\n";
    return s;
}

kestrin_video_station* make_station(const std::string& host, int port, const char* code) {
    auto* vs = new kestrin_video_station();
    vs->chost = host;
    vs->cport = port;
    vs->protocol = port == 443 ? "https" : "http";
    vs->guid = platform::new_uuid();
    vs->skip_upgrade = 1;
    vs->c.localport = 9999;
    vs->v.udp_timeout = 2000000ull * 1000;
    std::snprintf(vs->dirname, sizeof vs->dirname, "%s", KESTRIN_BIN_DIR);
    bindir = KESTRIN_BIN_DIR;
    // Must precede gst_init, which reads this variable when it looks for plugins.
    setenv("GST_PLUGIN_PATH", KESTRIN_BIN_DIR, 1);
    gtk_init(nullptr, nullptr);
    gst_init(nullptr, nullptr);
    kestrin_gui_init(vs);
    vs->authcode.set(code);
    return vs;
}

void step_for(kestrin_video_station* vs, int ms) {
    step_until(vs, [] { return false; }, ms);
}

int64_t press_join(kestrin_video_station* vs) {
    vs->boot_step_completed = boot_network;
    vs->rflow = kestrin_flow_boot;
    step_until(vs, [&] { return vs->g.boot.btn_join != nullptr; }, 5000);
    // Taken before the click, because the button's handlers run inside that call and their time
    // belongs to the measurement.
    int64_t at = wall_us();
    gtk_button_clicked(GTK_BUTTON(vs->g.boot.btn_join));
    return at;
}

double thread_cpu() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double process_cpu() {
    // Counts every thread of the process, the log reader included.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace bench
