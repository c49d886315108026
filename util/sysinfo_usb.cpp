// System information report: the map of USB hubs, ports, devices and their interfaces.
//
// sysfs names a device after its place in the tree: root hub "usbB", the device on port P of
// that root hub "B-P", the device on port Q of hub "B-P" "B-P.Q", and interface I of
// configuration C of device D "D:C.I". The walk follows those names.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "util/log.h"
#include "util/sysfs.h"
#include "util/sysinfo.h"

namespace {

using util::sysfs_link_basename;
using util::sysfs_read_attr;

// Logs the USB tree by reading the directory's entry names once and deriving hubs, ports and
// interfaces from their prefixes. get_usb_map_at finds the root hubs, enumerate_hub_ports recurses
// through nested hubs, and print_interfaces handles the devices that are not hubs. Attributes are
// read from sysfs only when a node is visited. This counter is shared: each walk resets it, so
// get_num_devices reports the latest walk, without the root hubs, and 0 before the first.
int num_devices = 0;

bool all_digits(const std::string& s) {
    // The empty case is refused explicitly because all_of is true for an empty range; a bare "usb"
    // must not pass as a bus.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct usb_tree {
    std::string dir;
    std::set<std::string> names;

    std::string attr(const std::string& node, const char* file) const { return sysfs_read_attr(dir + "/" + node + "/" + file); }
    // 09 is the hub class code in the USB standard.
    bool is_hub(const std::string& node) const { return attr(node, "bDeviceClass") == "09"; }

    // The devices on the ports of one hub, in port order: names `prefix` + port number.
    std::vector<std::pair<long, std::string>> ports(const std::string& prefix) const {
        std::vector<std::pair<long, std::string>> out;
        for (const std::string& n : names) {
            if (n.compare(0, prefix.size(), prefix) != 0) continue;
            std::string rest = n.substr(prefix.size());
            // For prefix "1-", the name "1-2" leaves "2" and is kept, while "1-2.1" and "1-2:1.0"
            // leave other characters and are dropped. That limits the result to direct children.
            if (all_digits(rest)) out.emplace_back(strtol(rest.c_str(), nullptr, 10), n);
        }
        // Sorts by number, since the set's text order would put port 10 before port 2.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Interfaces of one device ("D:C.I"), configuration and interface numbers ascending.
    std::vector<std::string> interfaces(const std::string& device) const {
        std::vector<std::pair<std::pair<long, long>, std::string>> found;
        // The colon keeps device "1-2" from picking up interfaces of "1-21".
        std::string prefix = device + ":";
        for (const std::string& n : names) {
            if (n.compare(0, prefix.size(), prefix) != 0) continue;
            long c = 0, i = 0;
            // Both numbers must parse: "1-2:1.0" gives configuration 1, interface 0.
            if (sscanf(n.c_str() + prefix.size(), "%ld.%ld", &c, &i) == 2) found.push_back({{c, i}, n});
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> out;
        for (auto& f : found) out.push_back(f.second);
        return out;
    }
};

void print_interfaces(const usb_tree& t, const std::string& device, int level) {
    for (const std::string& itf : t.interfaces(device)) {
        std::string label = t.attr(itf, "interface");
        // Many interfaces have no description string, so the sysfs name stands in, as in "1-2:1.0
        // (usbhid)".
        if (label.empty()) label = itf;
        std::string driver = sysfs_link_basename(t.dir + "/" + itf + "/driver");
        if (!driver.empty()) label += " (" + driver + ")";
        dbg("info   ::: %s %s", make_indent(level).c_str(), label.c_str());
    }
}

void enumerate_hub_ports(const usb_tree& t, const std::string& child_prefix, int level) {
    for (const auto& [port, node] : t.ports(child_prefix)) {
        // Counted before the hub test, so external hubs are included.
        ++num_devices;
        std::string product = t.attr(node, "product");
        dbg("info   ::: %s [Port %ld, %s] %s", make_indent(level).c_str(), port,
            speed_to_string(t.attr(node, "speed").c_str()), product.empty() ? "(null)" : product.c_str());
        // A hub "1-2" passes on the prefix "1-2.", which finds "1-2.4" one level deeper. The
        // recursion ends at hubs with no matching names. A hub's own interfaces are not logged.
        if (t.is_hub(node)) enumerate_hub_ports(t, node + ".", level + 1);
        else print_interfaces(t, node, level + 1);
    }
}

}  // namespace

const char* speed_to_string(const char* speed) {
    if (!speed || !*speed) return "Unknown";
    char* end = nullptr;
    double mbit = strtod(speed, &end);
    // strtod leaves end at the start when it finds no number.
    if (end == speed) return "Unknown";
    if (mbit == 1.5 || mbit == 12) return "USB 1.1";
    if (mbit == 480) return "USB 2.0";
    // A lower bound, so 10000 and 20000 get this name as well.
    if (mbit >= 5000) return "USB 3.0";
    return "Unknown";
}

std::string make_indent(int level) {
    if (level > 20) {
        printf("*** Warning: Device tree might be incorrectly formatted. ***\n");
        return " ";
    }
    // Level 2 gives six blanks; negative levels are treated as 0, which keeps the conversion to
    // size_t from wrapping.
    return std::string(static_cast<size_t>(level > 0 ? level : 0) * 3, ' ');
}

void get_usb_map_at(const char* devices_dir) {
    // Reset before the directory is opened, so a failed walk reports 0 devices.
    num_devices = 0;
    usb_tree t;
    t.dir = devices_dir;
    {
        // The inner scope closes the directory before the walk begins.
        std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(devices_dir), closedir);
        if (!d) {
            print_last_error("device interfaces");
            return;
        }
        while (struct dirent* e = readdir(d.get()))
            if (e->d_name[0] != '.') t.names.insert(e->d_name);
    }

    std::vector<std::pair<long, std::string>> roots;
    for (const std::string& n : t.names)
        if (n.compare(0, 3, "usb") == 0 && all_digits(n.substr(3))) roots.emplace_back(strtol(n.c_str() + 3, nullptr, 10), n);
    // Numeric order again, so usb2 comes before usb10.
    std::sort(roots.begin(), roots.end());

    for (const auto& [bus, root] : roots) {
        dbg("info   ::: [root] %s", root.c_str());
        // Bus 1 starts with the prefix "1-".
        enumerate_hub_ports(t, std::to_string(bus) + "-", 2);
    }
}

void get_usb_map() { get_usb_map_at("/sys/bus/usb/devices"); }

int get_num_devices() { return num_devices; }
