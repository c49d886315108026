// Not built yet: every function here stops the process when called.
#include "gui/pages.h"
#include "util/unbuilt.h"

void kestrin_gui_echo_start(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
void kestrin_gui_echo_really_start(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
void kestrin_gui_echo_stop(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
