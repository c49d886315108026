#pragma once
#include <string>

#include "media/media_types.h"

namespace media {

// Starts GStreamer with the command line's own options (--gst-*), after GTK.
void init(int* argc, char*** argv);

// Make an element named "<prefix>_<factory>" and add it to the bin; ends the process on failure.
// The element belongs to the bin: a record that names it takes a reference of its own (held).
GstElement* ma(GstElement* bin, const char* factory, const char* prefix);
// Stops an element and takes it out of the bin. A record that named it still holds it until it
// lets go of its reference.
void rn(GstElement* bin, GstElement* element);
// A reference of a record's own to an element its pipeline holds.
inline util::GRef<GstElement> held(GstElement* e) { return util::GRef<GstElement>::ref(e); }

// Delay before the next try to bring back a device lost with its sound server: from a
// quarter of a second, doubling, at most 8 s, so a server that is back is heard within
// moments and one that stays away costs a failed connection now and then.
inline int sound_retry_delay_ms(int tries) { return 250 << (tries < 5 ? tries : 5); }
// A device that came back and kept working this long starts the back-off afresh.
inline constexpr int64_t sound_retry_fresh_after_us = 30 * G_USEC_PER_SEC;

}  // namespace media

int cam_setup(cam* c, int force_caps);
// The local preview loop: the capture pipeline set up, and the receive record's local stream
// taking its picture (no sound) from the loopback port. Returns cam_setup's result.
int start_local_loop(cam* c, vid* v);
void cam_restart(cam* c);
void cam_overlay_text(cam* c, const char* text);
// Plays the test sound that stands in for the microphone (testmic) again from its start:
// its first tick now. False when the capture plays no test sound.
bool cam_restart_test_sound(cam* c);
void cam_delete(cam* c);
// Mutes or unmutes what the microphone sends: silence goes out in its place, the pipeline and
// the echo canceller run on. Kept on the record, so later builds of the pipeline, a device
// change and a rebuilt microphone source all keep it; works with or without a pipeline.
void set_microphone_muted(cam* c, bool muted);
bool microphone_muted(const cam* c);
// The "clients" value of a sender: loopback port P plus the list L.
std::string cam_client_list(int localport, int port, const std::optional<std::string>& list);
