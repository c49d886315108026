// Behind the test NAT (tools/netns.sh): with the simulator and coturn in the facility
// namespace, traffic sent from the STUN port reaches a client socket through its
// server-reflexive mapping; traffic from any other port does not.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "support/facility.h"

namespace {

// Forks a client into a second network namespace and checks which UDP source ports can reach it
// there. The child uses one UDP socket for the STUN query, the echo probe and the media, because a
// NAT mapping belongs to a single local address and port. It sends its findings back over a pipe
// as two text lines, which the parent parses into a home_result. The test does this once with
// send_from_stun and once without, and compares the results with the simulator's journal.
std::string env(const char* n) {
    const char* v = std::getenv(n);
    // A std::string must not be built from a null pointer, so an unset variable reads as an empty
    // one and callers test with empty().
    return v ? v : "";
}

// libcurl may call this several times for one body, hence the append. Returning anything but s * n
// would make it abort the transfer.
size_t collect(char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
}

// A failed or timed-out transfer is not reported separately: the body holds whatever arrived,
// possibly nothing, and reply_int then yields -1 for the absent key.
std::string http_get(const std::string& url) {
    std::string body;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    return body;
}

// The 4 covers two quotes, the colon and the blank: for audio_port the number starts 10 + 4 = 14
// characters after the match.
long reply_int(const std::string& body, const std::string& key) {
    auto p = body.find("\"" + key + "\": ");
    return p == std::string::npos ? -1 : std::strtol(body.c_str() + p + key.size() + 4, nullptr, 10);
}

bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// A STUN binding request from `fd`; the mapped address as "a.b.c.d:port", or "".
std::string stun_mapping(int fd, const std::string& server) {
    // The transaction ID is drawn once for all attempts, so a late answer to the first send still
    // matches during the second.
    std::mt19937 rng(std::random_device{}());
    unsigned char req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    for (int i = 8; i < 20; ++i) req[i] = static_cast<unsigned char>(rng());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(3478);
    inet_pton(AF_INET, server.c_str(), &to.sin_addr);
    for (int attempt = 0; attempt < 3; ++attempt) {
        sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (!wait_readable(fd, 500)) continue;
        unsigned char buf[1500];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // The length test comes first because a failed recv gives -1 and leaves buf unset. A
        // datagram that is not a binding success for this transaction uses up the attempt.
        if (n < 20 || buf[0] != 0x01 || buf[1] != 0x01 || std::memcmp(buf + 8, req + 8, 12) != 0) continue;
        for (size_t off = 20; off + 4 <= size_t(n);) {
            unsigned type = unsigned(buf[off] << 8 | buf[off + 1]), len = unsigned(buf[off + 2] << 8 | buf[off + 3]);
            const unsigned char* v = buf + off + 4;
            // Accepts XOR-MAPPED-ADDRESS (0x0020) or MAPPED-ADDRESS (0x0001), IPv4 only; whichever
            // comes first in the reply is used.
            if ((type == 0x0020 || type == 0x0001) && len >= 8 && v[1] == 0x01) {
                unsigned port = unsigned(v[2] << 8 | v[3]);
                unsigned char a[4] = {v[4], v[5], v[6], v[7]};
                if (type == 0x0020) {
                    // The XOR form hides the port under the top half of the magic cookie: 0xBD52 ^
                    // 0x2112 = 0x9C40, port 40000. The address uses all four cookie bytes, req[4]
                    // to req[7].
                    port ^= 0x2112;
                    for (int i = 0; i < 4; ++i) a[i] ^= req[4 + i];
                }
                char text[64];
                std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], port);
                return text;
            }
            // Attribute values are padded to four bytes: a length of 5 occupies 8, so off moves by
            // 12 including the header.
            off += 4 + ((len + 3) & ~3u);
        }
    }
    return "";
}

struct home_result {
    std::string mapping;
    int echo_from_port = 0;  // 0: no echo arrived
    bool echo_same = false;
    int rtp_packets = 0;     // remote party video packets that arrived through the mapping
};

// In a child process moved into the home namespace: learn the mapping, ask for an echo to it,
// send one probe, and report what came back. With `media`, also report the mapping as vhost0.
home_result from_home(const facility& fac, const std::string& home_ns, bool media) {
    int pfd[2];
    if (pipe(pfd) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(pfd[0]);
        std::string out;
        int ns = open(("/run/netns/" + home_ns).c_str(), O_RDONLY | O_CLOEXEC);
        // The switch must precede socket(), since a socket stays in the namespace it was created
        // in. On failure nothing is written, and the parent returns a default home_result.
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(3);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, env("KESTRIN_NS_CLIENT_ADDR").empty() ? "10.200.1.2" : env("KESTRIN_NS_CLIENT_ADDR").c_str(),
                  &local.sin_addr);
        // The port is left at 0, so the kernel picks one, and the mapping stays tied to it while
        // fd is open.
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        std::string mapping = stun_mapping(fd, fac.host());
        out += mapping + "\n";
        int from_port = 0, same = 0, rtp = 0;
        if (!mapping.empty()) {
            std::string r = http_get(fac.url("/vproxy?action=vtest_echo&id=nat-test&ahost=" + mapping));
            long ap = reply_int(r, "audio_port");
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(uint16_t(ap));
            inet_pton(AF_INET, fac.host().c_str(), &to.sin_addr);
            // The second byte is a real zero, so the length is passed as 2 explicitly and the echo
            // check compares both bytes.
            const char probe[2] = {'0', 0};
            sendto(fd, probe, 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            if (wait_readable(fd, 1000)) {
                char buf[1500];
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                from_port = ntohs(from.sin_port);
                same = n == 2 && buf[0] == '0' && buf[1] == 0;
            }
            http_get(fac.url("/vproxy?action=vtest_stop&id=nat-test"));
            if (media) {
                // Audio and video share one mapping and so arrive on the same socket; the payload
                // type check below picks out the packets to count.
                http_get(fac.url("/vproxy?action=visit_remote_ports&csn=42&ahost0=" + mapping + "&vhost0=" + mapping));
                // Silence ends the loop after 400 polls of 20 ms, about 8 seconds; 20 matching
                // packets, the number the test requires, end it early.
                for (int i = 0; i < 400 && rtp < 20; ++i) {
                    if (!wait_readable(fd, 20)) continue;
                    unsigned char buf[2048];
                    ssize_t n = recv(fd, buf, sizeof buf, 0);
                    // The top two bits must be RTP version 2, and n > 12 demands more than the
                    // fixed header. Masking with 0x7F drops the marker bit, so 0xE0 still counts
                    // as payload type 96.
                    if (n > 12 && (buf[0] & 0xC0) == 0x80 && ((buf[1] & 0x7F) == 96 || (buf[1] & 0x7F) == 110)) ++rtp;
                }
            }
        }
        out += std::to_string(from_port) + " " + std::to_string(same) + " " + std::to_string(rtp) + "\n";
        if (write(pfd[1], out.data(), out.size()) < 0) _exit(4);
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be flushed twice.
        _exit(0);
    }
    // The parent's copy of the write end has to be closed, or the read loop below would never see
    // end of file.
    close(pfd[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(pfd[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(pfd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    home_result r;
    auto nl = text.find('\n');
    if (nl == std::string::npos) return r;
    r.mapping = text.substr(0, nl);
    int same = 0;
    // The order must match the child's second line: source port, same flag, packet count.
    std::sscanf(text.c_str() + nl + 1, "%d %d %d", &r.echo_from_port, &same, &r.rtp_packets);
    r.echo_same = same != 0;
    return r;
}

class SimNat : public ::testing::Test {
protected:
    void SetUp() override {
        if (env("KESTRIN_NS_HOME").empty() || env("KESTRIN_NS_FACILITY").empty() || geteuid() != 0)
            GTEST_SKIP() << "needs the test namespaces (scripts/testenv.sh kestrin_start_netns) and root";
    }
};

TEST_F(SimNat, OnlyTrafficFromTheStunPortCrossesThePortRestrictedNat) {
    // This fallback must equal the one in from_home, or the comparison with the mapping below
    // would prove nothing.
    std::string client = env("KESTRIN_NS_CLIENT_ADDR").empty() ? "10.200.1.2" : env("KESTRIN_NS_CLIENT_ADDR");
    {
        facility_config cfg;
        cfg.in_namespace = true;
        cfg.stun = true;
        cfg.send_from_stun = true;
        facility fac(cfg);
        ASSERT_TRUE(fac.running()) << fac.error();
        home_result r = from_home(fac, env("KESTRIN_NS_HOME"), true);
        ASSERT_FALSE(r.mapping.empty()) << "no STUN answer through the NAT\n" << fac.describe();
        // The NAT rewrites the source: the mapping is not the client's own address.
        EXPECT_EQ(r.mapping.rfind(client + ":", 0), std::string::npos) << r.mapping;
        EXPECT_EQ(r.echo_from_port, 3478) << fac.describe();
        EXPECT_TRUE(r.echo_same);
        EXPECT_GE(r.rtp_packets, 20) << fac.describe();
        EXPECT_TRUE(fac.wait_for({facility::ev("media_send_start"), "\"from_stun_port\":true"}, 1000));
    }
    {
        facility_config cfg;  // the same without the option: the NAT filters the echo out
        cfg.in_namespace = true;
        cfg.stun = true;
        // The first facility was destroyed at the end of its block, so the two never run side by
        // side.
        facility fac(cfg);
        ASSERT_TRUE(fac.running()) << fac.error();
        home_result r = from_home(fac, env("KESTRIN_NS_HOME"), false);
        ASSERT_FALSE(r.mapping.empty()) << fac.describe();
        EXPECT_EQ(r.echo_from_port, 0) << "an echo from port " << r.echo_from_port << " crossed the NAT";
        // Silence at the client would also fit an echo that was never sent, so the journal must
        // show one echoed datagram, in either of two events.
        EXPECT_TRUE(fac.wait_for({facility::ev("udp_count"), facility::kv("echoed_audio", 1L)}, 2000) ||
                    fac.wait_for({facility::ev("vtest_stop"), facility::kv("echoed_audio", 1L)}, 100))
            << "the simulator did echo; the NAT dropped it\n" << fac.describe();
    }
}

}  // namespace
