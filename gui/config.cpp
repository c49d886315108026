// Not built yet: every function here stops the process when called.
#include "gui/pages.h"
#include "util/unbuilt.h"

void kestrin_gui_config_start(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
void kestrin_gui_config_make_widgets(kestrin_video_station* vs, const char* msg) { kestrin_unbuilt(__func__); }
void kestrin_gui_config_stop(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
void kestrin_gui_config_enable_next(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
