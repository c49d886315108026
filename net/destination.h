#pragma once
// Where the client may send the user's camera, microphone and test traffic. The server names
// these destinations, and a spoofed or hostile server must not be able to point the media at
// the local network's broadcast, a multicast group, a service on this machine or a second
// receiver: every destination is checked here before any packet leaves.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dest {

enum class refusal {
    none,
    bad_text,     // not host:port, or a character outside a host name or address
    bad_port,     // not 1 to 65535
    unresolved,   // a name without an IPv4 address
    unspecified,  // 0.0.0.0/8
    broadcast,    // 255.255.255.255 or a local interface's broadcast address
    multicast,    // 224.0.0.0/4
    reserved,     // 240.0.0.0/4 apart from the limited broadcast
    link_local,   // 169.254.0.0/16
    loopback,     // 127.0.0.0/8 while the control host is not on loopback
};

// What the check depends on besides the text.
struct policy {
    bool allow_loopback = false;           // the control host itself is on loopback
    std::vector<uint32_t> broadcasts;      // local interfaces' broadcast addresses, host order
};

// First IPv4 address of a name (host order), or nothing.
using resolver = std::function<std::optional<uint32_t>(const std::string&)>;

struct result {
    refusal why = refusal::none;
    uint32_t addr = 0;  // host order, set when accepted
    uint16_t port = 0;
    bool ok() const { return why == refusal::none; }
    std::string text() const;  // "a.b.c.d:port", the form handed to the senders
};

// The class of one address under the policy.
refusal classify(uint32_t addr, const policy& p);
// "host:port" as the server wrote it. A name is looked up through `resolve` and its address
// is judged by the same rule; the result carries the address, so the senders never look the
// name up a second time.
result check(std::string_view text, const policy& p, const resolver& resolve);
// A host and a port given apart (the test services' ports arrive as numbers).
result check(std::string_view host, long port, const policy& p, const resolver& resolve);
// Short reason for the log and messages; never contains the destination itself.
const char* refusal_text(refusal r);

// One IPv4 address of an interface as getifaddrs reports it, host order.
struct interface_address {
    uint32_t addr = 0;
    uint32_t netmask = 0;
    bool broadcast_flag = false;          // IFF_BROADCAST
    std::optional<uint32_t> broadaddr;    // ifa_broadaddr, when given
};
// The broadcast addresses of these interface addresses: a broadcast address set on the
// interface, and the subnet's all-ones address. An address added without a broadcast address
// is reported with its own address in that place; that one is the machine's own, not a
// broadcast.
std::vector<uint32_t> broadcasts_of(const std::vector<interface_address>& list);

// The machine's side: the system resolver, this machine's broadcast addresses, and whether
// the control host is on loopback.
std::optional<uint32_t> resolve_first_ipv4(const std::string& name);
policy policy_for_control_host(const std::string& chost);

}  // namespace dest

// Checks one destination the server named for the control host `chost`. Accepted: the
// numeric "a.b.c.d:port". Refused: logs "<tag>e: refused ..." naming `key`, never the value.
std::optional<std::string> checked_media_destination(const std::string& chost, const char* tag, const char* key,
                                                     std::string_view text);
std::optional<std::string> checked_media_destination(const std::string& chost, const char* tag, const char* key,
                                                     std::string_view host, long port);
