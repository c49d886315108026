// Not built yet: every function here stops the process when called.
#include "gui/pages.h"
#include "util/unbuilt.h"

void kestrin_gui_version_start(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
void kestrin_gui_version_stop(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
void kestrin_gui_upgrade_start(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
