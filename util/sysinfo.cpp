// System information report: processor, system, volume, names and the order of the report.
#include "util/sysinfo.h"

#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "util/log.h"
#include "util/lookup.h"

namespace {

// The texts held this way come from malloc through xstrdup and the like, so they must go back
// through xfree and not delete.
struct xfree_deleter {
    void operator()(char* p) const { xfree(p); }
};
using owned_text = std::unique_ptr<char, xfree_deleter>;

// Passing a null pointer to %s is undefined, so a value that could not be found is swapped for a
// visible word before it reaches dbg.
const char* nz(const char* p) { return p ? p : "(null)"; }

bool read_file(const char* path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    // Copies until end of file and does not ask for the size first, because files under /proc
    // report a size of 0. If the file cannot be opened, *out keeps its old value.
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// mountinfo writes blanks, tabs, newlines and backslashes in paths as \ooo.
std::string unescape_octal(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The first digit stops at 3 so that the value fits in one byte (\377 is 255). For \040
        // the sum is 0*64 + 4*8 + 0 = 32, a blank. A backslash without three such digits after it
        // is copied as it is.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A shared prefix is not enough, since the match must end at a component boundary: /mnt/data
// covers /mnt/data/x but not /mnt/data2. The root is handled apart because its own slash is
// already that boundary.
bool path_under(const std::string& path, const std::string& mount_point) {
    if (mount_point == "/") return !path.empty() && path[0] == '/';
    if (path.compare(0, mount_point.size(), mount_point) != 0) return false;
    return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

}  // namespace

// ---- processor ----

char* sys_brand_from_cpuid(uint32_t highest_leaf, const uint32_t regs[12]) {
    // The text is spread over leaves 0x80000002 to 0x80000004, so a processor whose highest
    // extended leaf is lower has no brand string to give.
    if (highest_leaf < 0x80000004u) return nullptr;
    char brand[50] = {};  // 48 bytes of text, always terminated
    memcpy(brand, regs, 48);
    return xstrdup(brand);
}

// The first non-empty "model name" ends the search at once. "Hardware" is only remembered, because
// a model name may still follow it, and is used when the whole text has none. The caller frees the
// result with xfree.
char* sys_cpu_from_cpuinfo(const char* text) {
    if (!text) return nullptr;
    std::istringstream in(text);
    std::string line, hardware;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = trim(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        if (value.empty()) continue;
        if (key == "model name") return xstrdup(value.c_str());
        if (key == "Hardware" && hardware.empty()) hardware = value;
    }
    return hardware.empty() ? nullptr : xstrdup(hardware.c_str());
}

char* sys_get_cpu() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    __cpuid(0x80000000u, a, b, c, d);
    uint32_t highest = a;
    uint32_t regs[12] = {};
    if (highest >= 0x80000004u) {
        // Each leaf yields 16 bytes of text in the order a, b, c, d, so leaf i fills regs[4i] to
        // regs[4i + 3]; leaf 0x80000003, for example, goes to regs[4] to regs[7].
        for (unsigned i = 0; i < 3; ++i) {
            __cpuid(0x80000002u + i, a, b, c, d);
            regs[i * 4 + 0] = a;
            regs[i * 4 + 1] = b;
            regs[i * 4 + 2] = c;
            regs[i * 4 + 3] = d;
        }
    }
    return sys_brand_from_cpuid(highest, regs);
#else
    std::string text;
    if (!read_file("/proc/cpuinfo", &text)) return nullptr;
    return sys_cpu_from_cpuinfo(text.c_str());
#endif
}

// ---- system information ----

const char* arch_to_str(const char* machine) {
    if (!machine) return "Unknown";
    if (strcmp(machine, "x86_64") == 0) return "x86_64 (AMD)";
    if (strcmp(machine, "aarch64") == 0) return "ARM";
    return "";
}

void sys_get_system_info() {
    struct utsname u;
    bool have_uname = uname(&u) == 0;
    dbg("info   ::: Page size: %ld", sysconf(_SC_PAGESIZE));
    dbg("info   ::: Architecture: %s", arch_to_str(have_uname ? u.machine : nullptr));
    dbg("info   ::: Number of processers: %ld", sysconf(_SC_NPROCESSORS_ONLN));
}

void print_last_error(const char* prelude) {
    // errno is saved before anything else runs, since the logging call may change it. Callers must
    // likewise come here directly after the call that failed.
    int err = errno;
    dbg("info   ::: %s: (%lu) %s", prelude, static_cast<unsigned long>(err), strerror(err));
}

// ---- system volume and disk space ----

bool sys_mount_for(const char* mountinfo_text, unsigned dev_major, unsigned dev_minor, const char* path,
                   sys_volume* out) {
    if (!mountinfo_text || !path) return false;
    std::istringstream in(mountinfo_text);
    std::string line;
    sys_volume by_dev, by_path;
    bool have_dev = false, have_path = false;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional fields...] - type source super-options
        std::istringstream f(line);
        std::string id, parent, devno, root, mp, opts, field;
        if (!(f >> id >> parent >> devno >> root >> mp >> opts)) continue;
        std::string type;
        // The number of optional fields varies from line to line, so the type cannot be found by
        // position; it is the word after the lone dash. A line without that dash leaves type empty
        // and is skipped.
        while (f >> field) {
            if (field == "-") {
                f >> type;
                break;
            }
        }
        if (type.empty()) continue;
        mp = unescape_octal(mp);
        // From here on each candidate is a prefix of the same path, which is why comparing lengths
        // below is enough to tell which mount is deeper.
        if (!path_under(path, mp)) continue;
        unsigned maj = 0, min = 0;
        bool dev_matches = sscanf(devno.c_str(), "%u:%u", &maj, &min) == 2 && maj == dev_major && min == dev_minor;
        // The deepest mount wins; of two at the same point the later one covers the earlier.
        if (dev_matches && (!have_dev || mp.size() >= by_dev.mount_point.size())) {
            by_dev = {mp, unescape_octal(type)};
            have_dev = true;
        }
        if (!have_path || mp.size() >= by_path.mount_point.size()) {
            by_path = {mp, unescape_octal(type)};
            have_path = true;
        }
    }
    // Some filesystems (btrfs subvolumes) report a device number that mountinfo does not show.
    if (have_dev) *out = by_dev;
    else if (have_path) *out = by_path;
    return have_dev || have_path;
}

void sys_get_hd_info() {
    char cwd[4096];
    struct stat st;
    struct statvfs vfs;
    std::string mountinfo;
    sys_volume vol;
    if (!getcwd(cwd, sizeof cwd) || stat(cwd, &st) != 0 || statvfs(cwd, &vfs) != 0) {
        print_last_error("failed to get all information");
        return;
    }
    if (!read_file("/proc/self/mountinfo", &mountinfo)) {
        print_last_error("failed to get all information");
        return;
    }
    if (!sys_mount_for(mountinfo.c_str(), major(st.st_dev), minor(st.st_dev), cwd, &vol)) {
        // A failed search sets no errno of its own, so one is supplied; otherwise the log would
        // show the leftover of some earlier call.
        errno = ENOENT;
        print_last_error("failed to get all information");
        return;
    }
    dbg("info   ::: Path name: %s", vol.mount_point.c_str());
    dbg("info   ::: File system type: %s", vol.fs_type.c_str());
    dbg("info   ::: Serial number: %lu", static_cast<unsigned long>(vfs.f_fsid));
}

void sys_get_hd_usage() {
    struct statvfs vfs;
    if (statvfs(".", &vfs) != 0) {
        print_last_error("failed to get disk space info");
        return;
    }
    // The space this user may fill, as the free figure support staff care about.
    uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // Both counts are in f_frsize units, and shifting by 30 divides by 2^30 and rounds down:
    // 26214400 blocks of 4096 bytes print as 100, and anything under 2^30 bytes prints as 0.
    dbg("info   ::: Total disk space: %" PRIu64 " GB, free disk space: %" PRIu64 " GB", total >> 30, avail >> 30);
}

// ---- names ----

char* sys_get_computername() {
    char name[1000];
    if (gethostname(name, sizeof name) != 0) return nullptr;
    // gethostname may leave a name that was cut without a terminator, so the last byte is set
    // here.
    name[sizeof name - 1] = '\0';
    return xstrdup(name);
}

// Returns what follows the first dot, so host.example.org gives example.org. A name with no dot,
// or with nothing after it, has no domain and gives null.
char* sys_domain_of(const char* fqdn) {
    if (!fqdn) return nullptr;
    const char* dot = strchr(fqdn, '.');
    if (!dot || !dot[1]) return nullptr;
    return xstrdup(dot + 1);
}

char* sys_fqdn_text(const util::lookup_answer& a) {
    if (a.timed_out()) return xstrdup(sys_unknown);
    return a.found() && !a.canonical.empty() ? xstrdup(a.canonical.c_str()) : nullptr;
}

namespace {
util::name_lookup fqdn_lookup(const char* host) { return util::name_lookup(host, AF_UNSPEC, SOCK_STREAM, AI_CANONNAME); }

char* domain_text(const char* fqdn) {
    if (fqdn && std::strcmp(fqdn, sys_unknown) == 0) return xstrdup(sys_unknown);
    return sys_domain_of(fqdn);
}
}  // namespace

char* sys_get_network(int type) {
    owned_text host(sys_get_hostname());
    if (!host || (type != 0 && type != 1)) return nullptr;
    owned_text fqdn(sys_fqdn_text(
        fqdn_lookup(host.get()).wait(util::deadline_in_ms(util::name_lookup_limit_ms), util::lookup_wait::block)));
    if (type == 0) return fqdn.release();
    return domain_text(fqdn.get());
}

char* sys_get_username() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, hence the fallback size. The strings in pw
    // point into buf, so the name is duplicated before the function returns.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name) return nullptr;
    return xstrdup(found->pw_name);
}

// Reads up to three dotted numbers and stops at the first other character, leaving the missing
// parts 0. The output adds a fixed 0 and repeats the first number: 6.8.0-45-generic becomes
// 6.8.0.0.6. A release that does not start with a digit gives null.
char* sys_osver_from_release(const char* release) {
    if (!release) return nullptr;
    unsigned long part[3] = {0, 0, 0};
    const char* p = release;
    for (int i = 0; i < 3; ++i) {
        if (*p < '0' || *p > '9') {
            if (i == 0) return nullptr;
            break;
        }
        char* end = nullptr;
        part[i] = strtoul(p, &end, 10);
        p = end;
        if (*p != '.') break;
        ++p;
    }
    // Four numbers of at most 20 digits, a 0 and four dots make 85 characters, so the text fits.
    char text[100];
    snprintf(text, sizeof text, "%lu.%lu.%lu.%lu.%lu", part[0], part[1], part[2], 0ul, part[0]);
    return xstrdup(text);
}

char* sys_get_osver() {
    struct utsname u;
    if (uname(&u) != 0) return nullptr;
    return sys_osver_from_release(u.release);
}

char* sys_pretty_name_from(const char* os_release_text) {
    if (!os_release_text) return nullptr;
    std::istringstream in(os_release_text);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        // 12 is the length of "PRETTY_NAME=". The first line that starts with it settles the
        // result, even when its value is empty and null is returned.
        if (line.compare(0, 12, "PRETTY_NAME=") != 0) continue;
        std::string raw = line.substr(12), value;
        // Shell-style: one pair of quotes around the value, backslash escapes inside them.
        if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
            char q = raw[0];
            for (size_t i = 1; i < raw.size() && raw[i] != q; ++i) {
                // Only double quotes give the backslash a meaning: it is dropped and the next
                // character is taken literally, so an escaped quote does not end the value.
                // Between single quotes it is ordinary text.
                if (q == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
        } else {
            value = raw;
        }
        return value.empty() ? nullptr : xstrdup(value.c_str());
    }
    return nullptr;
}

// ---- the report ----

void sys_everything() {
    dbg("%s", "");  // an empty line
    {
        owned_text cpu(sys_get_cpu());
        dbg("info   ::: CPU: %s", nz(cpu.get()));
    }
    sys_get_system_info();
    sys_get_hd_info();
    sys_get_hd_usage();

    owned_text computer(sys_get_computername());
    owned_text host(sys_get_hostname());
    owned_text fqdn, domain, ips;
    if (host) {
        // Both lookups of the host's own name at once, under one limit: a resolver that never
        // answers holds the report up by the limit once, and the names show as unknown.
        util::name_lookup full(fqdn_lookup(host.get()));
        util::name_lookup addresses(host.get(), AF_INET, SOCK_STREAM, 0);
        int64_t deadline = util::deadline_in_ms(util::name_lookup_limit_ms);
        util::lookup_answer full_answer = full.wait(deadline, util::lookup_wait::block);
        util::lookup_answer address_answer = addresses.wait(deadline, util::lookup_wait::block);
        if (full_answer.timed_out() || address_answer.timed_out())
            dbg("info   ::: w: looking up the host name took longer than %d ms", util::name_lookup_limit_ms);
        fqdn.reset(sys_fqdn_text(full_answer));
        domain.reset(domain_text(fqdn.get()));
        ips.reset(sys_ipv4_text(address_answer));
    }
    owned_text user(sys_get_username());
    owned_text os(sys_get_osver());
    owned_text macs(sys_get_macs(ips.get()));

    std::string os_release;
    owned_text os_name;
    if (read_file("/etc/os-release", &os_release) || read_file("/usr/lib/os-release", &os_release))
        os_name.reset(sys_pretty_name_from(os_release.c_str()));

    dbg("info   ::: %30s: %s", "Computer Name", nz(computer.get()));
    dbg("info   ::: %30s: %s", "Hostname", nz(host.get()));
    dbg("info   ::: %30s: %s", "Host Name (fqdn)", nz(fqdn.get()));
    dbg("info   ::: %30s: %s", "Domain Name", nz(domain.get()));
    dbg("info   ::: %30s: %s", "User Name", nz(user.get()));
    dbg("info   ::: %30s: %s", "OS", nz(os.get()));
    dbg("info   ::: %30s: %s", "OS Name", nz(os_name.get()));
    dbg("info   ::: %30s: %s", "IP Address(es)", nz(ips.get()));
    dbg("info   ::: %30s: %s", "MAC Address(es)", nz(macs.get()));

    sys_print_address_details(ips.get());

    dbg("info   ::: USB map:");
    get_usb_map();
    dbg("info   ::: %d USB devices connected", get_num_devices());
}
