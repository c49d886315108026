// The capture-and-send pipeline "campipe": camera to H.264 over RTP, microphone to Speex
// over RTP, each sent by UDP to the local preview and to the receivers the caller names.
#include "media/capture.h"

#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "media/devices.h"
#include "media/send_settings.h"
#include "media/voice.h"
#include "platform/devices.h"
#include "platform/platform.h"
#include "util/gref.h"
#include "util/log.h"

namespace {

constexpr int client_list_size = 1000;

// Adds an element made elsewhere (a camera source made by its device) under the same
// naming and failure rules as ma.
void add_named(GstElement* bin, GstElement* e, const char* factory, const char* prefix) {
    char name[100];
    g_snprintf(name, sizeof name, "%s_%s", prefix, factory);
    gst_object_set_name(GST_OBJECT(e), name);
    if (!gst_bin_add(GST_BIN(bin), e)) {
        dbg("f: failed to add %s (%s)", factory, prefix);
        platform::exit_process(-1);
    }
}

void set_on_encode(GstElement* enc, const char* prop, int value) {
    dbg("cam    ::: Setting %s on encode to %d", prop, value);
    g_object_set(enc, prop, value, nullptr);
}

void set_caps(GstElement* filter, const char* text) {
    util::GstCapsPtr c(gst_caps_from_string(text));
    g_object_set(filter, "caps", c.get(), nullptr);
}

}  // namespace

namespace media {

void init(int* argc, char*** argv) { gst_init(argc, argv); }

GstElement* ma(GstElement* bin, const char* factory, const char* prefix) {
    char name[100];
    g_snprintf(name, sizeof name, "%s_%s", prefix, factory);
    GstElement* e = gst_element_factory_make(factory, name);
    if (!e) {
        if (std::strcmp(factory, "compositor") == 0) {
            dbg("w: compositor not available; using videomixer.");
            return ma(bin, "videomixer", prefix);
        }
        dbg("f: failed to make %s (%s)", factory, prefix);
        platform::exit_process(-1);
    }
    if (!gst_bin_add(GST_BIN(bin), e)) {
        dbg("f: failed to add %s (%s)", factory, prefix);
        platform::exit_process(-1);
    }
    return e;
}

void rn(GstElement* bin, GstElement* element) {
    if (!GST_IS_ELEMENT(element)) {
        dbg("e: not an element\n");
        return;
    }
    gst_element_set_state(element, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(bin), element);
}

}  // namespace media

std::string cam_client_list(int localport, int port, const std::optional<std::string>& list) {
    std::string out;
    if (localport != 0 && list) out = "127.0.0.1:" + std::to_string(port) + "," + *list;
    else if (localport != 0) out = "127.0.0.1:" + std::to_string(port);
    else if (list) out = *list;
    if (out.size() > client_list_size - 1) out.resize(client_list_size - 1);
    return out;
}

namespace {

// The video branch: source, the two raw caps, converter, rate, overlay, encoder, H.264 caps,
// payloader, queue and sender. False (after its log line) when the chain does not link.
bool build_video_branch(cam* c, GstElement* pipe) {
    GstElement* vsrc = nullptr;
    if (c->cam_id >= 0) {
        vsrc = platform::make_camera_source(c->cam_id);
        if (vsrc) {
            const char* factory = platform::factory_name(vsrc);
            add_named(pipe, vsrc, factory, "cam");
            dbg("cam    ::: Using %s device-index %d", factory, c->cam_id);
        } else {
            // The chosen camera went away since it was counted.
            dbg("cam    ::: w: camera id %d not available.", c->cam_id);
            c->cam_id = -1;
        }
    }
    if (!vsrc) {
        vsrc = media::ma(pipe, "videotestsrc", "cam");
        dbg("cam    ::: Using test pattern instead of camera.");
        g_object_set(vsrc, "pattern", 18, "is-live", TRUE, nullptr);
    }
    c->video_src = media::held(vsrc);

    GstElement* vcaps = media::ma(pipe, "capsfilter", "cam2");
    set_caps(vcaps, "video/x-raw, width=640, height=480");
    GstElement* vconv = media::ma(pipe, "videoconvert", "cam");
    GstElement* vrate = media::ma(pipe, "videorate", "cam");
    // The pipelines share one time line that runs on from the process's first one, so a later
    // start's first picture comes long after the stream's start: without this the rate filled
    // the whole gap with copies of it at once (thousands of pictures after a few minutes).
    g_object_set(vrate, "skip-to-first", TRUE, nullptr);
    GstElement* rawcaps = media::ma(pipe, "capsfilter", "cam3");
    set_caps(rawcaps, media::send::raw_caps);
    c->video_text = media::held(media::ma(pipe, "textoverlay", "cam"));
    GstElement* enc = media::ma(pipe, "x264enc", "cam_encode");
    set_on_encode(enc, "key-int-max", media::send::key_int_max);
    set_on_encode(enc, "tune", media::send::tune);
    dbg("cam    ::: Setting %s on encode to %s", "speed-preset", media::send::speed_preset);
    gst_util_set_object_arg(G_OBJECT(enc), "speed-preset", media::send::speed_preset);
    GstElement* h264caps = media::ma(pipe, "capsfilter", "cam");
    set_caps(h264caps, media::send::h264_caps);
    GstElement* pay = media::ma(pipe, "rtph264pay", "cam");
    dbg("cam    ::: Setting %s to %d", "bitrate", media::send::bitrate);
    g_object_set(enc, "bitrate", media::send::bitrate, nullptr);
    dbg("cam    ::: Setting %s on payload to %d", "config-interval", media::send::config_interval);
    g_object_set(pay, "config-interval", media::send::config_interval, nullptr);
    GstElement* vqueue = media::ma(pipe, "queue", "cam");
    c->video_sink = media::held(media::ma(pipe, "udpsink", "cam"));
    // Not part of the pipeline's preroll: with async senders the first picture waited for the
    // microphone's first buffer (1.9 s from a sound server here) before anything was sent.
    g_object_set(c->video_sink.get(), "async", FALSE, nullptr);
    // Packets go out as soon as they are made: synchronising to the clock held each frame
    // back by the pipeline's latency (40-70 ms) and spaced the packets no better.
    g_object_set(c->video_sink.get(), "sync", FALSE, nullptr);
    std::string vclients = cam_client_list(c->localport, c->localport, c->video_clients);
    g_object_set(c->video_sink.get(), "clients", vclients.c_str(), nullptr);

    if (!gst_element_link_many(vsrc, vcaps, vconv, vrate, rawcaps, c->video_text.get(), enc, h264caps, pay, vqueue,
                               c->video_sink.get(), nullptr)) {
        dbg("cam    ::: failed to link video elements");
        return false;
    }
    dbg("cam    ::: Broadcasting video to clients %s", vclients.c_str());
    return true;
}

// The microphone source (or a test tone), made and pointed at its device as the set-up does,
// and added to the pipeline; the record holds it as audio_src.
GstElement* make_mic_source(cam* c, GstElement* pipe) {
    GstElement* asrc = nullptr;
    bool mic_source = false;  // the microphone itself, not a test tone
    if (c->testmic) {
        dbg("cam    ::: Using test audio pattern.");
        asrc = media::ma(pipe, "audiotestsrc", "mic");
        g_object_set(asrc, "is-live", TRUE, "wave", 8, nullptr);
        c->audio_src = media::held(asrc);
    } else {
        dbg("cam    ::: Using %s microphone.", platform::mic_factory);
        asrc = media::ma(pipe, platform::mic_factory, "mic");
        if (!c->dev_in.guid) {
            c->num_mics = get_mics(c);
            dbg("cam    ::: Found %d microphones.", c->num_mics);
        }
        mic_source = true;
        if (c->dev_in.name || c->dev_in.guid) {
            c->mic_id = c->dev_in.name;
            dbg("cam    ::: Setting device-name to %s", c->mic_id);
            g_object_set(asrc, platform::audio_device_property, c->dev_in.guid, nullptr);
        } else {
            dbg("cam    ::: No audio input devices found; using default.");
            media::rn(pipe, asrc);
            asrc = media::ma(pipe, "audiotestsrc", "mic");
            g_object_set(asrc, "is-live", TRUE, nullptr);
            mic_source = false;
        }
        c->audio_src = media::held(asrc);
        if (c->selected_mic_id && mic_source) {
            // The user's choice wins over the first entry.
            c->mic_id = c->selected_mic_id->c_str();
            dbg("cam    ::: Setting device-name to %s", c->mic_id);
            mic_select_device(c);
        }
    }
    return asrc;
}

// The audio branch: microphone (or test tone), caps, tee, queue, converter, encoder, payloader
// and sender. False (after its log line) when a part does not link.
bool build_audio_branch(cam* c, GstElement* pipe) {
    GstElement* asrc = make_mic_source(c, pipe);
    // The processor works on the microphone only, not on the test sounds.
    const bool mic_source = !c->testmic && std::strcmp(platform::factory_name(asrc), platform::mic_factory) == 0;

    GstElement* acaps = media::ma(pipe, "capsfilter", "mic");
    // Two channels from the sound server, mixed down here: asked for one, PipeWire mixes a
    // stereo source down by summing at -3 dB a channel, 3 dB louder than PulseAudio, which
    // averages. A mono microphone is copied to both channels and comes back unchanged.
    set_caps(acaps, "audio/x-raw, format=S16LE, rate=(int)8000, channels=(int)2");
    GstElement* voice_first = nullptr;
    GstElement* voice = nullptr;
    if (c->voice_processing && mic_source) {
        voice = media::add_voice_processor(pipe, &voice_first);
        if (voice) dbg("cam    ::: Reducing echo and background noise.");
    }
    // The mute sits after the processor and before the tee: the canceller goes on hearing the
    // room while nothing of it is sent, and what is sent stays a steady stream of packets.
    c->mic_gate = media::held(media::ma(pipe, "volume", "mic"));
    g_object_set(c->mic_gate.get(), "mute", c->mic_muted ? TRUE : FALSE, nullptr);
    GstElement* tee = media::ma(pipe, "tee", "mic");
    GstElement* aqueue = media::ma(pipe, "queue", "mic");
    // Speex RTP is mono only: the converter lets a stereo microphone negotiate down.
    GstElement* aconv = media::ma(pipe, "audioconvert", "mic");
    GstElement* aenc = media::ma(pipe, "speexenc", "mic");
    GstElement* apay = media::ma(pipe, "rtpspeexpay", "mic");
    c->audio_sink = media::held(media::ma(pipe, "udpsink", "mic"));
    g_object_set(c->audio_sink.get(), "async", FALSE, nullptr);
    g_object_set(c->audio_sink.get(), "sync", FALSE, nullptr);
    std::string aclients = cam_client_list(c->localport, c->localport - 1, c->audio_clients);
    g_object_set(c->audio_sink.get(), "clients", aclients.c_str(), nullptr);

    GstElement* gate = c->mic_gate.get();
    const bool linked = voice ? gst_element_link_many(asrc, acaps, voice_first, nullptr) &&
                                    gst_element_link_many(voice, gate, tee, nullptr)
                              : gst_element_link_many(asrc, acaps, gate, tee, nullptr);
    if (!linked) {
        dbg("cam    ::: failed to link audio elements before tee");
        return false;
    }
    if (!gst_element_link_many(tee, aqueue, aconv, aenc, apay, c->audio_sink.get(), nullptr)) {
        dbg("cam    ::: failed to link audio elements after tee");
        return false;
    }
    dbg("cam    ::: Broadcasting audio to clients %s", aclients.c_str());
    return true;
}

using media::sound_retry_delay_ms;

enum class rebuilt { yes, not_yet, never };

// Puts a new microphone source where the failed one was, made as the set-up makes it; the rest
// of the branch (and the picture) go on as they are. Not yet when the sound server does not
// answer yet or the new source does not start.
rebuilt rebuild_mic(cam* c) {
    GstElement* pipe = c->campipe.get();
    GstElement* old = c->audio_src.get();
    auto out = util::GRef<GstPad>::adopt(old ? gst_element_get_static_pad(old, "src") : nullptr);
    auto peer = util::GRef<GstPad>::adopt(out ? gst_pad_get_peer(out.get()) : nullptr);
    if (!peer) {
        dbg("cam    ::: e: the microphone source feeds nothing; not rebuilding it.");
        return rebuilt::never;
    }
    // No list means no sound server yet, and a server that lists no microphone may still be
    // loading its devices: either way a new source would fail, or (made as the set-up makes
    // one without a microphone) send a test tone to the visit.
    if (get_mics(c) < 1) return rebuilt::not_yet;
    media::rn(pipe, old);
    c->audio_src.reset();
    out.reset();
    // The branch stopped with the source's error (its queue keeps the error and refuses
    // data): a flush clears that and restarts its thread, keeping the running time.
    gst_pad_send_event(peer.get(), gst_event_new_flush_start());
    gst_pad_send_event(peer.get(), gst_event_new_flush_stop(FALSE));
    GstElement* asrc = make_mic_source(c, pipe);
    auto fresh = util::GRef<GstPad>::adopt(gst_element_get_static_pad(asrc, "src"));
    if (gst_pad_link(fresh.get(), peer.get()) != GST_PAD_LINK_OK) {
        dbg("cam    ::: e: failed to link the new microphone source");
        return rebuilt::not_yet;
    }
    return gst_element_sync_state_with_parent(asrc) ? rebuilt::yes : rebuilt::not_yet;
}

void schedule_mic_rebuild(cam* c);

gboolean mic_rebuild_due(gpointer data) {
    auto* c = static_cast<cam*>(data);
    c->mic_retry.release();  // this source ends here
    if (!c->campipe) return G_SOURCE_REMOVE;
    ++c->mic_rebuilds;
    dbg("cam    ::: Rebuilding the microphone source (attempt %d).", c->mic_rebuilds);
    switch (rebuild_mic(c)) {
    case rebuilt::yes:
        dbg("cam    ::: Microphone source rebuilt.");
        c->mic_rebuilt_at = g_get_monotonic_time();
        break;
    case rebuilt::not_yet:
        dbg("cam    ::: w: the microphone source did not start; trying again in %d ms.",
            sound_retry_delay_ms(c->mic_rebuilds));
        schedule_mic_rebuild(c);
        break;
    case rebuilt::never:
        break;
    }
    return G_SOURCE_REMOVE;
}

void schedule_mic_rebuild(cam* c) {
    if (c->mic_retry.get()) return;  // one is due already
    c->mic_retry = util::GSourceId(g_timeout_add(sound_retry_delay_ms(c->mic_rebuilds), mic_rebuild_due, c));
}

// Errors of the capture are logged; a failed microphone source (the sound server went away)
// is rebuilt, since nothing else would bring the sound back while the picture goes on.
gboolean cam_bus_watch(GstBus*, GstMessage* msg, gpointer data) {
    auto* c = static_cast<cam*>(data);
    const char* element = GST_MESSAGE_SRC(msg) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)) : "(NULL)";
    if (!element) element = "(NULL)";
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        util::GErrorOut err;
        gst_message_parse_error(msg, err.out(), nullptr);
        dbg("cam    ::: e: %s: %s\n", element, err.message());
        // Only the source in use: a replaced one may still have messages on their way.
        if (c->audio_src && GST_MESSAGE_SRC(msg) == GST_OBJECT(c->audio_src.get()) && !c->mic_retry.get()) {
            // One that fails again soon after its rebuild waits longer each time.
            if (g_get_monotonic_time() - c->mic_rebuilt_at > media::sound_retry_fresh_after_us) c->mic_rebuilds = 0;
            dbg("cam    ::: w: Lost the microphone; rebuilding its source in %d ms.",
                sound_retry_delay_ms(c->mic_rebuilds));
            schedule_mic_rebuild(c);
        }
    } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING && verbose_mode) {
        util::GErrorOut err;
        gst_message_parse_warning(msg, err.out(), nullptr);
        dbg("cam    ::: \t\t\tw: %s: %s\n", element, err.message());
    }
    return TRUE;
}

// Lets go of the record's references, in the reverse order of the build. The pipeline must
// already be in the null state.
void release_pipeline(cam* c) {
    c->mic_retry.reset();
    c->mic_rebuilds = 0;
    c->mic_rebuilt_at = 0;
    if (c->campipe) {
        auto bus = util::GRef<GstBus>::adopt(gst_element_get_bus(c->campipe.get()));
        gst_bus_remove_watch(bus.get());
    }
    c->audio_sink.reset();
    c->mic_gate.reset();
    c->audio_src.reset();
    c->video_sink.reset();
    c->video_text.reset();
    c->video_src.reset();
    c->campipe.reset();
}

}  // namespace

int cam_setup(cam* c, int /*force_caps: every caller passes 1 and the set-up is the same*/) {
    dbg("cam    ::: Cam init");
    if (c->running == 1) {
        dbg("cam    ::: w: cam already running.");
        return 0;
    }

    c->num_cams = get_cams();
    if (c->testcam || c->num_cams < 1) {
        dbg("cam    ::: Using test video pattern.");
        c->cam_id = -1;
    } else if (c->cam_id < 0) {
        dbg("cam    ::: Using camera id 0.");
        c->cam_id = 0;
    }
    if (c->localport != 0) dbg("cam    ::: Local port %d", c->localport);

    c->campipe = util::GRef<GstElement>::ref_sink(gst_pipeline_new("campipe"));
    GstElement* pipe = c->campipe.get();
    {
        auto bus = util::GRef<GstBus>::adopt(gst_element_get_bus(pipe));
        gst_bus_add_watch(bus.get(), cam_bus_watch, c);
    }
    if (!build_video_branch(c, pipe) || !build_audio_branch(c, pipe)) {
        // The one way out of a failed build: nothing has started, so letting go of the
        // references releases every element made so far, and the record is as before.
        release_pipeline(c);
        return 0;
    }

    // The picture is timed by the monotonic system clock, not by the microphone's: a sound
    // server's clock can run slow (virtual and remapped sources do) and would slow the
    // video with it. The microphone source follows the system clock by its own skew
    // correction.
    // The system clock is also what the voice processor's time line runs on.
    media::use_voice_timeline(pipe);
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    c->running = 1;
    return 1;
}

int start_local_loop(cam* c, vid* v) {
    const int r = cam_setup(c, 1);
    v->s1.vport = local_video_port;
    v->s1.aport = 0;
    return r;
}

void cam_restart(cam* c) {
    if (!c->campipe || !GST_IS_PIPELINE(c->campipe.get())) return;
    dbg("cam    ::: rebroadcasting audio to %s and video to %s", c->audio_clients ? c->audio_clients->c_str() : "(null)",
        c->video_clients ? c->video_clients->c_str() : "(null)");
    std::string a = cam_client_list(c->localport, c->localport - 1, c->audio_clients);
    std::string v = cam_client_list(c->localport, c->localport, c->video_clients);
    g_object_set(c->audio_sink.get(), "clients", a.c_str(), nullptr);
    g_object_set(c->video_sink.get(), "clients", v.c_str(), nullptr);
}

void set_microphone_muted(cam* c, bool muted) {
    if (c->mic_muted != muted) dbg("cam    ::: Microphone %s.", muted ? "muted" : "unmuted");
    c->mic_muted = muted;
    // The element takes the change from the main thread while its streaming thread runs.
    if (c->campipe && c->mic_gate) g_object_set(c->mic_gate.get(), "mute", muted ? TRUE : FALSE, nullptr);
}

bool microphone_muted(const cam* c) { return c->mic_muted; }

void cam_overlay_text(cam* c, const char* text) {
    dbg("cam    ::: Set overlay text to '%s'.", text ? log_text(text).c_str() : "(null)");
    if (!c->campipe) return;
    // The overlay reads its text as Pango markup; the server's text is shown as it is written.
    gchar* plain = g_markup_escape_text(text ? text : " ", -1);
    g_object_set(c->video_text.get(), "text", plain, nullptr);
    g_free(plain);
    g_object_set(c->video_text.get(), "font-desc", "sans 40", "valignment", 4, "shaded-background", TRUE, nullptr);
}

bool cam_restart_test_sound(cam* c) {
    GstElement* pipe = c->campipe.get();
    GstElement* src = c->audio_src.get();
    if (!c->testmic || !pipe || !src) return false;
    dbg("cam    ::: Playing the test sound again.");
    // From ready the generator counts its samples from 0 again, so the ticks start afresh.
    gst_element_set_state(src, GST_STATE_READY);
    // Its stamps would start from 0 too, long past on the running pipeline's clock: the live
    // source would then push the whole gap at once as fast as it can. Stamped from now on,
    // it plays on in real time.
    GstClockTime now = 0;
    if (auto clock = util::GRef<GstClock>::adopt(gst_element_get_clock(pipe))) {
        const GstClockTime t = gst_clock_get_time(clock.get()), base = gst_element_get_base_time(pipe);
        if (t > base) now = t - base;
    }
    g_object_set(src, "timestamp-offset", static_cast<gint64>(now), nullptr);
    return gst_element_sync_state_with_parent(src);
}

void cam_delete(cam* c) {
    dbg("cam    ::: Shutting down camera.");
    if (GstElement* pipe = c->campipe.get()) {
        if (GST_OBJECT_FLAG_IS_SET(pipe, GST_ELEMENT_FLAG_LOCKED_STATE)) {
            dbg("cam    ::: w: Camera is locked.");
            return;
        }
        // Each pass either ends the loop or aborts a pending change, which makes the next
        // query answer at once; the bound only guards against an element that keeps one
        // pending regardless.
        bool stopped = false;
        for (int pass = 0; pass < 100; ++pass) {
            dbg("cam    ::: Getting state.");
            GstStateChangeReturn r = gst_element_get_state(pipe, nullptr, nullptr, GST_MSECOND);
            if (r == GST_STATE_CHANGE_SUCCESS || r == GST_STATE_CHANGE_NO_PREROLL) {
                // A live pipeline answers "no preroll" once it is settled: as good as clean.
                dbg("cam    ::: Last state clean.");
                if (gst_element_set_state(pipe, GST_STATE_NULL) == GST_STATE_CHANGE_ASYNC)
                    dbg("cam    ::: State set to null (async).");
                else
                    dbg("cam    ::: State set to null.");
                stopped = true;
                break;
            }
            if (r == GST_STATE_CHANGE_ASYNC) {
                dbg("cam    ::: Waiting on async state change.  Requesting abort.");
                gst_element_abort_state(pipe);
                continue;
            }
            dbg("cam    ::: State change failed.  Requesting abort.");
            gst_element_abort_state(pipe);
            break;
        }
        // Releasing a pipeline that is not in the null state leaves its threads and devices
        // behind, so every path ends there.
        if (!stopped) gst_element_set_state(pipe, GST_STATE_NULL);
        if (c->video_src) gst_element_set_state(c->video_src.get(), GST_STATE_NULL);
        dbg("cam    ::: Dereferencing camera.");
        release_pipeline(c);
        g_usleep(3000);
#ifdef __GLIBC__
        // The encoder's and the streaming threads' freed buffers stay in per-thread malloc
        // arenas; unreturned, every capture cycle adds over a megabyte of resident memory.
        malloc_trim(0);
#endif
    }
    c->running = 0;
    c->audio_clients.reset();
    c->video_clients.reset();
    dbg("cam    ::: Camera shutdown complete.");
}
