// The two received streams' branches of "vidpipe" and the probes that watch their sources:
// detection of the first packet (which asks for a rebuild in the running form) and the
// liveness stamps from which the silence check works.
//
// The probes run on streaming threads and only stamp: the liveness probes store the time of
// each packet, the detection probes the time and pad of the first one and wake the main
// context. Everything else a detection means (the ICE port and socket, the stream's state,
// the rebuild request, the log lines) happens on the main thread in video_take_detections,
// so no streaming thread takes the agent's lock or writes the log.
#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "media/capture.h"
#include "media/devices.h"
#include "media/ice.h"
#include "media/receive.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/wake.h"

namespace {

constexpr int ice_deadline_secs = 30;

std::string prefix_of(const char* fmt, const char* name) {
    char buf[100];
    g_snprintf(buf, sizeof buf, fmt, name);
    return buf;
}

void set_caps(GstElement* filter, const char* text) {
    util::GstCapsPtr c(gst_caps_from_string(text));
    g_object_set(filter, "caps", c.get(), nullptr);
}

gulong add_buffer_probe(GstElement* e, GstPadProbeCallback cb, gpointer data) {
    auto pad = util::GRef<GstPad>::adopt(gst_element_get_static_pad(e, "src"));
    if (!pad) return 0;
    return gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, cb, data, nullptr);
}

void remove_buffer_probe(GstElement* e, gulong id) {
    if (!GST_IS_ELEMENT(e)) return;
    auto pad = util::GRef<GstPad>::adopt(gst_element_get_static_pad(e, "src"));
    if (!pad) return;
    gst_pad_remove_probe(pad.get(), id);
}

// Replaces a stream's socket; the record holds one reference to the socket it names.
void store_socket(std::atomic<GSocket*>& slot, GSocket* s) {
    util::GRef<GSocket>::adopt(slot.exchange(s));  // the old one's reference goes with it
}

std::string owner_name(GstPad* pad) {
    auto parent = util::GRef<GstObject>::adopt(pad ? gst_pad_get_parent(pad) : nullptr);
    if (!parent) return {};
    return GST_OBJECT_NAME(parent.get()) ? GST_OBJECT_NAME(parent.get()) : "";
}

// The streaming thread's whole part in a detection: the first packet's time and pad, once
// per arming, and a wake-up for the main loop. The pad is stored first, so the main thread,
// which reads the time first, always finds it.
void stamp_first(std::atomic<int64_t>& at, std::atomic<GstPad*>& on, GstPad* pad) {
    if (at.load() != 0) return;
    on.store(pad);
    int64_t none = 0;
    if (at.compare_exchange_strong(none, std::max<int64_t>(1, util::mono_usecs()))) kestrin_wake_main();
}

void clear_detections(gst_stream* s) {
    s->video_seen_at = 0;
    s->video_seen_on = nullptr;
    s->audio_seen_at = 0;
    s->audio_seen_on = nullptr;
}

// The main thread's part of a video detection, in the order the probe used to act.
void take_video_detection(vid* v, gst_stream* s) {
    if (s->video_seen_at == 0 || s->vprobe == 0) return;
    const std::string owner = owner_name(s->video_seen_on);
    if (s->src_name.empty() || s->src_name != owner) {
        dbg("e: Stray probe callback from %s", owner.c_str());
        s->video_seen_at = 0;
        return;
    }
    if (s == &v->s2 && v->agent && s->state == 1) {
        GSocket* sock = nullptr;
        int port = get_selected_port(v->agent, v->nice_stream[0], &sock, nullptr);
        if (port == 0) {
            s->video_seen_at = 0;  // no pair yet: the next packet asks again
            return;
        }
        s->vport = port;
        store_socket(s->vsocket, ice_socket_dup(sock).release());
    }
    const gulong id = s->vprobe.exchange(0);
    dbg("video  ::: Video stream detected on port %d (%s).  Removing probe %lu", s->vport.load(), s->name, id);
    remove_buffer_probe(s->src, id);
    s->video_seen_at = 0;
    if (s->aprobe == 0) {
        dbg("video  ::: Setting room mode and resetting.");
        s->state = 2;
        v->needs_reset = 1;
    } else {
        dbg("video  ::: Not setting room mode and resetting.");
    }
}

// The same for the remote stream's audio detection.
void take_audio_detection(vid* v, gst_stream* s) {
    if (s->audio_seen_at == 0 || s->aprobe == 0) return;
    const std::string owner = owner_name(s->audio_seen_on);
    if (s->audio.src_name.empty() || s->audio.src_name != owner) {
        dbg("e: Stray probe callback from %s", owner.c_str());
        s->audio_seen_at = 0;
        return;
    }
    if (v->agent && s->state == 1) {
        GSocket* sock = nullptr;
        int port = get_selected_port(v->agent, v->nice_stream[1], &sock, nullptr);
        if (port == 0) {
            s->audio_seen_at = 0;
            return;
        }
        s->aport = port;
        store_socket(s->asocket, ice_socket_dup(sock).release());
    }
    dbg("video  ::: Audio stream detected on port %d (%s)", s->aport.load(), s->name);
    remove_buffer_probe(s->audio.src, s->aprobe.exchange(0));
    s->audio_seen_at = 0;
    if (s->vprobe == 0) {
        s->state = 2;
        v->needs_reset = 1;
    }
}

void link_or_log(GstElement* a, GstElement* b, const char* stream) {
    if (a && b && !gst_element_link(a, b))
        dbg("video  ::: e: failed to link %s to %s (%s)", GST_OBJECT_NAME(a), GST_OBJECT_NAME(b), stream);
}

// A discarding sink may never see a buffer (a waiting stream that gets none). It must not hold
// the live pipeline's change to playing open: the sound sink would stay paused with it.
GstElement* make_discard(GstElement* pipe, const char* prefix) {
    GstElement* e = ma(pipe, "fakesink", prefix);
    g_object_set(e, "async", FALSE, nullptr);
    return e;
}

void clear_elements(gst_stream* s) {
    s->src = s->caps = s->fakesrc = s->text = s->fakecaps = s->fakesink = s->queue = nullptr;
    s->depay = s->decode = s->convert = s->scale = s->scalecaps = s->vrate = s->vtee = s->atee = nullptr;
    bin_audio& a = s->audio;
    a.src = a.caps = a.queue = a.fakesink = a.depay = a.decode = a.tee = a.queue1 = nullptr;
    a.volume = a.sink = a.queue2 = a.convert = a.wavescope = a.wscaps = nullptr;
}

// The remote stream of a visit: waiting on two fresh ICE streams, whose media is received
// and discarded until both have delivered. False when the agent refused a stream; the
// stream then waits in the UDP form and the deadline tries again.
bool add_ice_sources(vid* v, gst_stream* s) {
    store_socket(s->vsocket, nullptr);
    store_socket(s->asocket, nullptr);
    s->vport = 0;
    s->aport = 0;
    // The streams that earlier builds read are replaced now. Their UDP sources went with the
    // old pipeline and their wrappers just now, so nothing reads them any more: give them
    // back, or each renewal would keep its sockets open for the rest of the run.
    for (unsigned& id : v->ice_readers) {
        remove_rtp_stream(v->agent, id);
        id = 0;
    }
    s->src = make_nicesrc(v, s->name, 0);
    if (!s->src) return false;
    s->audio.src = make_nicesrc(v, "audio", 1);
    if (!s->audio.src) {
        rn(v->pipe.get(), s->src);
        s->src = nullptr;
        remove_rtp_stream(v->agent, v->nice_stream[0].exchange(0));
        return false;
    }
    s->audio.src_name = GST_OBJECT_NAME(s->audio.src);

    s->aprobe = add_buffer_probe(s->audio.src, audio_detect_probe_cb, s);
    dbg("video  ::: added audio probe %lu for port %d", s->aprobe.load(), s->aport.load());

    bin_audio& a = s->audio;
    a.caps = ma(v->pipe.get(), "capsfilter", prefix_of("capsfilter_audio_%s", s->name).c_str());
    set_caps(a.caps, "application/x-rtp, clock-rate=(int)8000, payload=(int)110");
    a.queue = ma(v->pipe.get(), "queue", "audio");
    a.fakesink = make_discard(v->pipe.get(), "audio");
    if (!gst_element_link_many(a.src, a.caps, a.queue, a.fakesink, nullptr))
        dbg("video  ::: e: failed to link ICE audio (%s)", s->name);
    state(a.caps, GST_STATE_PLAYING);
    state(a.queue, GST_STATE_PLAYING);
    state(a.fakesink, GST_STATE_PLAYING);
    return true;
}

void add_udp_source(vid* v, gst_stream* s) {
    const int port = s->audioasvideo == 1 ? s->aport.load() : s->vport.load();
    dbg("video  ::: Added udpsrc for port %d", port);
    char prefix[100];
    g_snprintf(prefix, sizeof prefix, "udpsrc_%d_%s", port, s->name);
    s->src = ma(v->pipe.get(), "udpsrc", prefix);
    if (GSocket* sock = s->vsocket.load())
        g_object_set(s->src, "port", port, "socket", sock, "close-socket", FALSE, nullptr);
    else
        g_object_set(s->src, "port", port, nullptr);

    if (s->state == 2 && s->audioasvideo == 0) {
        s->vprobe = add_buffer_probe(s->src, video_monitor_probe_cb, s);
        dbg("video  ::: added video timeout probe %lu for port %d", s->vprobe.load(), port);
        s->video_microsecs = util::mono_usecs();
    }
}

// Running sound: Speex RTP decoded, split to the speaker and (audio as video) to a wave
// picture, which is then the branch's tail.
GstElement* add_running_audio(vid* v, gst_stream* s) {
    bin_audio& a = s->audio;
    const char* n = s->name;
    dbg("video  ::: Listening for audio on port %d (%s)", s->aport.load(), "running");
    a.src = ma(v->pipe.get(), "udpsrc", "audio");
    if (GSocket* sock = s->asocket.load())
        g_object_set(a.src, "port", s->aport.load(), "socket", sock, "close-socket", FALSE, nullptr);
    else
        g_object_set(a.src, "port", s->aport.load(), nullptr);

    s->aprobe = add_buffer_probe(a.src, audio_monitor_probe_cb, s);
    dbg("video  ::: added audio timeout probe %lu for port %d", s->aprobe.load(), s->aport.load());
    s->audio_microsecs = util::mono_usecs();

    a.caps = ma(v->pipe.get(), "capsfilter", prefix_of("capsfilter_audio_actual_%s", n).c_str());
    set_caps(a.caps, "application/x-rtp, clock-rate=(int)8000, payload=(int)110");
    a.queue = ma(v->pipe.get(), "queue", prefix_of("queue0%s", n).c_str());
    a.depay = ma(v->pipe.get(), "rtpspeexdepay", "audio");
    a.decode = ma(v->pipe.get(), "speexdec", "audio");
    a.tee = ma(v->pipe.get(), "tee", "audio");
    if (!gst_element_link_many(a.src, a.caps, a.queue, a.depay, a.decode, a.tee, nullptr))
        dbg("video  ::: e: failed to link audio (%s)", n);

    a.queue1 = ma(v->pipe.get(), "queue", prefix_of("queue1%s", n).c_str());
    a.volume = ma(v->pipe.get(), "volume", "audio");
    // The level the user chose, not full volume: a rebuild after a gap must not blare.
    g_object_set(a.volume, "volume", a.vol, nullptr);
    // pulsesink stands where the Windows build has its DirectSound output.
    a.sink = v->num_spks >= 1 ? ma(v->pipe.get(), "pulsesink", "audio") : make_discard(v->pipe.get(), "audio");
    if (v->selected_spk_id) {
        if (device* d = get_spk_by_name(v->selected_spk_id->c_str(), v)) {
            v->spk_id = d->name;
            v->spk_guid = d->guid;
            dbg("video  ::: Setting speaker to %s, %s", v->spk_id, v->spk_guid);
            if (v->num_spks >= 1) g_object_set(a.sink, "device", v->spk_guid, nullptr);
        }
    }
    if (!gst_element_link_many(a.tee, a.queue1, a.volume, a.sink, nullptr))
        dbg("video  ::: e: failed to link audio output (%s)", n);

    if (s->audioasvideo != 1) return nullptr;
    s->src_name = GST_OBJECT_NAME(a.src);
    a.queue2 = ma(v->pipe.get(), "queue", n);
    a.convert = ma(v->pipe.get(), "audioconvert", n);
    a.wavescope = ma(v->pipe.get(), "wavescope", n);
    g_object_set(a.wavescope, "shader", 1, "style", 3, nullptr);
    a.wscaps = ma(v->pipe.get(), "capsfilter", prefix_of("capsfilter_wscaps_%s", n).c_str());
    set_caps(a.wscaps, "video/x-raw, width=640, height=480");
    if (!gst_element_link_many(a.tee, a.queue2, a.convert, a.wavescope, a.wscaps, nullptr))
        dbg("video  ::: e: failed to link wave picture (%s)", n);
    dbg("video  ::: Audio as video.  Dereferencing, but not deallocating probe %lu", s->vprobe.load());
    s->vprobe = 0;
    return a.wscaps;
}

// A frame around the small tile, so that the user's own picture can be told from the
// remote one whatever either shows: a light border next to the picture, then a dark
// outline. Returns the frame's last element.
GstElement* add_tile_frame(vid* v, GstElement* from, const char* n) {
    const int light = tile_frame_light, dark = tile_frame_dark;
    GstElement* border = ma(v->pipe.get(), "videobox", prefix_of("%s_frame", n).c_str());
    g_object_set(border, "left", -light, "right", -light, "top", -light, "bottom", -light, "fill", 5 /* white */,
                 nullptr);
    GstElement* outline = ma(v->pipe.get(), "videobox", prefix_of("%s_outline", n).c_str());
    g_object_set(outline, "left", -dark, "right", -dark, "top", -dark, "bottom", -dark, "fill", 0 /* black */,
                 nullptr);
    link_or_log(from, border, n);
    link_or_log(border, outline, n);
    return outline;
}

}  // namespace

void video_add_stream(vid* v, gst_stream* s, int nice) {
    const char* n = s->name;
    clear_elements(s);
    s->vprobe = 0;
    s->audio_microsecs = 0;
    s->video_microsecs = 0;
    clear_detections(s);  // what an earlier build's probes saw is not this build's

    bool ice = s->state == 1 && nice == 1 && v->agent != nullptr;
    if (ice && !add_ice_sources(v, s)) {
        dbg("video  ::: e: no ICE stream for %s; waiting on UDP", n);
        ice = false;
        if (v->stun_deadline == 0) v->stun_deadline = util::now_secs() + ice_deadline_secs;
    }
    if (!ice) add_udp_source(v, s);

    if (s->state == 0) s->state = 1;

    s->caps = ma(v->pipe.get(), "capsfilter", prefix_of("capsfilter_rtp_%s", n).c_str());
    set_caps(s->caps, "application/x-rtp, clock-rate=(int)90000, payload=(int)96");

    GstElement* tail = nullptr;
    const int st = s->state;
    if (st == 1) {
        s->fakesrc = ma(v->pipe.get(), "videotestsrc", n);
        // Live, so the black tile comes at its frame rate: the sink does not pace frames
        // ("sync" false), and an unpaced source would burn a core and flood the main loop
        // with redraws while the stream waits.
        g_object_set(s->fakesrc, "pattern", 2, "is-live", TRUE, nullptr);
        s->fakecaps = ma(v->pipe.get(), "capsfilter", prefix_of("capsfilter_fakecaps_%s", n).c_str());
        set_caps(s->fakecaps, "video/x-raw, width=640, height=480");
        s->text = ma(v->pipe.get(), "textoverlay", n);
        s->fakesink = make_discard(v->pipe.get(), n);
        if (!gst_element_link_many(s->src, s->caps, s->fakesink, nullptr))
            dbg("video  ::: e: failed to link waiting source (%s)", n);
        s->queue = ma(v->pipe.get(), "queue", n);
        if (!gst_element_link_many(s->fakesrc, s->fakecaps, s->queue, nullptr))
            dbg("video  ::: e: failed to link waiting picture (%s)", n);
        tail = s->queue;
        s->src_name = GST_OBJECT_NAME(s->src);
        s->vprobe = add_buffer_probe(s->src, video_detect_probe_cb, s);
        dbg("video  ::: Listening for video on port %d (%s) with probe %lu", s->vport.load(), "waiting",
            s->vprobe.load());
    } else if (st == 2) {
        GstElement* wave = nullptr;
        if (s->aport > 0) wave = add_running_audio(v, s);
        if (s->audioasvideo == 1) {
            rn(v->pipe.get(), s->src);
            rn(v->pipe.get(), s->caps);
            s->src = s->caps = nullptr;
            tail = wave;
        } else {
            dbg("video  ::: Listening for video on port %d (%s)", s->vport.load(), "running");
            s->src_name = GST_OBJECT_NAME(s->src);
            s->depay = ma(v->pipe.get(), "rtph264depay", n);
            s->decode = ma(v->pipe.get(), "avdec_h264", n);
            s->queue = ma(v->pipe.get(), "queue", n);
            if (!gst_element_link_many(s->src, s->caps, s->depay, s->decode, s->queue, nullptr))
                dbg("video  ::: e: failed to link video (%s)", n);
            tail = s->queue;
        }
    } else {
        dbg("e: Invalid state for stream %s state %d", n, st);
    }

    s->vrate = ma(v->pipe.get(), "videorate", n);
    if (s->scaled == 1) {
        s->scale = ma(v->pipe.get(), "videoscale", n);
        s->scalecaps = ma(v->pipe.get(), "capsfilter", prefix_of("capsfilter_videoscale_%s", n).c_str());
        set_caps(s->scalecaps, "video/x-raw, width=160, height=120");
        link_or_log(tail, s->scale, n);
        link_or_log(s->scale, s->scalecaps, n);
        link_or_log(s->scalecaps, s->vrate, n);
    } else {
        link_or_log(tail, s->vrate, n);
    }
    if (!tail) return;
    GstElement* last = s->vrate;
    if (st == 1) {
        link_or_log(s->vrate, s->text, n);
        last = s->text;
    }
    // The small tile gets its frame last, so the waiting text stays centred on the picture.
    if (s->scaled == 1) last = add_tile_frame(v, last, n);
    link_or_log(last, v->dis.mixer, n);
}

void video_remove_stream(vid*, gst_stream* s) {
    if (gulong id = s->vprobe.exchange(0)) {
        dbg("video  ::: Removing stream vprobe %lu", id);
        remove_buffer_probe(s->src, id);
    }
    if (gulong id = s->aprobe.exchange(0)) {
        dbg("video  ::: Removing stream aprobe %lu", id);
        remove_buffer_probe(s->audio.src, id);
    }
    s->src_name.clear();
    s->audio.src_name.clear();
    clear_detections(s);
    clear_elements(s);
}

void video_take_detections(vid* v) {
    if (!v->pipe) return;
    // In the order the packets came, as the probes once logged them.
    struct seen {
        int64_t at;
        gst_stream* s;
        bool video;
    } all[] = {{v->s1.video_seen_at, &v->s1, true}, {v->s2.video_seen_at, &v->s2, true},
               {v->s2.audio_seen_at, &v->s2, false}};
    std::sort(std::begin(all), std::end(all), [](const seen& a, const seen& b) { return a.at < b.at; });
    for (const seen& e : all) {
        if (e.at == 0) continue;
        if (e.video) take_video_detection(v, e.s);
        else take_audio_detection(v, e.s);
    }
}

bool video_detections_pending(const vid* v) {
    return (v->s1.video_seen_at != 0 && v->s1.vprobe != 0) || (v->s2.video_seen_at != 0 && v->s2.vprobe != 0) ||
           (v->s2.audio_seen_at != 0 && v->s2.aprobe != 0);
}

GstElement* make_nicesrc(vid* v, const char* prefix, int index) {
    // The stream comes first: without one there is nothing for the source to bind to. One
    // gathered ahead at the visit's first build is still fresh: no source has used it.
    unsigned id = std::exchange(v->ice_ahead[index], 0u);
    if (id == 0) id = create_rtp_stream(v->agent);
    if (id == 0) return nullptr;
    GstElement* src = ma(v->pipe.get(), "nicesrc", prefix);
    dbg("make_nicesrc stream %d", id);
    g_object_set(src, "agent", v->agent, "stream", id, "component", 1u, nullptr);
    v->nice_stream[index] = id;
    if (v->stun_deadline == 0) v->stun_deadline = util::now_secs() + ice_deadline_secs;
    return src;
}

GstPadProbeReturn video_detect_probe_cb(GstPad* pad, GstPadProbeInfo*, gpointer data) {
    auto* s = static_cast<gst_stream*>(data);
    stamp_first(s->video_seen_at, s->video_seen_on, pad);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn audio_detect_probe_cb(GstPad* pad, GstPadProbeInfo*, gpointer data) {
    auto* s = static_cast<gst_stream*>(data);
    stamp_first(s->audio_seen_at, s->audio_seen_on, pad);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn video_monitor_probe_cb(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<gst_stream*>(data)->video_microsecs = util::mono_usecs();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn audio_monitor_probe_cb(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<gst_stream*>(data)->audio_microsecs = util::mono_usecs();
    return GST_PAD_PROBE_OK;
}
