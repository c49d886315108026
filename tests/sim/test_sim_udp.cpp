// The UDP test services: upload counter, download stream, echo, their limits and line faults,
// and sending from the STUN port beside coturn.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "support/facility.h"

namespace {

using namespace std::chrono;
using sclock = steady_clock;

struct udp_sock {
    int fd = -1;
    explicit udp_sock(const std::string& addr) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa = make(addr, 0);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ~udp_sock() { if (fd >= 0) close(fd); }
    static sockaddr_in make(const std::string& addr, int port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        return sa;
    }
    int port() const {
        sockaddr_in sa{};
        socklen_t l = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l);
        return ntohs(sa.sin_port);
    }
    bool send(const std::string& addr, int port, const std::string& data) const {
        sockaddr_in sa = make(addr, port);
        return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == ssize_t(data.size());
    }
    // One datagram within timeout_ms, with its source port; nothing on time-out.
    std::optional<std::string> recv(int timeout_ms, int* from_port = nullptr) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        char buf[65536];
        sockaddr_in sa{};
        socklen_t l = sizeof sa;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &l);
        if (n < 0) return std::nullopt;
        if (from_port) *from_port = ntohs(sa.sin_port);
        return std::string(buf, size_t(n));
    }
};

long json_int(const std::string& body, const std::string& key) {
    auto v = facility::number(body, key);  // replies are "key": value with a blank
    if (v) return long(*v);
    std::string k = "\"" + key + "\": ";
    auto p = body.find(k);
    return p == std::string::npos ? -1 : std::strtol(body.c_str() + p + k.size(), nullptr, 10);
}

const std::string id = "5a1d2c3b-0000-4000-8000-000000000001";

// Asks the facility to echo to `to` (as ahost); the echo's audio port, or -1 without a reply.
long start_echo(facility& fac, const udp_sock& to) {
    auto r = fac.get("/vproxy?action=vtest_echo&id=" + id + "&ahost=" + fac.host() + ":" + std::to_string(to.port()));
    return r ? json_int(*r, "audio_port") : -1;
}

// The upload counter's journal (udp_count, once a second while it grows) reaching `bytes`,
// waited for up to timeout_ms; the highest count seen, so a short or an excess count shows.
long counted_bytes(const facility& fac, long bytes, int timeout_ms) {
    auto deadline = sclock::now() + milliseconds(timeout_ms);
    long seen = -1;
    for (;;) {
        for (const auto& line : fac.journal())
            if (line.find(facility::ev("udp_count")) != std::string::npos)
                if (auto v = facility::number(line, "received_bytes")) seen = std::max(seen, long(*v));
        if (seen >= bytes || sclock::now() >= deadline) return seen;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

TEST(SimUdp, UploadIsCountedUntilStop) {
    facility fac;
    ASSERT_TRUE(fac.running()) << fac.error();
    auto r = fac.get("/vproxy/?action=vtest_receive&id=" + id);
    ASSERT_TRUE(r);
    long port = json_int(*r, "port");
    ASSERT_GT(port, 0) << *r;
    udp_sock s(fac.host());
    std::string packet(2048, '\0');
    packet[0] = 'a';
    // The simulator reads its port between other work on its main loop; datagrams sent faster
    // than it reads would overflow the socket buffer and be dropped by the kernel, not by it.
    // So each burst (a fraction of any buffer) waits until the simulator has counted every
    // byte so far, exactly, before the next one goes.
    long sent = 0;
    for (int burst = 0; burst < 5; ++burst) {
        for (int i = 0; i < 30; ++i) {
            ASSERT_TRUE(s.send(fac.host(), int(port), packet));
            sent += long(packet.size());
        }
        ASSERT_EQ(counted_bytes(fac, sent, 5000), sent) << "after burst " << burst << "\n" << fac.describe();
    }
    auto stop = fac.get("/vproxy?action=vtest_stop&id=" + id);
    ASSERT_TRUE(stop);
    EXPECT_EQ(json_int(*stop, "vtest_received_kb"), 300) << *stop;  // 150 datagrams of 2 KB
    auto stopped = fac.wait_for({facility::ev("vtest_stop"), facility::kv("id", id)}, 3000);
    ASSERT_TRUE(stopped) << fac.describe();
    EXPECT_EQ(facility::number(*stopped, "received_bytes"), double(sent)) << *stopped;
    // After the stop the port counts nothing more and the next stop reports no upload.
    s.send(fac.host(), int(port), packet);
    auto again = fac.get("/vproxy?action=vtest_stop&id=" + id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->find("vtest_received_kb"), std::string::npos) << *again;
}

TEST(SimUdp, DownloadStreamsAtTheScenarioRate) {
    facility_config cfg;
    cfg.scenario_json = R"({ "udp": { "send_kbps": 300, "send_window": 10 } })";
    facility fac(cfg);
    ASSERT_TRUE(fac.running()) << fac.error();
    udp_sock s(fac.host());
    auto r = fac.get("/vproxy?action=vtest_send&id=" + id + "&host=" + fac.host() + ":" + std::to_string(s.port()));
    ASSERT_TRUE(r);
    auto start = sclock::now();
    long got = 0;
    while (sclock::now() - start < milliseconds(2000))
        if (auto d = s.recv(50)) got += long(d->size());
    auto stop = fac.get("/vproxy?action=vtest_stop&id=" + id);
    ASSERT_TRUE(stop);
    long sent_kb = json_int(*stop, "vtest_sent_kb");
    // 300 KB/s for about two seconds, everything of it delivered on loopback.
    EXPECT_GT(sent_kb, 450) << *stop;
    EXPECT_LT(sent_kb, 750) << *stop;
    EXPECT_NEAR(double(got) / 1024, double(sent_kb), 0.1 * double(sent_kb) + 2) << *stop << "received " << got;
    // Stopped means stopped.
    while (s.recv(100)) {
    }
    EXPECT_FALSE(s.recv(300));
}

TEST(SimUdp, EchoReturnsEveryDatagramToTheNamedHosts) {
    facility_config cfg;
    cfg.extra_args = {"--echo-limit", "2"};
    facility fac(cfg);
    ASSERT_TRUE(fac.running()) << fac.error();
    udp_sock a(fac.host()), v(fac.host()), other(fac.host());
    auto r = fac.get("/vproxy?action=vtest_echo&id=" + id + "&ahost=" + fac.host() + ":" + std::to_string(a.port()) +
                     "&vhost=" + fac.host() + ":" + std::to_string(v.port()));
    ASSERT_TRUE(r);
    long ap = json_int(*r, "audio_port"), vp = json_int(*r, "video_port");
    ASSERT_GT(ap, 0) << *r;
    ASSERT_GT(vp, 0) << *r;
    EXPECT_NE(ap, vp);
    // Datagrams go back unchanged to ahost/vhost, whoever sent them.
    const std::string probe("0\0", 2), big(1400, 'v');
    ASSERT_TRUE(other.send(fac.host(), int(ap), probe));
    auto echoed = a.recv(1000);
    ASSERT_TRUE(echoed) << fac.describe();
    EXPECT_EQ(*echoed, probe);
    EXPECT_FALSE(other.recv(100));
    ASSERT_TRUE(v.send(fac.host(), int(vp), big));
    auto ev = v.recv(1000);
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, big);
    EXPECT_FALSE(a.recv(100));  // video does not come back on the audio socket
    // The echo ends by itself at its limit (2 seconds).
    ASSERT_TRUE(fac.wait_for({facility::ev("vtest_echo_done"), facility::kv("echoed_audio", 1L),
                              facility::kv("echoed_video", 1L)}, 5000)) << fac.describe();
    a.send(fac.host(), int(ap), probe);
    EXPECT_FALSE(a.recv(300));
}

TEST(SimUdp, LineLossAndDelay) {
    {
        facility_config cfg;
        cfg.scenario_json = R"({ "udp": { "loss": 0.5 } })";
        facility fac(cfg);
        ASSERT_TRUE(fac.running()) << fac.error();
        udp_sock a(fac.host());
        long ap = start_echo(fac, a);
        ASSERT_GT(ap, 0) << fac.describe();
        int back = 0;
        for (int i = 0; i < 400; ++i) {
            a.send(fac.host(), int(ap), "x");
            while (a.recv(0)) ++back;
            if (i % 50 == 49) std::this_thread::sleep_for(milliseconds(5));
        }
        while (a.recv(200)) ++back;
        EXPECT_GT(back, 120);
        EXPECT_LT(back, 280);
    }
    {
        facility_config cfg;
        cfg.scenario_json = R"({ "udp": { "delay_ms": 300 } })";
        facility fac(cfg);
        ASSERT_TRUE(fac.running()) << fac.error();
        udp_sock a(fac.host());
        long ap = start_echo(fac, a);
        ASSERT_GT(ap, 0) << fac.describe();
        auto t0 = sclock::now();
        a.send(fac.host(), int(ap), std::string("0\0", 2));
        auto e = a.recv(2000);
        double ms = duration<double, std::milli>(sclock::now() - t0).count();
        ASSERT_TRUE(e) << fac.describe();
        EXPECT_GE(ms, 290);
        EXPECT_LT(ms, 1500);
    }
}

std::string stun_request(std::mt19937& rng) {
    std::string m(20, '\0');
    m[1] = 0x01;  // Binding request, no attributes
    const unsigned char cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    std::memcpy(&m[4], cookie, 4);
    for (int i = 8; i < 20; ++i) m[size_t(i)] = char(rng() & 0xff);
    return m;
}

TEST(SimUdp, SendsFromTheStunPortWhileCoturnStillAnswers) {
    facility_config cfg;
    cfg.stun = true;
    cfg.send_from_stun = true;
    facility fac(cfg);
    ASSERT_TRUE(fac.running()) << fac.error();
    udp_sock a(fac.host());
    long ap = start_echo(fac, a);
    ASSERT_GT(ap, 0) << fac.describe();
    ASSERT_TRUE(a.send(fac.host(), int(ap), "probe"));
    int from = 0;
    auto e = a.recv(1000, &from);
    ASSERT_TRUE(e) << fac.describe();
    EXPECT_EQ(*e, "probe");
    EXPECT_EQ(from, 3478) << fac.describe();
    // Every binding request still reaches coturn, whichever source port it comes from.
    std::mt19937 rng(7);
    int answered = 0;
    for (int i = 0; i < 40; ++i) {
        udp_sock c(fac.host());
        auto req = stun_request(rng);
        c.send(fac.host(), 3478, req);
        auto resp = c.recv(1000);
        if (resp && resp->size() >= 20 && (*resp)[0] == 0x01 && (*resp)[1] == 0x01 &&
            resp->compare(8, 12, req, 8, 12) == 0)
            ++answered;
    }
    EXPECT_EQ(answered, 40) << fac.describe();
}

}  // namespace
