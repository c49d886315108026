#pragma once
// Start and stop operations of every page, as the flow state machine calls them.
#include "core/station.h"

// Boot checklist
void kestrin_gui_boot_start(kestrin_video_station* vs);
void kestrin_gui_boot_stop(kestrin_video_station* vs);
void kestrin_gui_boot_set_message(kestrin_video_station* vs);
// Version and upgrade
void kestrin_gui_version_start(kestrin_video_station* vs);
void kestrin_gui_version_stop(kestrin_video_station* vs);
// The upgrade page downloads and installs on the main loop; every way out of it ends the
// process but its stop, which ends the download or forgets the install under way.
void kestrin_gui_upgrade_start(kestrin_video_station* vs);
void kestrin_gui_upgrade_stop(kestrin_video_station* vs);
// Configuration wizard
void kestrin_gui_config_start(kestrin_video_station* vs);
void kestrin_gui_config_make_widgets(kestrin_video_station* vs, const char* msg);
void kestrin_gui_config_stop(kestrin_video_station* vs);
void kestrin_gui_config_enable_next(kestrin_video_station* vs);
// Network test
void kestrin_gui_network_start(kestrin_video_station* vs);
void kestrin_gui_network_stun_start(kestrin_video_station* vs);
void kestrin_gui_network_stop(kestrin_video_station* vs);
// Echo test
void kestrin_gui_echo_start(kestrin_video_station* vs);
void kestrin_gui_echo_really_start(kestrin_video_station* vs);
void kestrin_gui_echo_stop(kestrin_video_station* vs);
// Visit screens
void kestrin_gui_video_start(kestrin_video_station* vs);
void kestrin_gui_video_stop(kestrin_video_station* vs);
// Shows or hides the visit page's reconnecting notice after `lp_reconnecting` and
// `media_reconnecting`.
void kestrin_gui_video_show_reconnecting(kestrin_video_station* vs);
// The facility's text over the user's own picture (null for none), as a notice on the visit
// page, now or once it is built.
void kestrin_gui_video_show_overlay(kestrin_video_station* vs, const char* text);
// After each refresh of the time left: tells assistive technology of it once a minute, and
// says the three-minute and one-minute warnings once each while the visit's clock runs.
void kestrin_gui_video_time_left_said(kestrin_video_station* vs, int remaining);
void kestrin_gui_video_reason_start(kestrin_video_station* vs);
void kestrin_gui_video_reason_stop(kestrin_video_station* vs, int remove_timeout);
void kestrin_gui_video_rules_start(kestrin_video_station* vs);
