// The receive pipeline on the local loopback: waiting and running forms of both streams,
// detection, silence and rebuilds, the waiting texts, audio played on the chosen speaker and
// drawn as a wave, and build/teardown cycles that must release what they made.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "media/capture.h"
#include "media/receive.h"
#include "private_net_env.h"
#include "recv_support.h"
#include "util/clock.h"
#include "util/log.h"
#include "support/phase.h"

using namespace recv_test;

namespace {

std::string text_of(GstElement* overlay) {
    if (!overlay) return "(no overlay)";
    gchar* t = nullptr;
    g_object_get(overlay, "text", &t, nullptr);
    std::string s = t ? t : "";
    g_free(t);
    return s;
}

class RecvLocal : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(init_gui()) << "no display (DISPLAY=" << (getenv("DISPLAY") ? getenv("DISPLAY") : "") << ")";
        test_window::get().install();
        v = std::make_unique<vid>();
        v->udp_timeout = 2000000000ull;
        dbg("test   ::: %s", testing::UnitTest::GetInstance()->current_test_info()->name());
        mark = log_mark();
    }
    void TearDown() override {
        if (c.campipe.get()) cam_delete(&c);
        stop_pipeline(sender);
        stop_pipeline(sender2);
        if (v) video_kill_pipeline(v.get());
        util::clock_reset();
        EXPECT_EQ(off_thread.lines(), "") << "streaming threads wrote to the log";
    }
    // The local stream as the visit sets it up: the loopback port and a fresh start.
    void local_visit_setup() {
        v->s1.vport = 9999;
        v->s1.aport = 0;
        v->s2.audioasvideo = 0;
        video_clean_pipeline(v.get());
    }
    std::string log() const { return log_since(mark); }

    off_thread_log_watch off_thread;
    std::unique_ptr<vid> v;
    size_t mark = 0;
    GstElement* sender = nullptr;
    GstElement* sender2 = nullptr;
    cam c;
};

TEST_F(RecvLocal, LocalLoopDetectsFirstPacketRunsAndReturnsToWaitingOnSilence) {
    kt::phase phase;
    local_visit_setup();
    video_init_pipeline_extra(v.get(), nullptr);

    // Waiting form: a UDP source on 9999 with a detection probe, a black tile with text.
    KT_PHASE(phase, "waiting form: a UDP source on 9999 with a detection probe, a black tile with text");
    ASSERT_NE(v->pipe.get(), nullptr);
    EXPECT_STREQ(GST_OBJECT_NAME(v->pipe.get()), "vidpipe");
    GstElement* src = element(v.get(), "udpsrc_9999_local_udpsrc");
    ASSERT_NE(src, nullptr) << element_names(v.get());
    int port = 0;
    g_object_get(src, "port", &port, nullptr);
    EXPECT_EQ(port, 9999);
    EXPECT_EQ(v->s1.state, stream_state::waiting);
    EXPECT_NE(v->s1.vprobe, 0u);
    EXPECT_EQ(v->s1.video_microsecs, 0);
    EXPECT_EQ(text_of(v->s1.text.get()), "Connecting to local camera");
    EXPECT_NE(element(v.get(), "local_fakesink"), nullptr);
    EXPECT_EQ(element(v.get(), "local_avdec_h264"), nullptr);
    EXPECT_NE(log().find("video  ::: Listening for video on port 9999 (waiting) with probe"), std::string::npos)
        << log();

    // The sink's widget sits in the page's window before the sink starts.
    KT_PHASE(phase, "the sink's widget sits in the page's window before the sink starts");
    ASSERT_NE(v->widget_sink, nullptr);
    EXPECT_EQ(gtk_widget_get_toplevel(v->widget_sink), test_window::get().win);
    gboolean sync = TRUE, far = FALSE;
    g_object_get(v->dis.sink.get(), "sync", &sync, "force-aspect-ratio", &far, nullptr);
    EXPECT_FALSE(sync);
    EXPECT_TRUE(far);

    // Tiles: local small on top at 10,10; remote behind it.
    KT_PHASE(phase, "tiles: local small on top at 10,10; remote behind it");
    ASSERT_NE(v->dis.pad0.get(), nullptr);
    ASSERT_NE(v->dis.pad1.get(), nullptr);
    int xpos = 0, ypos = 0;
    guint z0 = 0, z1 = 0;
    g_object_get(v->dis.pad0.get(), "xpos", &xpos, "ypos", &ypos, "zorder", &z0, nullptr);
    g_object_get(v->dis.pad1.get(), "zorder", &z1, nullptr);
    // The pad carries the tile with its frame, so that the picture lands at 10,10.
    EXPECT_EQ(xpos, 10 - tile_frame_light - tile_frame_dark);
    EXPECT_EQ(ypos, 10 - tile_frame_light - tile_frame_dark);
    EXPECT_NE(element(v.get(), "local_frame_videobox"), nullptr) << element_names(v.get());
    EXPECT_NE(element(v.get(), "local_outline_videobox"), nullptr);
    EXPECT_EQ(element(v.get(), "kestrin_frame_videobox"), nullptr) << "only the small tile is framed";
    EXPECT_EQ(z0, 2u);
    EXPECT_EQ(z1, 1u);

    // Nothing arrives: the waiting stream never times out.
    KT_PHASE(phase, "nothing arrives: the waiting stream never times out");
    pump_for(v.get(), 200);
    util::clock_advance(10);
    pump_for(v.get(), 50);
    EXPECT_EQ(v->s1.state, stream_state::waiting);
    EXPECT_EQ(count_in(log(), "video  ::: Video start"), 1u);

    // The capture pipeline loops the test picture back to 9999 (and the tone to 9998).
    KT_PHASE(phase, "the capture pipeline loops the test picture back to 9999 (and the tone to 9998)");
    c.localport = 9999;
    c.testcam = 1;
    ASSERT_EQ(cam_setup(&c, 1), 1);
    GstElement* decoder = nullptr;
    ASSERT_TRUE(pump_until(v.get(), 10000, [&] { return (decoder = element(v.get(), "local_avdec_h264")) != nullptr; }))
        << "state " << stream_state_name(v->s1.state) << "\n" << log();
    EXPECT_EQ(v->s1.state, stream_state::running);
    const std::string after_detect = log();
    EXPECT_NE(after_detect.find("video  ::: Video stream detected on port 9999 (local).  Removing probe"),
              std::string::npos);
    EXPECT_NE(after_detect.find("video  ::: Setting room mode and resetting."), std::string::npos);
    EXPECT_EQ(count_in(after_detect, "video  ::: Video start"), 2u) << "exactly one rebuild";

    // Running form: the same port with a liveness probe, decoding into the local tile.
    KT_PHASE(phase, "running form: the same port with a liveness probe, decoding into the local tile");
    EXPECT_EQ(v->s1.text, nullptr);
    EXPECT_NE(v->s1.vprobe, 0u);
    EXPECT_NE(element(v.get(), "udpsrc_9999_local_udpsrc"), nullptr);
    EXPECT_NE(element(v.get(), "capsfilter_videoscale_local_capsfilter"), nullptr);
    buffer_counter frames;
    ASSERT_TRUE(frames.attach(decoder, "src"));
    ASSERT_TRUE(pump_until(v.get(), 10000, [&] { return frames.n >= 10; })) << "decoded " << frames.n;
    EXPECT_NE(v->s1.video_microsecs, 0);
    EXPECT_EQ(v->s1.state, stream_state::running);
    frames.detach();

    // The camera stops: nothing happens until two seconds of silence have passed.
    KT_PHASE(phase, "the camera stops: nothing happens until two seconds of silence have passed");
    cam_delete(&c);
    pump_for(v.get(), 300);
    EXPECT_EQ(count_in(log(), "video  ::: local video timeout; resetting"), 0u);
    util::clock_advance(1);
    pump_for(v.get(), 20);
    EXPECT_EQ(count_in(log(), "video  ::: local video timeout; resetting"), 0u) << "fired before 2 s";
    util::clock_advance(1);
    pump_for(v.get(), 20);
    EXPECT_EQ(count_in(log(), "video  ::: local video timeout; resetting"), 1u) << log();
    EXPECT_EQ(v->s1.state, stream_state::waiting);
    EXPECT_EQ(text_of(v->s1.text.get()), "Connecting to local camera");
    EXPECT_NE(element(v.get(), "local_fakesink"), nullptr) << element_names(v.get());
    EXPECT_EQ(count_in(log(), "video  ::: Video start"), 3u);
}

TEST_F(RecvLocal, RemoteWaitingText) {
    struct row {
        std::optional<std::string> msg;
        double absx, absy;
        std::string text;
        double want_x, want_y;
    };
    // The overlay's default absolute position, which is left alone unless both are set.
    const row rows[] = {
        {std::nullopt, 0, 0, "Please wait.  Your visit\nwill connect automatically\nat the scheduled time.", 0.5, 0.5},
        {std::string("Testing your speakers"), 0.8, 0.12, "Testing your speakers", 0.8, 0.12},
        {std::string("Say something"), 0, 0.12, "Say something", 0.5, 0.5},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        v->custom_msg = r.msg;
        v->absx = r.absx;
        v->absy = r.absy;
        video_init_pipeline_extra(v.get(), nullptr);
        ASSERT_NE(v->s2.text, nullptr);
        gchar* font = nullptr;
        int hal = -1, val = -1, lal = -1;
        double x = 0, y = 0;
        g_object_get(v->s2.text.get(), "font-desc", &font, "halignment", &hal, "valignment", &val, "line-alignment",
                     &lal, "x-absolute", &x, "y-absolute", &y, nullptr);
        EXPECT_EQ(text_of(v->s2.text.get()), r.text);
        EXPECT_STREQ(font, "arial 24");
        g_free(font);
        EXPECT_EQ(hal, 1);
        EXPECT_EQ(val, 4);
        EXPECT_EQ(lal, 0);
        EXPECT_DOUBLE_EQ(x, r.want_x);
        EXPECT_DOUBLE_EQ(y, r.want_y);
        video_kill_pipeline(v.get());
    }
}

TEST_F(RecvLocal, TeardownAndStepWithoutPipeline) {
    v->nice_stream[0] = 7;
    v->nice_stream[1] = 8;
    v->negotiated = 1;
    video_kill_pipeline(v.get());
    EXPECT_EQ(v->nice_stream[0], 0u);
    EXPECT_EQ(v->nice_stream[1], 0u);
    EXPECT_EQ(v->negotiated, 0);
    EXPECT_EQ(v->pipe.get(), nullptr);
    EXPECT_EQ(v->widget_sink, nullptr);

    // Without a pipeline the step does nothing, unless a rebuild was asked for.
    video_step_extra(v.get(), nullptr);
    EXPECT_EQ(v->pipe.get(), nullptr);
    v->needs_reset = 1;
    video_step_extra(v.get(), nullptr);
    EXPECT_NE(v->pipe.get(), nullptr);
    EXPECT_EQ(v->needs_reset, 0);
    // A build does not clear the request: a caller that set it gets one more rebuild.
    v->needs_reset = 1;
    video_init_pipeline_extra(v.get(), nullptr);
    EXPECT_EQ(v->needs_reset, 1);
    const size_t m = log_mark();
    video_step_extra(v.get(), nullptr);
    EXPECT_EQ(count_in(log_since(m), "video  ::: Video start"), 1u);
    EXPECT_EQ(v->needs_reset, 0);
}

// Running forms without any data: the build stamps both running streams, so the silence
// check runs from the build on. Local first; the rebuild restarts the remote stamps.
TEST_F(RecvLocal, SilenceChecksLocalFirstAndRebuildRestartsStamps) {
    v->s1.vport = 9999;
    v->s1.state = stream_state::running;
    v->s2.vport = 9997;
    v->s2.aport = 9998;
    v->s2.state = stream_state::running;
    video_init_pipeline_extra(v.get(), nullptr);
    const int64_t built = util::mono_usecs();
    EXPECT_GE(v->s1.video_microsecs, built - 1000000);
    EXPECT_NE(v->s2.video_microsecs, 0);
    EXPECT_NE(v->s2.audio_microsecs, 0);
    EXPECT_NE(element(v.get(), "kestrin_avdec_h264"), nullptr) << element_names(v.get());
    EXPECT_NE(element(v.get(), "audio_speexdec"), nullptr);
    EXPECT_EQ(element(v.get(), "kestrin_wavescope"), nullptr);

    util::clock_advance(3);
    video_step_extra(v.get(), nullptr);
    EXPECT_EQ(count_in(log(), "video  ::: local video timeout; resetting"), 1u);
    EXPECT_EQ(count_in(log(), "video  ::: remote audio timeout; resetting"), 0u) << "one per pass";
    EXPECT_EQ(v->s1.state, stream_state::waiting);
    EXPECT_EQ(v->s2.state, stream_state::running);
    const int64_t rebuilt = util::mono_usecs();
    EXPECT_GE(v->s2.audio_microsecs, rebuilt - 1000000) << "fresh stamps after the rebuild";

    video_step_extra(v.get(), nullptr);
    EXPECT_EQ(count_in(log(), "video  ::: remote audio timeout; resetting"), 0u);
    util::clock_advance(3);
    video_step_extra(v.get(), nullptr);
    // Audio is checked before video.
    EXPECT_EQ(count_in(log(), "video  ::: remote audio timeout; resetting"), 1u) << log();
    EXPECT_EQ(count_in(log(), "video  ::: remote video timeout; resetting"), 0u);
    EXPECT_EQ(v->s2.state, stream_state::waiting);
    EXPECT_EQ(v->s1.state, stream_state::waiting);
    // Waiting streams never time out.
    util::clock_advance(10);
    video_step_extra(v.get(), nullptr);
    EXPECT_EQ(count_in(log(), "timeout; resetting"), 2u);
}

TEST_F(RecvLocal, BusMessagesAreLoggedAndWindowRequestsAnswered) {
    v->s1.vport = 9999;
    video_init_pipeline_extra(v.get(), nullptr);
    GstBus* bus = gst_element_get_bus(v->pipe.get());
    GstElement* src = element(v.get(), "udpsrc_9999_local_udpsrc");
    ASSERT_NE(src, nullptr);

    // (Errors end the build: BusErrorStopsThePipelineAndRebuildsIt.)
    // A window request is answered (here: there is no foreign window) and never queued.
    gst_bus_post(bus, gst_message_new_element(GST_OBJECT(src), gst_structure_new_empty("prepare-window-handle")));
    EXPECT_NE(log().find("video  ::: e: prepare window with window xid 0"), std::string::npos);
    // Other element messages pass to the watch, which logs them only when verbose.
    verbose_mode = 1;
    gst_bus_post(bus, gst_message_new_element(GST_OBJECT(src), gst_structure_new_empty("kestrin-test")));
    pump_for(v.get(), 50);
    verbose_mode = 0;
    EXPECT_NE(log().find("element udpsrc_9999_local_udpsrc has structure kestrin-test"), std::string::npos);
    EXPECT_EQ(log().find("has structure prepare-window-handle"), std::string::npos);
    gst_object_unref(bus);
}

// Largest amplitude of one frequency over 100 ms windows of 16-bit samples at 8 kHz (Goertzel).
double tone_amplitude(const std::vector<int16_t>& x, double freq) {
    constexpr size_t win = 800;
    const double w = 2 * M_PI * freq / 8000.0, c = 2 * std::cos(w);
    double best = 0;
    for (size_t at = 0; at + win <= x.size(); at += win / 2) {
        double s1 = 0, s2 = 0;
        for (size_t i = at; i < at + win; i++) {
            double s = x[i] + c * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        best = std::max(best, 2 * std::sqrt(std::max(power, 0.0)) / double(win));
    }
    return best;
}

// Records PulseAudio sources (speakers' monitors) at once for a while, pumping the receive
// side meanwhile. A null sink's monitor takes up to two seconds to deliver its first data.
std::vector<std::vector<int16_t>> record(vid* v, const std::vector<std::string>& devices, int ms) {
    struct sink_data {
        std::mutex mu;
        std::vector<int16_t> samples;
    };
    std::vector<std::unique_ptr<sink_data>> data;
    std::string desc;
    for (size_t i = 0; i < devices.size(); i++) {
        data.push_back(std::make_unique<sink_data>());
        desc += "pulsesrc device=" + devices[i] +
                " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! fakesink name=rec" +
                std::to_string(i) + " sync=false ";
    }
    GstElement* p = start_pipeline(desc, [&](GstElement* pipe) {
        for (size_t i = 0; i < devices.size(); i++) {
            GstElement* rec = gst_bin_get_by_name(GST_BIN(pipe), ("rec" + std::to_string(i)).c_str());
            GstPad* pad = gst_element_get_static_pad(rec, "sink");
            gst_pad_add_probe(
                pad, GST_PAD_PROBE_TYPE_BUFFER,
                [](GstPad*, GstPadProbeInfo* info, gpointer d) {
                    auto* sd = static_cast<sink_data*>(d);
                    GstMapInfo map;
                    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
                    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
                        std::lock_guard<std::mutex> l(sd->mu);
                        auto* smp = reinterpret_cast<const int16_t*>(map.data);
                        sd->samples.insert(sd->samples.end(), smp, smp + map.size / 2);
                        gst_buffer_unmap(b, &map);
                    }
                    return GST_PAD_PROBE_OK;
                },
                data[i].get(), nullptr);
            gst_object_unref(pad);
            gst_object_unref(rec);
        }
    });
    if (!p) return {};
    pump_for(v, ms);
    stop_pipeline(p);
    std::vector<std::vector<int16_t>> out;
    for (auto& d : data) {
        std::lock_guard<std::mutex> l(d->mu);
        out.push_back(d->samples);
    }
    return out;
}

// Share of a picture's bytes that are not black.
double lit_share(GstBuffer* b) {
    GstMapInfo map;
    if (!gst_buffer_map(b, &map, GST_MAP_READ)) return 0;
    size_t lit = 0;
    for (size_t i = 0; i < map.size; i++) lit += map.data[i] > 32;
    double share = map.size ? double(lit) / double(map.size) : 0;
    gst_buffer_unmap(b, &map);
    return share;
}

TEST_F(RecvLocal, AudioAsVideoPlaysOnTheChosenSpeakerAndDrawsAWave) {
    kt::phase phase;
    // The wizard's speaker step: the test sound comes back on 9998.
    KT_PHASE(phase, "the wizard's speaker step: the test sound comes back on 9998");
    v->s2.aport = 9998;
    v->s2.vport = 0;
    v->s2.audioasvideo = 1;
    v->s2.state = stream_state::not_started;
    v->s1.state = stream_state::not_started;
    v->selected_spk_id = "Test_Speakers_Two";
    video_init_pipeline_extra(v.get(), nullptr);
    ASSERT_GE(v->num_spks, 2) << "the test environment's speakers are missing";
    ASSERT_NE(element(v.get(), "udpsrc_9998_kestrin_udpsrc"), nullptr) << element_names(v.get());
    EXPECT_NE(v->s2.vprobe, 0u);

    constexpr int freq = 1375;
    sender = start_pipeline(speex_sender("127.0.0.1", 9998, freq));
    ASSERT_NE(sender, nullptr);
    GstElement* wscaps = nullptr;
    ASSERT_TRUE(pump_until(v.get(), 10000, [&] {
        return (wscaps = element(v.get(), "capsfilter_wscaps_kestrin_capsfilter")) != nullptr;
    })) << log();
    EXPECT_EQ(v->s2.state, stream_state::running);
    EXPECT_NE(log().find("video  ::: Setting speaker to Test_Speakers_Two, "), std::string::npos) << log();
    ASSERT_NE(v->spk_id, nullptr);
    EXPECT_STREQ(v->spk_id, "Test_Speakers_Two");
    ASSERT_NE(v->spk_guid, nullptr);
    gchar* dev = nullptr;
    g_object_get(v->s2.audio.sink.get(), "device", &dev, nullptr);
    EXPECT_STREQ(dev, v->spk_guid);
    g_free(dev);
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(v->s2.audio.sink.get()), "GstPulseSink");
    double vol = 0;
    g_object_get(v->s2.audio.volume.get(), "volume", &vol, nullptr);
    EXPECT_DOUBLE_EQ(vol, 1.0);
    // No video source: only the audio has a liveness stamp.
    EXPECT_EQ(v->s2.src, nullptr);
    EXPECT_EQ(v->s2.vprobe, 0u);
    EXPECT_NE(v->s2.aprobe, 0u);
    EXPECT_EQ(v->s2.video_microsecs, 0);
    EXPECT_NE(v->s2.audio_microsecs, 0);

    // The wave picture: 640 x 480 frames with lines drawn on black.
    KT_PHASE(phase, "the wave picture: 640 x 480 frames with lines drawn on black");
    struct pic {
        std::atomic<int> frames{0}, lit{0}, width{0}, height{0};
    } seen;
    GstPad* wpad = gst_element_get_static_pad(wscaps, "src");
    gulong wid = gst_pad_add_probe(
        wpad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad* pad, GstPadProbeInfo* info, gpointer d) {
            auto* p = static_cast<pic*>(d);
            p->frames++;
            if (lit_share(GST_PAD_PROBE_INFO_BUFFER(info)) > 0.001) p->lit++;
            if (GstCaps* c = gst_pad_get_current_caps(pad)) {
                const GstStructure* st = gst_caps_get_structure(c, 0);
                int w = 0, h = 0;
                gst_structure_get_int(st, "width", &w);
                gst_structure_get_int(st, "height", &h);
                p->width = w;
                p->height = h;
                gst_caps_unref(c);
            }
            return GST_PAD_PROBE_OK;
        },
        &seen, nullptr);

    // The tone is played on the chosen speaker, not on the other one.
    KT_PHASE(phase, "the tone is played on the chosen speaker, not on the other one");
    device* one = v->dev_out.name && std::string(v->dev_out.name) != "Test_Speakers_Two" ? &v->dev_out : nullptr;
    for (device* d = &v->dev_out; d && !one; d = d->next)
        if (d->name && std::string(d->name) == "Test_Speakers_One") one = d;
    ASSERT_NE(one, nullptr);
    auto rec = record(v.get(), {std::string(v->spk_guid) + ".monitor", std::string(one->guid) + ".monitor"}, 3500);
    ASSERT_EQ(rec.size(), 2u);
    ASSERT_GT(rec[0].size(), 4000u);
    ASSERT_GT(rec[1].size(), 4000u);
    const double a_two = tone_amplitude(rec[0], freq), a_other = tone_amplitude(rec[1], freq);
    EXPECT_GT(a_two, 2000) << "tone amplitude on the chosen speaker";
    EXPECT_LT(a_other, 500) << "tone amplitude on the other speaker";
    EXPECT_GT(seen.frames, 5);
    EXPECT_GT(seen.lit, seen.frames / 2) << "wave frames with something drawn";
    EXPECT_EQ(seen.width, 640);
    EXPECT_EQ(seen.height, 480);
    gst_pad_remove_probe(wpad, wid);
    gst_object_unref(wpad);

    // Silence is the remote audio's time-out.
    KT_PHASE(phase, "silence is the remote audio's time-out");
    stop_pipeline(sender);
    pump_for(v.get(), 300);
    util::clock_advance(2);
    pump_for(v.get(), 20);
    EXPECT_EQ(count_in(log(), "video  ::: remote audio timeout; resetting"), 1u) << log();
    EXPECT_EQ(v->s2.state, stream_state::waiting);
    EXPECT_NE(element(v.get(), "udpsrc_9998_kestrin_udpsrc"), nullptr);
}

// Without a sound server there are no speakers: the remote sound is discarded and the
// picture still runs.
TEST_F(RecvLocal, NoSpeakersDiscardTheSound) {
    const char* old = getenv("PULSE_SERVER");
    const std::string saved = old ? old : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
    v->s2.vport = 9997;
    v->s2.aport = 9998;
    v->s2.state = stream_state::running;
    v->selected_spk_id = "Test_Speakers_Two";
    video_init_pipeline_extra(v.get(), nullptr);
    if (old) setenv("PULSE_SERVER", saved.c_str(), 1);
    else unsetenv("PULSE_SERVER");
    EXPECT_LE(v->num_spks, 0);
    EXPECT_NE(log().find("video  ::: No audio output devices found; using default."), std::string::npos) << log();
    ASSERT_NE(v->s2.audio.sink, nullptr);
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(v->s2.audio.sink.get()), "GstFakeSink");
    EXPECT_NE(element(v.get(), "kestrin_avdec_h264"), nullptr);
    EXPECT_EQ(log().find("video  ::: Setting speaker to"), std::string::npos);
}

// Every form of both branches is built and torn down again and again; what one cycle makes,
// it releases.
TEST_F(RecvLocal, BuildTeardownCyclesKeepDescriptorsAndMemoryStable) {
    v->s2.aport = 9998;
    auto cycle = [&](int i) {
        v->s1.vport = 9999;
        set_cycle_forms(v.get(), i);
        video_init_pipeline_extra(v.get(), nullptr);
        pump_for(v.get(), 0);
        video_kill_pipeline(v.get());
    };
    for (int i = 0; i < 20; i++) cycle(i);
    // Averages over several samples: the allocator and the buffer pools make single readings
    // jump by some MB either way.
    auto sample = [&](long& rss, int& fds) {
        pump_for(nullptr, 20);
        malloc_trim(0);
        rss = rss_kb();
        fds = open_fds();
    };
    long first = 0, last = 0;
    int fds_first = 1 << 30, fds_last = 1 << 30;
    for (int i = 0; i < 200; i++) {
        cycle(i);
        if (i % 20 == 19) {
            long rss;
            int fds;
            sample(rss, fds);
            std::printf("cycle %3d: fds %d, rss %ld kB\n", i + 1, fds, rss);
            // Transient descriptors (a sound server connection being closed) come and go.
            if (i < 100) first += rss, fds_first = std::min(fds_first, fds);
            else last += rss, fds_last = std::min(fds_last, fds);
        }
    }
    first /= 5;
    last /= 5;
    std::printf("200 cycles: fds %d -> %d, mean rss %ld kB -> %ld kB (%+ld kB)\n", fds_first, fds_last, first, last,
                last - first);
    EXPECT_LE(fds_last, fds_first);
    // One leaked pipeline holds MBs of picture buffers; a leak per cycle would show as hundreds.
    EXPECT_LT(last - first, 16 * 1024);
}

// Every object of the builds made while it exists, watched by weak pointers from the moment
// it is made: the pipeline, the display elements made before the page callback runs, and each
// element the build adds after it (those it takes out again included).
class build_watch {
public:
    GstElement* probe() const { return probe_; }
    build_watch() : saved_(video_new_pipeline_cb) {
        self() = this;
        video_new_pipeline_cb = on_new_pipeline;
    }
    ~build_watch() {
        video_new_pipeline_cb = saved_;
        self() = nullptr;
        for (watched& w : objs_)
            if (w.p) g_object_remove_weak_pointer(G_OBJECT(w.p), &w.p);
    }
    build_watch(const build_watch&) = delete;
    build_watch& operator=(const build_watch&) = delete;
    int builds() const { return builds_; }
    size_t watched_in(int build) const {
        return std::count_if(objs_.begin(), objs_.end(), [&](const watched& w) { return w.build == build; });
    }
    // Names of what is still alive of builds 1 to `up_to`.
    std::string alive(int up_to) const {
        std::string out;
        for (const watched& w : objs_)
            if (w.p && w.build <= up_to) out += w.name + " ";
        return out;
    }
    // Names of what is alive of build `build` but no longer in its pipeline: what the build
    // took out again must not be kept by the record.
    std::string outside(int build, GstElement* pipe) const {
        std::string out;
        for (const watched& w : objs_) {
            if (!w.p || w.build != build || w.p == pipe) continue;
            auto parent = util::GRef<GstObject>::adopt(gst_object_get_parent(GST_OBJECT(w.p)));
            if (parent.get() != GST_OBJECT(pipe)) out += w.name + " ";
        }
        return out;
    }

private:
    struct watched {
        gpointer p;
        std::string name;
        int build;
    };
    std::list<watched> objs_;  // list: the weak pointers point into its nodes
    video_new_pipeline_fn saved_;
    int builds_ = 0;
    GstElement* probe_ = nullptr;  // lives for the process

    static build_watch*& self() {
        static build_watch* w = nullptr;
        return w;
    }
    void watch(GstElement* e) {
        // The echo probe is one element for the life of the process, handed from build to
        // build; the test below checks that a teardown lets go of it.
        if (g_strcmp0(GST_OBJECT_NAME(e), "kestrin_echoprobe") == 0) {
            probe_ = e;
            return;
        }
        objs_.push_back({e, GST_OBJECT_NAME(e), builds_});
        g_object_add_weak_pointer(G_OBJECT(e), &objs_.back().p);
    }
    static void on_added(GstBin*, GstElement* e, gpointer self) { static_cast<build_watch*>(self)->watch(e); }
    static void on_new_pipeline(vid* v, void* data) {
        build_watch* w = self();
        w->builds_++;
        w->watch(v->pipe.get());
        GstIterator* it = gst_bin_iterate_elements(GST_BIN(v->pipe.get()));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            w->watch(GST_ELEMENT(g_value_get_object(&item)));
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
        g_signal_connect(v->pipe.get(), "element-added", G_CALLBACK(on_added), w);
        if (w->saved_) w->saved_(v, data);
    }
};

// Spoils the next `left` builds the way a real fault would show: before the build links the
// local tile's videorate, another source already feeds it, so that link fails.
class link_spoiler {
public:
    explicit link_spoiler(int spoiled) : left_(spoiled), saved_(video_new_pipeline_cb) {
        self() = this;
        video_new_pipeline_cb = on_new_pipeline;
    }
    ~link_spoiler() {
        video_new_pipeline_cb = saved_;
        self() = nullptr;
    }
    link_spoiler(const link_spoiler&) = delete;
    link_spoiler& operator=(const link_spoiler&) = delete;
    int builds() const { return builds_; }

private:
    int left_;
    video_new_pipeline_fn saved_;
    int builds_ = 0;
    static link_spoiler*& self() {
        static link_spoiler* s = nullptr;
        return s;
    }
    static void on_new_pipeline(vid* v, void* data) {
        link_spoiler* s = self();
        s->builds_++;
        if (s->left_ > 0) {
            s->left_--;
            GstElement* other = gst_element_factory_make("videotestsrc", "spoiler");
            gst_bin_add(GST_BIN(v->pipe.get()), other);
            g_signal_connect(v->pipe.get(), "element-added", G_CALLBACK(on_added), other);
        }
        if (s->saved_) s->saved_(v, data);
    }
    static void on_added(GstBin*, GstElement* e, gpointer other) {
        if (g_strcmp0(GST_OBJECT_NAME(e), "local_videorate") == 0) gst_element_link(GST_ELEMENT(other), e);
    }
};

// Graphs written into the test's GST_DEBUG_DUMP_DOT_DIR (tests/media_recv.cmake) by failures.
size_t failure_graphs() {
    const char* dir = getenv("GST_DEBUG_DUMP_DOT_DIR");
    if (!dir) return 0;
    size_t n = 0;
    if (GDir* d = g_dir_open(dir, 0, nullptr)) {
        while (const char* f = g_dir_read_name(d))
            if (std::strstr(f, "vidpipe-failed")) n++;
        g_dir_close(d);
    }
    return n;
}

bool playing(vid* v) {
    GstState now = GST_STATE_VOID_PENDING;
    return v->pipe && gst_element_get_state(v->pipe.get(), &now, nullptr, 0) != GST_STATE_CHANGE_FAILURE &&
           now == GST_STATE_PLAYING;
}

// A build whose link fails is not started: its graph is written and the step rebuilds it.
// A fault that stays is given up after the bound; one that goes is followed by a running
// pipeline.
TEST_F(RecvLocal, FailedBuildIsNotStartedAndTheRebuildIsBounded) {
    ASSERT_NE(getenv("GST_DEBUG_DUMP_DOT_DIR"), nullptr) << "tests/media_recv.cmake sets it";
    ASSERT_EQ(g_mkdir_with_parents(getenv("GST_DEBUG_DUMP_DOT_DIR"), 0700), 0);
    struct row {
        int spoiled;  // builds that fail
        int builds;   // builds made in all
        bool runs;    // whether the last one plays
    };
    const row rows[] = {{1, 2, true}, {100, 1 + receive_retry_limit, false}};
    for (const row& r : rows) {
        SCOPED_TRACE("spoiled builds: " + std::to_string(r.spoiled));
        local_visit_setup();
        const size_t graphs = failure_graphs();
        const size_t at = log_mark();
        link_spoiler spoiler(r.spoiled);
        EXPECT_FALSE(video_init_pipeline_extra(v.get(), nullptr));
        EXPECT_FALSE(playing(v.get())) << "a failed build is not started";
        EXPECT_EQ(failure_graphs(), graphs + 1) << "one graph for the failure";
        EXPECT_EQ(v->needs_reset, 1) << "the step's rebuild is asked for";

        const std::string last_line = r.runs ? "" : "not rebuilding after";
        ASSERT_TRUE(pump_until(v.get(), 10000, [&] {
            return spoiler.builds() == r.builds && v->needs_reset == 0 &&
                   (r.runs ? playing(v.get()) : log_since(at).find(last_line) != std::string::npos);
        })) << "builds " << spoiler.builds() << "\n" << log_since(at);
        for (int i = 0; i < 5; i++) video_step_extra(v.get(), nullptr);
        EXPECT_EQ(spoiler.builds(), r.builds) << "no rebuild past the bound";
        EXPECT_EQ(failure_graphs(), graphs + std::min(r.spoiled, r.builds));
        EXPECT_EQ(playing(v.get()), r.runs);
        EXPECT_EQ(count_in(log_since(at), " to local_videorate (local)"), size_t(std::min(r.spoiled, r.builds)))
            << "the failed link is named";
        video_kill_pipeline(v.get());
    }
}

// An error on the running pipeline's bus ends in the same place: the pipeline stops, its
// graph is written, and it is rebuilt and runs again.
TEST_F(RecvLocal, BusErrorStopsThePipelineAndRebuildsIt) {
    local_visit_setup();
    link_spoiler counter(0);
    ASSERT_TRUE(video_init_pipeline_extra(v.get(), nullptr));
    ASSERT_TRUE(pump_until(v.get(), 5000, [&] { return playing(v.get()); }));
    const size_t graphs = failure_graphs();
    GstElement* src = element(v.get(), "udpsrc_9999_local_udpsrc");
    ASSERT_NE(src, nullptr);
    GST_ELEMENT_ERROR(src, RESOURCE, READ, ("test error"), ("posted by the test"));
    ASSERT_TRUE(pump_until(v.get(), 5000, [&] { return counter.builds() == 2 && playing(v.get()); }))
        << log();
    EXPECT_EQ(failure_graphs(), graphs + 1);
    EXPECT_NE(log().find("video  ::: e: udpsrc_9999_local_udpsrc: test error"), std::string::npos) << log();
    EXPECT_NE(log().find("an element of the receive pipeline failed; rebuilding (1 of 3)"), std::string::npos);
}

// The record holds references of its own to the elements it names; a teardown must leave
// nothing of its build alive all the same: not the pipeline, not one of its elements, not the
// ones the build took out again. Likewise the rebuild the step makes, before the new build.
// Every form of both branches.
TEST_F(RecvLocal, TeardownLeavesNothingOfTheBuildAlive) {
    v->s2.aport = 9998;
    build_watch watch;
    for (int i = 0; i < 4; i++) {
        v->s1.vport = 9999;
        set_cycle_forms(v.get(), i);
        const std::string form = "form " + std::to_string(i) + " (local " + stream_state_name(v->s1.state) +
                                 ", remote " + stream_state_name(v->s2.state) +
                                 (v->s2.audioasvideo ? " audio as video)" : ")");
        video_init_pipeline_extra(v.get(), nullptr);
        pump_for(v.get(), 50);
        const int first = watch.builds();
        ASSERT_GT(watch.watched_in(first), 10u) << form;
        EXPECT_EQ(watch.outside(first, v->pipe.get()), "") << form << ": taken out of the pipeline, still alive";

        v->needs_reset = 1;
        video_step_extra(v.get(), nullptr);
        ASSERT_EQ(watch.builds(), first + 1) << form << ": the step rebuilt";
        EXPECT_TRUE(pump_until(nullptr, 2000, [&] { return watch.alive(first).empty(); }))
            << form << ", after the step's rebuild, still alive: " << watch.alive(first);

        video_kill_pipeline(v.get());
        EXPECT_TRUE(pump_until(nullptr, 2000, [&] { return watch.alive(first + 1).empty(); }))
            << form << ", after the teardown, still alive: " << watch.alive(first + 1);
        if (GstElement* probe = watch.probe()) {
            GstObject* parent = gst_object_get_parent(GST_OBJECT(probe));
            EXPECT_EQ(parent, nullptr) << form << ": the echo probe is still in the torn-down pipeline";
            if (parent) gst_object_unref(parent);
        }
    }
}

}  // namespace
