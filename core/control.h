#pragma once
#include <cstdint>
#include <string>

#include "core/station.h"
#include "core/messages.h"
#include "util/json.h"

void main_step(kestrin_video_station* vs);
std::string secs2human(const char* prefix, int seconds);
// Steps 7 and 8 of a flow pass: the login pump and the report of media addresses.
void control_login_pump(kestrin_video_station* vs);
void control_report_ports(kestrin_video_station* vs);
// Shows the visit page's reconnecting notice while the visit's media has no network, and
// takes it away once ICE gathers again (the control channel's own outage keeps it up).
void control_media_watch(kestrin_video_station* vs);
// Microseconds until the login pump has a time rule due (0 now, -1 none), while it pumps.
int64_t control_login_due_in(const kestrin_video_station* vs);
