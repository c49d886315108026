// The receive-and-display pipeline "vidpipe": the local loopback picture and the remote
// stream, composited into one GTK sink. Rebuilt from the main loop whenever a stream
// changes form (first data, silence, ICE deadline).
#include "media/receive.h"

#include <gst/video/videooverlay.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "media/capture.h"
#include "media/devices.h"
#include "media/ice.h"
#include "media/voice.h"
#include "platform/devices.h"
#include "util/clock.h"
#include "util/gref.h"
#include "util/i18n.h"
#include "util/log.h"

video_new_pipeline_fn video_new_pipeline_cb = nullptr;

namespace {

// An ICE socket that no UDP source reads must still be read by someone: left full, it stays
// readable in the default main context and keeps the main loop too busy to redraw. So between
// builds the agent's own discarding reader takes the sockets of the given streams.
void drain_ice_sockets(NiceAgent* agent, const unsigned ids[2]) {
    if (!agent) return;
    for (int i = 0; i < 2; i++)
        if (ids[i]) nice_agent_attach_recv(agent, ids[i], 1, g_main_context_default(), cb_nice_recv, nullptr);
}

// ...and the UDP sources of a build that receives on those sockets take them back: two
// readers of one socket would split its datagrams.
void release_ice_sockets(NiceAgent* agent, const unsigned ids[2]) {
    if (!agent) return;
    for (int i = 0; i < 2; i++)
        if (ids[i]) nice_agent_attach_recv(agent, ids[i], 1, g_main_context_default(), nullptr, nullptr);
}

void set_remote_text(vid* v) {
    GstElement* t = v->s2.text.get();
    g_object_set(t, "font-desc", "arial 24", "halignment", 1, "valignment", 4, "line-alignment", 0, nullptr);
    g_object_set(t, "text", video_waiting_text(v).c_str(), nullptr);
    if (v->custom_msg) {
        g_object_set(t, "font-desc", "arial 24", nullptr);
        if (v->absx != 0 && v->absy != 0) g_object_set(t, "x-absolute", v->absx, "y-absolute", v->absy, nullptr);
    }
}

}  // namespace

std::string video_waiting_text(const vid* v) {
    if (v->custom_msg) return *v->custom_msg;
    return _("Please wait.  Your visit\nwill connect automatically\nat the scheduled time.");
}

bool video_remote_waiting(const vid* v) { return v->s2.state != stream_state::running; }

void video_set_waiting_text(vid* v, const char* text) {
    if (text)
        v->custom_msg = text;
    else
        v->custom_msg.reset();
    if (GstElement* t = v->s2.text.get(); t && GST_IS_ELEMENT(t)) set_remote_text(v);
}

namespace {

// Lets go of the display's references, the last made first; the pipeline must be stopped.
void release_display(bin_dis& d) {
    d.pad1.reset();
    d.pad0.reset();
    d.sink.reset();
    d.mixer.reset();
}

const char* stream_status_text(GstStreamStatusType type) {
    switch (type) {
    case GST_STREAM_STATUS_TYPE_CREATE: return "Creating";
    case GST_STREAM_STATUS_TYPE_ENTER: return "Entering";
    case GST_STREAM_STATUS_TYPE_LEAVE: return "Leaving";
    case GST_STREAM_STATUS_TYPE_DESTROY: return "Destroying";
    case GST_STREAM_STATUS_TYPE_START: return "Starting";
    case GST_STREAM_STATUS_TYPE_PAUSE: return "Pausing";
    case GST_STREAM_STATUS_TYPE_STOP: return "Stopping";
    }
    return nullptr;
}

}  // namespace

namespace media {

void state(GstElement* e, GstState s) {
    if (GST_IS_ELEMENT(e)) gst_element_set_state(e, s);
}

GstDebugCategory* debug_category() {
    // Made on first use, which comes after gst_init: GST_DEBUG's levels apply to it then.
    static GstDebugCategory* kestrin_debug = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { GST_DEBUG_CATEGORY_INIT(kestrin_debug, "kestrin", 0, "Vantle client media"); });
    return kestrin_debug;
}

}  // namespace media

namespace {

// Where every failure of the receive pipeline ends: a build that could not be made whole, or an
// error on its bus. The graph is written as it stood, the pipeline stops, and the step's
// rebuild, the one way back, is asked for a bounded number of times in a row.
void receive_failed(vid* v, const char* what) {
    GstElement* pipe = v->pipe.get();
    GST_CAT_ERROR_OBJECT(media::debug_category(), pipe, "%s", what);
    if (pipe) {
        GST_DEBUG_BIN_TO_DOT_FILE_WITH_TS(GST_BIN(pipe), GST_DEBUG_GRAPH_SHOW_ALL, "vidpipe-failed");
        gst_element_set_state(pipe, GST_STATE_NULL);
    }
    if (v->failed_builds >= receive_retry_limit) {
        dbg("video  ::: e: %s; not rebuilding after %d attempts", what, receive_retry_limit);
        return;
    }
    ++v->failed_builds;
    dbg("video  ::: e: %s; rebuilding (%d of %d)", what, v->failed_builds, receive_retry_limit);
    v->needs_reset = 1;
}

}  // namespace

bool video_init_pipeline_extra(vid* v, void* data) {
    dbg("video  ::: Video start");
    v->stun_deadline = 0;
    if (v->pipe) video_kill_pipeline(v);

    // The record owns the pipeline's only reference.
    v->pipe = util::GRef<GstElement>::ref_sink(gst_pipeline_new("vidpipe"));
    {
        auto bus = util::GRef<GstBus>::adopt(gst_element_get_bus(v->pipe.get()));
        gst_bus_add_watch(bus.get(), video_bus_watch, v);
        gst_bus_set_sync_handler(bus.get(), bus_sync_handler, v, nullptr);
    }

    v->num_spks = get_spks(v);
    dbg("video  ::: Found %d speakers.", v->num_spks);
    if (v->dev_out.name) {
        // The user's speaker stays in use across rebuilds; the first one stands in only
        // while none is chosen (or the chosen one is gone).
        const device* chosen = v->selected_spk_id ? get_spk_by_name(v->selected_spk_id->c_str(), v) : nullptr;
        const device* d = chosen ? chosen : &v->dev_out;
        v->spk_id = d->name;
        v->spk_guid = d->guid;
        dbg("video  ::: Setting output device-name to %s", v->spk_id);
    } else {
        dbg("video  ::: No audio output devices found; using default.");
    }

    v->dis.mixer = media::held(media::ma(v->pipe.get(), "compositor", "dis"));
    // The pipeline's running time goes on from earlier builds (the shared time line below), so
    // the compositor's output starts at its first picture's time, not at zero: from zero it
    // would first make up the whole gap with pictures of its own and hold the inputs back.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(v->dis.mixer.get()), "start-time-selection"))
        gst_util_set_object_arg(G_OBJECT(v->dis.mixer.get()), "start-time-selection", "first");
    v->dis.sink = media::held(media::ma(v->pipe.get(), "gtksink", "dis"));
    g_object_set(v->dis.sink.get(), "force-aspect-ratio", TRUE, "sync", FALSE, nullptr);
    bool built = true;
    if (!gst_element_link(v->dis.mixer.get(), v->dis.sink.get())) {
        dbg("video  ::: e: failed to link compositor to sink");
        built = false;
    }
    // The sink keeps the widget alive as long as it exists; the record only borrows it.
    GtkWidget* w = nullptr;
    g_object_get(v->dis.sink.get(), "widget", &w, nullptr);
    v->widget_sink = util::GRef<GtkWidget>::adopt(w).get();

    if (video_new_pipeline_cb) video_new_pipeline_cb(v, data);

    v->s1.name = "local";
    v->s1.scaled = 1;
    built &= video_add_stream(v, &v->s1, 0);
    v->dis.pad0 = util::GRef<GstPad>::adopt(gst_element_get_static_pad(v->dis.mixer.get(), "sink_0"));
    // The pad carries the tile with its frame; the picture itself lands at 10, 10.
    const int frame = tile_frame_light + tile_frame_dark;
    if (v->dis.pad0) g_object_set(v->dis.pad0.get(), "xpos", 10 - frame, "ypos", 10 - frame, "zorder", 2u, nullptr);
    if (v->s1.text) {
        g_object_set(v->s1.text.get(), "text", _("Connecting to local camera"), "font-desc", "arial 60", "halignment",
                     1, "valignment", 4, nullptr);
    }

    // The visit's first build shows the remote stream waiting in UDP form; its ICE form follows
    // once the local picture runs. Gathering its candidates now takes that wait off the road to
    // the first remote picture.
    if (v->agent && v->s2.state == stream_state::not_started && !v->ice_ahead[0] && !v->ice_ahead[1]) {
        v->ice_ahead[0] = create_rtp_stream(v->agent);
        v->ice_ahead[1] = create_rtp_stream(v->agent);
        dbg("video  ::: gathering ICE candidates ahead on streams %u/%u", v->ice_ahead[0], v->ice_ahead[1]);
    }

    v->s2.name = "kestrin";
    v->s2.scaled = 0;
    if (v->agent && v->s2.state == stream_state::running && (v->s2.vsocket || v->s2.asocket))
        release_ice_sockets(v->agent, v->ice_readers);
    built &= video_add_stream(v, &v->s2, 1);
    v->dis.pad1 = util::GRef<GstPad>::adopt(gst_element_get_static_pad(v->dis.mixer.get(), "sink_1"));
    if (v->dis.pad1) g_object_set(v->dis.pad1.get(), "zorder", 1u, nullptr);
    if (v->s2.text) set_remote_text(v);

    if (!built) {
        receive_failed(v, "the receive pipeline could not be built");
        return false;
    }
    GST_CAT_INFO_OBJECT(media::debug_category(), v->pipe.get(), "built; starting");
    // On the microphone's time line, so that its processor can tell what the speakers played
    // when (media/voice.h).
    media::use_voice_timeline(v->pipe.get());
    media::state(v->pipe.get(), GST_STATE_PLAYING);
    media::state(v->dis.sink.get(), GST_STATE_PLAYING);
    return true;
}

namespace {
void teardown(vid* v, bool rebuild);
}

void video_kill_pipeline(vid* v) {
    teardown(v, false);
    v->failed_builds = 0;  // the next page starts with the whole bound
}

namespace {
// A rebuild keeps the sockets the streams bound for themselves: the new sources read on
// from them.
void teardown(vid* v, bool rebuild) {
    dbg("video  ::: Video destroy");
    const unsigned ice_ids[2] = {v->nice_stream[0].exchange(0), v->nice_stream[1].exchange(0)};
    v->negotiated = 0;

    if (GstElement* pipe = v->pipe.get(); GST_IS_ELEMENT(pipe)) {
        if (GST_OBJECT_FLAG_IS_SET(pipe, GST_ELEMENT_FLAG_LOCKED_STATE)) {
            dbg("video  ::: w: Video pipeline locked.");
            video_remove_stream(v, &v->s1);
            video_remove_stream(v, &v->s2);
            release_display(v->dis);
            // Left as it is: a locked pipeline cannot be stopped, and releasing one that
            // still runs would pull its elements from under their streaming threads. (The
            // record's references to them above were extra ones: the pipeline keeps its own.)
            v->pipe.release();
            return;
        }
        // Each pass either ends the loop or aborts a pending change, which makes the next
        // query answer at once; the bound only guards against an element that keeps one
        // pending regardless. The null state below is requested on every way out.
        int failures = 0;
        for (int pass = 0; pass < 100; ++pass) {
            GstStateChangeReturn r = gst_element_get_state(pipe, nullptr, nullptr, GST_MSECOND);
            // A live pipeline answers "no preroll"; it is as settled as it will get.
            if (r == GST_STATE_CHANGE_SUCCESS || r == GST_STATE_CHANGE_NO_PREROLL) {
                gst_element_set_state(pipe, GST_STATE_NULL);
                break;
            }
            if (r == GST_STATE_CHANGE_FAILURE && ++failures >= 4) break;
            gst_element_abort_state(pipe);
        }
        gst_element_set_state(pipe, GST_STATE_NULL);

        // Only now, with every streaming thread stopped, may the names the detections are
        // compared with, and the record's references to the elements, be released.
        video_remove_stream(v, &v->s1);
        video_remove_stream(v, &v->s2);
        // The streams whose sockets this build read: its ICE sources' streams, or, for a build
        // that received on ICE sockets with UDP sources, the streams those sockets belong to.
        if (ice_ids[0] || ice_ids[1]) {
            for (unsigned old : v->ice_readers)
                if (old && old != ice_ids[0] && old != ice_ids[1]) remove_rtp_stream(v->agent, old);
            v->ice_readers[0] = ice_ids[0];
            v->ice_readers[1] = ice_ids[1];
        }
        drain_ice_sockets(v->agent, v->ice_readers);

        {
            auto bus = util::GRef<GstBus>::adopt(gst_element_get_bus(pipe));
            gst_bus_remove_watch(bus.get());
            gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
        }
        // Released in the reverse order of the build, the pipeline last: with the streams'
        // elements (above) and the display's gone, its reference is the last one.
        release_display(v->dis);
        v->pipe.reset();
#ifdef __GLIBC__
        // The decoders' and sinks' frames were freed by the streaming threads; left in the
        // allocator's free lists, resident memory climbed with every stall of the media
        // (about 0.5 MB a rebuild).
        malloc_trim(0);
#endif
    } else {
        video_remove_stream(v, &v->s1);
        video_remove_stream(v, &v->s2);
    }
    release_display(v->dis);

    if (!rebuild) video_release_own_sockets(v);

    dbg("video  ::: Video destroyed");
    v->widget_sink = nullptr;
    v->pipe.reset();
}
}  // namespace

namespace {

// The speaker went with its sound server: the server's device list is asked again until it
// names a speaker, and then the pipeline is rebuilt onto it.
void retry_lost_speaker(vid* v) {
    if (!v->pipe || !v->spk_lost || util::mono_usecs() < v->spk_retry_at) return;
    // Only asked here: the rebuild lists them into the record as every build does.
    std::vector<platform::audio_device> found;
    if (platform::list_audio_devices(platform::audio_direction::sink, found) && !found.empty()) {
        dbg("video  ::: The sound server lists speakers again; rebuilding.");
        v->spk_lost = 0;
        v->spk_back_at = util::mono_usecs();
        v->needs_reset = 1;
        return;
    }
    const int delay = media::sound_retry_delay_ms(++v->spk_retries);
    dbg("video  ::: w: No speaker yet; asking again in %d ms.", delay);
    v->spk_retry_at = util::mono_usecs() + int64_t(delay) * 1000;
}

// The sound sink failed, most often because its sound server went away: the sound goes to a
// discarding sink at once, so the stream and its liveness go on, and the speaker is looked for
// again after a back-off.
void lose_speaker(vid* v) {
    if (v->spk_lost) return;
    if (util::mono_usecs() - v->spk_back_at > media::sound_retry_fresh_after_us) v->spk_retries = 0;
    const int delay = media::sound_retry_delay_ms(v->spk_retries);
    dbg("video  ::: w: Lost the speaker; its sound is discarded until it is back (asking in %d ms).", delay);
    v->spk_lost = 1;
    v->spk_retry_at = util::mono_usecs() + int64_t(delay) * 1000;
    v->needs_reset = 1;
}

// The louder channel's RMS from a "level" message, in dB of full scale; nothing for any other
// message.
std::optional<double> loudest_rms_db(const GstStructure* st) {
    if (!st || !gst_structure_has_name(st, "level")) return std::nullopt;
    const GValue* rms = gst_structure_get_value(st, "rms");
    if (!rms || !G_VALUE_HOLDS_BOXED(rms)) return std::nullopt;
    std::optional<double> best;
    // The element still posts its figures as a GValueArray.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (auto* arr = static_cast<GValueArray*>(g_value_get_boxed(rms)))
        for (guint i = 0; i < arr->n_values; i++) {
            const double db = g_value_get_double(g_value_array_get_nth(arr, i));
            if (!best || db > *best) best = db;
        }
    G_GNUC_END_IGNORE_DEPRECATIONS
    return best;
}

}  // namespace

void video_step_extra(vid* v, void* data) {
    video_take_detections(v);
    retry_lost_speaker(v);

    if (v->pipe && v->agent && v->needs_reset == 0 && v->stun_deadline != 0 &&
        util::now_secs() >= v->stun_deadline) {
        v->stun_deadline = 0;
        v->needs_reset = 1;
        dbg("video  ::: stun deadline reached; resetting");
    }

    if (v->pipe && v->needs_reset == 0) {
        const int64_t t = static_cast<int64_t>(v->udp_timeout / 1000);
        const int64_t now = util::mono_usecs();
        const int64_t s1v = v->s1.video_microsecs, s2a = v->s2.audio_microsecs, s2v = v->s2.video_microsecs;
        if (s1v != 0 && now > s1v + t) {
            v->s1.state = stream_state::waiting;
            v->needs_reset = 1;
            dbg("video  ::: local video timeout; resetting");
        } else if (s2a != 0 && now > s2a + t) {
            v->s2.state = stream_state::waiting;
            v->needs_reset = 1;
            dbg("video  ::: remote audio timeout; resetting");
        } else if (s2v != 0 && now > s2v + t) {
            v->s2.state = stream_state::waiting;
            v->needs_reset = 1;
            dbg("video  ::: remote video timeout; resetting");
        }
    }

    // Cleared before the rebuild, so a detection that fires on the new pipeline while it is
    // being built asks for the next rebuild instead of being lost.
    if (v->needs_reset.exchange(0) == 1) {
        teardown(v, true);
        video_init_pipeline_extra(v, data);
    }
}

void video_preload_decoder() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A loader thread that only asks GStreamer's registry: it touches no client state.
        // Not joined: the handle is given up at once, the thread ends by itself.
        g_thread_unref(g_thread_new("kestrin-preload", [](gpointer) -> gpointer {
            auto f = util::GRef<GstElementFactory>::adopt(gst_element_factory_find("avdec_h264"));
            if (f) util::GRef<GstPluginFeature>::adopt(gst_plugin_feature_load(GST_PLUGIN_FEATURE(f.get())));
            return nullptr;
        }, nullptr));
    });
}

int64_t video_step_due_in(const vid* v) {
    if (v->needs_reset || video_detections_pending(v)) return 0;
    if (!v->pipe) return -1;
    int64_t due = -1;
    auto take = [&](int64_t in) { due = due < 0 ? std::max<int64_t>(0, in) : std::min(due, std::max<int64_t>(0, in)); };
    if (v->agent && v->stun_deadline != 0)
        take(int64_t(v->stun_deadline) * G_USEC_PER_SEC + 1000 - util::now_usecs());
    if (v->spk_lost) take(v->spk_retry_at - util::mono_usecs());
    // A running stream is silent once more than the limit has passed since its last packet.
    const int64_t t = static_cast<int64_t>(v->udp_timeout / 1000);
    const int64_t now = util::mono_usecs();
    for (int64_t stamp : {v->s1.video_microsecs.load(), v->s2.audio_microsecs.load(), v->s2.video_microsecs.load()})
        if (stamp != 0) take(stamp + t + 1 - now);
    return due;
}

void video_clean_pipeline(vid* v) {
    dbg("video  ::: Cleaning video");
    v->s1.state = stream_state::not_started;
    v->s2.state = stream_state::not_started;
}

void set_remote_volume(vid* v, double volume) {
    v->s2.audio.vol = volume;
    GstElement* el = v->s2.audio.volume.get();
    if (el && GST_IS_ELEMENT(el)) g_object_set(el, "volume", volume, nullptr);
}

void receive_echo(vid* v, NiceAgent* agent, const int stream_id[2], const int port[2], GSocket* const socket[2]) {
    v->s1.state = stream_state::not_started;
    v->s2.state = stream_state::not_started;
    v->needs_reset = 1;
    v->s2.audioasvideo = 0;
    v->s2.vport = port[1];
    v->s2.aport = port[0];
    // With the agent's reader still attached the echoed datagrams would be split between the
    // two readers.
    for (int i = 0; i < 2; i++)
        if (agent && stream_id[i] > 0)
            nice_agent_attach_recv(agent, static_cast<guint>(stream_id[i]), 1, g_main_context_default(), nullptr,
                                   nullptr);
    // The record owns its sockets: a repeated start releases the earlier ones.
    store_socket(v->s2.vsocket, ice_socket_dup(socket[1]).release());
    store_socket(v->s2.asocket, ice_socket_dup(socket[0]).release());
}

gboolean video_bus_watch(GstBus*, GstMessage* msg, gpointer data) {
    auto* v = static_cast<vid*>(data);
    const char* element = GST_MESSAGE_SRC(msg) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)) : "(NULL)";
    if (!element) element = "(NULL)";
    const char* type = GST_MESSAGE_TYPE_NAME(msg);
    if (verbose_mode > 1) dbg("bus watch for %s '%s'", element, type);

    switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_ERROR: {
        util::GErrorOut err;
        gst_message_parse_error(msg, err.out(), nullptr);
        dbg("video  ::: e: %s: %s\n", element, err.message());
        // Only the sink in use: a replaced one may still have messages on their way. A lost
        // speaker has a recovery of its own; any other error ends the build here. The first
        // error of a build is enough: the rebuild it asks for makes a new pipeline.
        GstElement* sink = v ? v->s2.audio.sink.get() : nullptr;
        if (sink && GST_MESSAGE_SRC(msg) == GST_OBJECT(sink) &&
            g_object_class_find_property(G_OBJECT_GET_CLASS(sink), platform::audio_device_property))
            lose_speaker(v);
        else if (v && v->needs_reset == 0)
            receive_failed(v, "an element of the receive pipeline failed");
        break;
    }
    case GST_MESSAGE_WARNING: {
        if (!verbose_mode) break;
        util::GErrorOut err;
        gst_message_parse_warning(msg, err.out(), nullptr);
        dbg("video  ::: \t\t\tw: %s: %s\n", element, err.message());
        break;
    }
    case GST_MESSAGE_STATE_CHANGED: {
        if (!verbose_mode) break;
        GstState old_state, new_state;
        gst_message_parse_state_changed(msg, &old_state, &new_state, nullptr);
        dbg("video  ::: \t\t\tstate-changed: %s from %s to %s", element, gst_element_state_get_name(old_state),
            gst_element_state_get_name(new_state));
        break;
    }
    case GST_MESSAGE_STREAM_STATUS: {
        if (!verbose_mode) break;
        GstStreamStatusType t;
        gst_message_parse_stream_status(msg, &t, nullptr);
        if (const char* text = stream_status_text(t)) dbg("video  ::: \t\t\tstream-status: %s", text);
        break;
    }
    case GST_MESSAGE_ELEMENT: {
        if (v && v->level_cb && v->s2.audio.level && GST_MESSAGE_SRC(msg) == GST_OBJECT(v->s2.audio.level.get())) {
            if (auto db = loudest_rms_db(gst_message_get_structure(msg))) v->level_cb(*db, v->level_data);
            break;
        }
        if (!verbose_mode) break;
        const GstStructure* st = gst_message_get_structure(msg);
        const char* sname = st ? gst_structure_get_name(st) : "(NULL)";
        if (g_strcmp0(sname, "GstNavigationMessage") != 0)
            dbg("video  ::: \t\t\telement %s has structure %s", element, sname);
        break;
    }
    case GST_MESSAGE_QOS: {
        if (!verbose_mode) break;
        gboolean live;
        guint64 running_time, stream_time, timestamp, duration;
        gint64 jitter;
        gdouble proportion;
        gint quality;
        gst_message_parse_qos(msg, &live, &running_time, &stream_time, &timestamp, &duration);
        gst_message_parse_qos_values(msg, &jitter, &proportion, &quality);
        dbg("video  ::: running time: %0.2f jitter: %ld proportion: %f quality: %d",
            static_cast<double>(running_time) / 1000000000.0, static_cast<long>(jitter), proportion, quality);
        break;
    }
    default:
        if (verbose_mode) dbg("video  ::: \t\t\t%s: %s", type, element);
        break;
    }
    return TRUE;
}

GstBusSyncReply bus_sync_handler(GstBus*, GstMessage* msg, gpointer data) {
    if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ELEMENT) return GST_BUS_PASS;
    if (!gst_is_video_overlay_prepare_window_handle_message(msg) &&
        !gst_message_has_name(msg, "prepare-xwindow-id"))
        return GST_BUS_PASS;
    auto* v = static_cast<vid*>(data);
    if (v->window_xid != 0) {
        dbg("video  ::: prepare window with window xid %d", static_cast<int>(v->window_xid));
        if (GST_IS_VIDEO_OVERLAY(GST_MESSAGE_SRC(msg)))
            gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(GST_MESSAGE_SRC(msg)), v->window_xid);
    } else {
        dbg("video  ::: e: prepare window with window xid 0");
    }
    util::GstMiniPtr<GstMessage> dropped(msg);  // a dropping sync handler owns the message
    return GST_BUS_DROP;
}
