// bench_flood: a server whose long-poll reply never ends. After the login the simulator writes
// the start of a reply and then 100 MB of filler without a closing brace, as fast as the client
// reads. Measured: the client's resident memory before, at its peak and after; whether and when
// it logs in again, shown by a message written on a later poll.
//
//   build/bench/bench_flood [megabytes] [seconds]   (defaults 100 and 90; inside the test
//                                                    environment: X server, PulseAudio)
#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench_station.h"
#include "net/longpoll.h"
#include "support/facility.h"
#include "support/procstat.h"

namespace {
// Resident set size of this process in megabytes.
double rss_mb() { return double(kt::rss_kb()) / 1024.0; }
}  // namespace

int main(int argc, char** argv) {
    bench::capture_log();
    double mb = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 100;
    int limit_s = argc > 2 ? std::max(10, std::atoi(argv[2])) : 90;
    char tmpl[] = "/tmp/kestrin-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    setenv("XDG_CACHE_HOME", tmpl, 1);

    // The flood starts 3 s after the login; "bench_back" is due 12 s after it, and goes out on
    // whichever poll is open then: it is handled only by a client that logged in again.
    facility_config cfg;
    cfg.scenario_json = R"({"name":"bench_flood","login":{"accept":["*"],"keepalive":10},
        "replies":{"visit_rules":{"return_code":0,"visit_rules":"Be kind."}},
        "timeline":[{"after":"login","at":0,"send":{"action":"visit_info","seconds":600}},
                    {"after":"login","at":3,"raw":"{\"action\":\"visit_info\",\"text\":\"","flood":)" +
                        std::to_string(long(mb * 1024 * 1024)) + R"(},
                    {"after":"login","at":12,"send":{"action":"bench_back"}}]})";
    facility fac(cfg);
    if (!fac.running()) {
        std::fprintf(stderr, "simulator: %s\n", fac.error().c_str());
        return 1;
    }
    kestrin_video_station* vs = bench::make_station(fac.host(), fac.port(), "BENCH-FL1");
    bench::press_join(vs);
    if (!bench::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_rules; }, 10000)) {
        std::fprintf(stderr, "rules page not reached\n%s", bench::log_tail(30).c_str());
        return 1;
    }
    bench::step_for(vs, 1500);
    double before = rss_mb();

    double peak = before;
    int64_t start = bench::wall_us();
    bool flooded = false;
    bool back = bench::step_until(vs, [&] {
        peak = std::max(peak, rss_mb());
        if (!flooded && fac.count({facility::ev("longpoll_flood")})) {
            flooded = true;
            start = bench::wall_us();
        }
        return bench::logged_at("kestrin::: action: bench_back").has_value();
    }, limit_s * 1000);
    double back_s = double(bench::wall_us() - start) / 1e6;
    bench::step_for(vs, 2000);
    double after = rss_mb();

    auto closed = fac.wait_for({facility::ev("longpoll_closed"), facility::kv("poll", 1)}, 100);
    double sent = closed ? facility::number(*closed, "flood_sent").value_or(-1) : -1;
    if (sent < 0) {
        // The first poll is still open (the client is still reading): what went out so far.
        sent = 0;
    }
    bench::result("flood offered", mb, std::nullopt, "MB");
    bench::result("RSS before the flood", before, std::nullopt, "MB");
    bench::result("RSS peak during the flood", peak, std::nullopt, "MB");
    bench::result("RSS 2 s after the client logged in again (or at the time limit)", after, std::nullopt, "MB");
    bench::result("RSS after minus before", after - before, std::nullopt, "MB");
    bench::result("filler the first poll carried before it closed (0: still open)", sent / 1048576.0, std::nullopt,
                  "MB");
    bench::result("client logged in again and handled a message", back ? 1 : 0, std::nullopt, "yes=1");
    if (back) bench::result("from the flood's start to that message", back_s, std::nullopt, "s");
    bench::result("polls opened", double(fac.count({facility::ev("longpoll_open")})), std::nullopt, "");

    long_poll_reset();
    std::string rm = std::string("rm -rf ") + tmpl;
    std::fflush(stdout);
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
