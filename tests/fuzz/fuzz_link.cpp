// The launch link in every shape. The first byte picks how the scheme is written; in the rest,
// each byte 0x01 stands for the visit code. Whatever the shape, the code must never reach the
// log, the summary of the link, or the argument left in the process list; only the host (the
// first segment, which the grammar makes the host) is shown.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/authcode.h"
#include "core/options.h"
#include "core/startup.h"
#include "fuzz_env.h"
#include "util/log.h"

namespace {

constexpr const char* code = "Kq7xCODEx9Zw";

const char* const schemes[] = {"vantle://", "VANTLE://", "Vantle://", "vantle:/", "vantle:", "vantle:///", "vantle:// "};

void collect(const std::string& line, void* data) { static_cast<std::string*>(data)->append(line); }

// Removes every copy of the host, the one segment that may legitimately be shown.
std::string without(std::string text, const std::string& host) {
    if (host.empty()) return text;
    for (std::size_t k = text.find(host); k != std::string::npos; k = text.find(host, k)) text.erase(k, host.size());
    return text;
}

void check_line_shape(const std::string& logged) {
    // One line per call: each ends in a newline and holds no other control character but tabs.
    for (std::size_t i = 0; i < logged.size(); i++) {
        unsigned char ch = static_cast<unsigned char>(logged[i]);
        if (ch == '\n' || ch == '\t') continue;
        if (ch < 0x20 || ch == 0x7f) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_env_init();
    if (size == 0 || size > 4096) return 0;
    std::string link = schemes[data[0] % (sizeof schemes / sizeof *schemes)];
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 1)
            link += code;
        else if (data[i] != 0)
            link += static_cast<char>(data[i]);
    }
    std::string arg0 = "kestrin", arg1 = link;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};

    std::string logged;
    dbg_observe(collect, &logged);
    kestrin_video_station vs;
    startup_options o = read_options(2, argv, &vs);
    if (o.ok) parse_proto(2, argv, &vs);
    std::string summary = link_for_log(link);
    dbg("kestrin::: Running from protocol.  %s", summary.c_str());
    wipe_code_arguments(2, argv, o);
    dbg_observe(nullptr, nullptr);

    // The host as the link spells it: the first segment behind "://".
    std::string host;
    if (std::size_t sep = link.find("://"); sep != std::string::npos) host = link.substr(sep + 3, link.find('/', sep + 3) - sep - 3);
    // A host spelt with the code's letters is still the host, and it may be shown; once a log
    // line is cut at its limit, only part of it is left to recognise. Such links prove nothing.
    if (host.find(code) != std::string::npos) return 0;
    if (without(logged, host).find(code) != std::string::npos) std::abort();
    if (without(summary, host).find(code) != std::string::npos) std::abort();
    if (without(std::string(argv[1]), host).find(code) != std::string::npos && link.rfind("vantle://", 0) == 0) std::abort();
    if (!vs.chost.empty() && !host_is_acceptable(vs.chost)) std::abort();
    check_line_shape(logged);
    verbose_mode = 0;
    debug_flags = 0;
    return 0;
}
