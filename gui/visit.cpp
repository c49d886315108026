// Not built yet: every function here stops the process when called.
#include "gui/pages.h"
#include "util/unbuilt.h"

void kestrin_gui_video_start(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
void kestrin_gui_video_stop(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
void kestrin_gui_video_reason_start(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
void kestrin_gui_video_reason_stop(kestrin_video_station* vs, int remove_timeout) { kestrin_unbuilt(__func__); }
void kestrin_gui_video_rules_start(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
