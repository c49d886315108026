#pragma once
#include "media/media_types.h"

using video_new_pipeline_fn = void (*)(vid*, void*);
extern video_new_pipeline_fn video_new_pipeline_cb;

// The frame around the small tile, in pixels of the composed picture: a light border next
// to the picture and a dark outline around that.
constexpr int tile_frame_light = 2;
constexpr int tile_frame_dark = 2;

// A build that fails, or an error on the pipeline's bus, ends in one place: the pipeline goes
// to the null state, its graph is written (GST_DEBUG_DUMP_DOT_DIR) and the step's rebuild is
// asked for, at most this many times in a row.
constexpr int receive_retry_limit = 3;

// True when the pipeline was built whole and started.
bool video_init_pipeline_extra(vid* v, void* data);
void video_kill_pipeline(vid* v);
void video_step_extra(vid* v, void* data);
void video_clean_pipeline(vid* v);
// The remote sound's level, 0 to 1: kept for every later build and applied to the running one.
void set_remote_volume(vid* v, double volume);
// The echo test's receive set-up: both streams start afresh (the local one as start_local_loop
// set it), the remote one on the echo's ICE sockets and ports (index 0 audio, 1 video) of the
// agent's two streams. The pipeline becomes those sockets' only reader.
void receive_echo(vid* v, NiceAgent* agent, const int stream_id[2], const int port[2], GSocket* const socket[2]);
// Loads the H.264 decoder's plug-in on a thread of its own, once per process: loading it
// (a tenth of a second and more) would otherwise hold up the first build that decodes, the
// local picture's rebuild on the way to the remote picture.
void video_preload_decoder();
// Microseconds until the step has a deadline or a silence check due (0 now, -1 none).
int64_t video_step_due_in(const vid* v);

namespace media {
// Sets an element's state; nothing for what is not an element (a part the build did not make).
void state(GstElement* e, GstState s);
// The client's GStreamer debug category, "kestrin": GST_DEBUG=kestrin:6 shows the media
// module's own lines among the elements' ones.
GstDebugCategory* debug_category();
}  // namespace media

gboolean video_bus_watch(GstBus* bus, GstMessage* msg, gpointer data);
GstBusSyncReply bus_sync_handler(GstBus* bus, GstMessage* msg, gpointer data);

// Stream branches. False when one of the branch's links could not be made.
bool video_add_stream(vid* v, gst_stream* s, int nice);
void video_remove_stream(vid* v, gst_stream* s);
// Closes the sockets the streams bound for themselves (the pipeline must be stopped).
void video_release_own_sockets(vid* v);
// Null, with no element made, when the agent refuses a new stream.
GstElement* make_nicesrc(vid* v, const char* prefix, int index);
// The main thread's half of the detection probes: for each first packet they stamped, the
// ICE port and socket, the probe's removal, the stream's state, the rebuild request and the
// log lines. Run by the step before its own checks.
void video_take_detections(vid* v);
// Whether a stamped detection waits for video_take_detections.
bool video_detections_pending(const vid* v);

// Buffer probes on the sources' "src" pads (streaming threads), all with the stream as data:
// first-packet detection and liveness stamps. They only stamp and let the buffer pass.
GstPadProbeReturn video_detect_probe_cb(GstPad* pad, GstPadProbeInfo* info, gpointer data);
GstPadProbeReturn audio_detect_probe_cb(GstPad* pad, GstPadProbeInfo* info, gpointer data);
GstPadProbeReturn video_monitor_probe_cb(GstPad* pad, GstPadProbeInfo* info, gpointer data);
GstPadProbeReturn audio_monitor_probe_cb(GstPad* pad, GstPadProbeInfo* info, gpointer data);

// The text the remote tile shows while it waits for the other party, at once and in every
// later build; null gives back the default ("Please wait. ...").
void video_set_waiting_text(vid* v, const char* text);
// What the remote tile says while it waits: the text set above, or the default.
std::string video_waiting_text(const vid* v);
// Whether the remote tile waits (shows its waiting text) in the build under way or shown:
// it does until the other party's media runs.
bool video_remote_waiting(const vid* v);
