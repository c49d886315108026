#pragma once
// Records of the media subsystem: device lists, the capture record and the receive record.
// Fields that GStreamer streaming threads write (pad probes, the sync bus handler) are atomic;
// everything else belongs to the main thread.
#include <gio/gio.h>
#include <gst/gst.h>
#include <gtk/gtk.h>
#include <nice/agent.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "media/keyframe.h"
#include "util/gref.h"

// The local preview loop's ports: the capture pipeline sends its picture and its sound there,
// and the receive pipeline's local stream (and the wizard's sound test) reads them.
constexpr int local_video_port = 9999;
constexpr int local_audio_port = 9998;

// One entry of a microphone or speaker list. Entries are never freed: selections and the
// wizard's radios hold plain pointers into them for the life of the process.
struct device {
    char* name = nullptr;  // display description (owned copy)
    char* guid = nullptr;  // identifier that selects the device on its element (owned copy)
    device* next = nullptr;
};

// Capture-and-send pipeline "campipe". The record holds a reference of its own to the pipeline
// and to each element it names, so none of them can go stale under it; cam_delete stops the
// pipeline and then lets go of all of them.
struct cam {
    util::GRef<GstElement> campipe;
    util::GRef<GstElement> audio_src;
    util::GRef<GstElement> video_src;
    util::GRef<GstElement> video_text;
    util::GRef<GstElement> video_sink;
    util::GRef<GstElement> audio_sink;
    // Silences the microphone before the tee: the sender keeps its packets coming (silent), so
    // the far end's liveness checks see no outage, and the echo canceller before it keeps
    // running on what the microphone hears.
    util::GRef<GstElement> mic_gate;
    int localport = 0;
    std::optional<std::string> video_clients;
    std::optional<std::string> audio_clients;
    std::optional<std::string> spy_video_clients;
    std::optional<std::string> spy_audio_clients;
    int audio_as_video = 0;
    int cam_id = 0;
    const char* mic_id = nullptr;  // points into dev_in or equals selected_mic_id
    int testcam = 0;
    int testmic = 0;
    int running = 0;
    int spy_mode = 0;
    int num_cams = 0;
    int num_mics = 0;
    std::optional<std::string> selected_mic_id;
    int selected_cam_id = 0;
    device dev_in;
    // The microphone source failed (the sound server went away or restarted): its rebuild
    // waits on this timer. Rebuild tries since the microphone last kept working a while, for
    // the back-off.
    util::GSourceId mic_retry;
    int mic_rebuilds = 0;
    int64_t mic_rebuilt_at = 0;  // monotonic microseconds of the last rebuild that started
    // 1 puts echo cancellation, noise suppression and gain control on the microphone (the
    // wizard's "Reduce echo and background noise"); 0 sends the microphone as it is.
    int voice_processing = 1;
    // The user's microphone mute, kept by the record so that every build of the pipeline and
    // every rebuild of the microphone's source sends as the user chose. One visit's choice:
    // set_microphone_muted(c, false) when the visit ends.
    bool mic_muted = false;
};

// The audio part of one received stream. Like the stream's own elements below, each element
// field is a reference of the record's own to an element of "vidpipe" (empty when the build
// made none): the teardown stops the pipeline, then lets go of them before the pipeline.
struct bin_audio {
    double vol = 1.0;  // sound level (0..1) each build gives the volume element; the visit's slider sets it
    std::string src_name;  // the source a detection must come from; set only while the pipeline is stopped
    util::GRef<GstElement> src;
    util::GRef<GstElement> caps;
    util::GRef<GstElement> queue;
    util::GRef<GstElement> fakesink;
    util::GRef<GstElement> depay;
    util::GRef<GstElement> decode;
    util::GRef<GstElement> tee;
    util::GRef<GstElement> queue1;
    util::GRef<GstElement> volume;
    util::GRef<GstElement> sink;
    util::GRef<GstElement> echoprobe;  // the process's one echo probe while this build plays sound
    util::GRef<GstElement> queue2;
    util::GRef<GstElement> convert;
    util::GRef<GstElement> level;  // the sound's level, measured for the wave picture's page
    util::GRef<GstElement> wavescope;
    util::GRef<GstElement> wscaps;
};

// Replaces what a stream's socket slot (asocket, vsocket) names; the slot holds one reference
// to its socket, and the one it held before is released.
inline void store_socket(std::atomic<GSocket*>& slot, GSocket* s) {
    util::GRef<GSocket>::adopt(slot.exchange(s));
}

// Where a received stream is. A build makes a stream that has not started wait; the first
// data it detects makes the next build a running one, and a silence or the ICE deadline sends
// it back to waiting.
enum class stream_state : int { not_started = 0, waiting = 1, running = 2 };
// The state's name, for the log and for test messages.
constexpr const char* stream_state_name(stream_state s) {
    switch (s) {
        case stream_state::not_started: return "not started";
        case stream_state::waiting: return "waiting";
        case stream_state::running: return "running";
    }
    return "unknown";
}

// One received stream (s1 "local", s2 "kestrin").
// asocket and vsocket each own one reference to their socket: a caller that sets one hands
// a reference over, and the receive side releases it when it replaces the socket.
struct gst_stream {
    std::atomic<int> aport{0};
    std::atomic<GSocket*> asocket{nullptr};
    std::atomic<int> vport{0};
    std::atomic<GSocket*> vsocket{nullptr};
    std::atomic<stream_state> state{stream_state::not_started};
    int scaled = 0;
    const char* name = nullptr;
    int audioasvideo = 0;
    std::atomic<unsigned long> vprobe{0};
    std::atomic<unsigned long> aprobe{0};
    std::string src_name;  // the source a detection must come from; set only while the pipeline is stopped
    util::GRef<GstElement> src;
    util::GRef<GstElement> caps;
    util::GRef<GstElement> fakesrc;
    util::GRef<GstElement> text;
    util::GRef<GstElement> fakecaps;
    util::GRef<GstElement> fakesink;
    util::GRef<GstElement> queue;
    util::GRef<GstElement> depay;
    util::GRef<GstElement> decode;
    util::GRef<GstElement> convert;
    util::GRef<GstElement> scale;
    util::GRef<GstElement> scalecaps;
    util::GRef<GstElement> vrate;
    util::GRef<GstElement> vtee;
    util::GRef<GstElement> atee;
    // The running form's start: the packets the waiting form kept from its latest key frame
    // on, played in before what the source receives (empty when nothing was kept).
    util::GRef<GstElement> kept_src;
    util::GRef<GstElement> funnel;
    media::key_frame_keeper kept;  // filled by the waiting form's streaming thread
    // The socket this side bound for the video port when the caller gave none. A rebuild
    // keeps it, so that what arrives while the pipeline is remade waits in the socket instead
    // of being refused; a teardown that is not a rebuild lets it go.
    util::GRef<GSocket> own_socket;
    int own_port = -1;
    bin_audio audio;
    std::atomic<int64_t> audio_microsecs{0};
    std::atomic<int64_t> video_microsecs{0};
    // Stamped by the detection probes on their streaming threads: the monotonic time of the
    // first packet seen since the probe was armed (0: none yet) and the pad it came through.
    // The main thread's step takes them and does the rest (ports, sockets, state, reset, log).
    std::atomic<int64_t> video_seen_at{0};
    std::atomic<GstPad*> video_seen_on{nullptr};
    std::atomic<int64_t> audio_seen_at{0};
    std::atomic<GstPad*> audio_seen_on{nullptr};
};

// Display end of the receive pipeline.
// The record owns its references to the compositor, the sink and the compositor's two pads.
struct bin_dis {
    util::GRef<GstElement> mixer;
    util::GRef<GstPad> pad0;
    util::GRef<GstPad> pad1;
    util::GRef<GstElement> sink;
};

// Receive-and-display pipeline "vidpipe".
struct vid {
    bin_dis dis;
    gst_stream s1;
    gst_stream s2;
    std::atomic<int> needs_reset{0};
    int negotiated = 0;
    std::optional<std::string> custom_msg;
    double absx = 0;
    double absy = 0;
    util::GRef<GstElement> pipe;  // the record's own (and only) reference to "vidpipe"
    int cam_running = 0;
    uint64_t udp_timeout = 0;  // nanoseconds
    unsigned long window_xid = 0;
    NiceAgent* agent = nullptr;
    std::atomic<unsigned> nice_stream[2] = {0, 0};  // read by the detection probes
    // ICE streams whose selected sockets the remote stream reads (or last read) with UDP
    // sources; between builds the agent drains them itself. The next build on fresh ICE
    // streams removes them from the agent.
    unsigned ice_readers[2] = {0, 0};
    // ICE streams made at the visit's first build, so that their candidates are gathered while
    // the local picture starts; the remote stream's first ICE build takes them.
    unsigned ice_ahead[2] = {0, 0};
    GtkWidget* widget_sink = nullptr;
    device dev_out;
    const char* spk_id = nullptr;    // points into dev_out
    int num_spks = 0;
    const char* spk_guid = nullptr;  // points into dev_out
    std::optional<std::string> selected_spk_id;
    int32_t stun_deadline = 0;
    // Builds in a row whose remote stream could get no ICE stream (no network: gathering
    // could not start); the next try waits the control channel's hold-off for that many.
    int ice_failures = 0;
    // The sound sink failed (its sound server went away): until the server lists speakers
    // again, builds play the remote sound into a discarding sink, so the stream goes on. The
    // list is asked again at spk_retry_at (monotonic microseconds); spk_retries counts the
    // tries in a row, for the back-off, and spk_back_at is when a speaker last came back.
    int spk_lost = 0;
    int spk_retries = 0;
    int64_t spk_retry_at = 0;
    int64_t spk_back_at = 0;
    // Failed builds and bus errors since the page started or media last arrived; each asks for
    // one rebuild, up to receive_retry_limit in a row.
    int failed_builds = 0;
    // Told of the remote sound's level, where it is drawn as a wave (the wizard's sound
    // pages), ten times a second on the main thread: the louder channel's RMS in dB of full
    // scale. Null: nobody listens.
    void (*level_cb)(double rms_db, void* data) = nullptr;
    void* level_data = nullptr;
};
