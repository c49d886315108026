// System information report: addresses and the per-adapter block.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "util/log.h"
#include "util/sysfs.h"
#include "util/sysinfo.h"

namespace {

using util::sysfs_link_basename;
using util::sysfs_read_attr;

// Gathers the host's IPv4 addresses, hardware addresses and per-interface facts, and logs one
// block for each adapter in use. sys_print_address_details drives the block output:
// sys_list_adapters merges the getifaddrs entries into one record per interface, then
// sys_print_adapters adds what sysfs, the resolver configuration and the lease files say. The
// caller's comma-joined address list only filters which addresses a block shows. Nothing is kept
// between calls, and text returned as char* is a fresh copy, while the helpers work on
// std::string.
struct xfree_deleter {
    void operator()(char* p) const { xfree(p); }
};
using owned_text = std::unique_ptr<char, xfree_deleter>;

std::string join(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// The linear search keeps first-seen order, so the output follows the order in which the system
// listed the addresses.
void add_unique(std::vector<std::string>* list, const std::string& item) {
    if (std::find(list->begin(), list->end(), item) == list->end()) list->push_back(item);
}

std::string dotted(in_addr a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct resolver_conf {
    std::vector<std::string> servers;
    std::string suffix;
};

// A file that cannot be opened ends the loop at once and gives an empty result, which the report
// logs as blank DNS lines.
resolver_conf read_resolv_conf(const std::string& path) {
    resolver_conf rc;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string key;
        // A blank line yields no key. Comment marks count only at the start of the first word.
        if (!(f >> key) || key[0] == '#' || key[0] == ';') continue;
        if (key == "nameserver") {
            std::string server;
            if (f >> server) rc.servers.push_back(server);
        } else if (key == "search" || key == "domain") {
            // The two keywords exclude each other; the last one in the file wins.
            std::vector<std::string> names;
            std::string name;
            while (f >> name) names.push_back(name);
            // Assignment, not appending, is what makes the last keyword win.
            rc.suffix = join(names, " ");
        }
    }
    return rc;
}

bool has_suffix(const std::string& s, const std::string& suffix) {
    // The size test must come first, or the unsigned subtraction would wrap for a short string.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Lease file names in use: dhclient.IFACE.leases (ifupdown), dhclient-UUID-IFACE.lease and
// internal-UUID-IFACE.lease (NetworkManager), IFACE.lease and IFACE-SSID.lease (dhcpcd).
bool lease_name_matches(const std::string& file, const std::string& ifname) {
    for (const char* ext : {".lease", ".leases"}) {
        if (!has_suffix(file, ext)) continue;
        std::string stem = file.substr(0, file.size() - strlen(ext));
        if (stem == ifname) return true;
        // The strict comparison guarantees a character in front of the interface name, so the
        // index below stays in range.
        if (stem.size() > ifname.size() && has_suffix(stem, ifname)) {
            char before = stem[stem.size() - ifname.size() - 1];
            // The separator keeps eth0 from claiming "dhclient.veth0.leases", where the character
            // before the match is 'v'.
            if (before == '.' || before == '-') return true;
        }
        // The dash is part of the comparison: "wlan0-home" belongs to wlan0, but "wlan01" does
        // not.
        if (stem.compare(0, ifname.size() + 1, ifname + "-") == 0) return true;
    }
    return false;
}

// An empty lease file counts as no lease, and the regular-file test rejects directories, whose
// size can also be above zero.
bool nonempty_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Decides by file name and size alone; the lease text is not read. The directories are tried
// first, then the file named by interface index, so index 3 looks for a file called "3".
bool has_dhcp_lease(const sys_net_paths& paths, const std::string& ifname) {
    for (const std::string& dir : paths.lease_dirs) {
        // The smart pointer closes the directory on the early return too, and skips closedir when
        // opendir failed.
        std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
        if (!d) continue;
        while (struct dirent* e = readdir(d.get())) {
            if (lease_name_matches(e->d_name, ifname) && nonempty_file(dir + "/" + e->d_name)) return true;
        }
    }
    std::string ifindex = sysfs_read_attr(paths.sysfs_net + "/" + ifname + "/ifindex");
    return !ifindex.empty() && !paths.networkd_lease_dir.empty() &&
           nonempty_file(paths.networkd_lease_dir + "/" + ifindex);
}

// Driver bound to the interface's device; virtual interfaces have none, then the kind of
// device sysfs names, then the device's own name.
std::string adapter_description(const std::string& dir, const std::string& ifname) {
    std::string driver = sysfs_link_basename(dir + "/device/driver");
    if (!driver.empty()) return driver;
    std::ifstream in(dir + "/uevent");
    std::string line;
    // The prefix is 8 characters long, so "DEVTYPE=bridge" gives "bridge", while a bare "DEVTYPE="
    // is passed over and the interface name is used.
    while (std::getline(in, line))
        if (line.compare(0, 8, "DEVTYPE=") == 0 && line.size() > 8) return line.substr(8);
    return ifname;
}

}  // namespace

char* sys_ipv4_text(const util::lookup_answer& a) {
    if (a.timed_out()) return xstrdup(sys_unknown);
    std::vector<std::string> addrs;
    for (uint32_t ip : a.ipv4) {
        in_addr in{htonl(ip)};
        add_unique(&addrs, dotted(in));
    }
    if (addrs.empty()) return nullptr;
    return xstrdup(join(addrs, ",").c_str());
}

char* sys_resolve_ipv4(const char* name) {
    if (!name) return nullptr;
    // SOCK_STREAM: one entry per address, not one per socket type.
    return sys_ipv4_text(util::lookup_name(name, AF_INET, SOCK_STREAM, 0, util::lookup_wait::block));
}

char* sys_get_ips() {
    // Owns the host name until the lookup is done; a null name passes through as a null result.
    owned_text host(sys_get_hostname());
    return sys_resolve_ipv4(host.get());
}

char* sys_get_macs(char* /*ips*/) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return nullptr;
    std::vector<std::string> macs;
    for (struct ifaddrs* ia = list; ia; ia = ia->ifa_next) {
        // Link-layer addresses arrive as AF_PACKET entries. An entry may have no address at all,
        // so the pointer is tested before its family.
        if (!ia->ifa_addr || ia->ifa_addr->sa_family != AF_PACKET || (ia->ifa_flags & IFF_LOOPBACK)) continue;
        auto* ll = reinterpret_cast<sockaddr_ll*>(ia->ifa_addr);
        if (ll->sll_halen != 6) continue;
        const unsigned char* a = ll->sll_addr;
        // Six pairs of digits, five dashes and the terminator make exactly 18 bytes.
        char text[18];
        snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
        macs.push_back(text);
    }
    freeifaddrs(list);
    if (macs.empty()) return nullptr;
    return xstrdup(join(macs, ",").c_str());
}

sys_net_paths sys_default_net_paths() {
    sys_net_paths p;
    p.sysfs_net = "/sys/class/net";
    p.resolv_conf = "/etc/resolv.conf";
    // has_dhcp_lease looks at the entries directly inside these directories and does not descend
    // into subdirectories.
    p.lease_dirs = {"/var/lib/dhcp", "/var/lib/dhclient", "/var/lib/NetworkManager", "/var/lib/dhcpcd"};
    p.networkd_lease_dir = "/run/systemd/netif/leases";
    return p;
}

bool sys_list_adapters(std::vector<sys_adapter>* out) {
    // Cleared before the query, so a failed call leaves an empty list and not stale adapters.
    out->clear();
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    // getifaddrs reports an interface once per address, so entries are merged by name. The
    // returned reference points into the vector and lasts only until the next push_back; the loop
    // therefore looks up once per entry.
    auto find = [&](const char* name) -> sys_adapter& {
        for (sys_adapter& a : *out)
            if (a.name == name) return a;
        out->push_back({});
        out->back().name = name;
        return out->back();
    };
    for (struct ifaddrs* ia = list; ia; ia = ia->ifa_next) {
        if (!ia->ifa_name) continue;
        sys_adapter& a = find(ia->ifa_name);
        // Flags are merged before the address test, so an interface without any address is still
        // recorded.
        a.flags |= ia->ifa_flags;
        if (!ia->ifa_addr) continue;
        switch (ia->ifa_addr->sa_family) {
        case AF_PACKET: {
            auto* ll = reinterpret_cast<sockaddr_ll*>(ia->ifa_addr);
            // The length is capped at the size of the sll_addr array, so a longer hardware address
            // is cut and not read past its end.
            a.mac.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
            break;
        }
        case AF_INET: {
            a.ipv4 = true;
            in_addr addr = reinterpret_cast<sockaddr_in*>(ia->ifa_addr)->sin_addr;
            if (ia->ifa_netmask) {
                in_addr net;
                net.s_addr = addr.s_addr & reinterpret_cast<sockaddr_in*>(ia->ifa_netmask)->sin_addr.s_addr;
                add_unique(&a.prefixes, dotted(net));
            }
            add_unique(&a.prefixes, dotted(addr));
            // The broadcast pointer shares its storage with the point-to-point peer address, so
            // the flag must confirm which one is present.
            if ((ia->ifa_flags & IFF_BROADCAST) && ia->ifa_broadaddr)
                add_unique(&a.prefixes, dotted(reinterpret_cast<sockaddr_in*>(ia->ifa_broadaddr)->sin_addr));
            break;
        }
        case AF_INET6:
            a.ipv6 = true;
            break;
        default:
            break;
        }
    }
    freeifaddrs(list);
    return true;
}

void sys_print_adapters(const std::vector<sys_adapter>& adapters, const sys_net_paths& paths, const char* ips) {
    // Resolver settings are system-wide, so they are read once and repeated in every block.
    resolver_conf rc = read_resolv_conf(paths.resolv_conf);
    std::vector<std::string> host_ips;
    // Without a host list the filter below matches nothing, and the address line is logged empty.
    if (ips) {
        std::istringstream in(ips);
        std::string ip;
        while (std::getline(in, ip, ',')) host_ips.push_back(ip);
    }

    for (const sys_adapter& a : adapters) {
        // Administratively up and with a working link: the kernel sets IFF_RUNNING then.
        if (!(a.flags & IFF_UP) || !(a.flags & IFF_RUNNING) || (a.flags & IFF_LOOPBACK)) continue;
        std::string dir = paths.sysfs_net + "/" + a.name;

        dbg("%s", "");  // an empty line before each adapter
        dbg("info   ::: Description: %s", adapter_description(dir, a.name).c_str());
        dbg("info   ::: Friendly name: %s", a.name.c_str());
        if (!a.mac.empty()) {
            std::string mac;
            for (size_t i = 0; i < a.mac.size(); ++i) {
                // Room for a colon, two hex digits and the terminator; the first byte goes without
                // the colon, as in "02:42:AC".
                char byte[4];
                snprintf(byte, sizeof byte, i ? ":%.2X" : "%.2X", a.mac[i]);
                mac += byte;
            }
            dbg("info   ::: MAC address: %s", mac.c_str());
        }
        dbg("info   ::: DNS Servers: %s", join(rc.servers, ", ").c_str());
        dbg("info   ::: DNS Suffix: %s", rc.suffix.c_str());
        dbg("info   ::: DHCP: %s", has_dhcp_lease(paths, a.name) ? "yes" : "no");
        dbg("info   ::: IPv4: %s / IPv6 %s", a.ipv4 ? "yes" : "no", a.ipv6 ? "yes" : "no");
        dbg("info   ::: Type: %s", exists(dir + "/wireless") ? "WiFi" : "Ethernet");

        // sysfs says -1 (or refuses the read) while the speed is unknown.
        int speed = 0;
        std::string s = sysfs_read_attr(dir + "/speed");
        // The clamp turns -1 into 0, and text that is not a number also becomes 0.
        if (!s.empty()) speed = std::max(0, atoi(s.c_str()));
        dbg("info   ::: Transmit link speed: %dmbit", speed);
        dbg("info   ::: Receive link speed: %dmbit", speed);

        // Whole entries of the host's list only: 10.0.0.1 is not in "10.0.0.12".
        std::vector<std::string> shown;
        for (const std::string& p : a.prefixes)
            if (std::find(host_ips.begin(), host_ips.end(), p) != host_ips.end()) shown.push_back(p);
        dbg("info   ::: IP Address(es): %s", join(shown, ",").c_str());
    }
}

void sys_print_address_details(char* ips) {
    std::vector<sys_adapter> adapters;
    if (!sys_list_adapters(&adapters)) {
        // errno is read straight after the failed call, before anything else can overwrite it.
        dbg("info   ::: Call to getifaddrs failed with error: %lu", static_cast<unsigned long>(errno));
        return;
    }
    sys_print_adapters(adapters, sys_default_net_paths(), ips);
}
