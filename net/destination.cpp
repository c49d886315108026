/*
 * Decides whether a destination given as text may be used, and turns an accepted one into numeric
 * address and port. Text is split and its characters checked first, then a name is resolved, and
 * the resulting address is sorted into a refusal class or accepted. The policy for that last step
 * is built from the control host and the machine's interfaces. Addresses are held in host byte
 * order throughout, so masks and comparisons work on plain integers. The two functions at the end
 * tie these steps together and log a refusal.
 */
#include "net/destination.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

#include "util/log.h"
#include "util/lookup.h"

namespace dest {
namespace {

bool in_net(uint32_t a, uint32_t net, int bits) {
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (a & mask) == (net & mask);
}

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Digits and dots only: meant as an address, so it must be a proper dotted quad (no short or
// octal forms that the resolver would read as some other address).
bool looks_numeric(std::string_view h) {
    return std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The copy gives inet_pton the terminating NUL that a string_view doesn't promise. The parsed
// address is in network order, hence ntohl.
std::optional<uint32_t> dotted_quad(std::string_view h) {
    std::string s(h);
    in_addr a;
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

}  // namespace

std::string result::text() const {
    char b[32];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u:%u", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255,
                  static_cast<unsigned>(port));
    return b;
}

refusal classify(uint32_t a, const policy& p) {
    if (in_net(a, 0x00000000, 8)) return refusal::unspecified;
    if (a == 0xFFFFFFFF) return refusal::broadcast;
    if (std::find(p.broadcasts.begin(), p.broadcasts.end(), a) != p.broadcasts.end()) return refusal::broadcast;
    if (in_net(a, 0xE0000000, 4)) return refusal::multicast;
    if (in_net(a, 0xF0000000, 4)) return refusal::reserved;
    if (in_net(a, 0xA9FE0000, 16)) return refusal::link_local;
    if (in_net(a, 0x7F000000, 8) && !p.allow_loopback) return refusal::loopback;
    return refusal::none;
}

// The cheap text and port tests come first, so a bad port never costs a name lookup. On refusal
// the address and port in the result stay 0.
result check(std::string_view host, long port, const policy& p, const resolver& resolve) {
    result r;
    if (host.empty() || host.size() > 253 || !std::all_of(host.begin(), host.end(), name_char)) {
        r.why = refusal::bad_text;
        return r;
    }
    if (port < 1 || port > 65535) {
        r.why = refusal::bad_port;
        return r;
    }
    std::optional<uint32_t> addr;
    // Numeric text never goes to the resolver: "127.1" fails as a dotted quad and is refused as
    // bad text.
    if (looks_numeric(host)) {
        addr = dotted_quad(host);
        if (!addr) {
            r.why = refusal::bad_text;
            return r;
        }
    } else {
        // An empty resolver is allowed and makes every name unresolved, where calling it would
        // throw.
        addr = resolve ? resolve(std::string(host)) : std::nullopt;
        if (!addr) {
            r.why = refusal::unresolved;
            return r;
        }
    }
    r.why = classify(*addr, p);
    if (r.ok()) {
        r.addr = *addr;
        r.port = static_cast<uint16_t>(port);
    }
    return r;
}

result check(std::string_view text, const policy& p, const resolver& resolve) {
    result r;
    // Two colons are already too many, so an IPv6 literal such as "::1" is refused here.
    std::size_t colon = text.find(':');
    // Exactly one colon with digits behind it: a second entry, a blank or a sign is refused.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
        r.why = refusal::bad_text;
        return r;
    }
    std::string_view host = text.substr(0, colon), digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // A sign or more digits than any port has is a bad port, anything else bad text.
        bool numberish = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
            return (c >= '0' && c <= '9') || c == '-' || c == '+';
        });
        // "-5" and "123456" give a bad port, "80x" and an empty port bad text. A malformed host
        // outweighs either.
        r.why = numberish ? refusal::bad_port : refusal::bad_text;
        if (host.empty() || !std::all_of(host.begin(), host.end(), name_char)) r.why = refusal::bad_text;
        return r;
    }
    // At most five digits remain, so stol can neither throw nor overflow; 70000 gets through here
    // and fails the range test in the other overload.
    return check(host, std::stol(std::string(digits)), p, resolve);
}

const char* refusal_text(refusal r) {
    switch (r) {
        case refusal::none: return "accepted";
        case refusal::bad_text: return "not a single host and port";
        case refusal::bad_port: return "port out of range";
        case refusal::unresolved: return "host has no IPv4 address";
        case refusal::unspecified: return "unspecified address";
        case refusal::broadcast: return "broadcast address";
        case refusal::multicast: return "multicast address";
        case refusal::reserved: return "reserved address";
        case refusal::link_local: return "link-local address";
        case refusal::loopback: return "loopback address while the control host is not on loopback";
    }
    return "refused";
}

std::optional<uint32_t> resolve_first_ipv4(const std::string& name) {
    // The window keeps working while the name is looked up; a lookup past its limit is a name
    // without an address.
    util::lookup_answer a = util::lookup_name(name, AF_INET, SOCK_DGRAM, 0, util::lookup_wait::pump_events);
    if (a.timed_out())
        dbg("kestrin::: w: a name lookup took longer than %d ms; the name counts as unresolved",
            util::name_lookup_limit_ms);
    if (!a.found() || a.ipv4.empty()) return std::nullopt;
    return a.ipv4.front();
}

std::vector<uint32_t> broadcasts_of(const std::vector<interface_address>& list) {
    std::vector<uint32_t> out;
    // An interface's own broadcast address is often the subnet's all-ones address too, so
    // duplicates are dropped.
    auto add = [&out](uint32_t b) {
        if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
    };
    for (const interface_address& a : list) {
        if (a.broadcast_flag && a.broadaddr && *a.broadaddr != a.addr) add(*a.broadaddr);
        // The subnet's all-ones address, also where an interface sets no broadcast of its own.
        if (a.netmask != 0 && ~a.netmask > 1) add(a.addr | ~a.netmask);  // /31 and /32 have none
    }
    return out;
}

// If the control host doesn't resolve, loopback stays refused. If the interfaces can't be listed,
// the broadcast list is empty and classify still catches 255.255.255.255.
policy policy_for_control_host(const std::string& chost) {
    policy p;
    std::optional<uint32_t> c = looks_numeric(chost) ? dotted_quad(chost) : resolve_first_ipv4(chost);
    p.allow_loopback = c && in_net(*c, 0x7F000000, 8);
    std::vector<interface_address> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        auto ipv4 = [](const sockaddr* a) { return ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr); };
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            // getifaddrs may list an interface without an address, so the pointer is tested before
            // the family is read.
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            interface_address a;
            a.addr = ipv4(i->ifa_addr);
            // Without a netmask the field stays 0, and broadcasts_of then derives no subnet
            // address.
            if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET) a.netmask = ipv4(i->ifa_netmask);
            // On a point-to-point link the same ifaddrs field holds the peer's address; the flag
            // tells broadcasts_of when it really is a broadcast.
            a.broadcast_flag = (i->ifa_flags & IFF_BROADCAST) != 0;
            if (i->ifa_broadaddr && i->ifa_broadaddr->sa_family == AF_INET) a.broadaddr = ipv4(i->ifa_broadaddr);
            found.push_back(a);
        }
        freeifaddrs(list);
    }
    p.broadcasts = broadcasts_of(found);
    return p;
}

}  // namespace dest

namespace {
// Turns a result into what callers get: the numeric text, or nothing after logging the reason and
// the key.
std::optional<std::string> judged(const dest::result& r, const char* tag, const char* key) {
    if (r.ok()) return r.text();
    dbg("%se: refused the destination in \"%s\": %s; nothing is sent there", tag, key, dest::refusal_text(r.why));
    return std::nullopt;
}
}  // namespace

// The policy is built anew on each call, so changed interfaces count at once, at the price of a
// lookup when the control host is a name.
std::optional<std::string> checked_media_destination(const std::string& chost, const char* tag, const char* key,
                                                     std::string_view text) {
    return judged(dest::check(text, dest::policy_for_control_host(chost), dest::resolve_first_ipv4), tag, key);
}

std::optional<std::string> checked_media_destination(const std::string& chost, const char* tag, const char* key,
                                                     std::string_view host, long port) {
    return judged(dest::check(host, port, dest::policy_for_control_host(chost), dest::resolve_first_ipv4), tag, key);
}
