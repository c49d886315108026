// Not built yet: every function here stops the process when called.
#include "core/flow.h"
#include "util/unbuilt.h"

void flow_step(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
NiceAgent* get_agent(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
gboolean kestrin_error_timeout(gpointer data) { kestrin_unbuilt(__func__); }
void about_every_second(kestrin_video_station* vs, int32_t secs) { kestrin_unbuilt(__func__); }
