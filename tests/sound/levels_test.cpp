// The same sound levels under either sound server. Each page that plays sound is run on the
// test bed and the level reaching the speaker is measured; the PulseAudio run writes its
// levels down and the PipeWire run (tests/sound/in-pipewire.sh) holds its own against them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/flow.h"
#include "gui/config.h"
#include "gui/echo.h"
#include "gui/pages.h"
#include "gui/visit.h"
#include "media/capture.h"
#include "media/ice.h"
#include "media/receive.h"
#include "pages/nat.h"
#include "pages/pages_env.h"
#include "sound/sound_support.h"

using namespace std::chrono_literals;
using namespace pages_test;
using namespace sound_test;

namespace {

// A tone at RMS 0.35 into the microphone: what a voice at a normal distance gives.
const char* const mic_tone = "audiotestsrc is-live=true wave=sine freq=440 volume=0.495";

std::string levels_file(const std::string& server) {
    const char* dir = std::getenv("KESTRIN_SOUND_LEVELS_DIR");
    return std::string(dir ? dir : ".") + "/sound-levels-" + server + ".txt";
}

std::map<std::string, double> read_levels(const std::string& server) {
    std::map<std::string, double> out;
    std::ifstream f(levels_file(server));
    std::string name;
    double db;
    while (f >> name >> db) out[name] = db;
    return out;
}

// Writes this run's level under `name`; under PipeWire, also compares it with PulseAudio's.
void check_level(const std::string& name, const level& l) {
    const std::string server = sound_server();
    std::map<std::string, double> mine = read_levels(server);
    mine[name] = l.rms_db();
    {
        std::ofstream f(levels_file(server));
        for (auto& [n, db] : mine) f << n << ' ' << db << '\n';
    }
    std::printf("%s: %s RMS %.4f (%.2f dB), peak %.4f over %zu samples\n", server.c_str(), name.c_str(), l.rms,
                l.rms_db(), l.peak, l.samples);
    EXPECT_GT(l.rms_db(), -40) << name << ": no sound reached the speaker";
    EXPECT_LT(l.peak, 0.999) << name << ": the sound is clipped";
    if (server != "pipewire") return;
    auto pulse = read_levels("pulseaudio");
    ASSERT_TRUE(pulse.count(name)) << "no PulseAudio level for " << name << " in " << levels_file("pulseaudio");
    EXPECT_NEAR(l.rms_db(), pulse[name], 1.0) << name << " under PipeWire against PulseAudio";
}

class Levels : public WizardStation {
protected:
    void SetUp() override {
        WizardStation::SetUp();
        if (IsSkipped()) return;
        // The sound servers' own levels, without the processor's gain control and noise
        // suppression (which work on a tone as on noise) in between.
        vs->c.voice_processing = 0;
    }
    void TearDown() override {
        if (vs) {
            kestrin_gui_video_stop(vs);
            cam_delete(&vs->c);
            video_kill_pipeline(&vs->v);
            kestrin_gui_echo_stop(vs);
            kestrin_gui_config_stop(vs);
        }
        close_station(vs);
    }
    // Continue on an interstitial, then wait until the device page's media runs.
    void accept_and_wait(bool sound = true) {
        gtk_button_clicked(GTK_BUTTON(vs->g.config.btn_ok));
        bool ok = flow_until(
            vs, [&] { return sensitive(vs->g.config.btn_ok) && (!sound || (vs->v.s2.state == stream_state::running && vs->v.s2.audio.sink)); },
            20s);
        ASSERT_TRUE(ok) << "local " << stream_state_name(vs->v.s1.state) << ", remote " << stream_state_name(vs->v.s2.state);
    }
};

TEST_F(Levels, WizardSpeakerAndMicrophonePages) {
    Player tone(mic_tone, "micfeed");
    ASSERT_TRUE(tone.running());
    vs->rflow = kestrin_flow_config;
    flow_step(vs);
    accept_and_wait(false);  // camera
    gtk_button_clicked(GTK_BUTTON(vs->g.config.btn_ok));
    ASSERT_EQ(label_text(vs->g.config.interstitial), config_text_speakers);
    accept_and_wait();
    ASSERT_STREQ(vs->v.spk_id, "Test_Speakers_One");
    // The test sound ticks once a second: two seconds hold two ticks whatever the phase.
    check_level("speaker_page", record_level("spk1.monitor", 2000ms));
    gtk_button_clicked(GTK_BUTTON(vs->g.config.btn_ok));
    ASSERT_EQ(label_text(vs->g.config.interstitial), config_text_microphone);
    accept_and_wait();
    check_level("microphone_page", record_level("spk1.monitor", 1500ms, 700ms));
}

TEST_F(Levels, EchoTest) {
    if (!behind_test_nat()) GTEST_SKIP() << "needs the test NAT namespaces";
    Player tone(mic_tone, "micfeed");
    ASSERT_TRUE(tone.running());
    facility fac(nat_facility());
    ASSERT_TRUE(fac.running()) << fac.error();
    vs->chost = fac.host();
    vs->cport = fac.port();
    vs->agent = get_agent(vs);
    vs->rflow = kestrin_flow_echo_start;
    flow_step(vs);
    ASSERT_EQ(label_text(vs->g.config.interstitial), config_text_echo);
    gtk_button_clicked(GTK_BUTTON(vs->g.config.btn_ok));
    bool echoed = flow_until(vs, [&] { return vs->v.s2.state == stream_state::running && vs->v.s2.audio.sink; }, 30s);
    ASSERT_TRUE(echoed) << "echo state " << stream_state_name(vs->v.s2.state) << "\n" << fac.describe();
    check_level("echo_test", record_level("spk1.monitor", 1500ms, 700ms));
}

TEST_F(Levels, VisitSound) {
    // The remote party: a picture, and a tone as the facility sends its voice, over Speex.
    GstElement* remote = gst_parse_launch(
        "videotestsrc is-live=true ! video/x-raw,width=640,height=480,framerate=30/1 ! videoconvert ! "
        "x264enc tune=zerolatency speed-preset=superfast key-int-max=30 ! rtph264pay pt=96 config-interval=1 ! "
        "udpsink sync=false host=127.0.0.1 port=47210 "
        "audiotestsrc is-live=true wave=sine freq=440 volume=0.3 ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! "
        "speexenc ! rtpspeexpay pt=110 ! udpsink sync=false host=127.0.0.1 port=47212",
        nullptr);
    ASSERT_NE(remote, nullptr);
    gst_element_set_state(remote, GST_STATE_PLAYING);
    cam_setup(&vs->c, 1);
    vs->v.s1.vport = 9999;
    vs->v.s1.aport = 0;
    vs->v.s2.audioasvideo = 0;
    vs->v.s2.vport = 47210;
    vs->v.s2.aport = 47212;
    vs->v.cam_running = 1;
    video_clean_pipeline(&vs->v);
    kestrin_gui_video_start(vs);
    bool playing = pump_until(
        [&] {
            video_step_extra(&vs->v, vs);
            return vs->v.s2.state == stream_state::running && vs->v.s2.audio.sink != nullptr;
        },
        15s);
    ASSERT_TRUE(playing);
    check_level("visit", record_level("spk1.monitor", 1500ms, 700ms));
    gst_element_set_state(remote, GST_STATE_NULL);
    gst_object_unref(remote);
}

}  // namespace
