// The configuration wizard against the real devices: PulseAudio's null sinks and remapped
// microphone of the test environment, and the test camera provider for cameras.
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/flow.h"
#include "gui/config.h"
#include "gui/pages.h"
#include "media/capture.h"
#include "media/receive.h"
#include "pages/pages_env.h"
#include "pages/picture.h"
#include "support/phase.h"

using namespace std::chrono_literals;
using namespace pages_test;

namespace {

// A null list counts as 0, which is what the page's list pointer holds once the page is left.
int radio_count(rl* list) {
    int n = 0;
    for (rl* r = list; r; r = r->next) n++;
    return n;
}

// Counts from 0, so for cameras the result can be compared directly with cam_id. It is -1 for an
// empty list or when no radio is active.
int marked_position(rl* list) {
    int pos = 0;
    for (rl* r = list; r; r = r->next, pos++)
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(r->btn))) return pos;
    return -1;
}

// The match is exact and the first one wins; entries without a device name are passed over, as
// strcmp cannot take null.
rl* radio_named(rl* list, const char* name) {
    for (rl* r = list; r; r = r->next)
        if (r->dev_name && std::strcmp(r->dev_name, name) == 0) return r;
    return nullptr;
}

std::string accessible_name(GtkWidget* w) {
    // ATK gives null for a widget without a name, and a std::string must not be built from null.
    const char* n = atk_object_get_name(gtk_widget_get_accessible(w));
    return n ? n : "";
}

// The text beside a radio, as drawn.
std::string shown_name(GtkWidget* radio) {
    // An empty result means the radio has no label or the label is hidden, so a name that is set
    // but not shown fails a comparison just like a missing one.
    GtkWidget* l = gtk_bin_get_child(GTK_BIN(radio));
    return l && GTK_IS_LABEL(l) && gtk_widget_get_visible(l) ? gtk_label_get_text(GTK_LABEL(l)) : "";
}

// The names drawn in bold in a row, by the label's own attributes.
std::string bold_names(rl* list) {
    // Names are joined with commas, so comparing the result with a single name also proves that no
    // second radio is bold.
    std::string out;
    for (rl* r = list; r; r = r->next) {
        GtkWidget* l = gtk_bin_get_child(GTK_BIN(r->btn));
        if (!l || !GTK_IS_LABEL(l)) continue;
        PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(l));
        PangoAttrList* attrs = pango_layout_get_attributes(layout);
        bool bold = false;
        if (attrs) {
            // The iterator steps over the ranges of text that share the same attributes; one range
            // of bold weight or heavier is enough to call the label bold.
            PangoAttrIterator* it = pango_attr_list_get_iterator(attrs);
            do {
                auto* w = reinterpret_cast<PangoAttrInt*>(pango_attr_iterator_get(it, PANGO_ATTR_WEIGHT));
                if (w && w->value >= PANGO_WEIGHT_BOLD) bold = true;
            } while (pango_attr_iterator_next(it));
            pango_attr_iterator_destroy(it);
        }
        if (bold) out += (out.empty() ? "" : ",") + shown_name(r->btn);
    }
    return out;
}

// A level above which a speaker's monitor carries the test sound; a null sink that plays nothing
// delivers digital silence (about -350 dB here).
constexpr double audible_db = -70;

// Peak level in dB of what a PulseAudio source delivers over about half a second.
double peak_db(const char* source) {
    // The interval is in nanoseconds: 100000000 makes level post one message for each tenth of a
    // second of sound.
    std::string d = std::string("pulsesrc device=") + source +
                    " ! audioconvert ! level interval=100000000 post-messages=true ! fakesink sync=false";
    GstElement* p = gst_parse_launch(d.c_str(), nullptr);
    if (!p) return -999;
    gst_element_set_state(p, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(p);
    // -999 lies below even digital silence, so any measured peak replaces it. It is also the
    // result when the pipeline cannot be built or no level message arrives.
    double best = -999;
    int levels = 0;
    auto end = std::chrono::steady_clock::now() + 4s;
    // The test sound is a tick a second: listen for well over a second.
    while (levels < 18 && std::chrono::steady_clock::now() < end) {
        // The short timeout lets the loop look at its deadline again even when the source delivers
        // nothing.
        GstMessage* m = gst_bus_timed_pop_filtered(bus, 200 * GST_MSECOND, GST_MESSAGE_ELEMENT);
        pump_for(1ms);
        if (!m) continue;
        const GstStructure* s = gst_message_get_structure(m);
        if (s && gst_structure_has_name(s, "level")) {
            const GValue* peaks = gst_structure_get_value(s, "peak");
            // GLib marks GValueArray as deprecated, but it is the type in which level posts its
            // peaks.
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            if (peaks && G_VALUE_HOLDS_BOXED(peaks)) {
                // There is one peak per channel; the loudest of them counts.
                auto* arr = static_cast<GValueArray*>(g_value_get_boxed(peaks));
                for (guint i = 0; i < arr->n_values; i++) best = std::max(best, g_value_get_double(&arr->values[i]));
            }
            // The peaks of messages one and two are thrown away, so the result covers messages 3
            // to 18. That is 1.6 seconds of sound, long enough to hold at least one tick wherever
            // the listening starts.
            G_GNUC_END_IGNORE_DEPRECATIONS
            if (levels++ < 2) best = -999;  // the first buffers may predate the device switch
        }
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    // GStreamer requires an element to be back in NULL before its last reference goes.
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    return best;
}

// The peak level of `source`, measured again and again with the flow running until it carries
// sound or `limit` has passed: a speaker switch or a rebuild takes its time to be heard.
double level_once_audible(kestrin_video_station* vs, const char* source, std::chrono::milliseconds limit) {
    double peak = -999;
    flow_until(vs, [&] { return (peak = peak_db(source)) > audible_db; }, limit);
    return peak;
}

// A sine tone played into the sink that feeds the test microphone.
struct MicFeed {
    GstElement* pipe = nullptr;
    MicFeed() {
        pipe = gst_parse_launch("audiotestsrc is-live=true wave=sine freq=300 volume=0.8 ! pulsesink device=micfeed",
                                nullptr);
        if (pipe) gst_element_set_state(pipe, GST_STATE_PLAYING);
    }
    // The tone lasts exactly as long as the object, so a test limits it with a block. If the
    // pipeline could not be parsed there is nothing to stop.
    ~MicFeed() {
        if (!pipe) return;
        gst_element_set_state(pipe, GST_STATE_NULL);
        gst_object_unref(pipe);
    }
};

// Holds back what the capture pipeline sends of its sound (the test tone or the microphone)
// while `held` is set, at the sender's input: the picture goes on, the looped-back sound stops.
struct SoundHold {
    GstPad* pad = nullptr;
    gulong id = 0;
    std::atomic<bool> held{true};
    explicit SoundHold(GstElement* sender) {
        if (!sender) return;
        pad = gst_element_get_static_pad(sender, "sink");
        // The payloader may push lists of packets as well as single ones.
        id = gst_pad_add_probe(
            pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            [](GstPad*, GstPadProbeInfo*, gpointer d) {
                return static_cast<SoundHold*>(d)->held ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
            },
            this, nullptr);
    }
    ~SoundHold() {
        if (!pad) return;
        gst_pad_remove_probe(pad, id);
        gst_object_unref(pad);
    }
};

class Wizard : public WizardStation {
protected:
    void TearDown() override {
        if (vs) {
            cam_delete(&vs->c);
            video_kill_pipeline(&vs->v);
            kestrin_gui_config_stop(vs);
            kestrin_gui_boot_stop(vs);
        }
        close_station(vs);
        unsetenv("KESTRIN_TESTCAM_COUNT");
    }

    // One flow step is enough to build the first page. It is the camera interstitial, from which
    // each test goes on.
    void enter_wizard() {
        vs->rflow = kestrin_flow_config;
        flow_step(vs);
        ASSERT_TRUE(on_page(vs, vs->g.config.interstitial));
        ASSERT_EQ(label_text(vs->g.config.interstitial), config_text_camera);
        ASSERT_TRUE(sensitive(vs->g.config.btn_ok)) << "an interstitial's Continue is sensitive at once";
    }

    // Presses Continue on an interstitial and waits for the device page's Continue, checking
    // that it becomes sensitive only through flow 1023.
    void accept_interstitial_and_wait_for_media() {
        gtk_button_clicked(GTK_BUTTON(vs->g.config.btn_ok));
        ASSERT_TRUE(on_page(vs, vs->g.config.btn_ok));
        ASSERT_FALSE(sensitive(vs->g.config.btn_ok)) << "Continue starts insensitive";
        EXPECT_EQ(vs->flow_on_state_room, kestrin_flow_enable_next_button);
        bool early = false;
        bool ok = flow_until(
            vs,
            [&] {
                if (sensitive(vs->g.config.btn_ok) && vs->lastrflow != kestrin_flow_enable_next_button) early = true;
                return sensitive(vs->g.config.btn_ok);
            },
            20s);
        ASSERT_TRUE(ok) << "local stream state " << stream_state_name(vs->v.s1.state)
            << ", remote " << stream_state_name(vs->v.s2.state);
        EXPECT_FALSE(early) << "Continue became sensitive without flow 1023";
        EXPECT_EQ(vs->lastrflow, kestrin_flow_enable_next_button);
        EXPECT_EQ(vs->flow_on_state_room, 0);
    }

    // Acts on whichever page is showing and waits for nothing; callers wait for the media first
    // when the page needs it.
    void press_continue() { gtk_button_clicked(GTK_BUTTON(vs->g.config.btn_ok)); }

    // On a speaker or microphone interstitial: with the looped-back sound held back, the device
    // page's Continue stays insensitive after the local picture runs, and becomes sensitive
    // once the sound arrives.
    void accept_interstitial_with_the_sound_held_back(const char* page) {
        SCOPED_TRACE(page);
        SoundHold hold(vs->c.audio_sink.get());
        ASSERT_NE(hold.pad, nullptr) << "the capture pipeline sends sound";
        gtk_button_clicked(GTK_BUTTON(vs->g.config.btn_ok));
        ASSERT_TRUE(on_page(vs, vs->g.config.btn_ok));
        ASSERT_TRUE(flow_until(vs, [&] { return vs->v.s1.state == stream_state::running; }, 20s))
            << "the local picture runs";
        // The pass after the picture's would have enabled Continue; a few more make sure.
        for (int i = 0; i < 3; i++) flow_step(vs);
        EXPECT_FALSE(sensitive(vs->g.config.btn_ok)) << "Continue before the sound came back";
        EXPECT_NE(vs->v.s2.state, stream_state::running);
        EXPECT_EQ(vs->flow_on_state_room, kestrin_flow_enable_next_button) << "still waiting";
        hold.held = false;
        ASSERT_TRUE(flow_until(vs, [&] { return sensitive(vs->g.config.btn_ok); }, 20s))
            << "local " << stream_state_name(vs->v.s1.state) << ", looped back " << stream_state_name(vs->v.s2.state);
        EXPECT_EQ(vs->v.s2.state, stream_state::running) << "the sound runs";
        EXPECT_EQ(vs->lastrflow, kestrin_flow_enable_next_button);
    }
};

TEST_F(Wizard, TwoCamerasCycleTheMarkedRadioAndTheCaptureCamera) {
    setenv("KESTRIN_TESTCAM_COUNT", "2", 1);
    enter_wizard();
    accept_interstitial_and_wait_for_media();
    auto& e = vs->g.config;
    ASSERT_TRUE(on_page(vs, e.btn_cam_next));
    ASSERT_EQ(vs->c.num_cams, 2);
    ASSERT_EQ(radio_count(e.rad_cams), 2);
    EXPECT_TRUE(sensitive(e.btn_cam_next));
    EXPECT_EQ(marked_position(e.rad_cams), 0);
    // Each radio shows its camera's name, the chosen one in bold, and says the same name to
    // assistive technology.
    EXPECT_EQ(shown_name(e.rad_cams->btn), "Kestrin Test Camera 0");
    EXPECT_EQ(shown_name(e.rad_cams->next->btn), "Kestrin Test Camera 1");
    for (rl* r = e.rad_cams; r; r = r->next) EXPECT_EQ(accessible_name(r->btn), shown_name(r->btn));
    EXPECT_EQ(bold_names(e.rad_cams), "Kestrin Test Camera 0");
    // The instructions drawn into the picture are words between the video and the buttons too.
    ASSERT_TRUE(on_page(vs, e.lbl_words));
    EXPECT_EQ(label_text(e.lbl_words),
              "You should see your webcam to the left. Click \"Camera\" to change cameras. Click \"Continue\" below to "
              "continue.");
    GtkAllocation da{}, words{}, buttons{};
    bool laid_out = pump_until(
        [&] {
            gtk_widget_get_allocation(e.da, &da);
            gtk_widget_get_allocation(e.lbl_words, &words);
            gtk_widget_get_allocation(e.box_buttons, &buttons);
            return da.height > 1 && words.height > 1 && buttons.height > 1;
        },
        5s);
    EXPECT_TRUE(laid_out);
    EXPECT_GE(words.y, da.y + da.height);
    EXPECT_LE(words.y + words.height, buttons.y);

    // Camera N of the provider draws its ball in colour N: white, then red.
    const guint colours[] = {0xffffffff, 0xffff0000};
    for (int expected : {1, 0, 1}) {
        gtk_button_clicked(GTK_BUTTON(e.btn_cam_next));
        EXPECT_EQ(vs->c.cam_id, expected);
        EXPECT_EQ(marked_position(e.rad_cams), expected);
        EXPECT_EQ(bold_names(e.rad_cams), "Kestrin Test Camera " + std::to_string(expected));
        ASSERT_NE(vs->c.video_src.get(), nullptr);
        guint colour = 0;
        g_object_get(vs->c.video_src.get(), "foreground-color", &colour, nullptr);
        EXPECT_EQ(colour, colours[expected]) << "camera " << expected << " is the one capturing";
        GstState st = GST_STATE_VOID_PENDING;
        bool playing = pump_until(
            [&] {
                gst_element_get_state(vs->c.campipe.get(), &st, nullptr, 0);
                return st == GST_STATE_PLAYING;
            },
            5s);
        EXPECT_TRUE(playing) << "capture pipeline state " << gst_element_state_get_name(st);
    }

    // Continue records the camera in use.
    press_continue();
    EXPECT_EQ(vs->selected_cam_id, 1);
    EXPECT_EQ(label_text(e.interstitial), config_text_speakers);
    EXPECT_EQ(e.lbl_words, nullptr) << "the camera's words stay with the camera page";
    EXPECT_EQ(e.rad_cams, nullptr);
    EXPECT_EQ(e.btn_cam_next, nullptr);
}

// Counts the restarts of a pipeline: its own change from READY to PAUSED, which every start
// from NULL passes through on the calling thread.
struct RestartCounter {
    GstElement* pipe = nullptr;
    GstBus* bus = nullptr;
    std::atomic<int> n{0};
    explicit RestartCounter(GstElement* p) : pipe(p) {
        bus = gst_element_get_bus(p);
        // A sync handler runs on the thread that posts the message, before the message is queued.
        // The count is therefore complete when a click returns, and it is atomic because streaming
        // threads post here too.
        gst_bus_set_sync_handler(
            bus,
            [](GstBus*, GstMessage* m, gpointer d) {
                auto* self = static_cast<RestartCounter*>(d);
                // The elements inside the pipeline post their own state changes on the same bus;
                // without the source check one restart would count many times.
                if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_STATE_CHANGED && GST_MESSAGE_SRC(m) == GST_OBJECT(self->pipe)) {
                    GstState from, to;
                    gst_message_parse_state_changed(m, &from, &to, nullptr);
                    if (from == GST_STATE_READY && to == GST_STATE_PAUSED) self->n++;
                }
                // PASS leaves the message on the bus for whoever else reads it.
                return GST_BUS_PASS;
            },
            this, nullptr);
    }
    ~RestartCounter() {
        // The handler holds a pointer to this object, so it has to be off the bus before the
        // object goes.
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
    }
};

// One restart of the capture per user action, whether Next or a radio: the radio that the
// switch turns off, and the radio that Next marks, restart nothing of their own.
TEST_F(Wizard, EachCameraOrMicrophoneSwitchRestartsTheCaptureOnce) {
    setenv("KESTRIN_TESTCAM_COUNT", "2", 1);
    // A second microphone for this test only, fed like the first.
    FILE* load = popen("pactl load-module module-remap-source master=micfeed.monitor source_name=mic2switch "
                       "source_properties=device.description=Second_Microphone 2>/dev/null", "r");
    ASSERT_NE(load, nullptr);
    char index[32] = {};
    // On success pactl prints the index of the new module, which is needed to unload it; no output
    // means the load failed.
    const bool loaded = fgets(index, sizeof index, load) != nullptr;
    pclose(load);
    // A destructor does the unloading so that it also happens when a failed ASSERT leaves the test
    // early. The index is cut at the line end, so "27\n" becomes "27", and an empty one runs no
    // command.
    struct Unload {
        std::string index;
        ~Unload() {
            if (!index.empty()) std::system(("pactl unload-module " + index + " >/dev/null 2>&1").c_str());
        }
    } unload{loaded ? std::string(index, strcspn(index, "\n")) : std::string()};
    ASSERT_TRUE(loaded) << "pactl load-module";

    enter_wizard();
    accept_interstitial_and_wait_for_media();
    auto& e = vs->g.config;
    ASSERT_EQ(radio_count(e.rad_cams), 2);
    {
        // The block ends the counting before Continue moves on from this page. The counter keeps
        // the pipeline it was given, so the switches must restart that one and not replace it.
        RestartCounter restarts(vs->c.campipe.get());
        gtk_button_clicked(GTK_BUTTON(e.btn_cam_next));
        EXPECT_EQ(vs->c.cam_id, 1);
        EXPECT_EQ(marked_position(e.rad_cams), 1);
        EXPECT_EQ(restarts.n, 1) << "Next";
        // Turning one radio on turns the other off, so a single click makes two radios change. The
        // total must go from 1 to 2, not to 3.
        gtk_button_clicked(GTK_BUTTON(e.rad_cams->btn));
        EXPECT_EQ(vs->c.cam_id, 0);
        EXPECT_EQ(marked_position(e.rad_cams), 0);
        EXPECT_EQ(restarts.n, 2) << "a radio";
        guint colour = 0;
        g_object_get(vs->c.video_src.get(), "foreground-color", &colour, nullptr);
        EXPECT_EQ(colour, 0xffffffffu) << "camera 0 captures again";
    }

    press_continue();
    accept_interstitial_and_wait_for_media();  // speakers
    press_continue();
    accept_interstitial_and_wait_for_media();  // microphones
    ASSERT_TRUE(on_page(vs, e.btn_mic_next));
    rl* second = radio_named(e.rad_mics, "Second_Microphone");
    ASSERT_NE(second, nullptr) << "the second microphone has a radio";
    ASSERT_GE(radio_count(e.rad_mics), 2);
    {
        // A new counter starts from 0 on the capture pipeline in use on the microphone page.
        RestartCounter restarts(vs->c.campipe.get());
        gtk_button_clicked(GTK_BUTTON(second->btn));
        EXPECT_STREQ(vs->c.mic_id, "Second_Microphone");
        EXPECT_EQ(restarts.n, 1) << "a radio";
        gtk_button_clicked(GTK_BUTTON(e.btn_mic_next));
        // The order of the microphones is not fixed here, so the test asks only that Next has left
        // the second one.
        EXPECT_STRNE(vs->c.mic_id, "Second_Microphone");
        EXPECT_EQ(restarts.n, 2) << "Next";
    }
}

TEST_F(Wizard, OneCameraWithAKnownVersionCannotBeChanged) {
    setenv("KESTRIN_TESTCAM_COUNT", "1", 1);
    enter_wizard();
    accept_interstitial_and_wait_for_media();
    auto& e = vs->g.config;
    ASSERT_EQ(radio_count(e.rad_cams), 1);
    // With one camera there is nothing to change to, so both Next and the lone radio are
    // insensitive.
    EXPECT_FALSE(sensitive(e.btn_cam_next));
    EXPECT_FALSE(sensitive(e.rad_cams->btn));
}

TEST_F(Wizard, SpeakerAndMicrophoneStepsThenTheChecklistOffersTest) {
    kt::phase phase;
    setenv("KESTRIN_TESTCAM_COUNT", "1", 1);
    enter_wizard();
    accept_interstitial_and_wait_for_media();
    auto& e = vs->g.config;
    press_continue();
    ASSERT_EQ(label_text(e.interstitial), config_text_speakers);
    EXPECT_EQ(vs->flow_check_pending, 1);

    // Speakers: the test sound is played on the marked null sink and drawn as a wave.
    KT_PHASE(phase, "speakers: the test sound is played on the marked null sink and drawn as a wave");
    accept_interstitial_and_wait_for_media();
    ASSERT_TRUE(on_page(vs, e.btn_spk_next));
    ASSERT_EQ(radio_count(e.rad_spks), vs->v.num_spks);
    rl* two = radio_named(e.rad_spks, "Test_Speakers_Two");
    ASSERT_NE(two, nullptr) << "the second null sink has a radio";
    EXPECT_EQ(accessible_name(two->btn), "Test_Speakers_Two");
    EXPECT_EQ(shown_name(two->btn), "Test_Speakers_Two");
    pump_for(200ms);
    EXPECT_TRUE(gtk_widget_get_mapped(gtk_bin_get_child(GTK_BIN(two->btn)))) << "the name is on screen";
    int win_w = 0, win_h = 0;
    gtk_window_get_size(GTK_WINDOW(vs->g.window.window), &win_w, &win_h);
    EXPECT_LE(win_w, 700) << "the names widened the window";
    EXPECT_EQ(bold_names(e.rad_spks), vs->v.dev_out.name) << "the first speaker plays and is marked";
    ASSERT_TRUE(flow_until(vs, [&] { return vs->v.s2.state == stream_state::running; }, 10s))
        << "the test sound arrives";
    gtk_button_clicked(GTK_BUTTON(two->btn));
    ASSERT_NE(vs->v.spk_id, nullptr);
    EXPECT_STREQ(vs->v.spk_id, "Test_Speakers_Two");
    EXPECT_EQ(bold_names(e.rad_spks), "Test_Speakers_Two") << "the playing speaker is the bold one";
    double on_two = level_once_audible(vs, "spk2.monitor", 10s);
    double on_one = peak_db("spk1.monitor");
    EXPECT_GT(on_two, audible_db) << "the tone plays on the chosen speaker";
    EXPECT_LT(on_one, -100) << "and not on the other";
    Extent wave = picture_extent(vs->v.dis.sink.get(), 200, 0, 640, 480);
    EXPECT_GT(wave.rows, 0) << "the wave picture is drawn";

    // A rebuild of the receive pipeline keeps the marked speaker.
    KT_PHASE(phase, "a rebuild of the receive pipeline keeps the marked speaker");
    vs->v.needs_reset = 1;
    flow_until(vs, [&] { return vs->v.s2.state == stream_state::running; }, 10s);
    EXPECT_STREQ(vs->v.spk_id, "Test_Speakers_Two");
    EXPECT_GT(level_once_audible(vs, "spk2.monitor", 10s), audible_db) << "still on the chosen speaker after a rebuild";

    press_continue();
    ASSERT_TRUE(vs->selected_spk_id.has_value());
    EXPECT_EQ(*vs->selected_spk_id, "Test_Speakers_Two");
    ASSERT_EQ(label_text(e.interstitial), config_text_microphone);

    // Microphone: silence draws a flat line, the fed tone a wave.
    KT_PHASE(phase, "microphone: silence draws a flat line, the fed tone a wave");
    accept_interstitial_and_wait_for_media();
    ASSERT_TRUE(on_page(vs, e.btn_mic_next));
    ASSERT_NE(radio_named(e.rad_mics, "Test_Microphone"), nullptr);
    EXPECT_EQ(shown_name(radio_named(e.rad_mics, "Test_Microphone")->btn), "Test_Microphone");
    // The silent microphone's line, once the wave picture is drawn and holds still.
    Extent flat;
    flow_until(
        vs,
        [&] {
            Extent before = picture_extent(vs->v.dis.sink.get(), 200, 0, 640, 480);
            pump_for(100ms);
            flat = picture_extent(vs->v.dis.sink.get(), 200, 0, 640, 480);
            return flat.rows > 0 && flat.rows == before.rows;
        },
        5s);
    Extent shown;
    {
        MicFeed feed;
        flow_until(
            vs,
            [&] {
                shown = picture_extent(vs->v.dis.sink.get(), 200, 0, 640, 480);
                return shown.rows > flat.rows + 20;
            },
            8s);
    }
    EXPECT_GT(shown.rows, flat.rows + 20) << "flat line spans " << flat.rows << " rows, with the tone " << shown.rows;

    press_continue();
    EXPECT_EQ(vs->boot_step_completed, boot_config);
    ASSERT_TRUE(vs->selected_mic_id.has_value());
    EXPECT_EQ(*vs->selected_mic_id, "Test_Microphone");
    EXPECT_EQ(vs->rflow, kestrin_flow_boot);
    EXPECT_EQ(vs->g.config.logo, nullptr);
    EXPECT_EQ(vs->v.pipe.get(), nullptr);
    EXPECT_EQ(vs->c.campipe.get(), nullptr);
    flow_step(vs);
    ASSERT_TRUE(on_page(vs, vs->g.boot.btn_network));
    EXPECT_TRUE(sensitive(vs->g.boot.btn_network)) << "the checklist offers Test";
    EXPECT_FALSE(sensitive(vs->g.boot.btn_config));
}

TEST_F(Wizard, ContinueWaitsForTheLoopedBackSound) {
    setenv("KESTRIN_TESTCAM_COUNT", "1", 1);
    enter_wizard();
    accept_interstitial_and_wait_for_media();  // the camera page waits for the picture alone
    press_continue();
    ASSERT_EQ(label_text(vs->g.config.interstitial), config_text_speakers);
    accept_interstitial_with_the_sound_held_back("speakers: the test tone");
    press_continue();
    ASSERT_EQ(label_text(vs->g.config.interstitial), config_text_microphone);
    accept_interstitial_with_the_sound_held_back("microphone: the user's voice");
    ASSERT_TRUE(on_page(vs, vs->g.config.btn_mic_next));
}

// The speaker chosen with the Speaker button stays in use when the sound stalls and the
// receive pipeline is rebuilt: it plays there, and its radio stays the marked one.
TEST_F(Wizard, TheSpeakerChosenWithTheButtonPlaysOnAfterAStall) {
    setenv("KESTRIN_TESTCAM_COUNT", "1", 1);
    enter_wizard();
    accept_interstitial_and_wait_for_media();
    press_continue();
    accept_interstitial_and_wait_for_media();
    auto& e = vs->g.config;
    ASSERT_TRUE(on_page(vs, e.btn_spk_next));
    ASSERT_TRUE(flow_until(vs, [&] { return vs->v.s2.state == stream_state::running; }, 10s))
        << "the test sound arrives";
    ASSERT_STREQ(vs->v.spk_id, "Test_Speakers_One") << "the first speaker plays at first";
    for (int i = 0; i < vs->v.num_spks && std::strcmp(vs->v.spk_id, "Test_Speakers_Two") != 0; i++)
        gtk_button_clicked(GTK_BUTTON(e.btn_spk_next));
    ASSERT_STREQ(vs->v.spk_id, "Test_Speakers_Two");
    EXPECT_EQ(bold_names(e.rad_spks), "Test_Speakers_Two");

    {
        // A stall of the sound: the silence check rebuilds the remote stream waiting, and its
        // return rebuilds it running.
        SoundHold hold(vs->c.audio_sink.get());
        ASSERT_TRUE(flow_until(vs, [&] { return vs->v.s2.state == stream_state::waiting; }, 10s))
            << "the stall is seen";
        hold.held = false;
        ASSERT_TRUE(flow_until(vs, [&] { return vs->v.s2.state == stream_state::running && vs->v.s2.audio.sink; }, 10s))
            << "the sound comes back";
    }
    EXPECT_STREQ(vs->v.spk_id, "Test_Speakers_Two");
    EXPECT_EQ(bold_names(e.rad_spks), "Test_Speakers_Two");
    const double on_two = level_once_audible(vs, "spk2.monitor", 10s), on_one = peak_db("spk1.monitor");
    std::printf("after the stall: peak %.1f dB on the chosen speaker, %.1f dB on the first\n", on_two, on_one);
    EXPECT_GT(on_two, audible_db) << "the tone plays on the chosen speaker after the rebuild";
    EXPECT_LT(on_one, -100) << "and not on the first one";

    press_continue();
    ASSERT_TRUE(vs->selected_spk_id.has_value());
    EXPECT_EQ(*vs->selected_spk_id, "Test_Speakers_Two");
}

// "We can hear you" needs a level held a few tenths of a second: a click or a knock, or a
// voice that keeps breaking off, is not enough. Each row: the readings (dB, a tenth of a
// second apart) and the reading at which the user is heard (-1: never).
TEST(MicHeard, AfterALevelHeldAWhileAndOnlyOnce) {
    const struct {
        const char* what;
        std::vector<double> readings;
        int heard_at;
    } cases[] = {
        {"silence", {-90, -90, -90, -90, -90, -90}, -1},
        {"a room's hum under the threshold", {-45, -44, -46, -43, -45, -44, -45}, -1},
        {"one click", {-90, -6, -90, -90, -90, -90}, -1},
        {"ticks a second apart", {-90, -20, -90, -90, -90, -90, -90, -90, -90, -90, -90, -20, -90}, -1},
        {"three loud readings, then quiet", {-20, -20, -20, -90, -20, -20, -20, -90}, -1},
        {"a steady voice", {-90, -25, -22, -28, -24, -23}, 4},
        {"heard once, not again", {-20, -20, -20, -20, -90, -20, -20, -20, -20, -20}, 3},
        {"a reading that is not a number breaks the run", {-20, -20, std::nan(""), -20, -20, -20, -20}, 6},
    };
    for (const auto& c : cases) {
        int readings = 0, heard_at = -1, times = 0;
        bool heard = false;
        for (std::size_t i = 0; i < c.readings.size(); i++)
            if (kestrin_mic_heard_step(readings, heard, c.readings[i])) {
                if (heard_at < 0) heard_at = int(i);
                times++;
            }
        EXPECT_EQ(heard_at, c.heard_at) << c.what;
        EXPECT_LE(times, 1) << c.what << ": said more than once";
    }
    // The bar: empty at -60 dB and below (and for what is not a number), full at full scale.
    const std::pair<double, double> bar[] = {{-INFINITY, 0}, {std::nan(""), 0}, {-90, 0}, {-60, 0},
                                             {-30, 0.5},    {-6, 0.9},         {0, 1},    {3, 1}};
    for (auto [db, at] : bar) EXPECT_NEAR(kestrin_level_bar_fraction(db), at, 1e-9) << db << " dB";
}

TEST_F(Wizard, UnknownInterstitialOnlyLogs) {
    // The page is built directly, with a text that is none of the wizard's own. Continue must then
    // start no flow and open no camera.
    kestrin_gui_config_make_widgets(vs, "Something else entirely.");
    gtk_button_clicked(GTK_BUTTON(vs->g.config.btn_ok));
    EXPECT_TRUE(on_page(vs, vs->g.config.interstitial)) << "the page stays";
    EXPECT_EQ(vs->rflow, 0);
    EXPECT_EQ(vs->c.campipe.get(), nullptr);
}

using WizardDeathTest = Wizard;

// Googletest runs suites whose names end in DeathTest before the others, so the alias gives the
// same fixture an early place in the run.
TEST_F(WizardDeathTest, NoCameraWithAKnownVersionEndsWithTheWebcamMessage) {
    setenv("KESTRIN_TESTCAM_COUNT", "0", 1);
    // The child process must end inside the click with code 1 and the message on its standard
    // error. DialogResponder stands in for the user who would press OK, and the 7 marks a wizard
    // that carried on without a camera.
    EXPECT_EXIT(
        {
            DialogResponder ok(GTK_RESPONSE_OK);
            enter_wizard();
            gtk_button_clicked(GTK_BUTTON(vs->g.config.btn_ok));
            std::_Exit(7);
        },
        testing::ExitedWithCode(1), "dialog: Please plug in your webcam and try again.");
}

}  // namespace
