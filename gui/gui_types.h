#pragma once
// Every widget reference of the user interface, one sub-record per page. A page's start
// creates its widgets and stores them here; its stop destroys them and nulls the fields.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gui/widget_ref.h"
#include "util/gref.h"

struct kestrin_window_widgets {
    widget_ref window;
    widget_ref vbox;
    widget_ref status_hbox;
    widget_ref status_label;
    widget_ref station_label;
};

struct boot_elements {
    widget_ref logo;
    widget_ref msg_lbl;
    widget_ref hbox_page;
    widget_ref vbox_texts;
    widget_ref vbox_checks;
    widget_ref vbox_buttons;
    widget_ref lbl_version;
    widget_ref lbl_config;
    widget_ref lbl_network;
    widget_ref lbl_join;
    widget_ref img_version;
    widget_ref img_config;
    widget_ref img_network;
    widget_ref img_join;
    widget_ref btn_version;
    widget_ref btn_config;
    widget_ref btn_network;
    widget_ref btn_join;
    // The language menu and its label, laid over the banner's corner: the page has no
    // height to spare on a small screen.
    widget_ref logo_overlay;
    widget_ref box_language;
    widget_ref lbl_language;
    widget_ref menu_language;
};

// One radio button of a wizard device row.
struct rl {
    widget_ref btn;
    const char* dev_name = nullptr;  // not owned; null for cameras
    rl* prev = nullptr;
    rl* next = nullptr;
};

struct config_elements {
    widget_ref logo;
    widget_ref da;
    widget_ref widget_box;
    widget_ref interstitial;
    widget_ref int_hbox;
    widget_ref int_vbox;
    widget_ref box_buttons;
    widget_ref btn_mic_next;
    widget_ref box_mic_radios;
    rl* rad_mics = nullptr;
    widget_ref btn_cam_next;
    widget_ref box_cam_radios;
    rl* rad_cams = nullptr;
    widget_ref btn_spk_next;
    widget_ref box_spk_radios;
    rl* rad_spks = nullptr;
    widget_ref btn_ok;
    widget_ref chk_voice;  // "Reduce echo and background noise", on the microphone page
    // The speaker page's sound row: the volume of what it plays, and the sound played again.
    widget_ref box_sound;
    widget_ref lbl_volume;
    widget_ref scale_volume;
    widget_ref btn_play_again;
    // The microphone page's level row: a live bar, and words once the user is heard.
    widget_ref box_level;
    widget_ref lbl_level;
    widget_ref bar_level;
    widget_ref lbl_heard;
    int heard_readings = 0;  // loud readings in a row so far
    bool heard = false;
    widget_ref lbl_words;  // the camera page's instructions under the video
};

#define KESTRIN_NETWORK_ROW(t)           \
    widget_ref box_##t;                  \
    widget_ref lbl_##t;                  \
    widget_ref progress_##t;             \
    widget_ref hbox_pctpass_##t;         \
    widget_ref lbl_pct_##t;              \
    widget_ref img_pass_##t;             \
    widget_ref lbl_pass_##t;             \
    widget_ref lbl_figure_##t;

// The network test's step under way on the main loop: its sources, its sockets and, for the
// latency step, the probes it sent. Cleared with the page, which so ends whatever step runs.
struct network_step {
    util::GSourceId pace;        // the STUN poll, the upload's packets, the latency try's second
    util::GSourceId progress;    // the upload's or the download's one-second timer
    util::GSourceId readable;    // datagrams of the download, echoes of the latency probes
    util::GSourceId window_end;  // the end of the download window
    util::GRef<GSocket> out;     // what the upload and the latency probes are sent from
    util::GRef<GSocket> in;      // a second socket on the ICE socket's descriptor
    util::GRef<GSocketAddress> target;
    int tries = 0;                // latency probes tried
    int32_t try_second = 0;       // the whole second in which the last probe is listened for
    int64_t sent_at[5] = {};      // each probe's send time (wall clock, microseconds)
    int64_t latency = 0;
    int packet = -1;
};

struct network_elements {
    widget_ref logo;
    widget_ref hbox_pad;
    widget_ref vbox;
    KESTRIN_NETWORK_ROW(stun)
    KESTRIN_NETWORK_ROW(upload)
    KESTRIN_NETWORK_ROW(download)
    KESTRIN_NETWORK_ROW(latency)
    widget_ref box_retry;
    widget_ref lbl_retry;
    widget_ref btn_retry;
    widget_ref box_actions;   // below the scrolled rows: Try Again, or Continue
    widget_ref btn_continue;  // once all four passed
    network_step step;
    util::GSourceId move_on;  // the passed results' wait before the echo test
};
#undef KESTRIN_NETWORK_ROW

struct echo_elements {
    widget_ref da;
    widget_ref logo;
    widget_ref widget_box;
    widget_ref btn_continue;
    widget_ref btn_help;
    widget_ref box_buttons;
    widget_ref lbl_words;  // what to look for, under the video
    // The wait for the two streams' selected pairs, polled on the main loop: the stream waited
    // for (0, then 1) and when its wait ends (monotonic microseconds).
    util::GSourceId port_wait;
    int wait_stream = 0;
    int64_t wait_end = 0;
};

struct visit_elements {
    widget_ref logo;
    widget_ref da;
    widget_ref widget_box;
    widget_ref lbl_vpad;
    widget_ref lbl_waiting;  // under the video, what the remote tile says while it waits
    widget_ref lbl_overlay;  // the facility's notice (its text over the user's own picture)
    widget_ref lbl_notice;  // "Reconnecting to the facility…", shown only then
    widget_ref bottom_hbox;
    widget_ref speaker_icon;
    widget_ref speaker_range;
    widget_ref lbl_duration;
    widget_ref btn_mute;       // the microphone toggle: pressed while the microphone is off
    widget_ref mute_icon;
    widget_ref mute_label;
    widget_ref btn_end_call;
    widget_ref end_call_dialog;  // the open End Call question, or null
    gulong key_handler = 0;                // the window's F11/Esc/M handler while the page shows
    gulong key_release_handler = 0;        // and its key release handler
    bool mute_key_down = false;            // M is held: its repeats toggle nothing
    bool fullscreen = false;
};

struct interstitial_elements {
    widget_ref lbl_message;
    widget_ref btn_ok;
    std::optional<std::string> msg;
    util::GSourceId duration;  // the end-reason page's idle timer
    widget_ref scroll_window;
};

struct upgrade_run;  // the download and install under way (gui/upgrade.cpp)

struct upgrade_elements {
    widget_ref logo;
    widget_ref hbox_pad;
    widget_ref vbox;
    widget_ref lbl_message;
    widget_ref progress;
    widget_ref lbl_status;
    widget_ref btn_url;
    std::shared_ptr<upgrade_run> run;  // the page's stop ends it
};

struct kestrin_gui {
    kestrin_window_widgets window;
    boot_elements boot;
    config_elements config;
    network_elements network;
    echo_elements echo;
    visit_elements visit;
    interstitial_elements interstitial;
    upgrade_elements upgrade;
    uint64_t timeout = 0;
    widget_ref error;
    GtkCssProvider* css = nullptr;
    std::optional<std::string> msg;
    // The window's fit to its page: the pending run, and the page sizes it last saw.
    util::GSourceId fit_pending;
    int fitted_w = 0, fitted_h = 0, fitted_min_h = 0;
    // The error page's countdown to the checklist.
    widget_ref error_countdown;
    util::GSourceId error_tick;
    int error_left = 0;
    std::string clock_minute;  // the facility clock's minute last told to assistive technology
    int time_left_minute = -1;  // the time left's minute last told
    int time_warned = 0;        // time-left warnings said: 1 the three-minute, 2 the one-minute too
    // The facility's latest notice as the visit page words it ("" for none), and the last
    // one told to assistive technology.
    std::string overlay_notice, overlay_said;
};

// Network-test record (the station's `net`). "Try Again" resets all of it.
enum test_name { test_stun = 0, test_upload = 1, test_download = 2, test_latency = 3 };
enum test_status { status_none = 0, status_testing = 1, status_pass = 2, status_fail = 3 };

struct network {
    int upload_port = 0;
    int stream_id[2] = {0, 0};
    int stun_port[2] = {0, 0};
    GSocket* stun_socket[2] = {nullptr, nullptr};  // owned by the ICE agent
    char stun_ip[65] = {};
    int32_t stun_start_time = 0;
    int32_t download_start_time = 0;
    int32_t upload_start_time = 0;
    int32_t latency_start_time = 0;
    int32_t bytes_uploaded = 0;
    int32_t bytes_downloaded = 0;
    int vtest_sent = 0;
    int vtest_received = 0;
    int latency_ms = 0;
    int download_pass = 0;
    int upload_pass = 0;
    int stun_pass = 0;
    int latency_pass = 0;
    int all_pass = 0;
    int failure_reason = 0;
    int audio_port = 0;
    int video_port = 0;
    int in_test = 0;
    // What the rows show as their measured figures (monotonic microseconds).
    int64_t upload_first_us = 0, upload_last_us = 0;      // first and last packet sent
    int64_t download_first_us = 0, download_last_us = 0;  // window start, last datagram
    int64_t latency_us = 0;                               // the measured round trip
};
