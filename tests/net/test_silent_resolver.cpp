// Name lookups against a resolver that never answers. The whole binary runs in mount, network
// and host-name namespaces of its own (made before main, while it has one thread): there,
// /etc/resolv.conf names 127.0.0.1, where a UDP socket takes every query and answers none,
// and /etc/hosts does not know the machine's own name. No lookup may hold up the window, and
// each one ends within its limit as a name that did not resolve.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "core/flow.h"
#include "core/messages.h"
#include "gui/pages.h"
#include "tests/core/core_support.h"
#include "tests/core/station_fixture.h"
#include "util/log.h"
#include "util/sysinfo.h"

namespace {

// A static object puts the process into its namespaces once, and the fixture's SetUp turns the
// outcome into a run, a skip or a failure for each test. The two join tests press the join button
// and step the station until it reaches the error flow, while a timer on the same main loop
// records how long that loop was held up. The third test calls the system report directly and
// needs no station. Each test notes the log's size first, so it judges only what was logged after
// that point.
constexpr const char* own_name = "kiosk-offline";

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The constructor stops at the first step that fails, leaving `ok` false and the reason in `why`,
// since no test is running yet to report it. The socket stays open for the life of the process, so
// the port is held for every test.
struct silent_resolver {
    bool ok = false;
    std::string why;
    int dns = -1;  // bound to 127.0.0.1:53, never read: no query gets an answer
    silent_resolver() {
        if (geteuid() != 0) {
            why = "needs root for namespaces";
            return;
        }
        std::string dir = coretest::scratch() + "/etc";
        sh("mkdir -p " + dir);
        // Each stream is a temporary that closes at the end of its statement, so the files are
        // complete before they are mounted.
        std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\n";
        std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n";
        std::ofstream(dir + "/nsswitch.conf") << "hosts: files dns\n";
        // unshare moves only the calling thread; threads started later inherit its namespaces.
        if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) != 0) {
            why = std::string("unshare: ") + strerror(errno);
            return;
        }
        for (const char* f : {"resolv.conf", "hosts", "nsswitch.conf"}) {
            std::string from = dir + "/" + f, to = std::string("/etc/") + f;
            // A new mount namespace can still share mount events with the one it was copied from.
            // Making the whole tree private first keeps the bind mounts over /etc from reaching
            // the host; if that fails, the bind is not tried.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                why = "cannot lay " + to + " over /etc: " + strerror(errno);
                return;
            }
        }
        if (sethostname(own_name, strlen(own_name)) != 0 || !sh("ip link set lo up")) {
            why = "cannot name the machine or bring up loopback";
            return;
        }
        dns = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Without a socket on the port, the kernel would report it unreachable and a lookup could
        // end early rather than run to its limit.
        if (dns < 0 || bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            why = std::string("cannot hold 127.0.0.1:53: ") + strerror(errno);
            return;
        }
        ok = true;
    }
};
silent_resolver resolver;

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Counts the main loop's turns and its longest stall while it runs.
struct loop_watch {
    using clock = std::chrono::steady_clock;
    clock::time_point last = clock::now();
    clock::duration longest{};
    int ticks = 0;
    guint id = 0;
    // Optional hook, run at the end of each tick; the time it takes counts towards the next gap.
    std::function<void()> each;
    loop_watch() {
        id = g_timeout_add(10, [](gpointer p) -> gboolean {
            auto* w = static_cast<loop_watch*>(p);
            auto now = clock::now();
            // The timer fires only when the loop turns, so a gap between ticks shows a stall.
            // Ticks at 0, 10 and 410 ms leave `longest` at 400 ms.
            w->longest = std::max(w->longest, now - w->last);
            w->last = now;
            ++w->ticks;
            if (w->each) w->each();
            return G_SOURCE_CONTINUE;
        }, this);
    }
    // The callback holds a plain pointer to this object, so the source must go before the object
    // does.
    ~loop_watch() { g_source_remove(id); }
    long longest_ms() const { return long(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()); }
};

class SilentResolver : public testing::Test {
protected:
    void SetUp() override {
        // Lack of root skips the test; any other setup failure fails it.
        if (geteuid() != 0) GTEST_SKIP() << resolver.why;
        ASSERT_TRUE(resolver.ok) << resolver.why;
    }
    void TearDown() override {
        // TearDown also runs after a skip, when there is no station. The facility is destroyed
        // later, with the fixture, so it outlives the station.
        if (vs) coretest::retire_station(vs);
    }
    // Starts from the boot page with the network step marked done, then waits for the join button
    // to be built before clicking it.
    void join() {
        vs->authcode.set("NAMES-1");
        vs->boot_step_completed = boot_network;
        vs->rflow = kestrin_flow_boot;
        ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->g.boot.btn_join != nullptr; }, 3000));
        gtk_button_clicked(GTK_BUTTON(vs->g.boot.btn_join));
    }
    std::unique_ptr<facility> fac;
    kestrin_video_station* vs = nullptr;
};

}  // namespace

TEST_F(SilentResolver, AVisitInfoNamingItsHostsByNameLeavesTheWindowWorking) {
    fac = std::make_unique<facility>(coretest::sim_scenario(
        R"({"name":"by-name","login":{"accept":["*"],"keepalive":0},"media":{"send":false},
            "replies":{"visit_rules":{"return_code":0,"visit_rules":""}},
            "timeline":[{"after":"login","at":0,"send":{"action":"visit_info",
              "audio_host":"relay.facility.example:5004","video_host":"relay.facility.example:5002",
              "csn":7,"seconds":600}}]})"));
    ASSERT_TRUE(fac->running()) << fac->error();
    vs = coretest::make_station(fac->host(), fac->port());
    size_t mark = coretest::log_size();
    // The loop's turns between the message's arrival and the verdict on its destinations.
    loop_watch w;
    int during = 0;
    // Counts ticks that fall after the message is logged and before its refusal is. A lookup made
    // on the main loop would let no tick in between, and the count would stay 0.
    w.each = [&] {
        std::string log = coretest::log_since(mark);
        if (has(log, "kestrin::: action: visit_info") && !has(log, "refused the destination")) ++during;
    };
    join();
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_error; }, 20000))
        << "lastrflow " << vs->lastrflow << "\n" << coretest::log_since(mark);
    std::string log = coretest::log_since(mark);
    std::cout << "longest stall of the main loop: " << w.longest_ms() << " ms\n";
    EXPECT_GT(during, 0) << "the window was held up while the destinations were looked up\n" << log;
    EXPECT_TRUE(has(log, "kestrin::: e: refused the destination in \"audio_host\": host has no IPv4 address")) << log;
    EXPECT_EQ(coretest::label_text(vs->g.error),
              "The server named a media destination that is not allowed.\nThe visit cannot start.");
}

TEST_F(SilentResolver, AJoinToAServerWhoseNameNeverResolvesShowsTheError) {
    vs = coretest::make_station("visits.facility.example", 8080);
    size_t mark = coretest::log_size();
    loop_watch w;
    auto start = std::chrono::steady_clock::now();
    join();
    // Within the long poll's connect limit and a little more, not after retries.
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_error; }, 15000))
        << "lastrflow " << vs->lastrflow << "\n" << coretest::log_since(mark);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::cout << "error shown after " << took.count() << " ms; longest stall of the main loop: " << w.longest_ms()
              << " ms\n";
    std::string log = coretest::log_since(mark);
    EXPECT_FALSE(has(log, "HTTP transfer failed with status")) << log;
    EXPECT_TRUE(has(coretest::label_text(vs->g.error), "visits.facility.example:8080\n")) << coretest::label_text(vs->g.error);
}

// The duration is only printed, not checked.
TEST_F(SilentResolver, TheSystemReportShowsTheNamesItCouldNotLookUpAsUnknown) {
    size_t mark = coretest::log_size();
    auto start = std::chrono::steady_clock::now();
    sys_everything();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::cout << "system report took " << took.count() << " ms\n";
    std::string log = coretest::log_since(mark);
    EXPECT_TRUE(has(log, std::string("Hostname: ") + own_name + "\n")) << log;
    // The hosts file lists only localhost, so looking up the machine's own name goes on to the
    // silent DNS server.
    for (const char* label : {"Host Name (fqdn)", "Domain Name", "IP Address(es)"})
        EXPECT_TRUE(has(log, std::string(label) + ": unknown\n")) << label << "\n" << log;
}
