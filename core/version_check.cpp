/*
 * Fetches the server's minimum client version, decides from it whether the client may go on, and
 * formats the local time for display. version_check_run has the reply read into the station record
 * before it compares, and hands its decision on through rflow: the upgrade flow, or the boot flow
 * with the version step marked as done. The facility zone is applied on the second path, and a
 * zone found in the table then governs the times formatted here.
 */
#include "core/version_check.h"

#include <langinfo.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "gui/window.h"
#include "net/http.h"
#include "net/requests.h"
#include "platform/platform.h"
#include "util/i18n.h"
#include "util/json.h"
#include "util/log.h"

std::string kestrin_get_human_datetime(int timeonly) {
    /* TRANSLATORS: strftime formats of the facility clock (time only) and of a date with
       its time. Use the conventions of your language; a 24-hour clock needs no %p. */
    const char* wanted = timeonly ? C_("clock", "%I:%M:%S %p") : C_("clock", "%A, %B %d, %Y %I:%M:%S %p");
    const char* am = nl_langinfo(AM_STR);
    std::string format = i18n_time_format(wanted, am && *am);
    std::time_t t = std::time(nullptr);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[200];
    // A result longer than 199 characters gives 0 and leaves buf unspecified, so it must not be
    // returned.
    if (std::strftime(buf, sizeof buf, format.c_str(), &tmv) == 0) {
        std::fprintf(stderr, "strftime returned 0 for format %s\n", format.c_str());
        std::perror("get human date time failed....");
        platform::exit_process(1);
    }
    return buf;
}

void version_check_run(kestrin_video_station* vs) {
    vs->flow_check_pending = 0;
    dbg("kestrin::: Checking version");
    std::string url = req::version(*vs);
    std::optional<std::string> reply = http::get(url);
    if (!reply) {
        dbg("kestrin::: w: Version check failed, trying one more time.");
        reply = http::get(url);
    }
    dbg("version: %s", reply ? log_text(*reply).c_str() : "(null)");
    // The dereference of reply below relies on this call not returning.
    if (!reply || reply->empty()) kestrin_gui_fatal(vs, 1, N_("Version check failed."));

    if (!version_reply_read(vs, *reply)) {
        reply.reset();
        kestrin_gui_fatal(vs, 1, N_("Version check failed."));
    }
    reply.reset();
    dbg("kestrin::: Minimum version required is %d.%d.%d", vs->server_ver->major, vs->server_ver->minor,
        vs->server_ver->rev);

    // With no version of its own the client compares nothing and goes on to the boot page.
    if (vs->ver) {
        dbg("kestrin::: Download url %s", vs->upgrade_url ? log_text(vs->upgrade_url).c_str() : "(null)");
        if (version_upgrade_needed(*vs->ver, *vs->server_ver)) {
            dbg("kestrin::: w: Version upgrade required.");
            vs->rflow = kestrin_flow_upgrade;
            return;
        }
        dbg("kestrin::: Version is up to date.");
    }
    apply_facility_timezone(vs->timezone);
    vs->boot_step_completed = boot_version;
    vs->rflow = kestrin_flow_boot;
}
