#pragma once
#include "core/station.h"
#include "util/i18n.h"

void flow_step(kestrin_video_station* vs);
// The process's one ICE agent, created on first use. A stream that cannot gather for want of
// any network address then ends the process through the fatal dialog with this text.
NiceAgent* get_agent(kestrin_video_station* vs);
inline constexpr const char* no_network_message =
    N_("No network connection was found. Please connect to the internet and try again.");
gboolean kestrin_error_timeout(gpointer data);
void about_every_second(kestrin_video_station* vs, int32_t secs);
