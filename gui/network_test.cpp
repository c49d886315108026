// Not built yet: every function here stops the process when called.
#include "gui/pages.h"
#include "util/unbuilt.h"

void kestrin_gui_network_start(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
void kestrin_gui_network_stun_start(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
void kestrin_gui_network_stop(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
