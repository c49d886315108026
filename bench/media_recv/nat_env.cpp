#include "nat_env.h"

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

#include "media_recv/recv_support.h"

namespace bench_nat {
namespace {

std::string run_id() {
    static const std::string id = "bn" + std::to_string(getpid() % 100000);
    return id;
}
std::string tool() { return std::string(KESTRIN_TOOLS_DIR) + "/netns.sh"; }

pid_t coturn = -1;
bool ns_up = false;

void on_signal(int) {
    stop();
    _exit(1);
}

}  // namespace

int facility_socket(const std::string& peer, int peer_port, bool connect_it, bool reuse) {
    return recv_test::stun_port_socket("fac-" + run_id(), facility_addr, !reuse, connect_it ? peer : std::string(), peer_port);
}

bool start() {
    std::system((tool() + " down " + run_id() + " >/dev/null 2>&1").c_str());
    if (std::system((tool() + " up " + run_id()).c_str()) != 0) return false;
    ns_up = true;
    coturn = fork();
    if (coturn == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // no coturn outlives a crashed benchmark
        int out = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        dup2(out, 2);
        execlp("ip", "ip", "netns", "exec", ("fac-" + run_id()).c_str(), "turnserver", "-n", "--stun-only",
               "--listening-ip=10.200.2.2", "--listening-port=3478", "--no-cli", "--no-tls", "--no-dtls",
               "--log-file=stdout", "--simple-log", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Ready once the port is taken (a bind without SO_REUSEPORT fails).
    for (int i = 0; i < 100; i++) {
        int fd = facility_socket("", 0, false, false);
        if (fd < 0) {
            if (recv_test::enter_netns("home-" + run_id())) return true;
            break;
        }
        close(fd);
        usleep(50000);
    }
    stop();
    return false;
}

void stop() {
    if (coturn > 0) {
        kill(coturn, SIGTERM);
        waitpid(coturn, nullptr, 0);
        coturn = -1;
    }
    if (ns_up) std::system((tool() + " down " + run_id() + " >/dev/null 2>&1").c_str());
    ns_up = false;
}

void stop_on_signals() {
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
}

}  // namespace bench_nat
