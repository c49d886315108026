// How long the long-poll pump holds the main loop, and what a synchronous request costs,
// against a local facility simulator. The pump does not wait: the main loop sleeps until the
// poll's socket is ready, so a pump costs only the work libcurl has to do.
//
//   build/bench/bench_longpoll [pumps]      (default 300 pumps per phase)
#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/longpoll.h"
#include "support/facility.h"

namespace {
using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

void report(const char* what, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
    std::printf("%-34s n=%-5zu p50=%7.2f ms  p99=%7.2f ms  max=%7.2f ms\n", what, v.size(), at(0.5), at(0.99),
                v.back());
}
}  // namespace

int main(int argc, char** argv) {
    int pumps = argc > 1 ? std::max(10, atoi(argv[1])) : 300;
    char tmpl[] = "/tmp/kestrin-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    setenv("XDG_CACHE_HOME", tmpl, 1);  // the log goes here, not into the user's cache

    facility_config cfg;
    cfg.scenario_json = R"({"name":"bench","login":{"accept":["*"],"keepalive":1},
        "timeline":[{"after":"login","at":0,"send":{"action":"bench_tick"}}]})";
    facility fac(cfg);
    if (!fac.running()) {
        std::fprintf(stderr, "simulator: %s\n", fac.error().c_str());
        return 1;
    }
    std::string host = fac.host();
    const char* action = "visit_login&id=bench&auth_code=BENCH";

    // An open poll with nothing to read: the socket wait is the whole cost.
    std::vector<double> idle, busy;
    curl_poll(host.c_str(), fac.port(), "/vproxy", action);
    for (int i = 0; i < pumps; ++i) {
        auto t = clock_type::now();
        curl_poll(host.c_str(), fac.port(), "/vproxy", action);
        idle.push_back(ms_since(t));
        memblock_take(long_poll.async_chunk_gl);
    }
    // Messages arriving: the pump returns as soon as the socket is readable.
    for (int i = 0; i < pumps; ++i) {
        fac.push(R"({"action":"bench_tick","text":")" + std::string(400, 'x') + "\"}");
        g_usleep(2000);
        auto t = clock_type::now();
        curl_poll(host.c_str(), fac.port(), "/vproxy", action);
        busy.push_back(ms_since(t));
        memblock_take(long_poll.async_chunk_gl);
    }
    long_poll_reset();

    std::vector<double> gets;
    for (int i = 0; i < std::max(20, pumps / 10); ++i) {
        auto t = clock_type::now();
        http::get(fac.url("/vproxy?action=version"));
        gets.push_back(ms_since(t));
    }
    report("pump, open poll, nothing to read", idle);
    report("pump, message waiting", busy);
    report("get (fresh connection each)", gets);
    std::string rm = std::string("rm -rf ") + tmpl;
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
