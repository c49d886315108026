// The system report: its rules on fixtures (CPUID leaves, cpuinfo, os-release, mountinfo, a
// sysfs network tree, a sysfs USB tree) and one run on this machine for the report's shape.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_sysinfo_log.h"
#include "util/log.h"
#include "util/sysinfo.h"

using namespace sysinfo_test;

namespace {

// Feeds made-up system texts and directory trees to the report's functions and compares the
// strings they return or the log lines they write. Returned C strings pass through take(), which
// frees them; printed output is collected by a log_capture that must exist before the call under
// test. The adapter and USB fixtures build a small tree in a temporary directory and hand its
// paths to the code. A few tests run on the live machine instead and compare with /proc and /sys,
// or check just the shape of the lines. The initializer below calls log_to_temp_cache() during
// static initialization, ahead of the test bodies.
const bool log_ready = (log_to_temp_cache(), true);

// Takes ownership: the text is copied first and p is freed, so callers must not touch the pointer
// again. Null becomes "<null>", which lets the tables state a null result as plain text and avoids
// building a std::string from null.
std::string take(char* p) {
    std::string s = p ? p : "<null>";
    xfree(p);
    return s;
}

// The casts matter because isspace is undefined for negative char values. A string of blanks is
// emptied by the first loop, and substr(0) then returns an empty string.
std::string trim(std::string s) {
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t b = 0;
    while (b < s.size() && isspace(static_cast<unsigned char>(s[b]))) ++b;
    return s.substr(b);
}

// A file that can't be opened gives an empty string, not an error; sysfs_view() relies on this for
// attributes that are missing.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The twelve registers of leaves 0x80000002..4 carrying `brand` (at most 48 bytes).
void brand_regs(const char* brand, uint32_t regs[12]) {
    // Twelve 32-bit registers hold 48 bytes. The zero fill terminates shorter brands, while one of
    // exactly 48 characters leaves no room for a terminator.
    char bytes[48] = {};
    memcpy(bytes, brand, std::min<size_t>(strlen(brand), 48));
    memcpy(regs, bytes, 48);
}

// ---- processor and system ----

TEST(SysCpu, BrandNeedsLeaf80000004) {
    uint32_t regs[12];
    brand_regs("Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz", regs);
    // The first argument is the highest extended leaf the processor offers. The brand spans three
    // leaves up to 0x80000004, so 0x80000003 is one too low and gives null, while 0x80000008 is
    // enough.
    EXPECT_EQ(take(sys_brand_from_cpuid(0x80000003u, regs)), "<null>");
    EXPECT_EQ(take(sys_brand_from_cpuid(0x80000000u, regs)), "<null>");
    EXPECT_EQ(take(sys_brand_from_cpuid(0x80000004u, regs)), "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz");
    EXPECT_EQ(take(sys_brand_from_cpuid(0x80000008u, regs)), "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz");

    // All 48 bytes used: no terminator in the leaves, the text still ends after them.
    std::string full(48, 'x');
    brand_regs(full.c_str(), regs);
    EXPECT_EQ(take(sys_brand_from_cpuid(0x80000004u, regs)), full);
}

TEST(SysCpu, CpuinfoModelNameOrHardware) {
    // "model name" wins even when "Hardware" comes earlier, as in the third row; "Hardware" serves
    // when there is no model name. A model name without a value counts as null, not as an empty
    // string.
    struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU\nflags\t: fpu\n",
         "Intel(R) Xeon(R) CPU"},
        {"processor\t: 0\nBogoMIPS\t: 108.00\nCPU implementer\t: 0x41\n\nHardware\t: BCM2835\nRevision\t: c03111\n",
         "BCM2835"},
        {"Hardware\t: Generic DT based system\nprocessor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\n",
         "ARMv7 Processor rev 4 (v7l)"},
        {"processor\t: 0\nmodel name\t:\nBogoMIPS\t: 50.00\n", "<null>"},
        {"", "<null>"},
    };
    for (const auto& c : cases) EXPECT_EQ(take(sys_cpu_from_cpuinfo(c.text)), c.want) << c.text;
}

#if defined(__x86_64__) || defined(__i386__)
// The kernel reads the same CPUID leaves for its "model name"; only blanks may differ.
TEST(SysCpu, BrandMatchesKernelModelName) {
    std::string info = read_text("/proc/cpuinfo");
    char* kernel = sys_cpu_from_cpuinfo(info.c_str());
    if (!kernel) GTEST_SKIP() << "no model name in /proc/cpuinfo";
    // take() frees kernel here, so only the copy k may be used from now on.
    std::string k = take(kernel);
    char* ours = sys_get_cpu();
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(trim(take(ours)), trim(k));
}
#endif

TEST(SysSystem, ArchitectureNames) {
    // An architecture without a name gives an empty string, while null gives "Unknown". The
    // results are not passed to take(), so nothing here frees them.
    EXPECT_STREQ(arch_to_str("x86_64"), "x86_64 (AMD)");
    EXPECT_STREQ(arch_to_str("aarch64"), "ARM");
    EXPECT_STREQ(arch_to_str("riscv64"), "");
    EXPECT_STREQ(arch_to_str("i686"), "");
    EXPECT_STREQ(arch_to_str(nullptr), "Unknown");
}

TEST(SysSystem, OsVersionFromKernelRelease) {
    struct {
        const char* release;
        const char* want;
    } cases[] = {
        {"6.1.0-18-amd64", "6.1.0.0.6"},
        {"6.18.44-fc-v3296", "6.18.44.0.6"},
        {"5.10.209+", "5.10.209.0.5"},
        {"6.7", "6.7.0.0.6"},
        {"4.19.0.1-cloud", "4.19.0.0.4"},
        {"rc-kernel", "<null>"},
        {"", "<null>"},
    };
    for (const auto& c : cases) EXPECT_EQ(take(sys_osver_from_release(c.release)), c.want) << c.release;
}

TEST(SysSystem, PrettyNameFromOsRelease) {
    // The value may stand in double quotes, single quotes or none, and escaped quotes inside it
    // lose their backslash. A commented-out line does not count, and an empty value is reported as
    // null.
    struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Fedora Linux 39 (Workstation Edition)'\n", "Fedora Linux 39 (Workstation Edition)"},
        {"PRETTY_NAME=Alpine\n", "Alpine"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" OS\"\n", "Say \"hi\" OS"},
        {"# PRETTY_NAME=\"commented\"\nNAME=Other\n", "<null>"},
        {"PRETTY_NAME=\"\"\n", "<null>"},
    };
    for (const auto& c : cases) EXPECT_EQ(take(sys_pretty_name_from(c.text)), c.want) << c.text;
}

TEST(SysNames, DomainIsWhatFollowsTheFirstDot) {
    EXPECT_EQ(take(sys_domain_of("kiosk.visits.facility.example")), "visits.facility.example");
    EXPECT_EQ(take(sys_domain_of("kiosk")), "<null>");
    // A dot with nothing after it gives null, the same as no dot at all.
    EXPECT_EQ(take(sys_domain_of("kiosk.")), "<null>");
    EXPECT_EQ(take(sys_domain_of(nullptr)), "<null>");
}

TEST(SysNames, ResolvesLoopbackAndNumericNames) {
    std::string local = take(sys_resolve_ipv4("localhost"));
    EXPECT_NE(("," + local + ",").find(",127.0.0.1,"), std::string::npos) << local;
    EXPECT_EQ(take(sys_resolve_ipv4("203.0.113.254")), "203.0.113.254");
    EXPECT_EQ(take(sys_resolve_ipv4(nullptr)), "<null>");
}

// ---- system volume ----

TEST(SysVolume, MountOfPathFromMountinfo) {
    // The third field is the device as major:minor and the fifth the mount point; the file system
    // type follows the lone dash. The mount at "My Videos" is written with \040, the octal escape
    // for a blank, which the lookup has to decode before comparing paths.
    const char* mountinfo =
        "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
        "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "40 28 254:3 / /home rw,relatime shared:5 - xfs /dev/vdc rw\n"
        "41 40 254:4 / /home/ann/My\\040Videos rw - vfat /dev/sdb1 rw\n"
        "50 28 0:50 / /mnt rw - tmpfs tmpfs rw\n"
        "51 50 0:51 / /mnt rw - ext2 /dev/loop0 rw\n"
        "60 28 0:60 / /data rw - btrfs /dev/vdd rw\n";
    // Path and device number both play a part. /homework must not fall under /home, since a mount
    // point has to end at a path separator. /data/sub carries device 0:99, which no line has, so
    // the path alone must lead to /data.
    struct {
        const char* path;
        unsigned maj, min;
        const char* mount_point;
        const char* type;
    } cases[] = {
        {"/work/main", 254, 0, "/", "ext4"},
        {"/home/ann", 254, 3, "/home", "xfs"},
        {"/homework", 254, 0, "/", "ext4"},  // a name that only starts like a mount point
        {"/home/ann/My Videos/2024", 254, 4, "/home/ann/My Videos", "vfat"},
        {"/mnt/x", 0, 51, "/mnt", "ext2"},  // the later of two mounts at one point covers the first
        {"/data/sub", 0, 99, "/data", "btrfs"},  // device number mountinfo does not show
    };
    for (const auto& c : cases) {
        sys_volume v;
        // ASSERT, because the fields of v mean nothing if the lookup failed.
        ASSERT_TRUE(sys_mount_for(mountinfo, c.maj, c.min, c.path, &v)) << c.path;
        EXPECT_EQ(v.mount_point, c.mount_point) << c.path;
        EXPECT_EQ(v.fs_type, c.type) << c.path;
    }
    sys_volume v;
    EXPECT_FALSE(sys_mount_for("", 254, 0, "/work", &v));
}

// The live lookup, from directories whose mount is known on every Linux machine.
TEST(SysVolume, CurrentDirectoryOnThisMachine) {
    // sys_get_hd_info() takes no path and reports on the current directory, so the test has to
    // change it for the whole process and remember where it was.
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    struct {
        const char* dir;
        const char* mount_point;
        // /sys/class lies below its mount point, so this row shows that the mount point is printed
        // and not the directory itself.
        const char* type;
    } cases[] = {{"/proc", "/proc", "proc"}, {"/sys/class", "/sys", "sysfs"}};
    for (const auto& c : cases) {
        ASSERT_EQ(chdir(c.dir), 0) << c.dir;
        log_capture cap;
        sys_get_hd_info();
        auto lines = cap.messages();
        // Going back before the lines are checked keeps a failed assertion from leaving later
        // tests in the wrong directory.
        ASSERT_EQ(chdir(saved), 0);
        ASSERT_EQ(lines.size(), 3u) << joined(lines);
        EXPECT_EQ(lines[0], std::string("info   ::: Path name: ") + c.mount_point);
        EXPECT_EQ(lines[1], std::string("info   ::: File system type: ") + c.type);
        EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(info   ::: Serial number: [0-9]+)"))) << lines[2];
    }
}

// ---- network adapters ----

class SysAdapters : public ::testing::Test {
protected:
    temp_dir root;
    // Redirects sys_print_adapters() to the files below root, so the results don't depend on this
    // machine's network.
    sys_net_paths paths;

    void SetUp() override {
        namespace fs = std::filesystem;
        std::string net = root / "class/net";
        paths.sysfs_net = net;
        paths.resolv_conf = root / "resolv.conf";
        paths.lease_dirs = {root / "lib/dhcp", root / "lib/NetworkManager"};
        paths.networkd_lease_dir = root / "run/netif/leases";

        // A wired card with a driver and a known speed.
        write_file(net + "/eth7/ifindex", "7\n");
        write_file(net + "/eth7/speed", "1000\n");
        write_file(net + "/eth7/uevent", "INTERFACE=eth7\nIFINDEX=7\n");
        fs::create_directories(net + "/eth7/device");
        // The link dangles, since no bus directory is created here. The driver name must therefore
        // come from the last part of the link text, not from opening its target.
        fs::create_symlink("../../../../bus/pci/drivers/e1000e", net + "/eth7/device/driver");
        // A wireless card: sysfs refuses its speed, so there is no speed file to read.
        write_file(net + "/wlan3/ifindex", "9\n");
        write_file(net + "/wlan3/uevent", "DEVTYPE=wlan\nINTERFACE=wlan3\nIFINDEX=9\n");
        fs::create_directories(net + "/wlan3/wireless");
        fs::create_directories(net + "/wlan3/device");
        fs::create_symlink("../../../../bus/pci/drivers/iwlwifi", net + "/wlan3/device/driver");
        // A bridge: no device behind it, speed unknown.
        write_file(net + "/br0/ifindex", "12\n");
        write_file(net + "/br0/speed", "-1\n");
        // With no driver link to name it, the bridge gets its description from this DEVTYPE.
        write_file(net + "/br0/uevent", "DEVTYPE=bridge\nINTERFACE=br0\nIFINDEX=12\n");

        // Both comment styles, # and ;, have to be passed over. The search line comes after the
        // domain line and is the one expected in the report, with its two names intact.
        write_file(paths.resolv_conf,
                   "# written by the resolver\n"
                   "nameserver 192.0.2.53\n"
                   "; old server\n"
                   "nameserver 198.51.100.53\n"
                   "domain old.example\n"
                   "search facility.example home.example\n");

        write_file(root / "lib/dhcp/dhclient.wlan3.leases", "lease {\n  interface \"wlan3\";\n}\n");
        // This file and the next carry names that merely contain "eth7": eth70 and veth7. Neither
        // may make eth7 look like a DHCP client.
        write_file(root / "lib/dhcp/dhclient.eth70.leases", "lease {\n  interface \"eth70\";\n}\n");
        write_file(root / "lib/NetworkManager/internal-6c1f-veth7.lease", "ADDRESS=10.0.3.2\n");
        write_file(root / "lib/dhcp/dhclient.eth7.leases", "");  // left empty by a client that got nothing
        // Leases in this directory are named by interface index; 12 is the ifindex of br0 above.
        write_file(root / "run/netif/leases/12", "ADDRESS=172.17.0.1\n");
    }

    static sys_adapter adapter(const char* name, unsigned flags, std::vector<uint8_t> mac,
                               std::vector<std::string> prefixes, bool v6) {
        sys_adapter a;
        a.name = name;
        a.flags = flags;
        a.mac = std::move(mac);
        a.prefixes = std::move(prefixes);
        // Reads the member, since the parameter has already been moved from. IPv4 thus follows
        // from having at least one address, while IPv6 is passed in.
        a.ipv4 = !a.prefixes.empty();
        a.ipv6 = v6;
        return a;
    }
};

TEST_F(SysAdapters, BlockPerActiveAdapter) {
    const unsigned up = IFF_UP | IFF_RUNNING | IFF_BROADCAST;
    // Two entries must leave no trace: lo because it is loopback, and eth9 because it is up but
    // not running. The address lists also hold network and broadcast addresses, which must be
    // dropped because the host's own list lacks them.
    std::vector<sys_adapter> list = {
        adapter("lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, {0, 0, 0, 0, 0, 0}, {"127.0.0.0", "127.0.0.1"}, true),
        adapter("eth7", up, {0x00, 0x1b, 0x21, 0x0a, 0xbc, 0xde}, {"192.168.7.0", "192.168.7.20", "192.168.7.255"},
                false),
        adapter("eth9", IFF_UP | IFF_BROADCAST, {0x00, 0x1b, 0x21, 0, 0, 9}, {"192.168.9.0", "192.168.9.4"}, false),
        adapter("wlan3", up, {0xa4, 0x5e, 0x60, 0xc1, 0x02, 0x0f}, {"10.9.0.0", "10.9.0.5", "10.9.255.255"}, true),
        adapter("br0", up, {0x02, 0x42, 0xac, 0x11, 0x00, 0x01}, {"172.17.0.0", "172.17.0.1", "172.17.255.255"},
                false),
    };
    log_capture cap;
    // 172.17.0.1 is only the start of the host's 172.17.0.10.
    sys_print_adapters(list, paths, "10.9.0.5,192.168.7.20,172.17.0.10");
    std::vector<std::string> want = {
        "",
        "info   ::: Description: e1000e",
        "info   ::: Friendly name: eth7",
        "info   ::: MAC address: 00:1B:21:0A:BC:DE",
        "info   ::: DNS Servers: 192.0.2.53, 198.51.100.53",
        "info   ::: DNS Suffix: facility.example home.example",
        "info   ::: DHCP: no",
        "info   ::: IPv4: yes / IPv6 no",
        "info   ::: Type: Ethernet",
        "info   ::: Transmit link speed: 1000mbit",
        "info   ::: Receive link speed: 1000mbit",
        "info   ::: IP Address(es): 192.168.7.20",
        "",
        "info   ::: Description: iwlwifi",
        "info   ::: Friendly name: wlan3",
        "info   ::: MAC address: A4:5E:60:C1:02:0F",
        "info   ::: DNS Servers: 192.0.2.53, 198.51.100.53",
        "info   ::: DNS Suffix: facility.example home.example",
        "info   ::: DHCP: yes",
        "info   ::: IPv4: yes / IPv6 yes",
        "info   ::: Type: WiFi",
        "info   ::: Transmit link speed: 0mbit",
        "info   ::: Receive link speed: 0mbit",
        "info   ::: IP Address(es): 10.9.0.5",
        "",
        "info   ::: Description: bridge",
        "info   ::: Friendly name: br0",
        "info   ::: MAC address: 02:42:AC:11:00:01",
        "info   ::: DNS Servers: 192.0.2.53, 198.51.100.53",
        "info   ::: DNS Suffix: facility.example home.example",
        "info   ::: DHCP: yes",
        "info   ::: IPv4: yes / IPv6 no",
        "info   ::: Type: Ethernet",
        "info   ::: Transmit link speed: 0mbit",
        "info   ::: Receive link speed: 0mbit",
        "info   ::: IP Address(es): ",
    };
    EXPECT_EQ(cap.messages(), want) << joined(cap.messages());
}

TEST_F(SysAdapters, AddressesShownOnlyWhenTheHostListHoldsThem) {
    std::vector<sys_adapter> list = {adapter("eth7", IFF_UP | IFF_RUNNING, {}, {"10.1.0.0", "10.1.0.7", "10.1.0.9"},
                                             false)};
    struct {
        const char* ips;
        const char* want;
    } cases[] = {
        {"10.1.0.7,10.1.0.9", "info   ::: IP Address(es): 10.1.0.7,10.1.0.9"},
        {"10.1.0.77,110.1.0.9", "info   ::: IP Address(es): "},
        {nullptr, "info   ::: IP Address(es): "},
    };
    for (const auto& c : cases) {
        log_capture cap;
        sys_print_adapters(list, paths, c.ips);
        auto lines = cap.messages();
        // back() on an empty vector is undefined, so the test must stop here if nothing was
        // logged.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.want) << (c.ips ? c.ips : "(no list)");
        // No physical address: no MAC line.
        for (const auto& l : lines) EXPECT_EQ(l.find("MAC address"), std::string::npos) << l;
    }
}

TEST_F(SysAdapters, NoBlockWithoutAnActiveNonLoopbackAdapter) {
    std::vector<sys_adapter> list = {
        adapter("lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, {0, 0, 0, 0, 0, 0}, {"127.0.0.1"}, true),
        adapter("eth7", IFF_BROADCAST, {0, 1, 2, 3, 4, 5}, {}, false),
        adapter("wlan3", IFF_UP, {0, 1, 2, 3, 4, 6}, {}, false),
    };
    log_capture cap;
    sys_print_adapters(list, paths, "127.0.0.1");
    EXPECT_TRUE(cap.messages().empty()) << joined(cap.messages());
}

// The interface list and hardware addresses agree with what sysfs says of this machine.
struct net_view {
    std::set<std::string> names, macs;
    // The sets make the comparison independent of listing order; C++20 derives the != used below
    // from this operator.
    bool operator==(const net_view&) const = default;
};

net_view sysfs_view() {
    net_view v;
    // With an error code the iterator doesn't throw if the directory can't be opened; the loop
    // then has nothing to visit and the view stays empty.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec)) {
        std::string name = e.path().filename();
        v.names.insert(name);
        unsigned long flags = strtoul(read_text(e.path() / "flags").c_str(), nullptr, 16);
        // Names are recorded for all interfaces, but hardware addresses only for those six bytes
        // long and not loopback. A missing addr_len reads as an empty string and is skipped too.
        if (trim(read_text(e.path() / "addr_len")) != "6" || (flags & IFF_LOOPBACK)) continue;
        std::string mac = trim(read_text(e.path() / "address"));
        // sysfs writes colons, sys_get_macs() writes dashes; without this the two sets could not
        // match.
        std::replace(mac.begin(), mac.end(), ':', '-');
        v.macs.insert(mac);
    }
    return v;
}

net_view report_view() {
    net_view v;
    std::vector<sys_adapter> list;
    EXPECT_TRUE(sys_list_adapters(&list));
    for (const auto& a : list) {
        v.names.insert(a.name);
        if (a.flags & IFF_LOOPBACK) {
            EXPECT_NE(std::find(a.prefixes.begin(), a.prefixes.end(), "127.0.0.1"), a.prefixes.end()) << a.name;
        }
    }
    char* text = sys_get_macs(nullptr);
    // The result may be null, and a stringstream must not be built from that; the set of addresses
    // then stays empty.
    if (text) {
        std::stringstream in(text);
        std::string m;
        while (std::getline(in, m, ',')) {
            EXPECT_TRUE(std::regex_match(m, std::regex("([0-9a-f]{2}-){5}[0-9a-f]{2}"))) << m;
            v.macs.insert(m);
        }
    }
    xfree(text);
    return v;
}

// The interface list and hardware addresses agree with what sysfs says of this machine.
// Other tests may add or remove interfaces meanwhile: compare only across a quiet moment.
TEST(SysLiveNetwork, AdaptersAndMacsMatchSysfs) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        net_view before = sysfs_view();
        net_view ours = report_view();
        // The report is taken between two looks at sysfs. If those differ, an interface came or
        // went in between and a mismatch would prove nothing, so the round is repeated, up to five
        // times.
        if (sysfs_view() != before) continue;
        EXPECT_EQ(ours.names, before.names);
        EXPECT_EQ(ours.macs, before.macs);
        return;
    }
    GTEST_SKIP() << "interfaces kept changing while the test looked";
}

// ---- USB map ----

class SysUsb : public ::testing::Test {
protected:
    temp_dir root;
    std::string devices;

    // A node of the device tree under `parent_path` (relative to sys/devices), with its
    // bus/usb/devices link, as sysfs lays them out.
    std::string node(const std::string& parent_path, const std::string& name,
                     std::vector<std::pair<std::string, std::string>> attrs, const char* driver = nullptr) {
        namespace fs = std::filesystem;
        // The path relative to sys/devices is also the return value, so a caller can pass it as
        // the parent of the next node down.
        std::string rel = parent_path.empty() ? name : parent_path + "/" + name;
        std::string dir = root / ("sys/devices/" + rel);
        fs::create_directories(dir);
        for (auto& [k, v] : attrs) write_file(dir + "/" + k, v + "\n");
        if (driver) {
            fs::create_directories(root / (std::string("sys/bus/usb/drivers/") + driver));
            // Counts the steps from the node's directory up to sys. For
            // "pci0000:00/0000:00:1d.0/usb1" there are two slashes, which gives four: past usb1's
            // two parents, past devices, and into sys. From there the link goes down to
            // bus/usb/drivers.
            int depth = static_cast<int>(std::count(rel.begin(), rel.end(), '/')) + 2;
            std::string up;
            for (int i = 0; i < depth; ++i) up += "../";
            fs::create_symlink(up + "bus/usb/drivers/" + driver, dir + "/driver");
        }
        // Three steps up from sys/bus/usb/devices lead to sys, so the flat link directory points
        // into the nested tree.
        fs::create_symlink("../../../devices/" + rel, devices + "/" + name);
        return rel;
    }

    void SetUp() override {
        devices = root / "sys/bus/usb/devices";
        std::filesystem::create_directories(devices);
        // Two host controllers, so that root hubs are found under different parents; usb2 and usb3
        // share the second.
        const std::string hc1 = "pci0000:00/0000:00:1d.0", hc2 = "pci0000:00/0000:00:14.0";

        std::string usb1 = node(hc1, "usb1", {{"bDeviceClass", "09"}, {"speed", "480"}, {"product", "EHCI Host Controller"}});
        // Hub interfaces like this one and 1-1:1.0 are part of the tree but must not show up in
        // the map.
        node(usb1, "1-0:1.0", {{"bInterfaceClass", "09"}}, "hub");
        std::string hub = node(usb1, "1-1", {{"bDeviceClass", "09"}, {"speed", "480"}, {"product", "USB2.0 Hub"}});
        node(hub, "1-1:1.0", {{"bInterfaceClass", "09"}}, "hub");
        // Port 10 is created before port 2 and also sorts before it as text ("1-1.10" < "1-1.2").
        // The map must list port 2 first, so ports have to be compared as numbers.
        std::string kbd = node(hub, "1-1.10", {{"bDeviceClass", "00"}, {"speed", "12"}, {"product", "USB Keyboard"}});
        node(kbd, "1-1.10:1.0", {{"bInterfaceClass", "03"}}, "usbhid");
        node(kbd, "1-1.10:1.1", {{"bInterfaceClass", "03"}}, "usbhid");
        std::string mouse = node(hub, "1-1.2", {{"bDeviceClass", "00"}, {"speed", "1.5"}, {"product", "Optical Mouse"}});
        node(mouse, "1-1.2:1.0", {{"bInterfaceClass", "03"}}, "usbhid");
        std::string cam = node(usb1, "1-2", {{"bDeviceClass", "ef"}, {"speed", "480"}, {"product", "HD Webcam"}});
        // An interface with its own string is shown by it; the others fall back to their directory
        // name, such as 1-2:1.1.
        node(cam, "1-2:1.0", {{"bInterfaceClass", "0e"}, {"interface", "HD Webcam Video"}}, "uvcvideo");
        node(cam, "1-2:1.1", {{"bInterfaceClass", "01"}}, "snd-usb-audio");
        node(usb1, "1-3", {{"bDeviceClass", "00"}});  // no product string, no speed

        std::string usb2 = node(hc2, "usb2", {{"bDeviceClass", "09"}, {"speed", "5000"}, {"product", "xHCI Host Controller"}});
        std::string ssd = node(usb2, "2-1", {{"bDeviceClass", "00"}, {"speed", "10000"}, {"product", "Portable SSD"}});
        node(ssd, "2-1:1.0", {{"bInterfaceClass", "08"}}, "uas");
        node(hc2, "usb3", {{"bDeviceClass", "09"}, {"speed", "480"}});
    }
};

TEST_F(SysUsb, MapOfHubsPortsAndInterfaces) {
    log_capture cap;
    get_usb_map_at(devices.c_str());
    // Each level is indented three blanks further. The port is the last number of the device name,
    // so 1-1.10 is port 10, and a device without a product string prints as "(null)" with an
    // unknown speed.
    std::vector<std::string> want = {
        "info   ::: [root] usb1",
        "info   :::        [Port 1, USB 2.0] USB2.0 Hub",
        "info   :::           [Port 2, USB 1.1] Optical Mouse",
        "info   :::              1-1.2:1.0 (usbhid)",
        "info   :::           [Port 10, USB 1.1] USB Keyboard",
        "info   :::              1-1.10:1.0 (usbhid)",
        "info   :::              1-1.10:1.1 (usbhid)",
        "info   :::        [Port 2, USB 2.0] HD Webcam",
        "info   :::           HD Webcam Video (uvcvideo)",
        "info   :::           1-2:1.1 (snd-usb-audio)",
        "info   :::        [Port 3, Unknown] (null)",
        "info   ::: [root] usb2",
        "info   :::        [Port 1, USB 3.0] Portable SSD",
        "info   :::           2-1:1.0 (uas)",
        "info   ::: [root] usb3",
    };
    EXPECT_EQ(cap.messages(), want) << joined(cap.messages());
    // The six are the hub, mouse, keyboard, webcam, nameless device and SSD. Root hubs and
    // interfaces are not counted.
    EXPECT_EQ(get_num_devices(), 6);  // the external hub counts too

    // A machine without a USB bus: the reason, and the count starts again from zero.
    log_capture missing;
    get_usb_map_at((root / "no/such/dir").c_str());
    EXPECT_EQ(missing.messages(), std::vector<std::string>{"info   ::: device interfaces: (2) No such file or directory"});
    EXPECT_EQ(get_num_devices(), 0);
}

TEST(SysUsbNames, SpeedsAndIndents) {
    // The speeds are text as sysfs gives them, in megabits per second. Values above 5000 stay at
    // "USB 3.0"; 53.3, an empty string and a word are all "Unknown".
    struct {
        const char* speed;
        const char* want;
    } speeds[] = {{"1.5", "USB 1.1"}, {"12", "USB 1.1"},  {"480", "USB 2.0"}, {"5000", "USB 3.0"},
                  {"10000", "USB 3.0"}, {"20000", "USB 3.0"}, {"53.3", "Unknown"}, {"", "Unknown"},
                  {"fast", "Unknown"}};
    for (const auto& s : speeds) EXPECT_STREQ(speed_to_string(s.speed), s.want) << s.speed;
    EXPECT_EQ(make_indent(2), "      ");
    EXPECT_EQ(make_indent(3), "         ");
    // Twenty levels, or 60 blanks, is the deepest real indent; from the next level on the test
    // expects a single blank.
    EXPECT_EQ(make_indent(20), std::string(60, ' '));
    EXPECT_EQ(make_indent(21), " ");
}

// ---- the whole report on this machine ----

TEST(SysReport, ShapeOnThisMachine) {
    log_capture cap;
    sys_everything();
    auto lines = cap.messages();
    ASSERT_GT(lines.size(), 10u) << joined(lines);
    size_t i = 0;
    // Hands out the lines one by one. Past the end it returns a marker instead of reading out of
    // bounds, so a report that is too short shows up as a mismatch.
    auto next = [&]() -> std::string { return i < lines.size() ? lines[i++] : std::string("<end of report>"); };
    auto expect_match = [&](const char* re) {
        std::string l = next();
        EXPECT_TRUE(std::regex_match(l, std::regex(re))) << "line " << i - 1 << ": " << l << "\n" << joined(lines);
    };

    EXPECT_EQ(next(), "");
    expect_match(R"(info   ::: CPU: .*)");
    expect_match(R"(info   ::: Page size: [0-9]+)");
    expect_match(R"(info   ::: Architecture: .*)");
    expect_match(R"(info   ::: Number of processers: [0-9]+)");
    // The volume lookup may fail on some machines, for example in a container, and one line then
    // replaces three. The line is looked at before it is consumed, so the other branch still finds
    // it.
    if (i < lines.size() && lines[i].rfind("info   ::: failed to get all information: ", 0) == 0) {
        ++i;
    } else {
        expect_match(R"(info   ::: Path name: /.*)");
        expect_match(R"(info   ::: File system type: .+)");
        expect_match(R"(info   ::: Serial number: [0-9]+)");
    }
    expect_match(R"(info   ::: (Total disk space: [0-9]+ GB, free disk space: [0-9]+ GB|failed to get disk space info: .*))");

    // These labels are right-aligned to 30 columns: "Hostname" has 8 characters and gets 22 blanks
    // in front. The values depend on the machine, so just the start of the line is compared. A new
    // label must not be longer than 30 characters, or the subtraction wraps around.
    const char* labels[] = {"Computer Name", "Hostname", "Host Name (fqdn)", "Domain Name", "User Name",
                            "OS",            "OS Name",  "IP Address(es)",   "MAC Address(es)"};
    for (const char* label : labels) {
        std::string l = next();
        std::string head = "info   ::: " + std::string(30 - strlen(label), ' ') + label + ": ";
        EXPECT_EQ(l.compare(0, head.size(), head), 0) << "want |" << head << "...| got |" << l << "|";
    }

    const char* block[] = {"Description: ", "Friendly name: ", "MAC address: ", "DNS Servers: ", "DNS Suffix: ",
                           "DHCP: ",        "IPv4: ",          "Type: ",        "Transmit link speed: ",
                           "Receive link speed: ", "IP Address(es): "};
    // An empty line announces an adapter block, so this loop accepts any number of adapters,
    // including none.
    while (i < lines.size() && lines[i].empty()) {
        ++i;
        for (const char* field : block) {
            std::string head = std::string("info   ::: ") + field;
            // The MAC line is left out for adapters without a hardware address. In that case the
            // field is skipped without consuming a line, which the next field then checks.
            if (std::string(field) == "MAC address: " && lines[i].compare(0, head.size(), head) != 0) continue;
            std::string l = next();
            EXPECT_EQ(l.compare(0, head.size(), head), 0) << "want |" << head << "...| got |" << l << "|";
        }
    }

    EXPECT_EQ(next(), "info   ::: USB map:");
    ASSERT_LT(i, lines.size());
    // The count is the one left behind by the USB map that sys_everything() has just printed. The
    // map lines in between depend on the machine and get just the prefix check below.
    EXPECT_EQ(lines.back(), "info   ::: " + std::to_string(get_num_devices()) + " USB devices connected");
    for (const auto& l : lines) {
        // Empty separator lines carry no prefix and are exempt.
        if (l.empty()) continue;
        EXPECT_EQ(l.rfind("info   ::: ", 0), 0u) << l;
    }

    // The host name line holds this machine's name.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "info   :::                       Hostname: " + std::string(host)),
              lines.end())
        << joined(lines);
}

}  // namespace
