// The version reply: what it says and what the client takes from it. Apart from the request and
// the pages, so that it can be driven (and fuzzed) on its own.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/version_check.h"
#include "platform/platform.h"
#include "util/json.h"
#include "util/log.h"

namespace {
struct convert {
    const char* posix;
    const char* cldr;
};

const convert zone_table[] = {
    {"America/Halifax", "AST4ADT"},     {"America/New_York", "EST5EDT"},  {"America/Chicago", "CST6CDT"},
    {"America/Denver", "MST7MDT"},      {"America/Los_Angeles", "PST8PDT"}, {"America/Anchorage", "YST9YDT"},
    {"America/Puerto_Rico", "AST4"},    {"America/Indianapolis", "EST5"}, {"America/Regina", "CST6"},
    {"America/Phoenix", "MST7"},        {"Pacific/Pitcairn", "PST8"},     {"Pacific/Gambier", "YST9"},
    {"Pacific/Honolulu", "HST10"},
};

// The parsed version reply lives for the whole process: `timezone` and `upgrade_url` point into it.
json_ptr version_reply;
}  // namespace

namespace {
// One number as "%d" reads it (leading blanks, a sign, digits), but a value that does not fit
// an int fails instead of wrapping.
bool read_component(const char*& p, int& out) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    p = end;
    return true;
}
}  // namespace

std::optional<version> parse_version(const char* in) {
    if (!in) return std::nullopt;
    version v;
    const char* p = in;
    if (!read_component(p, v.major) || *p++ != '.') return std::nullopt;
    if (!read_component(p, v.minor) || *p++ != '.') return std::nullopt;
    if (!read_component(p, v.rev)) return std::nullopt;
    return v;
}

bool version_upgrade_needed(const version& own, const version& server) {
    if (server.major != own.major) return server.major > own.major;
    if (server.minor != own.minor) return server.minor > own.minor;
    return server.rev > own.rev;
}

std::optional<std::string> apply_facility_timezone(const char* zone) {
    std::optional<std::string> set;
    if (!zone || !*zone) return set;
    dbg("kestrin::: Timezone from server is %s.  Attempting to set application time...", log_text(zone).c_str());
    for (const convert& row : zone_table) {
        if (strcasecmp(row.posix, zone) != 0) continue;
        std::string tz = std::string("TZ=") + row.cldr;
        dbg("kestrin::: Setting zone to %s", tz.c_str());
        platform::set_env("TZ", row.cldr);
        tzset();
        set = tz;
    }
    return set;
}


bool version_reply_read(kestrin_video_station* vs, const std::string& reply) {
    json_ptr tree(json_parse(reply.c_str()));
    if (!tree) {
        dbg("kestrin::: e: could not parse json server response. '%s'", log_text(reply).c_str());
        return false;
    }
    vs->upgrade_url = json_get_string("kestrin_client_url", tree.get());
    const char* min_text = json_get_string("kestrin_client_min", tree.get());
    vs->server_ver = parse_version(min_text);
    vs->timezone = json_get_string("time_zone", tree.get());
    version_reply = std::move(tree);
    if (!vs->server_ver) {
        dbg("kestrin::: e: Couldn't parse version string '%s'", min_text ? log_text(min_text).c_str() : "(null)");
        return false;
    }
    return true;
}
