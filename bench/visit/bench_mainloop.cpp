// bench_mainloop: what the main loop costs while a long poll is open, and how soon a server
// message is handled, against the facility simulator.
//   - main-thread CPU with the rules page up and the poll open and idle (keep-alive every 10 s);
//   - for each of ten messages, the time from the simulator writing its last byte to the
//     client logging its action (median and worst of the run).
//
//   build/bench/bench_mainloop            (run inside the test environment: X server, PulseAudio)
#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_station.h"
#include "net/longpoll.h"
#include "support/facility.h"

int main() {
    bench::capture_log();
    char tmpl[] = "/tmp/kestrin-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    setenv("XDG_CACHE_HOME", tmpl, 1);

    const int pings = 10;
    std::string timeline = R"([{"after":"login","at":0,"send":{"action":"visit_info","seconds":600}})";
    // Spaced so that they fall at every phase of a one-second cycle.
    for (int i = 0; i < pings; ++i)
        timeline += R"(,{"after":"login","at":)" + std::to_string(8.0 + i * 0.77) +
                    R"(,"send":{"action":"bench_ping_)" + std::to_string(i) + R"("}})";
    timeline += "]";
    facility_config cfg;
    cfg.scenario_json = R"({"name":"bench_mainloop","login":{"accept":["*"],"keepalive":10},
        "replies":{"visit_rules":{"return_code":0,"visit_rules":"Be kind."}},"timeline":)" +
                        timeline + "}";
    facility fac(cfg);
    if (!fac.running()) {
        std::fprintf(stderr, "simulator: %s\n", fac.error().c_str());
        return 1;
    }
    kestrin_video_station* vs = bench::make_station(fac.host(), fac.port(), "BENCH-ML1");
    bench::press_join(vs);
    if (!bench::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_rules; }, 10000)) {
        std::fprintf(stderr, "rules page not reached\n%s", bench::log_tail(30).c_str());
        return 1;
    }
    bench::step_for(vs, 1000);

    // The rules page with the poll open: nothing to do but wait.
    double cpu0 = bench::thread_cpu();
    int64_t t0 = bench::wall_us();
    bench::step_for(vs, 5000);
    double idle_pct = 100.0 * (bench::thread_cpu() - cpu0) / (double(bench::wall_us() - t0) / 1e6);
    if (long_poll.curl_waiting != 1) std::fprintf(stderr, "warning: the poll was not open throughout\n");
    bench::result("idle open poll: main-thread CPU", idle_pct, std::nullopt, "% of a core");

    std::string last = "kestrin::: action: bench_ping_" + std::to_string(pings - 1);
    if (!bench::step_until(vs, [&] { return bench::logged_at(last).has_value(); }, 20000)) {
        std::fprintf(stderr, "pings not all handled\n%s", bench::log_tail(30).c_str());
        return 1;
    }
    std::vector<double> lat;
    for (int i = 0; i < pings; ++i) {
        std::string name = "bench_ping_" + std::to_string(i);
        auto sent = fac.wait_for({facility::ev("longpoll_sent"), "\"" + name + "\""}, 2000);
        auto handled = bench::logged_at("kestrin::: action: " + name);
        auto t = sent ? facility::number(*sent, "t") : std::nullopt;
        if (!t || !handled) continue;
        lat.push_back(double(*handled) / 1000.0 - *t * 1000.0);
    }
    if (lat.empty()) return 1;
    std::sort(lat.begin(), lat.end());
    bench::result("message handled after its last byte (median of 10)", lat[lat.size() / 2], std::nullopt, "ms");
    bench::result("message handled after its last byte (worst of 10)", lat.back(), std::nullopt, "ms");

    long_poll_reset();
    std::string rm = std::string("rm -rf ") + tmpl;
    std::fflush(stdout);
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
