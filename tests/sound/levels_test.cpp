// The same sound levels under either sound server. Each page that plays sound is run on the
// test bed and the level reaching the speaker is measured; the PulseAudio run writes its
// levels down and the PipeWire run (tests/sound/in-pipewire.sh) holds its own against them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "support/phase.h"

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

// The speaker page's volume sets the level the speaker plays at, and "Play sound again"
// starts the ticks afresh at the moment it is pressed.
TEST_F(Levels, SpeakerPageVolumeAndPlaySoundAgain) {
    kt::phase phase;
    vs->rflow = kestrin_flow_config;
    flow_step(vs);
    accept_and_wait(false);  // camera
    gtk_button_clicked(GTK_BUTTON(vs->g.config.btn_ok));
    accept_and_wait();
    auto& e = vs->g.config;
    ASSERT_NE(e.scale_volume.get(), nullptr);
    ASSERT_NE(e.btn_play_again.get(), nullptr);
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(e.scale_volume)), "Volume");
    EXPECT_TRUE(gtk_widget_get_can_focus(e.scale_volume)) << "the keyboard reaches the volume";

    KT_PHASE(phase, "the volume: each setting's drop from full, as measured on the speaker's monitor");
    // Two seconds hold two ticks whatever their phase; the settle lets the earlier level drain.
    const double full = record_level("spk1.monitor", 2000ms, 700ms).rms_db();
    ASSERT_GT(full, -40) << "the test sound plays";
    for (double setting : {50.0, 25.0}) {
        gtk_range_set_value(GTK_RANGE(e.scale_volume.get()), setting);
        const double db = record_level("spk1.monitor", 2000ms, 700ms).rms_db();
        const double expected = 20 * std::log10(setting / 100);
        std::printf("volume %.0f: %.2f dB against %.2f dB at full, %.2f dB expected\n", setting, db, full,
                    full + expected);
        EXPECT_NEAR(db - full, expected, 1.0) << "volume " << setting;
    }
    // Kept for what comes after the page: the echo test and the visit.
    EXPECT_NEAR(vs->v.s2.audio.vol, 0.25, 1e-9);
    gtk_range_set_value(GTK_RANGE(e.scale_volume.get()), 100);

    KT_PHASE(phase, "play sound again: the ticks start afresh from each press");
    // Two presses 2.5 s apart: the ticks, a second apart, would meet the second press half a
    // second later than the first if nothing restarted them.
    const std::vector<cue> presses = {{1300ms, [&] { gtk_button_clicked(GTK_BUTTON(e.btn_play_again.get())); }},
                                      {3800ms, [&] { gtk_button_clicked(GTK_BUTTON(e.btn_play_again.get())); }}};
    const std::vector<float> heard = record_with_cues("spk1.monitor", 6000ms, presses);
    ASSERT_GE(heard.size(), 6000u * 8) << "the recording ran short";
    const std::vector<double> ticks = onsets(heard);
    std::string seen;
    for (double t : ticks) seen += " " + std::to_string(int(t));
    std::vector<double> after;  // the first tick after each press, from the press
    for (const cue& p : presses) {
        auto it = std::find_if(ticks.begin(), ticks.end(), [&](double t) { return t > p.at.count(); });
        ASSERT_NE(it, ticks.end()) << "no tick after the press at " << p.at.count() << " ms; ticks at" << seen;
        after.push_back(*it - p.at.count());
    }
    std::printf("first tick %.0f ms and %.0f ms after the presses; ticks at%s\n", after[0], after[1], seen.c_str());
    EXPECT_NEAR(after[0], after[1], 150) << "the ticks did not start afresh; ticks at" << seen;
    // Between and after the presses the ticks keep their second: the sound plays on in real
    // time, not in a rush to catch up.
    for (size_t i = 1; i < ticks.size(); i++) {
        const double gap = ticks[i] - ticks[i - 1];
        const bool across_press = std::any_of(presses.begin(), presses.end(), [&](const cue& p) {
            return ticks[i - 1] < p.at.count() + after[0] + 200 && ticks[i] > p.at.count();
        });
        if (!across_press) EXPECT_NEAR(gap, 1000, 60) << "ticks at" << seen;
    }
}

// The microphone page's bar follows the looped-back sound, and "We can hear you" shows, and
// is said, once the sound has been loud a while: never in silence.
TEST_F(Levels, MicrophonePageLevelBarAndWeCanHearYou) {
    kt::phase phase;
    vs->rflow = kestrin_flow_config;
    flow_step(vs);
    accept_and_wait(false);  // camera
    gtk_button_clicked(GTK_BUTTON(vs->g.config.btn_ok));
    accept_and_wait();  // speakers
    gtk_button_clicked(GTK_BUTTON(vs->g.config.btn_ok));
    ASSERT_EQ(label_text(vs->g.config.interstitial), config_text_microphone);
    accept_and_wait();
    auto& e = vs->g.config;
    ASSERT_NE(e.bar_level.get(), nullptr);
    ASSERT_NE(e.lbl_heard.get(), nullptr);
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(e.bar_level)), "Microphone level");
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(e.lbl_heard)), "We can hear you");
    // Counting the readings the page is given, and what it says.
    static int readings;
    static void (*page_cb)(double, void*);
    readings = 0;
    page_cb = vs->v.level_cb;
    ASSERT_NE(page_cb, nullptr) << "the page listens to the level";
    vs->v.level_cb = [](double db, void* data) {
        readings++;
        page_cb(db, data);
    };
    std::vector<std::string> said;
    g_signal_connect(gtk_widget_get_accessible(e.lbl_heard), "announcement",
                     G_CALLBACK(+[](AtkObject*, const char* text, gpointer d) {
                         static_cast<std::vector<std::string>*>(d)->push_back(text);
                     }),
                     &said);
    auto bar = [&] { return gtk_level_bar_get_value(GTK_LEVEL_BAR(e.bar_level.get())); };

    KT_PHASE(phase, "silence: the bar stays low and nothing is heard");
    ASSERT_TRUE(flow_until(vs, [&] { return readings >= 30; }, 10s)) << readings << " level readings";
    EXPECT_LT(bar(), 0.2);
    EXPECT_FALSE(gtk_widget_get_visible(e.lbl_heard)) << "heard in silence";
    EXPECT_TRUE(said.empty());

    KT_PHASE(phase, "a voice's level into the microphone: the bar rises, the words show and are said once");
    {
        Player tone(mic_tone, "micfeed");
        ASSERT_TRUE(tone.running());
        double highest = 0;
        EXPECT_TRUE(flow_until(vs, [&] { return (highest = std::max(highest, bar())) > 0.7; }, 10s))
            << "the bar reached " << highest;
        ASSERT_TRUE(flow_until(vs, [&] { return gtk_widget_get_visible(e.lbl_heard); }, 10s));
        EXPECT_TRUE(gtk_widget_get_mapped(e.lbl_heard)) << "the words are on screen";
        const int at = readings;
        ASSERT_TRUE(flow_until(vs, [&] { return readings >= at + 20; }, 10s));
        EXPECT_EQ(said, std::vector<std::string>{"We can hear you"});
    }
    KT_PHASE(phase, "back to silence: the bar falls, the words stay");
    EXPECT_TRUE(flow_until(vs, [&] { return bar() < 0.2; }, 10s)) << "the bar stays at " << bar();
    EXPECT_TRUE(gtk_widget_get_visible(e.lbl_heard));
    EXPECT_EQ(said.size(), 1u);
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
    // The echo comes back through the facility and starts at the speaker a moment after the
    // stream turns running (later under PipeWire): the level is that of the steady echo.
    check_level("echo_test", record_level("spk1.monitor", 1500ms, 1500ms));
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
    start_visit_media(vs, 47210, 47212);
    bool playing =
        media_until(vs, [&] { return vs->v.s2.state == stream_state::running && vs->v.s2.audio.sink != nullptr; }, 15s);
    ASSERT_TRUE(playing);
    check_level("visit", record_level("spk1.monitor", 1500ms, 700ms));
    gst_element_set_state(remote, GST_STATE_NULL);
    gst_object_unref(remote);
}

}  // namespace
