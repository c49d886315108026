// Echo cancellation on the loop bed: both speakers are heard by the microphone about 60 ms
// later and 6 dB down (in-pipewire.sh --loop). The remote party speaks through a visit's
// receive pipeline; what the client sends is decoded here, where the facility would hear it.
// With the processing on, the remote party's echo in it must be far below the run without,
// also after a stall rebuild and a speaker change, while the user's own voice still goes out.
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/flow.h"
#include "gui/config.h"
#include "gui/pages.h"
#include "gui/visit.h"
#include "media/capture.h"
#include "media/devices.h"
#include "media/receive.h"
#include "pages/pages_env.h"
#include "sound/sound_support.h"

using namespace std::chrono_literals;
using namespace pages_test;
using namespace sound_test;

namespace {

constexpr int far_vport = 47410, far_aport = 47412, sent_port = 47414;

std::string data_file(const char* name) {
    const char* dir = std::getenv("KESTRIN_SOUND_DATA");
    return std::string(dir ? dir : ".") + "/" + name;
}

// A pipeline of the test's own from a description; stopped and released with the object.
struct Pipeline {
    GstElement* pipe = nullptr;
    explicit Pipeline(const std::string& d) {
        GError* err = nullptr;
        pipe = gst_parse_launch(d.c_str(), &err);
        if (err) {
            ADD_FAILURE() << err->message << " in " << d;
            g_clear_error(&err);
        }
        if (pipe) gst_element_set_state(pipe, GST_STATE_PLAYING);
    }
    ~Pipeline() {
        if (!pipe) return;
        gst_element_set_state(pipe, GST_STATE_NULL);
        gst_object_unref(pipe);
    }
};

// The remote party of a visit: a picture, and the far-end voice from its start. The voice
// comes as the facility simulator sends it: in blocks of 128 ms, each block's six or seven
// packets at once.
std::string far_end() {
    return "videotestsrc is-live=true ! video/x-raw,width=640,height=480,framerate=30/1 ! videoconvert ! "
           "x264enc tune=zerolatency speed-preset=superfast key-int-max=30 ! rtph264pay pt=96 config-interval=1 ! "
           "udpsink sync=false host=127.0.0.1 port=" + std::to_string(far_vport) +
           " filesrc location=" + data_file("far.wav") + " ! wavparse ! audioconvert ! audioresample ! "
           "audio/x-raw,format=S16LE,rate=8000,channels=1 ! audiobuffersplit output-buffer-duration=16/125 ! "
           "identity sync=true ! speexenc ! rtpspeexpay pt=110 ! "
           "udpsink sync=false host=127.0.0.1 port=" + std::to_string(far_aport);
}

// What the client sends, decoded as the facility does, collected from `from` on for `span`.
level sent_level(std::chrono::milliseconds from, std::chrono::milliseconds span) {
    Pipeline rx("udpsrc port=" + std::to_string(sent_port) +
                " caps=\"application/x-rtp,media=audio,clock-rate=8000,encoding-name=SPEEX,payload=110\" ! "
                "rtpspeexdepay ! speexdec ! audioconvert ! audio/x-raw,format=F32LE,channels=1,rate=8000 ! "
                "appsink name=out sync=false");
    std::vector<float> got;
    if (!rx.pipe) return {};
    GstElement* sink = gst_bin_get_by_name(GST_BIN(rx.pipe), "out");
    const auto start = std::chrono::steady_clock::now(), end = start + from + span;
    while (std::chrono::steady_clock::now() < end) {
        GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_MSECOND);
        pump_for(1ms);
        if (!s) continue;
        if (std::chrono::steady_clock::now() - start >= from) {
            GstMapInfo m;
            GstBuffer* b = gst_sample_get_buffer(s);
            if (b && gst_buffer_map(b, &m, GST_MAP_READ)) {
                auto* f = reinterpret_cast<const float*>(m.data);
                got.insert(got.end(), f, f + m.size / sizeof(float));
                gst_buffer_unmap(b, &m);
            }
        }
        gst_sample_unref(s);
    }
    gst_object_unref(sink);
    return level_of(got);
}

class EchoCancel : public testing::Test {
protected:
    void SetUp() override {
        if (!init_toolkits()) GTEST_SKIP() << "no display";
        if (!std::getenv("KESTRIN_SOUND_LOOP")) GTEST_SKIP() << "needs the loop bed (tests/sound/in-pipewire.sh --loop)";
        vs = new_station();
    }
    void TearDown() override {
        stop();
        close_station(vs);
    }
    // A visit's sound both ways, with the processing on or off.
    void start(bool processing) {
        vs->c.voice_processing = processing ? 1 : 0;
        vs->c.audio_clients = "127.0.0.1:" + std::to_string(sent_port);
        ASSERT_EQ(cam_setup(&vs->c, 1), 1);
        start_visit_media(vs, far_vport, far_aport);
    }
    void stop() {
        if (!vs) return;
        kestrin_gui_video_stop(vs);
        cam_delete(&vs->c);
        video_kill_pipeline(&vs->v);
        kestrin_gui_config_stop(vs);
    }
    // The level of the remote party's echo in the sent sound, once the remote sound plays:
    // the first seconds let the canceller find the echo's delay.
    level echo_level() {
        Pipeline remote(far_end());
        bool playing = media_until(vs, [&] { return vs->v.s2.state == stream_state::running && vs->v.s2.audio.sink; }, 15s);
        EXPECT_TRUE(playing) << "remote state " << stream_state_name(vs->v.s2.state);
        return sent_level(5000ms, 4000ms);
    }
    // The user's own voice in the sent sound while the remote party is silent.
    level near_level() {
        Player near("filesrc location=" + data_file("near.wav") + " ! wavparse", "micfeed");
        return sent_level(1000ms, 3000ms);
    }
    kestrin_video_station* vs = nullptr;
};

TEST_F(EchoCancel, TheRemotePartysEchoIsCancelledAndTheUsersVoiceGoesOut) {
    start(false);
    const level echo_off = echo_level();
    const level near_off = near_level();
    stop();
    ASSERT_GT(echo_off.rms_db(), -45) << "the loop bed brings no echo back";

    start(true);
    const level echo_on = echo_level();
    EXPECT_LE(echo_on.rms_db(), echo_off.rms_db() - 15)
        << "echo off " << echo_off.rms_db() << " dB, on " << echo_on.rms_db() << " dB";

    // A stall rebuild makes a new receive pipeline: its probe must still feed the canceller.
    vs->v.needs_reset = 1;
    const level echo_rebuilt = echo_level();
    EXPECT_LE(echo_rebuilt.rms_db(), echo_off.rms_db() - 15) << "after a rebuild: " << echo_rebuilt.rms_db() << " dB";

    // The user moves the sound to the other speaker, which the microphone hears as well.
    device* two = get_spk_by_name("Test_Speakers_Two", &vs->v);
    ASSERT_NE(two, nullptr);
    vs->v.selected_spk_id = two->name;
    g_object_set(vs->v.s2.audio.sink.get(), "device", two->guid, nullptr);
    gst_element_set_state(vs->v.pipe.get(), GST_STATE_NULL);
    gst_element_set_state(vs->v.pipe.get(), GST_STATE_PLAYING);
    const level echo_moved = echo_level();
    EXPECT_LE(echo_moved.rms_db(), echo_off.rms_db() - 15) << "after a speaker change: " << echo_moved.rms_db() << " dB";

    const level near_on = near_level();
    EXPECT_GT(near_on.rms_db(), near_off.rms_db() - 6)
        << "the user's voice: off " << near_off.rms_db() << " dB, on " << near_on.rms_db() << " dB";
    std::printf("echo off %.1f dB, on %.1f, rebuilt %.1f, moved %.1f; near off %.1f, on %.1f\n", echo_off.rms_db(),
                echo_on.rms_db(), echo_rebuilt.rms_db(), echo_moved.rms_db(), near_off.rms_db(), near_on.rms_db());
}

// The microphone page plays the microphone back through the speakers, which the microphone
// hears: with the processing on, the loop must not ring on by itself once the user stops,
// and the user must still hear their own voice.
TEST_F(EchoCancel, TheMicrophonePagesLoopStaysQuietAndTheUserHearsThemselves) {
    vs->ver = version{9, 3, 6};
    vs->boot_step_completed = boot_version;
    vs->c.voice_processing = 1;
    auto accept_and_wait = [&](bool sound) {
        gtk_button_clicked(GTK_BUTTON(vs->g.config.btn_ok));
        return flow_until(
            vs,
            [&] {
                return sensitive(vs->g.config.btn_ok) &&
                       (!sound || (vs->v.s2.state == stream_state::running && vs->v.s2.audio.sink));
            },
            20s);
    };
    vs->rflow = kestrin_flow_config;
    flow_step(vs);
    ASSERT_TRUE(accept_and_wait(false));  // camera
    gtk_button_clicked(GTK_BUTTON(vs->g.config.btn_ok));
    ASSERT_TRUE(accept_and_wait(true));  // speakers
    gtk_button_clicked(GTK_BUTTON(vs->g.config.btn_ok));
    ASSERT_EQ(label_text(vs->g.config.interstitial), config_text_microphone);
    level voice, after;
    {
        Player near("filesrc location=" + data_file("near.wav") + " ! wavparse", "micfeed");
        ASSERT_TRUE(accept_and_wait(true)) << "the microphone's sound never played";
        ASSERT_NE(vs->g.config.chk_voice, nullptr);
        EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(vs->g.config.chk_voice)));
        voice = record_level(std::string(vs->v.spk_guid ? vs->v.spk_guid : "spk1") + ".monitor", 2000ms, 500ms);
    }
    after = record_level(std::string(vs->v.spk_guid ? vs->v.spk_guid : "spk1") + ".monitor", 2000ms, 1000ms);
    std::printf("microphone page: the user's voice %.1f dB on the speaker, %.1f dB once they stop\n", voice.rms_db(),
                after.rms_db());
    EXPECT_GT(voice.rms_db(), -35) << "the user does not hear themselves";
    EXPECT_LT(after.rms_db(), -55) << "the loop rings on after the user stopped";
    EXPECT_LT(voice.peak, 0.99) << "the loop howls";
}

}  // namespace
