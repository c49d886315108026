#include "nat_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "recv_support.h"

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
    const std::string log = "/tmp/coturn-" + id_ + ".log";
    coturn_ = fork();
    if (coturn_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // no coturn outlives a crashed run
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        execlp("ip", "ip", "netns", "exec", facility_ns().c_str(), "turnserver", "-n", "--stun-only",
               "--listening-ip=10.200.2.2", "--listening-port=3478", "--no-cli", "--no-tls", "--no-dtls",
               "--log-file=stdout", "--simple-log", static_cast<char*>(nullptr));
        _exit(127);
    }
    bool ready = false;
    for (int i = 0; i < 200 && !ready; i++) {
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
    if (!enter_netns(home_ns())) {
        error_ = "cannot enter " + home_ns();
        return false;
    }
    return true;
}

void nat_lab::down() {
    if (coturn_ > 0) {
        kill(coturn_, SIGTERM);
        waitpid(coturn_, nullptr, 0);
        coturn_ = -1;
    }
    if (up_) std::system((tool() + " down " + id_).c_str());
    up_ = false;
}

int nat_lab::facility_socket(const std::string& peer, int port) const {
    return bound_socket(facility_ns(), false, peer, port);
}

}  // namespace recv_test
