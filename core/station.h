#pragma once
// The station record: all run-time state of the client, one instance for the process.
#include <nice/agent.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/authcode.h"
#include "gui/gui_types.h"
#include "media/media_types.h"

enum kestrin_flow {
    kestrin_flow_zero = 0,
    kestrin_flow_UNUSED = 1000,
    kestrin_flow_none = 1001,
    kestrin_flow_boot = 1002,
    kestrin_flow_config = 1003,
    kestrin_flow_network = 1004,
    kestrin_flow_close = 1005,
    kestrin_flow_login = 1006,
    kestrin_flow_run_cam = 1007,
    kestrin_flow_stop_cam = 1008,
    kestrin_flow_run_video = 1009,
    kestrin_flow_end_call = 1010,
    kestrin_flow_restart_cam = 1011,
    kestrin_flow_video_lobby = 1012,
    kestrin_flow_video_room = 1013,
    kestrin_flow_end_reason = 1014,
    kestrin_flow_rules = 1015,
    kestrin_flow_error = 1016,
    kestrin_flow_upgrade = 1017,
    kestrin_flow_version_check = 1018,
    kestrin_flow_version_check_run = 1019,
    kestrin_flow_stun_start = 1020,
    kestrin_flow_latency_stop = 1021,
    kestrin_flow_echo_start = 1022,
    kestrin_flow_enable_next_button = 1023,
};

// The flow's name for the log, or nullptr for a value that is not a flow.
const char* kestrin_flow_name(int flow);

enum lp_states { lp_disconnected = 0, lp_connecting = 1, lp_connected = 2 };

enum boot_steps { boot_version = 1000, boot_config = 1001, boot_network = 1002, boot_join = 1003 };

struct version {
    int major = 0;
    int minor = 0;
    int rev = 0;
};

struct kestrin_video_station {
    int id = 0;
    int csn = 0;
    int group_user = 0;
    int cport = 0;
    std::string action;
    int skip_upgrade = 0;
    std::string chost;
    const char* protocol = "https";
    vid v;
    cam c;
    kestrin_gui g;
    network net;
    std::optional<version> ver;
    std::optional<version> server_ver;
    int32_t time_left_at = 0;
    int time_left = 0;
    char dirname[1000] = {};
    int lp_state = lp_disconnected;
    // A visit_info was applied: the visit exists on the server, so a lost poll is reconnected
    // for as long as the client runs instead of ending the login.
    int visit_info_seen = 0;
    // The poll was lost during the visit and is not open again yet; the visit page says so.
    int lp_reconnecting = 0;
    // The visit's media found no network (ICE could not gather) and has not gathered again
    // yet; the visit page says so too.
    int media_reconnecting = 0;
    const char* timezone = nullptr;     // borrowed from the kept version reply
    const char* upgrade_url = nullptr;  // borrowed from the kept version reply
    int boot_step_completed = 0;
    std::string guid;
    authcode_t authcode;
    int start_timer = 0;
    int lastrflow = 0;
    int rflow = 0;
    int state_secs = 0;
    int flow_check_pending = 0;
    int flow_on_state_room = 0;
    int flow_on_state_room_local = 0;
    int flow_on_state_room_kestrin = 0;
    std::optional<std::string> selected_spk_id;
    std::optional<std::string> selected_mic_id;
    int selected_cam_id = 0;
    NiceAgent* agent = nullptr;
};
