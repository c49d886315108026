#pragma once
// What this process holds, from /proc: resident and heap memory, descriptors, threads and
// TCP listeners, for the tests' leak checks and the benchmarks' figures. Header only, so a
// benchmark needs nothing else of the test support.
#include <dirent.h>

#include <cstdlib>
#include <fstream>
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
