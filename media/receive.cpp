// Not built yet: every function here stops the process when called.
#include "media/receive.h"
#include "util/unbuilt.h"

void video_init_pipeline_extra(vid* v, void* data) { kestrin_unbuilt(__func__); }
void video_kill_pipeline(vid* v) { kestrin_unbuilt(__func__); }
void video_step_extra(vid* v, void* data) { kestrin_unbuilt(__func__); }
void video_clean_pipeline(vid* v) { kestrin_unbuilt(__func__); }
void state(GstElement* e, GstState s) { kestrin_unbuilt(__func__); }
gboolean video_bus_watch(GstBus* bus, GstMessage* msg, gpointer data) { kestrin_unbuilt(__func__); }
GstBusSyncReply bus_sync_handler(GstBus* bus, GstMessage* msg, gpointer data) { kestrin_unbuilt(__func__); }
void video_add_stream(vid* v, gst_stream* s, int nice) { kestrin_unbuilt(__func__); }
void video_remove_stream(vid* v, gst_stream* s) { kestrin_unbuilt(__func__); }
GstElement* make_nicesrc(vid* v, const char* prefix, int index) { kestrin_unbuilt(__func__); }
