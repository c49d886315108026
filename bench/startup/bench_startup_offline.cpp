// bench_startup_offline [runs]: the real kestrin executable from its start to its window on a
// machine whose DNS server never answers and whose /etc/hosts lacks the machine's own name,
// so every lookup of that name runs into its limit. The program makes its own mount, network
// and host-name namespaces first (root), with a UDP socket on 127.0.0.1:53 that takes every
// query and answers none; the facility simulator runs on the loopback there. Prints RESULT
// lines (medians over the runs) for bench.sh: the whole start to the window, and the part the
// system report took.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <glib.h>

#include "support/facility.h"
#include "support/proc.h"
#include "support/ui.h"

namespace {

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The files laid over /etc; removed at exit (the mounts hold on to them until then).
std::string etc_dir;

bool offline_machine(std::string* why) {
    std::string dir = etc_dir = kt::make_temp_dir("bench-offline");
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(etc_dir, ec);
    });
    std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\n";
    std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n";
    std::ofstream(dir + "/nsswitch.conf") << "hosts: files dns\n";
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) != 0) return *why = "unshare (needs root)", false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return *why = "mount private", false;
    for (const char* f : {"resolv.conf", "hosts", "nsswitch.conf"})
        if (mount((dir + "/" + f).c_str(), (std::string("/etc/") + f).c_str(), nullptr, MS_BIND, nullptr) != 0)
            return *why = std::string("bind /etc/") + f, false;
    const char* name = "kiosk-offline";
    if (sethostname(name, std::strlen(name)) != 0 || std::system("ip link set lo up") != 0)
        return *why = "host name or loopback", false;
    int s = socket(AF_INET, SOCK_DGRAM, 0);  // kept open for the whole run, never read
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return *why = "bind 127.0.0.1:53", false;
    return true;
}

// From the line before the system report to the line after it, by their time stamps.
double report_ms(const std::string& log) {
    std::regex last(R"((\d\d):(\d\d):(\d\d)\.(\d{3}) +\d+  kestrin::: Setting plugin path)");
    std::regex stamp(R"((\d\d):(\d\d):(\d\d)\.(\d{3}) +\d+  kestrin::: Cam Localport)");
    auto ms = [](const std::smatch& x) {
        return ((std::stod(x[1]) * 60 + std::stod(x[2])) * 60 + std::stod(x[3])) * 1000 + std::stod(x[4]);
    };
    std::smatch a, b;
    if (!std::regex_search(log, a, stamp) || !std::regex_search(log, b, last)) return -1;
    return ms(b) - ms(a);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::string why;
    if (!offline_machine(&why)) {
        std::fprintf(stderr, "offline machine: %s\n", why.c_str());
        return 1;
    }
    facility fac;
    if (!fac.running()) {
        std::fprintf(stderr, "simulator: %s\n", fac.error().c_str());
        return 1;
    }
    std::vector<double> to_window, report;
    for (int i = 0; i < runs; i++) {
        const gint64 t0 = g_get_monotonic_time();
        kt::process p(kt::proc_options::with_args({"-H", fac.host(), "-p", std::to_string(fac.port())}));
        if (!kt::x_wait_window(p.pid(), "^Vantle: Linux Edition$", 60000)) {
            std::fprintf(stderr, "no window\n%s\n", p.describe().c_str());
            return 1;
        }
        to_window.push_back(double(g_get_monotonic_time() - t0) / 1000);
        report.push_back(report_ms(p.log_text()));
        p.terminate();
    }
    std::printf("silent DNS: start to window median %.0f ms, system report median %.0f ms (%d runs)\n",
                median(to_window), median(report), runs);
    std::printf("RESULT\tstart-up to window, DNS never answers\t%.0f\t-\tms\n", median(to_window));
    std::printf("RESULT\tsystem report, DNS never answers\t%.0f\t-\tms\n", median(report));
    return 0;
}
