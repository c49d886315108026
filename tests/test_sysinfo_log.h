#pragma once
// Reading back what the report wrote: the log file's lines after a marker, without the time
// and delta prefix the logger puts in front of every message.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "util/log.h"

namespace sysinfo_test {

// A private scratch directory, removed with everything in it.
struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/kestrin-sysinfo-XXXXXX";
        const char* p = mkdtemp(tmpl);
        if (!p) ADD_FAILURE() << "mkdtemp failed";
        path = p ? p : "/tmp";
    }
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

// The log goes to a private cache directory, set before the first line opens the file.
inline void log_to_temp_cache() {
    static temp_dir cache;
    setenv("XDG_CACHE_HOME", cache.path.c_str(), 1);
}

inline void write_file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Messages logged since construction, one per line, prefix removed.
class log_capture {
public:
    log_capture() {
        static std::atomic<int> seq{0};
        marker_ = "test   ::: capture " + std::to_string(getpid()) + "." + std::to_string(seq++);
        dbg("%s", marker_.c_str());
    }

    std::vector<std::string> messages() const {
        dbg_flush();
        std::ifstream in(dbg_log_path());
        std::string line;
        std::vector<std::string> out;
        bool after = false;
        static const std::regex prefix(R"(^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}  +-?[0-9]+  (.*)$)");
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_match(line, m, prefix)) continue;  // the file's header lines
            if (!after) {
                after = m[1] == marker_;
                continue;
            }
            out.push_back(m[1]);
        }
        return out;
    }

private:
    std::string marker_;
};

inline std::string joined(const std::vector<std::string>& lines) {
    std::ostringstream s;
    for (const auto& l : lines) s << "  |" << l << "|\n";
    return s.str();
}

}  // namespace sysinfo_test
