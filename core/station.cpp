/*
 * Translates flow numbers into names for the log by searching one constant table from top to
 * bottom.
 */
#include "core/station.h"

#include <iterator>

namespace {

// Pairs a flow value with its spelling. A flow added to the enum needs a row of its own in the
// table, or its lookup gives null.
struct flow_entry {
    int value;
    const char* name;
};

// The one table of flow names; the log shows these.
constexpr flow_entry flow_names[] = {
    {kestrin_flow_zero, "kestrin_flow_zero"},
    {kestrin_flow_UNUSED, "kestrin_flow_UNUSED"},
    {kestrin_flow_none, "kestrin_flow_none"},
    {kestrin_flow_boot, "kestrin_flow_boot"},
    {kestrin_flow_config, "kestrin_flow_config"},
    {kestrin_flow_network, "kestrin_flow_network"},
    {kestrin_flow_close, "kestrin_flow_close"},
    {kestrin_flow_login, "kestrin_flow_login"},
    {kestrin_flow_run_cam, "kestrin_flow_run_cam"},
    {kestrin_flow_stop_cam, "kestrin_flow_stop_cam"},
    {kestrin_flow_run_video, "kestrin_flow_run_video"},
    {kestrin_flow_end_call, "kestrin_flow_end_call"},
    {kestrin_flow_restart_cam, "kestrin_flow_restart_cam"},
    {kestrin_flow_video_lobby, "kestrin_flow_video_lobby"},
    {kestrin_flow_video_room, "kestrin_flow_video_room"},
    {kestrin_flow_end_reason, "kestrin_flow_end_reason"},
    {kestrin_flow_rules, "kestrin_flow_rules"},
    {kestrin_flow_error, "kestrin_flow_error"},
    {kestrin_flow_upgrade, "kestrin_flow_upgrade"},
    {kestrin_flow_version_check, "kestrin_flow_version_check"},
    {kestrin_flow_version_check_run, "kestrin_flow_version_check_run"},
    {kestrin_flow_stun_start, "kestrin_flow_stun_start"},
    {kestrin_flow_latency_stop, "kestrin_flow_latency_stop"},
    {kestrin_flow_echo_start, "kestrin_flow_echo_start"},
    {kestrin_flow_enable_next_button, "kestrin_flow_enable_next_button"},
};

}  // namespace

// Returns a string literal that the caller must not free and that stays valid for the whole run.
// The first row with a matching value wins.
const char* kestrin_flow_name(int flow) {
    for (const flow_entry& e : flow_names)
        if (e.value == flow) return e.name;
    // A number without a row ends up here, so callers must handle null before printing the name.
    return nullptr;
}
