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
#include <atomic>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "media/capture.h"
#include "media/devices.h"
#include "media/ice.h"
#include "media/receive.h"
#include "media/voice.h"
#include "util/clock.h"
#include "util/holdoff.h"
#include "util/log.h"
#include "util/wake.h"

namespace {

constexpr int ice_deadline_secs = 30;
// How far the received sound's arrival may stray from its steady time line (add_running_audio).
constexpr int received_sound_tolerance_ms = 150;
constexpr const char* rtp_video_caps = "application/x-rtp, clock-rate=(int)90000, payload=(int)96";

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

// The main thread's part of a video detection, which the probe only stamped: the source is
// checked, a waiting remote stream takes its ICE port and socket, the probe goes, and once no
// audio detection is pending either, the next build is the running form.
void take_video_detection(vid* v, gst_stream* s) {
    if (s->video_seen_at == 0 || s->vprobe == 0) return;
    const std::string owner = owner_name(s->video_seen_on);
    if (s->src_name.empty() || s->src_name != owner) {
        dbg("e: Stray probe callback from %s", owner.c_str());
        s->video_seen_at = 0;
        return;
    }
    if (s == &v->s2 && v->agent && s->state == stream_state::waiting) {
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
    remove_buffer_probe(s->src.get(), id);
    s->video_seen_at = 0;
    v->failed_builds = 0;  // media came through this build: earlier failures are over
    if (s->aprobe == 0) {
        dbg("video  ::: Setting room mode and resetting.");
        s->state = stream_state::running;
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
    if (v->agent && s->state == stream_state::waiting) {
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
    remove_buffer_probe(s->audio.src.get(), s->aprobe.exchange(0));
    s->audio_seen_at = 0;
    v->failed_builds = 0;
    if (s->vprobe == 0) {
        s->state = stream_state::running;
        v->needs_reset = 1;
    }
}

// True when linked, or when there is nothing to link (a part this form does not have).
bool link_or_log(GstElement* a, GstElement* b, const char* stream) {
    if (!a || !b || gst_element_link(a, b)) return true;
    dbg("video  ::: e: failed to link %s to %s (%s)", GST_OBJECT_NAME(a), GST_OBJECT_NAME(b), stream);
    return false;
}

// A discarding sink may never see a buffer (a waiting stream that gets none). It must not hold
// the live pipeline's change to playing open: the sound sink would stay paused with it.
GstElement* make_discard(GstElement* pipe, const char* prefix) {
    GstElement* e = media::ma(pipe, "fakesink", prefix);
    g_object_set(e, "async", FALSE, nullptr);
    return e;
}

// Lets go of the record's references to a stream's elements, the last made first. Called with
// the pipeline stopped (or before anything was built): the pipeline still holds each element
// until it goes itself, so none is finalized here.
void clear_elements(gst_stream* s) {
    bin_audio& a = s->audio;
    for (util::GRef<GstElement>* e :
         {&s->atee, &s->vtee, &s->scalecaps, &s->scale, &s->vrate, &s->queue, &s->decode, &s->depay, &s->funnel,
          &s->kept_src, &a.wscaps,
          &a.wavescope, &a.level, &a.convert, &a.queue2, &a.sink, &a.echoprobe, &a.volume, &a.queue1, &a.tee, &a.decode, &a.depay,
          &a.fakesink, &a.queue, &a.caps, &a.src, &s->fakesink, &s->text, &s->fakecaps, &s->fakesrc, &s->caps,
          &s->convert, &s->src})
        e->reset();
}

// The waiting form's keeper, on its discarding sink: the packets from the latest key frame
// on, so that the running form can start with that key frame. More than a stamp on a
// streaming thread, but bounded: a look at the payload's first bytes and a reference kept.
GstPadProbeReturn keep_probe_cb(GstPad*, GstPadProbeInfo* info, gpointer data) {
    if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info)) static_cast<gst_stream*>(data)->kept.keep(b);
    return GST_PAD_PROBE_OK;
}

// The gate of whole pictures (media/keyframe.h) on both sides of the depayloader. A picture
// decoded without all of its packets, or without the one it refers to, would be drawn broken
// (a green band) until the next key frame repaired it.
GstPadProbeReturn gate_packet_cb(GstPad*, GstPadProbeInfo* info, gpointer data) {
    if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info)) static_cast<media::whole_picture_gate*>(data)->packet(b);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn gate_picture_cb(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!b) return GST_PAD_PROBE_OK;
    const bool key = !GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
    return static_cast<media::whole_picture_gate*>(data)->pass_picture(key) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// Each build's depayloader carries its own gate, released with the element: its pads, and so
// the probes, cannot outlive it.
void add_whole_picture_gate(GstElement* depay) {
    auto* gate = new media::whole_picture_gate;
    g_object_set_data_full(G_OBJECT(depay), "kestrin-whole-picture-gate", gate,
                           [](gpointer p) { delete static_cast<media::whole_picture_gate*>(p); });
    auto in = util::GRef<GstPad>::adopt(gst_element_get_static_pad(depay, "sink"));
    auto out = util::GRef<GstPad>::adopt(gst_element_get_static_pad(depay, "src"));
    gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_BUFFER, gate_packet_cb, gate, nullptr);
    gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_BUFFER, gate_picture_cb, gate, nullptr);
}

// Holds the live source back until the kept packets have gone through: they are older, and
// the depayloader must see the stream in order.
struct held_source {
    util::GRef<GstPad> pad;
    std::atomic<gulong> block{0};
};

GstPadProbeReturn release_source_cb(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* e = GST_PAD_PROBE_INFO_EVENT(info);
    if (!e || GST_EVENT_TYPE(e) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
    auto* h = static_cast<held_source*>(data);
    if (gulong id = h->block.exchange(0)) gst_pad_remove_probe(h->pad.get(), id);
    return GST_PAD_PROBE_OK;  // the funnel passes the end on only once every input has ended
}

GstPadProbeReturn hold_cb(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }

// The running video's head: the source and its caps, and in front of them, when the waiting
// form kept a key frame, those packets played in first. Returns what the depayloader follows;
// null when the head could not be linked.
GstElement* add_video_head(vid* v, gst_stream* s) {
    std::vector<util::GstMiniPtr<GstBuffer>> kept = s->kept.take();
    if (kept.empty()) return link_or_log(s->src.get(), s->caps.get(), s->name) ? s->caps.get() : nullptr;
    GstElement* pipe = v->pipe.get();
    const char* n = s->name;
    dbg("video  ::: Starting %s with the %zu packets kept from its key frame on", n, kept.size());
    s->kept_src = media::held(media::ma(pipe, "appsrc", n));
    {
        util::GstCapsPtr c(gst_caps_from_string(
            "application/x-rtp, media=(string)video, clock-rate=(int)90000, encoding-name=(string)H264, payload=(int)96"));
        // Stamped as they go out, on this pipeline's time line: the old pipeline's times mean
        // nothing here, and a time far behind would hold the compositor back.
        g_object_set(s->kept_src.get(), "caps", c.get(), "is-live", TRUE, "do-timestamp", TRUE, "format",
                     GST_FORMAT_TIME, "max-bytes", guint64{0}, nullptr);
    }
    s->funnel = media::held(media::ma(pipe, "funnel", n));
    // One stream for the decoder: a second start of stream where the live packets take over
    // would make it wait for the next key frame.
    g_object_set(s->funnel.get(), "forward-sticky-events", FALSE, nullptr);
    bool linked = link_or_log(s->src.get(), s->caps.get(), n);
    linked &= link_or_log(s->caps.get(), s->funnel.get(), n);
    linked &= link_or_log(s->kept_src.get(), s->funnel.get(), n);
    if (!linked) return nullptr;

    auto* h = new held_source;
    h->pad = util::GRef<GstPad>::adopt(gst_element_get_static_pad(s->src.get(), "src"));
    h->block = gst_pad_add_probe(h->pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
                                 hold_cb, nullptr, nullptr);
    auto kept_pad = util::GRef<GstPad>::adopt(gst_element_get_static_pad(s->kept_src.get(), "src"));
    gst_pad_add_probe(kept_pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, release_source_cb, h,
                      [](gpointer p) { delete static_cast<held_source*>(p); });

    for (auto& b : kept) {
        GstBuffer* w = gst_buffer_make_writable(b.release());
        GST_BUFFER_PTS(w) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DTS(w) = GST_CLOCK_TIME_NONE;
        GstFlowReturn ret = GST_FLOW_OK;
        g_signal_emit_by_name(s->kept_src.get(), "push-buffer", w, &ret);
        gst_buffer_unref(w);
    }
    GstFlowReturn ret = GST_FLOW_OK;
    g_signal_emit_by_name(s->kept_src.get(), "end-of-stream", &ret);
    return s->funnel.get();
}

// What became of the ICE sources: a stream the agent refused leaves the waiting to the UDP
// form, and the deadline tries again.
enum class ice_sources { added, refused, unlinked };

// The remote stream of a visit: waiting on two fresh ICE streams, whose media is received
// and discarded until both have delivered.
ice_sources add_ice_sources(vid* v, gst_stream* s) {
    GstElement* pipe = v->pipe.get();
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
    s->src = media::held(make_nicesrc(v, s->name, 0));
    if (!s->src) return ice_sources::refused;
    bin_audio& a = s->audio;
    a.src = media::held(make_nicesrc(v, "audio", 1));
    if (!a.src) {
        media::rn(pipe, s->src.get());
        s->src.reset();
        remove_rtp_stream(v->agent, v->nice_stream[0].exchange(0));
        return ice_sources::refused;
    }
    a.src_name = GST_OBJECT_NAME(a.src.get());

    s->aprobe = add_buffer_probe(a.src.get(), audio_detect_probe_cb, s);
    dbg("video  ::: added audio probe %lu for port %d", s->aprobe.load(), s->aport.load());

    a.caps = media::held(media::ma(pipe, "capsfilter", prefix_of("capsfilter_audio_%s", s->name).c_str()));
    set_caps(a.caps.get(), "application/x-rtp, clock-rate=(int)8000, payload=(int)110");
    a.queue = media::held(media::ma(pipe, "queue", "audio"));
    a.fakesink = media::held(make_discard(pipe, "audio"));
    if (!gst_element_link_many(a.src.get(), a.caps.get(), a.queue.get(), a.fakesink.get(), nullptr)) {
        dbg("video  ::: e: failed to link ICE audio (%s)", s->name);
        return ice_sources::unlinked;
    }
    media::state(a.caps.get(), GST_STATE_PLAYING);
    media::state(a.queue.get(), GST_STATE_PLAYING);
    media::state(a.fakesink.get(), GST_STATE_PLAYING);
    return ice_sources::added;
}

// The stream's own socket on `port`, bound as the UDP source would bind it; null when the
// port cannot be had, and the source then tries itself.
GSocket* own_socket_for(gst_stream* s, int port) {
    if (s->own_socket && s->own_port == port) return s->own_socket.get();
    s->own_socket.reset();
    s->own_port = -1;
    auto sock = util::GRef<GSocket>::adopt(
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr));
    if (!sock) return nullptr;
    auto any = util::GRef<GInetAddress>::adopt(g_inet_address_new_any(G_SOCKET_FAMILY_IPV4));
    auto addr = util::GRef<GSocketAddress>::adopt(g_inet_socket_address_new(any.get(), static_cast<guint16>(port)));
    if (!g_socket_bind(sock.get(), addr.get(), TRUE, nullptr)) return nullptr;
    s->own_socket = std::move(sock);
    s->own_port = port;
    return s->own_socket.get();
}

void add_udp_source(vid* v, gst_stream* s) {
    const int port = s->audioasvideo == 1 ? s->aport.load() : s->vport.load();
    dbg("video  ::: Added udpsrc for port %d", port);
    char prefix[100];
    g_snprintf(prefix, sizeof prefix, "udpsrc_%d_%s", port, s->name);
    s->src = media::held(media::ma(v->pipe.get(), "udpsrc", prefix));
    GSocket* sock = s->vsocket.load();
    if (!sock && s->audioasvideo != 1) sock = own_socket_for(s, port);
    if (sock)
        g_object_set(s->src.get(), "port", port, "socket", sock, "close-socket", FALSE, nullptr);
    else
        g_object_set(s->src.get(), "port", port, nullptr);

    if (s->state == stream_state::running && s->audioasvideo == 0) {
        s->vprobe = add_buffer_probe(s->src.get(), video_monitor_probe_cb, s);
        dbg("video  ::: added video timeout probe %lu for port %d", s->vprobe.load(), port);
        s->video_microsecs = util::mono_usecs();
    }
}

// Running sound: Speex RTP decoded, split to the speaker and (audio as video) to a wave
// picture, which is then the branch's tail (`wave`). False when a link could not be made.
bool add_running_audio(vid* v, gst_stream* s, GstElement** wave) {
    GstElement* pipe = v->pipe.get();
    bin_audio& a = s->audio;
    const char* n = s->name;
    dbg("video  ::: Listening for audio on port %d (%s)", s->aport.load(), "running");
    a.src = media::held(media::ma(pipe, "udpsrc", "audio"));
    if (GSocket* sock = s->asocket.load())
        g_object_set(a.src.get(), "port", s->aport.load(), "socket", sock, "close-socket", FALSE, nullptr);
    else
        g_object_set(a.src.get(), "port", s->aport.load(), nullptr);

    s->aprobe = add_buffer_probe(a.src.get(), audio_monitor_probe_cb, s);
    dbg("video  ::: added audio timeout probe %lu for port %d", s->aprobe.load(), s->aport.load());
    s->audio_microsecs = util::mono_usecs();

    a.caps = media::held(media::ma(pipe, "capsfilter", prefix_of("capsfilter_audio_actual_%s", n).c_str()));
    set_caps(a.caps.get(), "application/x-rtp, clock-rate=(int)8000, payload=(int)110");
    a.queue = media::held(media::ma(pipe, "queue", prefix_of("queue0%s", n).c_str()));
    a.depay = media::held(media::ma(pipe, "rtpspeexdepay", "audio"));
    a.decode = media::held(media::ma(pipe, "speexdec", "audio"));
    // The decoded sound gets one steady time line instead of each packet's arrival time. Packets
    // may come in bursts (the facility simulator sends 128 ms blocks, six or seven frames at
    // once): the speaker plays them one after the other anyway, but the echo probe takes each
    // buffer's time as the moment it is heard, so a burst looked like 20 ms of sound and the
    // canceller matched the wrong speech (0-10 dB of cancellation in visits instead of over 25).
    // Within the tolerance the times follow the sound itself; beyond it (a stall, a clock that
    // drifts away) they follow the packets again. It spans such a block with room for jitter
    // (at 120 ms a badly placed first packet kept the time line jumping to and fro), and stays
    // close to the playback latency (130 ms here), past which late sound would not be played.
    g_object_set(a.decode.get(), "tolerance", gint64(received_sound_tolerance_ms) * GST_MSECOND, nullptr);
    a.tee = media::held(media::ma(pipe, "tee", "audio"));
    bool linked = true;
    if (!gst_element_link_many(a.src.get(), a.caps.get(), a.queue.get(), a.depay.get(), a.decode.get(), a.tee.get(),
                               nullptr)) {
        dbg("video  ::: e: failed to link audio (%s)", n);
        linked = false;
    }

    a.queue1 = media::held(media::ma(pipe, "queue", prefix_of("queue1%s", n).c_str()));
    a.volume = media::held(media::ma(pipe, "volume", "audio"));
    // The level the user chose, not full volume: a rebuild after a gap must not blare.
    g_object_set(a.volume.get(), "volume", a.vol, nullptr);
    // With no speaker at all, or while the speaker is lost with its sound server, the sound
    // goes to a sink that discards it: the stream goes on, and the sink comes back with the
    // server (video_step_extra).
    const bool speaker = v->num_spks >= 1 && !v->spk_lost;
    a.sink = media::held(speaker ? media::ma(pipe, "pulsesink", "audio") : make_discard(pipe, "audio"));
    if (v->selected_spk_id) {
        if (device* d = get_spk_by_name(v->selected_spk_id->c_str(), v)) {
            v->spk_id = d->name;
            v->spk_guid = d->guid;
            dbg("video  ::: Setting speaker to %s, %s", v->spk_id, v->spk_guid);
            if (speaker) g_object_set(a.sink.get(), "device", v->spk_guid, nullptr);
        }
    }
    // Just before the sink, the echo probe sees what the speakers play, at the level they play
    // it, for the microphone's echo cancellation.
    a.echoprobe = media::held(media::add_echo_probe(pipe));
    const bool out_linked = a.echoprobe ? gst_element_link_many(a.tee.get(), a.queue1.get(), a.volume.get(),
                                                                a.echoprobe.get(), a.sink.get(), nullptr)
                                        : gst_element_link_many(a.tee.get(), a.queue1.get(), a.volume.get(),
                                                                a.sink.get(), nullptr);
    if (!out_linked) {
        dbg("video  ::: e: failed to link audio output (%s)", n);
        linked = false;
    }

    if (s->audioasvideo != 1) return linked;
    s->src_name = GST_OBJECT_NAME(a.src.get());
    a.queue2 = media::held(media::ma(pipe, "queue", n));
    a.convert = media::held(media::ma(pipe, "audioconvert", n));
    a.level = media::held(media::ma(pipe, "level", n));
    g_object_set(a.level.get(), "interval", guint64(100 * GST_MSECOND), "post-messages", TRUE, nullptr);
    a.wavescope = media::held(media::ma(pipe, "wavescope", n));
    // White lines without fading trails on the black picture (21:1): the coloured, fading
    // style drew dark green and blue that a person could hardly see (under 2:1).
    g_object_set(a.wavescope.get(), "shader", 0, "style", 1, nullptr);
    a.wscaps = media::held(media::ma(pipe, "capsfilter", prefix_of("capsfilter_wscaps_%s", n).c_str()));
    set_caps(a.wscaps.get(), "video/x-raw, width=640, height=480");
    if (!gst_element_link_many(a.tee.get(), a.queue2.get(), a.convert.get(), a.level.get(), a.wavescope.get(),
                               a.wscaps.get(), nullptr)) {
        dbg("video  ::: e: failed to link wave picture (%s)", n);
        linked = false;
    }
    dbg("video  ::: Audio as video.  Dereferencing, but not deallocating probe %lu", s->vprobe.load());
    s->vprobe = 0;
    *wave = a.wscaps.get();
    return linked;
}

// A frame around the small tile, so that the user's own picture can be told from the
// remote one whatever either shows: a light border next to the picture, then a dark
// outline. Returns the frame's last element; `linked` turns false when a link fails.
GstElement* add_tile_frame(vid* v, GstElement* from, const char* n, bool& linked) {
    const int light = tile_frame_light, dark = tile_frame_dark;
    GstElement* border = media::ma(v->pipe.get(), "videobox", prefix_of("%s_frame", n).c_str());
    g_object_set(border, "left", -light, "right", -light, "top", -light, "bottom", -light, "fill", 5 /* white */,
                 nullptr);
    GstElement* outline = media::ma(v->pipe.get(), "videobox", prefix_of("%s_outline", n).c_str());
    g_object_set(outline, "left", -dark, "right", -dark, "top", -dark, "bottom", -dark, "fill", 0 /* black */,
                 nullptr);
    linked &= link_or_log(from, border, n);
    linked &= link_or_log(border, outline, n);
    return outline;
}

}  // namespace

bool video_add_stream(vid* v, gst_stream* s, int nice) {
    GstElement* pipe = v->pipe.get();
    const char* n = s->name;
    clear_elements(s);
    s->vprobe = 0;
    s->audio_microsecs = 0;
    s->video_microsecs = 0;
    clear_detections(s);  // what an earlier build's probes saw is not this build's
    // Only a waiting form's key frame is handed over.
    if (s->state != stream_state::running) s->kept.clear();

    bool linked = true;
    bool ice = s->state == stream_state::waiting && nice == 1 && v->agent != nullptr;
    if (ice) {
        const ice_sources got = add_ice_sources(v, s);
        if (got == ice_sources::refused) {
            dbg("video  ::: e: no ICE stream for %s; waiting on UDP", n);
            ice = false;
            // Most often the network is gone (a link down mid-visit): tried again after the
            // control channel's hold-off, which grows while it stays away.
            const int wait = util::reconnect_holdoff_secs(++v->ice_failures);
            dbg("video  ::: ICE tried again in %d seconds.", wait);
            v->stun_deadline = util::now_secs() + wait;
        } else if (v->ice_failures) {
            dbg("video  ::: ICE streams gathering again after %d failed tries.", v->ice_failures);
            v->ice_failures = 0;
        }
        if (got == ice_sources::unlinked) linked = false;
    }
    if (!ice) add_udp_source(v, s);

    if (s->state == stream_state::not_started) s->state = stream_state::waiting;

    s->caps = media::held(media::ma(pipe, "capsfilter", prefix_of("capsfilter_rtp_%s", n).c_str()));
    set_caps(s->caps.get(), rtp_video_caps);

    GstElement* tail = nullptr;
    const stream_state st = s->state;
    if (st == stream_state::waiting) {
        s->fakesrc = media::held(media::ma(pipe, "videotestsrc", n));
        // Live, so the black tile comes at its frame rate: the sink does not pace frames
        // ("sync" false), and an unpaced source would burn a core and flood the main loop
        // with redraws while the stream waits.
        g_object_set(s->fakesrc.get(), "pattern", 2, "is-live", TRUE, nullptr);
        s->fakecaps = media::held(media::ma(pipe, "capsfilter", prefix_of("capsfilter_fakecaps_%s", n).c_str()));
        set_caps(s->fakecaps.get(), "video/x-raw, width=640, height=480");
        s->text = media::held(media::ma(pipe, "textoverlay", n));
        s->fakesink = media::held(make_discard(pipe, n));
        if (!gst_element_link_many(s->src.get(), s->caps.get(), s->fakesink.get(), nullptr)) {
            dbg("video  ::: e: failed to link waiting source (%s)", n);
            linked = false;
        }
        if (s->audioasvideo != 1) {
            auto in = util::GRef<GstPad>::adopt(gst_element_get_static_pad(s->fakesink.get(), "sink"));
            gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_BUFFER, keep_probe_cb, s, nullptr);
        }
        s->queue = media::held(media::ma(pipe, "queue", n));
        if (!gst_element_link_many(s->fakesrc.get(), s->fakecaps.get(), s->queue.get(), nullptr)) {
            dbg("video  ::: e: failed to link waiting picture (%s)", n);
            linked = false;
        }
        tail = s->queue.get();
        s->src_name = GST_OBJECT_NAME(s->src.get());
        s->vprobe = add_buffer_probe(s->src.get(), video_detect_probe_cb, s);
        dbg("video  ::: Listening for video on port %d (%s) with probe %lu", s->vport.load(), "waiting",
            s->vprobe.load());
    } else if (st == stream_state::running) {
        GstElement* wave = nullptr;
        if (s->aport > 0) linked &= add_running_audio(v, s, &wave);
        if (s->audioasvideo == 1) {
            // The picture is the sound's: the video source and its caps leave the pipeline,
            // and the record lets go of them after they stopped.
            media::rn(pipe, s->src.get());
            media::rn(pipe, s->caps.get());
            s->caps.reset();
            s->src.reset();
            tail = wave;
        } else {
            dbg("video  ::: Listening for video on port %d (%s)", s->vport.load(), "running");
            s->src_name = GST_OBJECT_NAME(s->src.get());
            s->depay = media::held(media::ma(pipe, "rtph264depay", n));
            add_whole_picture_gate(s->depay.get());
            s->decode = media::held(media::ma(pipe, "avdec_h264", n));
            // And what the decoder itself finds it could not decode whole, it drops too.
            g_object_set(s->decode.get(), "output-corrupt", FALSE, nullptr);
            s->queue = media::held(media::ma(pipe, "queue", n));
            GstElement* head = add_video_head(v, s);
            if (!head || !gst_element_link_many(head, s->depay.get(), s->decode.get(), s->queue.get(), nullptr)) {
                dbg("video  ::: e: failed to link video (%s)", n);
                linked = false;
            }
            tail = s->queue.get();
        }
    } else {
        dbg("e: Invalid state for stream %s state %d", n, static_cast<int>(st));
    }

    s->vrate = media::held(media::ma(pipe, "videorate", n));
    if (s->scaled == 1) {
        s->scale = media::held(media::ma(pipe, "videoscale", n));
        s->scalecaps = media::held(media::ma(pipe, "capsfilter", prefix_of("capsfilter_videoscale_%s", n).c_str()));
        set_caps(s->scalecaps.get(), "video/x-raw, width=160, height=120");
        linked &= link_or_log(tail, s->scale.get(), n);
        linked &= link_or_log(s->scale.get(), s->scalecaps.get(), n);
        linked &= link_or_log(s->scalecaps.get(), s->vrate.get(), n);
    } else {
        linked &= link_or_log(tail, s->vrate.get(), n);
    }
    if (!tail) return linked;
    GstElement* last = s->vrate.get();
    if (st == stream_state::waiting) {
        linked &= link_or_log(s->vrate.get(), s->text.get(), n);
        last = s->text.get();
    }
    // The small tile gets its frame last, so the waiting text stays centred on the picture.
    if (s->scaled == 1) last = add_tile_frame(v, last, n, linked);
    linked &= link_or_log(last, v->dis.mixer.get(), n);
    return linked;
}

void video_release_own_sockets(vid* v) {
    for (gst_stream* s : {&v->s1, &v->s2}) {
        s->own_socket.reset();
        s->own_port = -1;
    }
}

void video_remove_stream(vid*, gst_stream* s) {
    if (gulong id = s->vprobe.exchange(0)) {
        dbg("video  ::: Removing stream vprobe %lu", id);
        remove_buffer_probe(s->src.get(), id);
    }
    if (gulong id = s->aprobe.exchange(0)) {
        dbg("video  ::: Removing stream aprobe %lu", id);
        remove_buffer_probe(s->audio.src.get(), id);
    }
    s->src_name.clear();
    s->audio.src_name.clear();
    clear_detections(s);
    clear_elements(s);
}

void video_take_detections(vid* v) {
    if (!v->pipe) return;
    // In the order the packets came, so the log tells the detections in that order.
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
    GstElement* src = media::ma(v->pipe.get(), "nicesrc", prefix);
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
