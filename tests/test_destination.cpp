// The media destination rule on its own: one table of texts the server might send.
#include <gtest/gtest.h>

#include <map>

#include "net/destination.h"

using dest::refusal;

namespace {

// The first part lands in the top byte, so ip(127, 0, 0, 1) is 0x7F000001, the same on any byte
// order.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// Names this table knows; anything else does not resolve.
std::optional<uint32_t> table_resolver(const std::string& name) {
    // Handing this table to the check keeps its verdicts independent of DNS. The lookup is
    // case-sensitive, which is why RELAY.example is expected to be unresolved.
    static const std::map<std::string, uint32_t> names = {
        {"relay.example", ip(203, 0, 113, 7)},   {"bcast.example", ip(255, 255, 255, 255)},
        {"lan-bcast.example", ip(10, 204, 0, 255)}, {"group.example", ip(239, 1, 2, 3)},
        {"localhost", ip(127, 0, 0, 1)},          {"ll.example", ip(169, 254, 9, 9)},
        {"zero.example", ip(0, 0, 0, 0)},
    };
    auto it = names.find(name);
    // No answer is kept apart from the address 0: zero.example does resolve, and must be refused
    // as unspecified, not as unresolved.
    if (it == names.end()) return std::nullopt;
    return it->second;
}

}  // namespace

// Runs each text under two policies that differ in loopback alone, so a row whose two verdicts
// differ shows exactly what that switch changes.
TEST(Destination, TableOfServerTexts) {
    dest::policy remote;  // the control host is elsewhere
    remote.broadcasts = {ip(10, 204, 0, 255), ip(192, 168, 1, 255)};
    // Copied after the broadcasts are set, so both policies refuse the same ones.
    dest::policy local = remote;
    local.allow_loopback = true;  // the control host is on loopback (demo, tests)

    struct row {
        const char* text;
        refusal remote_verdict;
        refusal local_verdict;
        // Left empty in refused rows, where it is not compared.
        const char* sent_to;  // what the senders get when accepted
    };
    const row rows[] = {
        {"203.0.113.7:5002", refusal::none, refusal::none, "203.0.113.7:5002"},
        {"10.204.0.9:1", refusal::none, refusal::none, "10.204.0.9:1"},
        {"10.204.0.9:65535", refusal::none, refusal::none, "10.204.0.9:65535"},
        {"relay.example:7000", refusal::none, refusal::none, "203.0.113.7:7000"},
        {"RELAY.example:7000", refusal::unresolved, refusal::unresolved, ""},  // the table is exact
        // Ports.
        {"203.0.113.7:0", refusal::bad_port, refusal::bad_port, ""},
        {"203.0.113.7:70000", refusal::bad_port, refusal::bad_port, ""},
        {"203.0.113.7:-1", refusal::bad_port, refusal::bad_port, ""},
        {"203.0.113.7:+5", refusal::bad_port, refusal::bad_port, ""},
        {"203.0.113.7:000005002", refusal::bad_port, refusal::bad_port, ""},
        {"203.0.113.7:", refusal::bad_text, refusal::bad_text, ""},
        {"203.0.113.7", refusal::bad_text, refusal::bad_text, ""},
        // Address classes.
        {"0.0.0.0:5002", refusal::unspecified, refusal::unspecified, ""},
        {"0.1.2.3:5002", refusal::unspecified, refusal::unspecified, ""},
        {"255.255.255.255:5002", refusal::broadcast, refusal::broadcast, ""},
        {"10.204.0.255:5002", refusal::broadcast, refusal::broadcast, ""},
        {"192.168.1.255:5002", refusal::broadcast, refusal::broadcast, ""},
        {"224.0.0.1:5002", refusal::multicast, refusal::multicast, ""},
        {"239.255.255.250:1900", refusal::multicast, refusal::multicast, ""},
        {"240.0.0.1:5002", refusal::reserved, refusal::reserved, ""},
        {"169.254.1.1:5002", refusal::link_local, refusal::link_local, ""},
        {"127.0.0.1:22", refusal::loopback, refusal::none, "127.0.0.1:22"},
        {"127.83.4.1:9000", refusal::loopback, refusal::none, "127.83.4.1:9000"},
        // Names are judged by the address they resolve to.
        {"bcast.example:5002", refusal::broadcast, refusal::broadcast, ""},
        {"lan-bcast.example:5002", refusal::broadcast, refusal::broadcast, ""},
        {"group.example:5002", refusal::multicast, refusal::multicast, ""},
        {"ll.example:5002", refusal::link_local, refusal::link_local, ""},
        {"zero.example:5002", refusal::unspecified, refusal::unspecified, ""},
        {"localhost:22", refusal::loopback, refusal::none, "127.0.0.1:22"},
        {"nowhere.example:5002", refusal::unresolved, refusal::unresolved, ""},
        // Text that is not one host and one port.
        {"", refusal::bad_text, refusal::bad_text, ""},
        {":5002", refusal::bad_text, refusal::bad_text, ""},
        {"203.0.113.7:5002,127.0.0.1:22", refusal::bad_text, refusal::bad_text, ""},
        {"203.0.113.7:5002 ", refusal::bad_text, refusal::bad_text, ""},
        {" 203.0.113.7:5002", refusal::bad_text, refusal::bad_text, ""},
        {"203.0.113.7:5002:1", refusal::bad_text, refusal::bad_text, ""},
        {"[::1]:5002", refusal::bad_text, refusal::bad_text, ""},
        {"relay_example:5002", refusal::bad_text, refusal::bad_text, ""},
        {"relay.example\n:5002", refusal::bad_text, refusal::bad_text, ""},
        {"203.0.113.7\t:5002", refusal::bad_text, refusal::bad_text, ""},
        // Numeric forms other than a dotted quad are not read as some other address.
        {"1.2.3:5002", refusal::bad_text, refusal::bad_text, ""},
        {"10.204.0.256:5002", refusal::bad_text, refusal::bad_text, ""},
        {"2130706433:22", refusal::bad_text, refusal::bad_text, ""},
        {"010.204.0.9:5002", refusal::bad_text, refusal::bad_text, ""},
    };
    for (const row& r : rows) {
        for (int loop = 0; loop < 2; loop++) {
            const dest::policy& p = loop ? local : remote;
            refusal want = loop ? r.local_verdict : r.remote_verdict;
            dest::result got = dest::check(r.text, p, table_resolver);
            // The verdicts are compared as numbers so that a failure prints readable values;
            // refusal_text adds the words.
            EXPECT_EQ(static_cast<int>(got.why), static_cast<int>(want))
                << "'" << r.text << "' with the control host " << (loop ? "on" : "off") << " loopback: "
                << dest::refusal_text(got.why);
            if (got.ok()) {
                EXPECT_EQ(got.text(), r.sent_to) << r.text;
            }
        }
    }
    // A NUL inside the text is not a terminator that hides the rest.
    EXPECT_EQ(dest::check(std::string_view("203.0.113.7:5002\0,1.2.3.4:1", 27), remote, table_resolver).why,
              refusal::bad_text);
}

// The overload that takes host and port separately has to reach the same verdicts as the one that
// splits a text.
TEST(Destination, HostAndPortGivenApart) {
    dest::policy p;
    struct row {
        const char* host;
        // Wide enough to carry bad values to the check unchanged. In 16 bits 65536 would wrap to 0
        // and -1 to 65535, a valid port.
        long port;
        refusal want;
    };
    // The port is tried just below and just above its range, at 0 and 65536. The comma in the last
    // host must be refused although the port is fine.
    const row rows[] = {
        {"203.0.113.7", 5002, refusal::none}, {"203.0.113.7", 0, refusal::bad_port},
        {"203.0.113.7", -1, refusal::bad_port}, {"203.0.113.7", 65536, refusal::bad_port},
        {"255.255.255.255", 5002, refusal::broadcast}, {"relay.example", 9, refusal::none},
        {"a,b", 9, refusal::bad_text},
    };
    for (const row& r : rows)
        EXPECT_EQ(static_cast<int>(dest::check(r.host, r.port, p, table_resolver).why), static_cast<int>(r.want))
            << r.host << " " << r.port;
}

TEST(Destination, ThisMachinesPolicy) {
    // The machine's own side: loopback control hosts allow loopback, others do not, and the
    // broadcast of every IPv4 interface with a subnet is known.
    EXPECT_TRUE(dest::policy_for_control_host("127.0.0.1").allow_loopback);
    EXPECT_TRUE(dest::policy_for_control_host("127.83.4.1").allow_loopback);
    // A name has to count as well as a numeric address; this relies on the machine resolving
    // localhost.
    EXPECT_TRUE(dest::policy_for_control_host("localhost").allow_loopback);
    // An address from a range reserved for documentation, so no real control host is meant.
    EXPECT_FALSE(dest::policy_for_control_host("192.0.2.10").allow_loopback);
    // The .invalid domain is reserved and does not resolve. A control host that cannot be looked
    // up must leave loopback refused.
    EXPECT_FALSE(dest::policy_for_control_host("no-such-host.invalid").allow_loopback);
    // value_or(0) turns a failed lookup into an ordinary mismatch. The result is in the same form
    // as ip() gives, first part in the top byte.
    EXPECT_EQ(dest::resolve_first_ipv4("localhost").value_or(0), ip(127, 0, 0, 1));
}

TEST(Destination, BroadcastsOfTheInterfaces) {
    // getifaddrs' shapes: "brd +", a broadcast set by hand, none at all (then glibc reports the
    // address itself), loopback (no IFF_BROADCAST), and point-to-point subnets.
    using ifa = dest::interface_address;
    const uint32_t m24 = 0xFFFFFF00, m31 = 0xFFFFFFFE, m32 = 0xFFFFFFFF, m8 = 0xFF000000;
    struct row {
        const char* shape;
        ifa a;
        std::vector<uint32_t> want;
    };
    const row rows[] = {
        {"brd +", {ip(10, 1, 2, 3), m24, true, ip(10, 1, 2, 255)}, {ip(10, 1, 2, 255)}},
        {"brd set by hand", {ip(10, 1, 2, 3), m24, true, ip(10, 1, 2, 77)}, {ip(10, 1, 2, 77), ip(10, 1, 2, 255)}},
        {"no brd", {ip(10, 1, 2, 3), m24, true, ip(10, 1, 2, 3)}, {ip(10, 1, 2, 255)}},
        {"no broadcast address given", {ip(10, 1, 2, 3), m24, true, std::nullopt}, {ip(10, 1, 2, 255)}},
        {"loopback", {ip(127, 0, 0, 1), m8, false, ip(127, 0, 0, 1)}, {ip(127, 255, 255, 255)}},
        {"/31 without brd", {ip(10, 9, 0, 0), m31, true, ip(10, 9, 0, 0)}, {}},
        {"/32 without brd", {ip(10, 9, 0, 7), m32, true, ip(10, 9, 0, 7)}, {}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(dest::broadcasts_of({r.a}), r.want) << r.shape;
        // The machine's own address stays a destination the media may go to.
        dest::policy p;
        p.broadcasts = dest::broadcasts_of({r.a});
        p.allow_loopback = true;
        EXPECT_EQ(static_cast<int>(dest::classify(r.a.addr, p)), static_cast<int>(refusal::none)) << r.shape;
    }
}
