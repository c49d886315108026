#pragma once
// What this process holds, from /proc: resident and heap memory, descriptors, threads and
// TCP listeners, for the tests' leak checks and the benchmarks' figures. Header only, so a
// benchmark needs nothing else of the test support.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace kt {

// The number after "Key:" in /proc/self/status ("VmRSS", "RssAnon", "Threads"; kB for the
// sizes); -1 when the line is missing.
inline long status_number(const std::string& key) {
    std::ifstream f("/proc/self/status");
    const std::string prefix = key + ":";
    for (std::string line; std::getline(f, line);)
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

inline long rss_kb() { return status_number("VmRSS"); }
inline int threads() { return static_cast<int>(status_number("Threads")); }

// Open descriptors of this process.
inline int open_fds() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory stream's own descriptor
}

// This process's descriptors and what each one refers to ("socket:[123]", "pipe:[45]",
// "anon_inode:[eventfd]", a path), as `ls -l /proc/PID/fd` shows them.
inline std::map<int, std::string> fd_targets() {
    std::map<int, std::string> out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return out;
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd == own) continue;
        char buf[512];
        const ssize_t n = readlinkat(own, e->d_name, buf, sizeof buf - 1);
        out[fd] = n > 0 ? std::string(buf, size_t(n)) : "?";
    }
    closedir(d);
    return out;
}

// The descriptors that differ between two listings, one "+fd target" or "-fd target" a line.
inline std::string fd_diff(const std::map<int, std::string>& before, const std::map<int, std::string>& after) {
    std::string out;
    for (const auto& [fd, target] : before) {
        auto it = after.find(fd);
        if (it == after.end() || it->second != target) out += "  -" + std::to_string(fd) + " " + target + "\n";
    }
    for (const auto& [fd, target] : after) {
        auto it = before.find(fd);
        if (it == before.end() || it->second != target) out += "  +" + std::to_string(fd) + " " + target + "\n";
    }
    return out;
}

// TCP sockets in the listening state in this process's network namespace, IPv4 and IPv6.
inline int tcp_listeners() {
    int n = 0;
    for (const char* path : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream ss(line);
            std::string sl, local, remote, st;
            if (ss >> sl >> local >> remote >> st && st == "0A") n++;
        }
    }
    return n;
}

}  // namespace kt
