// The version reply as a hostile server might send it: read into the record, the zone applied,
// the versions compared. Nothing may crash, and what reaches the log stays one line per call
// of at most 4 KiB without control characters other than tabs.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/station.h"
#include "core/version_check.h"
#include "fuzz_env.h"
#include "util/log.h"

namespace {
struct seen {
    std::string text;
    size_t lines = 0;
};

void collect(const std::string& line, void* data) {
    auto* s = static_cast<seen*>(data);
    if (line.size() > 4096 || line.empty() || line.back() != '\n') std::abort();
    for (size_t i = 0; i + 1 < line.size(); i++) {
        unsigned char ch = static_cast<unsigned char>(line[i]);
        if (ch == '\t') continue;
        if (ch < 0x20 || ch == 0x7f) std::abort();
    }
    s->lines++;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_env_init();
    std::string reply(reinterpret_cast<const char*>(data), size);
    seen s;
    dbg_observe(collect, &s);
    kestrin_video_station vs;
    bool ok = version_reply_read(&vs, reply);
    if (ok != vs.server_ver.has_value()) std::abort();
    if (ok) {
        version own{9, 3, 6};
        bool newer = version_upgrade_needed(own, *vs.server_ver);
        bool older = version_upgrade_needed(*vs.server_ver, own);
        if (newer && older) std::abort();
        apply_facility_timezone(vs.timezone);
    }
    dbg_observe(nullptr, nullptr);
    return 0;
}
