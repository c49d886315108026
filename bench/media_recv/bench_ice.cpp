// bench_ice [rounds]: from creating an ICE stream to its selected pair (gathering and the
// self-pairing), through the client's create_agent and create_rtp_stream, with the STUN server
// answering (coturn behind a NAT of the benchmark's own) and with it silent (an address where
// nothing answers). The baseline is ice_baseline, a bare libnice program with the same agent
// settings, run in the same namespace, alternating with the client round by round.
// Prints RESULT lines (medians) for bench.sh.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/ice.h"
#include "media_recv/recv_support.h"
#include "nat_env.h"
#include "platform/platform.h"

using namespace recv_test;

namespace {

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One stream through the client's functions: milliseconds to the selected pair, -1 for none.
double client_round(NiceAgent* agent) {
    const gint64 t0 = g_get_monotonic_time();
    const unsigned id = create_rtp_stream(agent);
    if (id == 0) return -1;
    if (!pump_until(nullptr, 5000, [&] { return get_selected_port(agent, id, nullptr, nullptr) != 0; })) return -1;
    return double(g_get_monotonic_time() - t0) / 1000.0;
}

double baseline_round(const char* stun) {
    const std::string cmd = std::string(KESTRIN_BENCH_DIR) + "/ice_baseline " + stun + " 1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    double ms = -1;
    if (std::fscanf(p, "%lf", &ms) != 1) ms = -1;
    pclose(p);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    platform::tune_allocator();
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    bench_nat::stop_on_signals();
    if (!bench_nat::start()) {
        std::fprintf(stderr, "namespaces or coturn did not start (needs root)\n");
        return 1;
    }
    gst_init(nullptr, nullptr);
    struct kind {
        const char* name;
        const char* stun;
    } kinds[] = {{"STUN answering", bench_nat::facility_addr}, {"STUN silent", "10.200.2.77"}};
    for (const kind& k : kinds) {
        NiceAgent* agent = create_agent(k.stun, 3478, g_main_context_default());
        std::vector<double> client, bare;
        for (int i = 0; i < rounds; i++) {
            client.push_back(client_round(agent));
            bare.push_back(baseline_round(k.stun));
        }
        std::printf("ICE stream to selected pair, %s: client median %.1f ms, bare libnice median %.1f ms (%d rounds)\n",
                    k.name, median(client), median(bare), rounds);
        std::printf("RESULT\tICE stream to selected pair, %s\t%.1f\t%.1f\tms\n", k.name, median(client), median(bare));
    }
    bench_nat::stop();
    return 0;
}
