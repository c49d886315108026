#pragma once
// Every widget reference of the user interface, one sub-record per page. A page's start
// creates its widgets and stores them here; its stop destroys them and nulls the fields.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <string>

#include "util/gref.h"

struct kestrin_window_widgets {
    GtkWidget* window = nullptr;
    GtkWidget* vbox = nullptr;
    GtkWidget* status_hbox = nullptr;
    GtkWidget* status_label = nullptr;
    GtkWidget* station_label = nullptr;
};

struct boot_elements {
    GtkWidget* logo = nullptr;
    GtkWidget* msg_lbl = nullptr;
    GtkWidget* hbox_page = nullptr;
    GtkWidget* vbox_texts = nullptr;
    GtkWidget* vbox_checks = nullptr;
    GtkWidget* vbox_buttons = nullptr;
    GtkWidget* lbl_version = nullptr;
    GtkWidget* lbl_config = nullptr;
    GtkWidget* lbl_network = nullptr;
    GtkWidget* lbl_join = nullptr;
    GtkWidget* img_version = nullptr;
    GtkWidget* img_config = nullptr;
    GtkWidget* img_network = nullptr;
    GtkWidget* img_join = nullptr;
    GtkWidget* btn_version = nullptr;
    GtkWidget* btn_config = nullptr;
    GtkWidget* btn_network = nullptr;
    GtkWidget* btn_join = nullptr;
};

// One radio button of a wizard device row.
struct rl {
    GtkWidget* btn = nullptr;
    const char* dev_name = nullptr;  // not owned; null for cameras
    rl* prev = nullptr;
    rl* next = nullptr;
};

struct config_elements {
    GtkWidget* logo = nullptr;
    GtkWidget* da = nullptr;
    GtkWidget* widget_box = nullptr;
    GtkWidget* interstitial = nullptr;
    GtkWidget* int_hbox = nullptr;
    GtkWidget* int_vbox = nullptr;
    GtkWidget* box_buttons = nullptr;
    GtkWidget* btn_mic_next = nullptr;
    GtkWidget* box_mic_radios = nullptr;
    rl* rad_mics = nullptr;
    GtkWidget* btn_cam_next = nullptr;
    GtkWidget* box_cam_radios = nullptr;
    rl* rad_cams = nullptr;
    GtkWidget* btn_spk_next = nullptr;
    GtkWidget* box_spk_radios = nullptr;
    rl* rad_spks = nullptr;
    GtkWidget* btn_ok = nullptr;
};

#define KESTRIN_NETWORK_ROW(t)                   \
    GtkWidget* box_##t = nullptr;                \
    GtkWidget* lbl_##t = nullptr;                \
    GtkWidget* progress_##t = nullptr;           \
    GtkWidget* hbox_pctpass_##t = nullptr;       \
    GtkWidget* lbl_pct_##t = nullptr;            \
    GtkWidget* img_pass_##t = nullptr;           \
    GtkWidget* lbl_pass_##t = nullptr;           \
    GtkWidget* lbl_figure_##t = nullptr;

struct network_elements {
    GtkWidget* logo = nullptr;
    GtkWidget* hbox_pad = nullptr;
    GtkWidget* vbox = nullptr;
    KESTRIN_NETWORK_ROW(stun)
    KESTRIN_NETWORK_ROW(upload)
    KESTRIN_NETWORK_ROW(download)
    KESTRIN_NETWORK_ROW(latency)
    GtkWidget* box_retry = nullptr;
    GtkWidget* lbl_retry = nullptr;
    GtkWidget* btn_retry = nullptr;
};
#undef KESTRIN_NETWORK_ROW

struct echo_elements {
    GtkWidget* da = nullptr;
    GtkWidget* logo = nullptr;
    GtkWidget* widget_box = nullptr;
    GtkWidget* btn_continue = nullptr;
    GtkWidget* btn_help = nullptr;
    GtkWidget* box_buttons = nullptr;
};

struct visit_elements {
    GtkWidget* logo = nullptr;
    GtkWidget* da = nullptr;
    GtkWidget* widget_box = nullptr;
    GtkWidget* lbl_vpad = nullptr;
    GtkWidget* lbl_notice = nullptr;  // "Reconnecting to the facility…", shown only then
    GtkWidget* bottom_hbox = nullptr;
    GtkWidget* speaker_icon = nullptr;
    GtkWidget* speaker_range = nullptr;
    GtkWidget* lbl_duration = nullptr;
    GtkWidget* btn_end_call = nullptr;
    GtkWidget* end_call_dialog = nullptr;  // the open End Call question, or null
    gulong key_handler = 0;                // the window's F11/Esc handler while the page shows
    bool fullscreen = false;
};

struct interstitial_elements {
    GtkWidget* lbl_message = nullptr;
    GtkWidget* btn_ok = nullptr;
    std::optional<std::string> msg;
    util::GSourceId duration;  // the end-reason page's idle timer
    GtkWidget* scroll_window = nullptr;
};

struct upgrade_elements {
    GtkWidget* logo = nullptr;
    GtkWidget* hbox_pad = nullptr;
    GtkWidget* vbox = nullptr;
    GtkWidget* lbl_message = nullptr;
    GtkWidget* progress = nullptr;
    GtkWidget* lbl_status = nullptr;
    GtkWidget* btn_url = nullptr;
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
    GtkWidget* error = nullptr;
    GtkCssProvider* css = nullptr;
    std::optional<std::string> msg;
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
