// Not built yet: every function here stops the process when called.
#include "gui/pages.h"
#include "util/unbuilt.h"

void kestrin_gui_boot_start(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
void kestrin_gui_boot_stop(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
void kestrin_gui_boot_set_message(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
