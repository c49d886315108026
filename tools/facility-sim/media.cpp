// The remote party: sends a moving test picture as H.264 RTP and a test tone as Speex RTP to
// the addresses the client reported, and receives and decodes the client's own media at the
// ports handed out in visit_info, counting packets and frames per stream.
#include "sim.h"

namespace sim {

namespace {

// Runs on streaming threads: counts and returns, nothing else.
GstPadProbeReturn count_packets(GstPad*, GstPadProbeInfo* info, gpointer data) {
    // Relaxed order is enough because the counters are independent totals and no other data is
    // published through them.
    auto* c = static_cast<media_counter*>(data);
    if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info)) {
        c->packets.fetch_add(1, std::memory_order_relaxed);
        c->bytes.fetch_add(gst_buffer_get_size(b), std::memory_order_relaxed);
    }
    return GST_PAD_PROBE_OK;
}

// Attached to the sinks behind the decoders, so it counts decoded output and not arrivals. For
// sound, a "frame" is one buffer of decoded samples.
GstPadProbeReturn count_frames(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* c = static_cast<media_counter*>(data);
    if (GST_PAD_PROBE_INFO_BUFFER(info)) c->frames.fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

// Attaches a counter to a named element's pad. A missing element or pad is passed over without an
// error, and its counter then stays at zero, so the names must match the pipeline text. The probe
// keeps the bare pointer c, so the counter must stay at the same address until the pipeline has
// stopped.
void probe(GstElement* pipeline, const char* element, const char* pad, GstPadProbeCallback fn, media_counter* c) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), element);
    if (!e) return;
    GstPad* p = gst_element_get_static_pad(e, pad);
    if (p) {
        gst_pad_add_probe(p, GST_PAD_PROBE_TYPE_BUFFER, fn, c, nullptr);
        gst_object_unref(p);
    }
    gst_object_unref(e);
}

// Owned by the bus watch: launch allocates it, and the watch's destroy function deletes it when
// the watch is removed. It points at the app, which must therefore outlive each pipeline.
struct bus_ctx {
    sim_app* app;
    std::string what;
};

// Runs on the main loop, unlike the pad probes, so it may write the journal. An error is only
// recorded; the pipeline stays in place until its owner stops it. The watch is kept because
// stop_pipeline removes it.
gboolean on_bus(GstBus*, GstMessage* m, gpointer data) {
    auto* ctx = static_cast<bus_ctx*>(data);
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(m) == GST_MESSAGE_WARNING) {
        GError* err = nullptr;
        gchar* dbg = nullptr;
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) gst_message_parse_error(m, &err, &dbg);
        else gst_message_parse_warning(m, &err, &dbg);
        jvalue f = jvalue::object();
        f.set("pipeline", ctx->what);
        f.set("level", GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR ? "error" : "warning");
        f.set("message", err ? err->message : "");
        journal_write(ctx->app->jr, "media_error", std::move(f));
        g_clear_error(&err);
        g_free(dbg);
    }
    return G_SOURCE_CONTINUE;
}

GstElement* launch(sim_app& app, const std::string& desc, const std::string& what, std::string& error) {
    GError* err = nullptr;
    GstElement* p = gst_parse_launch(desc.c_str(), &err);
    // gst_parse_launch can return a partly built pipeline together with an error. That counts as
    // failure too, and the partial pipeline is released.
    if (!p || err) {
        error = err ? err->message : "pipeline could not be made";
        g_clear_error(&err);
        if (p) gst_object_unref(p);
        return nullptr;
    }
    // The watch is in place before a caller starts the pipeline, so start-up errors reach the
    // journal as well. The caller owns the returned pipeline and ends it with stop_pipeline.
    GstBus* bus = gst_element_get_bus(p);
    gst_bus_add_watch_full(bus, G_PRIORITY_DEFAULT, on_bus, new bus_ctx{&app, what},
                           [](gpointer d) { delete static_cast<bus_ctx*>(d); });
    gst_object_unref(bus);
    return p;
}

void set_socket(GstElement* pipeline, const char* name, GSocket* s) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), name);
    if (!e) return;
    // The simulator owns the socket; the element must neither bind nor close it.
    g_object_set(e, "socket", s, "close-socket", FALSE, nullptr);
    gst_object_unref(e);
}

// Going to the NULL state ends the streaming threads, so once this returns no probe touches the
// counters and their owner may be freed. Removing the watch also frees its bus_ctx. The caller's
// pointer is cleared, which makes a second call do nothing.
void stop_pipeline(GstElement*& p) {
    if (!p) return;
    gst_element_set_state(p, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(p);
    gst_bus_remove_watch(bus);
    gst_object_unref(bus);
    gst_object_unref(p);
    p = nullptr;
}

// Writes running totals, not differences, and only when packets or frames have changed. With 300
// packets reported and 330 now, the entry says 330; if the next tick still finds 330, nothing is
// written. The flag selects the receiving form, with "port" and a frame count, over the sending
// form with "to".
void report(sim_app& app, const char* event, long csn, const char* stream, const std::string& peer, media_counter& c,
            bool frames) {
    // The streaming threads go on counting during these reads, so packets and bytes in one entry
    // may differ by a packet in flight.
    uint64_t pk = c.packets.load(std::memory_order_relaxed);
    uint64_t fr = c.frames.load(std::memory_order_relaxed);
    if (pk == c.reported_packets && fr == c.reported_frames) return;
    c.reported_packets = pk;
    c.reported_frames = fr;
    jvalue f = jvalue::object();
    f.set("csn", csn);
    f.set("stream", stream);
    f.set(frames ? "port" : "to", peer);
    f.set("packets", long(pk));
    f.set("bytes", long(c.bytes.load(std::memory_order_relaxed)));
    if (frames) f.set("frames", long(fr));
    journal_write(app.jr, event, std::move(f));
}

// The remote party's picture as a pipeline fragment ending in raw 640x480 video. "facility":
// a cool-coloured room with a door, a desk, a moving ball, the label "Facility" and a clock,
// so that a person can tell it from their own camera at a glance.
std::string remote_picture(const std::string& scene) {
    const std::string caps = "framerate=30/1";
    // Every name other than "facility" gives the plain ball. Both branches end in the same I420
    // caps, so the encoder that follows sees one format.
    if (scene != "facility")
        return "videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=640,height=480," + caps;
    // Later sinks are drawn over earlier ones. The door starts at y=120 and is 260 high, so it
    // ends at 380, where the desk begins; the desk's 100 lines then reach the bottom edge at 480.
    // The ball's layer needs AYUV because its background is transparent, and without an alpha
    // channel it would cover the room.
    return "videotestsrc is-live=true pattern=gradient foreground-color=0xff8fa3b8 background-color=0xff3c4f66 "
           "! video/x-raw,width=640,height=480," + caps + " ! fac_scene.sink_0 "
           "videotestsrc is-live=true pattern=solid-color foreground-color=0xff54606e "
           "! video/x-raw,width=130,height=260," + caps + " ! fac_scene.sink_1 "
           "videotestsrc is-live=true pattern=solid-color foreground-color=0xff1f3a5f "
           "! video/x-raw,width=640,height=100," + caps + " ! fac_scene.sink_2 "
           "videotestsrc is-live=true pattern=ball foreground-color=0xfff39c12 background-color=0x00000000 "
           "! video/x-raw,format=AYUV,width=640,height=480," + caps + " ! fac_scene.sink_3 "
           "compositor name=fac_scene background=black sink_1::xpos=70 sink_1::ypos=120 sink_2::xpos=0 "
           "sink_2::ypos=380 ! video/x-raw,width=640,height=480 ! videoconvert "
           "! textoverlay text=Facility valignment=top halignment=center font-desc=\"Sans Bold 36\" shaded-background=true "
           "! clockoverlay time-format=%H:%M:%S valignment=bottom halignment=right font-desc=\"Sans 20\" "
           "shaded-background=true ! videoconvert ! video/x-raw,format=I420,width=640,height=480," + caps;
}

// The remote party's voice as a live source: a tone, or a file followed by silence (mixed
// over a silent live source, so packets keep coming after the file ends).
std::string remote_voice(const std::string& file) {
    // Both variants begin with a space because they are appended straight after the video sink's
    // port number, which would otherwise run into the element name.
    if (file.empty()) return " audiotestsrc is-live=true wave=sine freq=440 volume=0.3";
    // Both inputs are brought to 8000 Hz mono before the mixer. voice_mix may be referred to ahead
    // of its definition, because the parser resolves named links after reading the whole text.
    return " audiotestsrc is-live=true wave=silence ! audio/x-raw,rate=8000,channels=1 ! voice_mix. "
           "filesrc location=\"" + file + "\" ! wavparse ! audioconvert ! audioresample "
           "! audio/x-raw,rate=8000,channels=1 ! voice_mix. "
           "audiomixer name=voice_mix ! audioconvert ! audioresample";
}

}  // namespace

bool media_recv_start(sim_app& app, visit& v, std::string& error) {
    media_recv& r = v.recv;
    // Port 0 lets the system choose a free port for each stream. If a later step fails, sockets
    // already bound stay in v.recv until media_recv_stop or a new start resets them.
    r.vsock.reset(udp_bind(app.opt.listen, 0, false, error));
    r.asock.reset(udp_bind(app.opt.listen, 0, false, error));
    if (!r.vsock || !r.asock) return false;
    // Blocking reads belong to udpsrc; the simulator only lends the sockets.
    g_socket_set_blocking(r.vsock.get(), TRUE);
    g_socket_set_blocking(r.asock.get(), TRUE);
    // udpsrc cannot tell what arrives, so its caps name the codec and payload type, 96 for video
    // and 110 for sound, as the sending side uses. The sinks have async=false so that start-up
    // does not wait for a first packet that the client may never send. A kept sound file grows by
    // 8000 samples of two bytes a second, so 48000 bytes are three seconds.
    std::string desc =
        "udpsrc name=vsrc caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96\" "
        "! rtph264depay ! avdec_h264 ! fakesink name=vsink sync=false async=false "
        "udpsrc name=asrc caps=\"application/x-rtp,media=audio,clock-rate=8000,encoding-name=SPEEX,payload=110\" "
        "! rtpspeexdepay ! speexdec ! ";
    // The decoded sound as it comes, unbuffered, so its length tells how much has arrived.
    if (!app.opt.keep_audio.empty())
        desc += "audioconvert ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! filesink name=asink buffer-mode=unbuffered "
                "sync=false async=false location=\"" + app.opt.keep_audio + "/audio-" + std::to_string(v.csn) + ".s16\"";
    else
        desc += "fakesink name=asink sync=false async=false";
    r.pipeline = launch(app, desc, "receive", error);
    if (!r.pipeline) return false;
    // The sockets must be handed over before the pipeline starts, or udpsrc would open ones of its
    // own and listen on other ports.
    set_socket(r.pipeline, "vsrc", r.vsock.get());
    set_socket(r.pipeline, "asrc", r.asock.get());
    // Packets are counted where they enter and frames where decoded data ends up, so a stream with
    // packets but no frames arrived without being decoded. Both sound variants call their sink
    // "asink", so one probe call serves either.
    probe(r.pipeline, "vsrc", "src", count_packets, &r.video);
    probe(r.pipeline, "asrc", "src", count_packets, &r.audio);
    probe(r.pipeline, "vsink", "sink", count_frames, &r.video);
    probe(r.pipeline, "asink", "sink", count_frames, &r.audio);
    // Only an immediate refusal is caught here. Errors after the start arrive through on_bus.
    if (gst_element_set_state(r.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        error = "receive pipeline does not start";
        stop_pipeline(r.pipeline);
        return false;
    }
    return true;
}

void media_recv_stop(sim_app& app, visit& v) {
    // Journals the last counts while the pipeline still exists, because media_tick skips visits
    // without one. The sockets are released after the pipeline that borrows them, and the whole
    // function can be repeated without effect.
    media_tick(app);
    stop_pipeline(v.recv.pipeline);
    v.recv.vsock.reset();
    v.recv.asock.reset();
}

bool media_send_start(sim_app& app, long csn, const std::string& ahost, const std::string& vhost, std::string& error) {
    // Both addresses are checked before the running stream is touched, so a malformed request
    // leaves the old one playing.
    gobj<GSocketAddress> a(parse_host_port(ahost)), vv(parse_host_port(vhost));
    if (!a || !vv) {
        error = "ahost0/vhost0 are not address:port";
        return false;
    }
    // A new start replaces the stream of the same csn. Stopping it before the limit check frees
    // its place, so a restart succeeds even when the table is full. If a later step fails, the csn
    // is left with no stream.
    media_send_stop(app, csn);
    if (app.senders.size() >= max_senders) {
        error = "too many remote parties streaming";
        return false;
    }
    // Held on the heap because the probes keep pointers to its counters. Moving the unique_ptr
    // into app.senders later does not move the object itself.
    auto s = std::make_unique<media_send>();
    s->audio_to = addr_text(a.get());
    s->video_to = addr_text(vv.get());
    // The host is written out again from the parsed address, so the pipeline text receives a plain
    // numeric address and not the client's own string.
    auto host_of = [](GSocketAddress* sa) {
        gchar* h = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(sa)));
        std::string r = h;
        g_free(h);
        return r;
    };
    auto port_of = [](GSocketAddress* sa) { return std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(sa))); };
    // Parameter sets go with every key frame, so a receiver that starts late decodes within a second.
    std::string desc =
        remote_picture(app.opt.remote_scene) +
        " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 bitrate=512 ! video/x-h264,profile=high "
        "! rtph264pay pt=96 config-interval=-1 ! udpsink name=vsink sync=false async=false host=" +
        host_of(vv.get()) + " port=" + port_of(vv.get()) +
        remote_voice(app.opt.remote_voice) + " ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! speexenc ! rtpspeexpay pt=110 ! udpsink name=asink sync=false async=false host=" +
        host_of(a.get()) + " port=" + port_of(a.get());
    // Picture and sound are separate branches of one pipeline, so they start, stop and report
    // errors together. At 30 frames a second, key-int-max=30 gives at least one key frame a
    // second.
    s->pipeline = launch(app, desc, "send", error);
    if (!s->pipeline) return false;
    // One socket serves both sinks, each of which keeps its own destination host and port. When
    // there is none, each udpsink opens its own.
    if (GSocket* out = outgoing_socket(app)) {
        set_socket(s->pipeline, "vsink", out);
        set_socket(s->pipeline, "asink", out);
    }
    probe(s->pipeline, "vsink", "sink", count_packets, &s->video);
    probe(s->pipeline, "asink", "sink", count_packets, &s->audio);
    if (gst_element_set_state(s->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        error = "send pipeline does not start";
        stop_pipeline(s->pipeline);
        return false;
    }
    jvalue f = jvalue::object();
    f.set("csn", csn);
    f.set("audio_to", s->audio_to);
    f.set("video_to", s->video_to);
    f.set("from_stun_port", outgoing_socket(app) != nullptr);
    journal_write(app.jr, "media_send_start", std::move(f));
    // Stored only once the pipeline has started, so the failure paths above never leave a dead
    // entry in the table.
    app.senders[csn] = std::move(s);
    return true;
}

// Does nothing for an unknown csn, so media_send_start can call it without checking. The pipeline
// is stopped before the counters are read, which makes the journaled totals final.
void media_send_stop(sim_app& app, long csn) {
    auto it = app.senders.find(csn);
    if (it == app.senders.end()) return;
    stop_pipeline(it->second->pipeline);
    jvalue f = jvalue::object();
    f.set("csn", csn);
    f.set("video_packets", long(it->second->video.packets.load()));
    f.set("audio_packets", long(it->second->audio.packets.load()));
    journal_write(app.jr, "media_send_stop", std::move(f));
    app.senders.erase(it);
}

// Each stop erases its entry, so the loop takes the first one afresh until the map is empty
// instead of holding an iterator. The visits themselves stay in app.visits; only their receiving
// side is shut down.
void media_stop_all(sim_app& app) {
    while (!app.senders.empty()) media_send_stop(app, app.senders.begin()->first);
    for (auto& [code, v] : app.visits) media_recv_stop(app, *v);
}

void media_tick(sim_app& app) {
    for (auto& [csn, s] : app.senders) {
        report(app, "media_sent", csn, "video", s->video_to, s->video, false);
        report(app, "media_sent", csn, "audio", s->audio_to, s->audio, false);
    }
    for (auto& [code, v] : app.visits) {
        // Passes over visits whose receiving has not started or has already been stopped.
        if (!v->recv.pipeline) continue;
        report(app, "media_received", v->csn, "video", v->video_host, v->recv.video, true);
        report(app, "media_received", v->csn, "audio", v->audio_host, v->recv.audio, true);
    }
}

}  // namespace sim
