// Measures what the support library costs the main loop: one log line (flushed, and held
// in the buffer), concurrent logging from four threads, and JSON parsing of long-poll replies.
// Standard output goes to /dev/null and the log to a scratch directory while measuring.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "util/json.h"
#include "util/log.h"

namespace {

using clk = std::chrono::steady_clock;

double secs_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

}  // namespace

int main() {
    char tmpl[] = "/tmp/kestrin-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    // Set before the first dbg and while there is only one thread, as setenv must not race with
    // readers of the environment.
    setenv("XDG_CACHE_HOME", tmpl, 1);
    int saved = dup(1);
    int devnull = open("/dev/null", O_WRONLY);
    // Empties stdio's buffer while descriptor 1 is still the real output; after dup2 that text
    // would be lost.
    fflush(stdout);
    dup2(devnull, 1);

    constexpr int lines = 200000;
    // Logged before the clock starts, so the cost of a first call stays out of the flushed figure.
    dbg("bench  ::: start");
    auto t0 = clk::now();
    for (int i = 0; i < lines; ++i) dbg("bench  ::: flushed line %d of the log with a typical length", i);
    double flushed = secs_since(t0);
    t0 = clk::now();
    // Apart from one word, the trailing newline is the only difference from the flushed loop; keep
    // it, or both loops measure the same case.
    for (int i = 0; i < lines; ++i) dbg("bench  ::: buffered line %d of the log with a typical length\n", i);
    double buffered = secs_since(t0);
    t0 = clk::now();
    std::vector<std::thread> ts;
    // Four threads of 50,000 lines make 200,000 again, so dividing by lines gives elapsed time per
    // line, thread start and join included.
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([] {
            for (int i = 0; i < lines / 4; ++i) dbg("bench  ::: threaded line %d", i);
        });
    for (auto& t : ts) t.join();
    double threaded = secs_since(t0);

    std::string reply =
        R"({"action":"visit_info","csn":4242,"audio_host":"203.0.113.7:40000","video_host":"203.0.113.7:40002",)"
        R"("seconds":1800,"rules":"Be respectful. No recording. Keep your face visible.","return_code":0})"
        "\n";
    std::string stream;
    for (int i = 0; i < 2000; ++i) stream += reply;
    int rounds = 50, values = 0;
    t0 = clk::now();
    for (int r = 0; r < rounds; ++r) {
        const char* p = stream.c_str();
        // The parser moves p past each reply; a null result ends the round.
        while (json_ptr n{json_parse_stream(&p)}) {
            // Reset for each reply, so a failed copy cannot count the previous csn again.
            int csn = 0;
            json_copy_int(&csn, "csn", n.get());
            values += csn == 4242;
        }
    }
    double parsed = secs_since(t0);

    // Log text still buffered must go to /dev/null before descriptor 1 is restored, or it would
    // land among the results.
    fflush(stdout);
    dup2(saved, 1);
    printf("dbg, flushed lines:   %8.2f us/line\n", flushed / lines * 1e6);
    printf("dbg, buffered lines:  %8.2f us/line\n", buffered / lines * 1e6);
    printf("dbg, 4 threads:       %8.2f us/line\n", threaded / lines * 1e6);
    printf("json_parse_stream:    %8.1f MB/s (%d replies, %.2f us each)\n",
           double(stream.size()) * rounds / parsed / 1e6, values, parsed / values * 1e6);
    printf("RESULT\tlog line, flushed\t%.2f\t-\tus\n", flushed / lines * 1e6);
    printf("RESULT\tlog line, buffered\t%.2f\t-\tus\n", buffered / lines * 1e6);
    printf("RESULT\tlog line, 4 threads\t%.2f\t-\tus\n", threaded / lines * 1e6);
    printf("RESULT\tJSON parse of long-poll replies\t%.1f\t-\tMB/s\n", double(stream.size()) * rounds / parsed / 1e6);
    std::string cmd = std::string("rm -rf ") + tmpl;
    // Succeeds only if the directory was removed and all 50 * 2000 = 100,000 replies gave csn
    // 4242.
    return system(cmd.c_str()) == 0 && values == rounds * 2000 ? 0 : 1;
}
