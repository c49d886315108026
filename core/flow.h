#pragma once
#include "core/station.h"

void flow_step(kestrin_video_station* vs);
NiceAgent* get_agent(kestrin_video_station* vs);
gboolean kestrin_error_timeout(gpointer data);
void about_every_second(kestrin_video_station* vs, int32_t secs);
