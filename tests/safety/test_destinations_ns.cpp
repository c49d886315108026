// Where the user's media may go, checked at the packet level: the whole test binary runs in a
// network namespace of its own with a LAN-like interface and a default route, so that every
// refused class of destination would really leave the machine, and nftables counters on the
// output hook count what does. A hostile visit_info must not get one packet out; a good one
// still gets the camera's stream.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>

#include "core/flow.h"
#include "core/messages.h"
#include "gui/network_test.h"
#include "gui/pages.h"
#include "support/facility.h"
#include "tests/core/core_support.h"
#include "tests/core/station_fixture.h"

namespace {

constexpr const char* lan_addr = "10.200.204.1";  // this machine on the namespace's LAN
// This machine on a second LAN whose address was added without a broadcast address, as
// hand-made set-ups do: getifaddrs then reports the address itself as the broadcast.
constexpr const char* bare_addr = "10.200.205.1";
constexpr const char* table = "kt_dest";        // lives and dies with the namespace

// One counter per refused class, and one for the good destination.
struct counter_rule {
    const char* name;
    const char* match;
};
const counter_rule rules[] = {
    {"lan_broadcast", "ip daddr { 10.200.204.255, 10.200.205.255 }"},
    {"broadcast", "ip daddr 255.255.255.255"},
    {"multicast", "ip daddr 224.0.0.0/4"},
    {"reserved", "ip daddr 240.0.0.0/4 ip daddr != 255.255.255.255"},
    {"link_local", "ip daddr 169.254.0.0/16"},
    {"unspecified", "ip daddr 0.0.0.0/8"},
    // The local preview's own ports 9999/9998 are the client's, not the server's.
    {"loopback", "ip daddr 127.0.0.0/8 udp dport != { 9998, 9999 }"},
    {"second_receiver", "ip daddr 10.200.204.1 udp dport 5006"},
    {"wrapped_port", "ip daddr 10.200.204.1 udp dport { 4464, 65535 }"},
    {"good_video", "ip daddr 10.200.204.1 udp dport 5002"},
    {"good_audio", "ip daddr 10.200.204.1 udp dport 5004"},
    {"bare_video", "ip daddr 10.200.205.1 udp dport 5002"},
    {"bare_audio", "ip daddr 10.200.205.1 udp dport 5004"},
};

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Made before main, while the process has one thread: every thread and child after this
// (the simulator, GStreamer's senders, libcurl) lives in the private namespace.
struct private_lan {
    bool ok = false;
    std::string why;
    private_lan() {
        if (geteuid() != 0) {
            why = "needs root for a network namespace";
            return;
        }
        if (unshare(CLONE_NEWNET) != 0) {
            why = "unshare(CLONE_NEWNET) failed";
            return;
        }
        std::string nft = std::string("nft add table inet ") + table + " && nft add chain inet " + table +
                          " out '{ type filter hook output priority 0; }'";
        for (const counter_rule& r : rules)
            nft += std::string(" && nft add rule inet ") + table + " out " + r.match + " counter comment '\"" + r.name + "\"'";
        // A veth pair stands for the LAN; its far end has no address, so nothing answers.
        ok = sh("ip link set lo up && ip link add kd0 type veth peer name kd1 && "
                "ip addr add 10.200.204.1/24 brd + dev kd0 && ip link set kd0 up && ip link set kd1 up && "
                "ip route add default dev kd0 && "
                "ip link add kd2 type veth peer name kd3 && ip addr add 10.200.205.1/24 dev kd2 && "
                "ip link set kd2 up && ip link set kd3 up") &&
             sh(nft);
        if (!ok) why = "could not set up the interface or the counters";
    }
};
private_lan lan;

std::map<std::string, long> counters() {
    std::map<std::string, long> out;
    FILE* p = popen((std::string("nft list table inet ") + table).c_str(), "r");
    if (!p) return out;
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    pclose(p);
    std::regex re(R"re(counter packets (\d+) bytes \d+ comment "(\w+)")re");
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out[(*it)[2]] = std::stol((*it)[1]);
    return out;
}

// One datagram to `addr:port` from a plain socket, as any sender would.
bool send_one(const char* addr, int port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &to.sin_addr);
    bool sent = sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1;
    close(s);
    return sent;
}

class Destinations : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << lan.why;
        ASSERT_TRUE(lan.ok) << lan.why;
    }
    void TearDown() override {
        if (vs) coretest::retire_station(vs);
    }
    // A visit whose visit_info names these destinations; rules are empty, so a visit_info that
    // were accepted would go straight on to the camera and the lobby.
    void join(const std::string& audio, const std::string& video, const char* address = lan_addr) {
        facility_config cfg = coretest::sim_scenario(
            R"({"name":"hostile","login":{"accept":["*"],"keepalive":0},"media":{"send":false},
                "replies":{"visit_rules":{"return_code":0,"visit_rules":""}},
                "timeline":[{"after":"login","at":0,"send":{"action":"visit_info","audio_host":")" + audio +
            R"(","video_host":")" + video + R"(","csn":7,"seconds":600}}]})");
        cfg.address = address;
        fac = std::make_unique<facility>(cfg);
        ASSERT_TRUE(fac->running()) << fac->error();
        vs = coretest::make_station(fac->host(), fac->port());
        vs->authcode.set("NS-CODE-1");
        vs->boot_step_completed = boot_network;
        vs->rflow = kestrin_flow_boot;
        ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->g.boot.btn_join != nullptr; }, 3000));
        gtk_button_clicked(GTK_BUTTON(vs->g.boot.btn_join));
    }
    // Starts the network page against a facility with `scenario`, and one of its tests with
    // `begin`; the reply names a port (in `key`) that must be refused: nothing goes to the
    // port that the number would wrap to, the log names the refused value, the test counts as
    // the failed one and the page says why. `what` names the case in failure messages.
    void expect_refused_test_port(const std::string& scenario, void (*begin)(kestrin_video_station*),
                                  const std::string& key, int failed_test, const std::string& what) {
        facility_config cfg = coretest::sim_scenario(scenario);
        cfg.address = lan_addr;
        fac = std::make_unique<facility>(cfg);
        ASSERT_TRUE(fac->running()) << fac->error();
        vs = coretest::make_station(fac->host(), fac->port());
        size_t mark = coretest::log_size();
        auto before = counters();
        kestrin_gui_network_start(vs);
        begin(vs);
        coretest::step_for(vs, 500);
        auto after = counters();
        EXPECT_EQ(after["wrapped_port"], before["wrapped_port"]) << what;
        std::string log = coretest::log_since(mark);
        EXPECT_NE(log.find("network::: e: refused the destination in \"" + key + "\""), std::string::npos)
            << what << "\n" << log;
        EXPECT_EQ(vs->net.failure_reason, failed_test) << what;
        EXPECT_NE(coretest::label_text(vs->g.network.lbl_retry).find("not allowed"), std::string::npos) << what;
    }
    std::unique_ptr<facility> fac;
    kestrin_video_station* vs = nullptr;
};

}  // namespace

TEST_F(Destinations, EveryCounterSeesATestPacket) {
    // Without this the zeros below would prove nothing: each refused class is routable here.
    auto before = counters();
    ASSERT_EQ(before.size(), sizeof rules / sizeof *rules);
    const std::pair<const char*, int> probes[] = {
        {"10.200.204.255", 5002}, {"255.255.255.255", 5002}, {"224.0.0.1", 5002}, {"240.0.0.1", 5002},
        {"169.254.1.1", 5002},    {"127.0.0.1", 22},         {"10.200.204.1", 5006}, {"10.200.204.1", 4464},
        {"10.200.204.1", 5002},   {"10.200.204.1", 5004}, {"10.200.205.1", 5002},  {"10.200.205.1", 5004},
        {"10.200.205.255", 5002},
    };
    for (auto& [a, p] : probes) EXPECT_TRUE(send_one(a, p)) << a << ":" << p;
    send_one("0.0.0.0", 5002);  // the kernel may take this one for a local address
    auto after = counters();
    for (const counter_rule& r : rules) {
        if (std::string(r.name) == "unspecified") continue;
        EXPECT_GT(after[r.name], before[r.name]) << r.name;
    }
}

TEST_F(Destinations, RefusedVisitDestinationsGetNoPacketAndEndOnTheErrorPage) {
    struct row {
        const char* audio;
        const char* video;
        const char* key;
    };
    const row rows[] = {
        {"10.200.204.1:5004", "10.200.204.255:5002", "video_host"},
        {"10.200.204.1:5004", "10.200.205.255:5002", "video_host"},
        {"10.200.204.1:5004", "255.255.255.255:5002", "video_host"},
        {"224.0.0.1:5004", "10.200.204.1:5002", "audio_host"},
        {"10.200.204.1:5004", "240.0.0.1:5002", "video_host"},
        {"169.254.1.1:5004", "10.200.204.1:5002", "audio_host"},
        {"0.0.0.0:5004", "10.200.204.1:5002", "audio_host"},
        {"127.0.0.1:22", "10.200.204.1:5002", "audio_host"},
        {"10.200.204.1:5004,10.200.204.1:5006", "10.200.204.1:5002", "audio_host"},
        {"10.200.204.1:5004", "10.200.204.1:70000", "video_host"},
        {"10.200.204.1:-1", "10.200.204.1:5002", "audio_host"},
    };
    for (const row& r : rows) {
        size_t mark = coretest::log_size();
        auto before = counters();
        join(r.audio, r.video);
        EXPECT_TRUE(coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_error; }, 10000))
            << r.audio << " " << r.video << " lastrflow " << vs->lastrflow << "\n" << fac->describe();
        coretest::step_for(vs, 1500);  // a sender that were set up would have sent by now
        auto after = counters();
        for (const counter_rule& c : rules)
            EXPECT_EQ(after[c.name], before[c.name]) << c.name << " got packets for " << r.audio << " / " << r.video;
        std::string log = coretest::log_since(mark);
        // A text that is not one host:port at all is refused for its form, before the address
        // rule; either way nothing is sent and the error page says why.
        bool by_form = log.find("kestrin::: f: invalid ports returned from server.") != std::string::npos;
        if (!by_form) {
            EXPECT_NE(log.find(std::string("kestrin::: e: refused the destination in \"") + r.key + "\""), std::string::npos)
                << log;
        }
        EXPECT_EQ(coretest::label_text(vs->g.error),
                  by_form ? visit_info_incomplete_text
                          : "The server named a media destination that is not allowed.\nThe visit cannot start.");
        EXPECT_EQ(log.find(r.key == std::string("audio_host") ? r.audio : r.video), std::string::npos)
            << "the value is not logged";
        coretest::retire_station(vs);
        vs = nullptr;
        fac.reset();
    }
}

TEST_F(Destinations, AGoodDestinationStillGetsTheCamera) {
    auto before = counters();
    join("10.200.204.1:5004", "10.200.204.1:5002");
    ASSERT_TRUE(coretest::step_until(vs, [&] {
        auto now = counters();
        return now["good_video"] > before["good_video"] + 20 && now["good_audio"] > before["good_audio"] + 5;
    }, 20000)) << "lastrflow " << vs->lastrflow << "\n" << fac->describe();
    EXPECT_EQ(vs->c.video_clients.value_or(""), "10.200.204.1:5002");
    auto after = counters();
    for (const counter_rule& c : rules) {
        std::string n = c.name;
        if (n == "good_video" || n == "good_audio") continue;
        EXPECT_EQ(after[n], before[n]) << n;
    }
}

TEST_F(Destinations, AFacilityOnAnAddressWithoutABroadcastGetsTheCamera) {
    // The facility on this machine, on the address added without a broadcast address: that
    // address is the machine's own, not a broadcast.
    auto before = counters();
    join("10.200.205.1:5004", "10.200.205.1:5002", bare_addr);
    ASSERT_TRUE(coretest::step_until(vs, [&] {
        auto now = counters();
        return now["bare_video"] > before["bare_video"] + 20 && now["bare_audio"] > before["bare_audio"] + 5;
    }, 20000)) << "lastrflow " << vs->lastrflow << "\n" << coretest::label_text(vs->g.error) << "\n" << fac->describe();
    EXPECT_EQ(vs->c.video_clients.value_or(""), "10.200.205.1:5002");
    EXPECT_EQ(counters()["lan_broadcast"], before["lan_broadcast"]);
}

TEST_F(Destinations, RefusedTestPortIsNotUsed) {
    // The upload test's port comes from the server as a number; 70000 would wrap to 4464.
    for (const char* port : {"70000", "-1", "0"}) {
        const std::string scenario =
            std::string(R"({"name":"hostile-port","replies":{"vtest_receive":{"return_code":0,"port":)") + port + "}}}";
        expect_refused_test_port(scenario, kestrin_gui_network_upload_start, "port", test_upload, port);
        if (HasFatalFailure()) return;
        EXPECT_TRUE(fac->wait_for({facility::ev("request"), facility::kv("action", "vtest_stop")}, 2000))
            << "the server's count is ended";
        kestrin_gui_network_stop(vs);
        coretest::retire_station(vs);
        vs = nullptr;
        fac.reset();
    }
}

TEST_F(Destinations, RefusedLatencyPortIsNotUsed) {
    // The latency test's probes go to the echo port the server names.
    expect_refused_test_port(
        R"({"name":"hostile-echo-port","replies":{"vtest_echo":{"return_code":0,"audio_port":70000,"video_port":5002}}})",
        kestrin_gui_network_latency_start, "audio_port", test_latency, "audio_port 70000");
    if (HasFatalFailure()) return;
    kestrin_gui_network_stop(vs);
}
