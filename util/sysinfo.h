#pragma once
// System information report, written to the log once at start-up.
//
// Every query returns a new string that the caller releases with xfree, or nullptr when the
// system gave nothing; the report logs nullptr as "(null)".
#include <cstdint>
#include <string>
#include <vector>

#include "util/lookup.h"

void sys_everything();
char* sys_get_cpu();
char* sys_get_computername();
char* sys_get_network(int type);
char* sys_get_username();
char* sys_get_osver();
char* sys_get_ips();
char* sys_get_macs(char* ips);
void sys_print_address_details(char* ips);
void sys_get_system_info();
void sys_get_hd_info();
void sys_get_hd_usage();
void print_last_error(const char* prelude);
void get_usb_map();
int get_num_devices();

// The pieces below read from a given text, name or directory instead of the live system, so
// that the report's rules can be checked against fixtures.

// Brand string from the extended CPUID leaves: `regs` holds eax, ebx, ecx, edx of 0x80000002,
// 0x80000003 and 0x80000004 in that order. nullptr when `highest_leaf` is below 0x80000004.
char* sys_brand_from_cpuid(uint32_t highest_leaf, const uint32_t regs[12]);
// "model name" or, failing that, "Hardware" from the text of /proc/cpuinfo.
char* sys_cpu_from_cpuinfo(const char* text);
// uname's machine name to the architecture text; nullptr (uname failed) gives "Unknown".
const char* arch_to_str(const char* machine);
// Kernel release ("6.1.0-18-amd64") as "major.minor.patch.0.major"; nullptr without a number.
char* sys_osver_from_release(const char* release);
// PRETTY_NAME from the text of an os-release file, unquoted.
char* sys_pretty_name_from(const char* os_release_text);
// What follows the first dot of a fully qualified name; nullptr when nothing does.
char* sys_domain_of(const char* fqdn);
// Every IPv4 address `name` resolves to, dotted and joined with ",".
char* sys_resolve_ipv4(const char* name);

// The value shown for a name whose lookup passed its time limit.
inline constexpr const char* sys_unknown = "unknown";
// A lookup's answer as the report shows it: the canonical name, or the IPv4 addresses dotted
// and joined with ","; sys_unknown when it timed out, nullptr when it found nothing.
char* sys_fqdn_text(const util::lookup_answer& a);
char* sys_ipv4_text(const util::lookup_answer& a);

// The mount that holds `path` (a canonical absolute path on the device major:minor), from the
// text of /proc/self/mountinfo.
struct sys_volume {
    std::string mount_point;
    std::string fs_type;
};
bool sys_mount_for(const char* mountinfo_text, unsigned dev_major, unsigned dev_minor, const char* path,
                   sys_volume* out);

// One network interface as getifaddrs describes it.
struct sys_adapter {
    std::string name;
    unsigned flags = 0;                // IFF_*
    std::vector<uint8_t> mac;          // empty: no physical address
    std::vector<std::string> prefixes; // dotted IPv4 network, own and broadcast addresses
    bool ipv4 = false;
    bool ipv6 = false;
};
// Where the adapter block reads the rest of its facts.
struct sys_net_paths {
    std::string sysfs_net;                // /sys/class/net
    std::string resolv_conf;              // /etc/resolv.conf
    std::vector<std::string> lease_dirs;  // dhclient, NetworkManager, dhcpcd lease files
    std::string networkd_lease_dir;       // leases named by interface index
};
sys_net_paths sys_default_net_paths();
// Every interface getifaddrs lists, in its order; false (errno set) when it fails.
bool sys_list_adapters(std::vector<sys_adapter>* out);
// Logs the block of every adapter that is up, running and not loopback.
void sys_print_adapters(const std::vector<sys_adapter>& adapters, const sys_net_paths& paths, const char* ips);

// Text of a USB device's sysfs "speed" file (Mbit/s) to its generation name.
const char* speed_to_string(const char* speed);
// Three blanks per level; a single blank past level 20.
std::string make_indent(int level);
// The USB map of a sysfs tree laid out like /sys/bus/usb/devices.
void get_usb_map_at(const char* devices_dir);
