/*
 * Reads the first line of a file or the last part of a link's target, giving an empty string on
 * failure.
 */
#include "util/sysfs.h"

#include <unistd.h>

#include <cstring>
#include <fstream>

namespace util {

std::string sysfs_read_attr(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

std::string sysfs_link_basename(const std::string& path) {
    char target[4096];
    // readlink writes no terminator, so one byte of the array is held back for it.
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    target[n] = '\0';
    const char* slash = strrchr(target, '/');
    return slash ? slash + 1 : target;
}

}  // namespace util
