#include "nat_lab.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "recv_support.h"
#include "support/netns.h"

namespace recv_test {

namespace {

std::string tool() { return std::string(KESTRIN_TOOLS_DIR) + "/netns.sh"; }

// Bound to the STUN address and port; SO_REUSEPORT beside coturn unless `alone` (which
// then fails while coturn holds the port: the readiness check).
int bound_socket(const std::string& ns, bool alone, const std::string& peer, int peer_port) {
    return stun_port_socket(ns, lab_facility_addr, alone, peer, peer_port);
}

}  // namespace

bool nat_lab::up(const std::string& id, const std::string& shape) {
    id_ = id;
    // Leftovers of a crashed run with the same id would make "up" fail.
    std::system((tool() + " down " + id_ + " >/dev/null 2>&1").c_str());
    if (std::system((tool() + " up " + id_ + " " + shape).c_str()) != 0) {
        error_ = "netns.sh up " + id_ + " " + shape + " failed (needs root)";
        return false;
    }
    up_ = true;
    const char* cache = getenv("XDG_CACHE_HOME");
    const std::string dir = cache && *cache ? cache : "/tmp";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string log = dir + "/coturn-" + id_ + ".log";
    kt::child_spec spec = kt::child_spec::of({"ip", "netns", "exec", facility_ns(), "turnserver", "-n",
                                              "--stun-only", std::string("--listening-ip=") + lab_facility_addr,
                                              "--listening-port=3478", "--no-cli", "--no-tls", "--no-dtls",
                                              "--log-file=stdout", "--simple-log"});
    spec.out_path = spec.err_path = log;
    spec.truncate = true;
    spec.death_signal = SIGTERM;  // no coturn outlives a crashed run
    coturn_ = kt::child(spec);
    if (!coturn_.started()) {
        error_ = "cannot start coturn (ip netns exec), its log " + log;
        return false;
    }
    // Ready once the port is taken (a bind without SO_REUSEPORT fails).
    bool ready = false;
    for (int i = 0; i < 200 && !ready && coturn_.running(); i++) {
        int fd = bound_socket(facility_ns(), true, "", 0);
        if (fd >= 0) {
            close(fd);
            usleep(25000);
        } else {
            ready = true;
        }
    }
    if (!ready) {
        error_ = "coturn did not start; see " + log;
        return false;
    }
    if (!kt::enter_netns(home_ns())) {
        error_ = "cannot enter " + home_ns();
        return false;
    }
    return true;
}

void nat_lab::down() {
    coturn_.stop();
    if (up_) std::system((tool() + " down " + id_).c_str());
    up_ = false;
}

int nat_lab::facility_socket(const std::string& peer, int port) const {
    return bound_socket(facility_ns(), false, peer, port);
}

}  // namespace recv_test
