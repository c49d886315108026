/*
 * Forwards to one nat_lab, built on first use and shared by the whole process, so start,
 * facility_socket, stop and the signal handler act on the same namespaces; start must succeed
 * before facility_socket is called.
 */
#include "nat_env.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "media_recv/nat_lab.h"

namespace bench_nat {
namespace {

recv_test::nat_lab& lab() {
    static recv_test::nat_lab l;
    return l;
}

void on_signal(int) {
    stop();
    _exit(1);
}

}  // namespace

int facility_socket(const std::string& peer, int peer_port) { return lab().facility_socket(peer, peer_port); }

bool start() {
    if (lab().up("bn" + std::to_string(getpid() % 100000))) return true;
    std::fprintf(stderr, "%s\n", lab().error().c_str());
    stop();
    return false;
}

void stop() { lab().down(); }

void stop_on_signals() {
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
}

}  // namespace bench_nat
