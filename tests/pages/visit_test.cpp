// Visit screens under Xvfb: the rules page, the end-reason page and its exits, the in-visit
// page's slider, End Call confirmation and the composited picture.
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/control.h"
#include "core/flow.h"
#include "gui/pages.h"
#include "gui/visit.h"
#include "media/capture.h"
#include "media/devices.h"
#include "media/receive.h"
#include "pages/pages_env.h"
#include "pages/picture.h"
#include "support/facility.h"
#include "support/proc.h"
#include "util/clock.h"

using namespace std::chrono_literals;
using namespace pages_test;

namespace {

// Fixture for pages that need no control server: the station gets port 0 and the tests call the
// page functions directly.
class VisitPages : public testing::Test {
protected:
    void SetUp() override {
        if (!init_toolkits()) GTEST_SKIP() << "no display";
        vs = new_station();
    }
    // After a skipped SetUp vs is still null, which close_station accepts.
    void TearDown() override { close_station(vs); }
    kestrin_video_station* vs = nullptr;
};

std::string long_rules() {
    std::string s;
    // Each line has more than 100 characters and there are 80 of them, so the text must both wrap
    // and overflow the page.
    for (int i = 1; i <= 80; i++)
        s += "Rule " + std::to_string(i) + ": visitors must remain seated and visible to the camera at all times "
             "during the visit, and must not record it.\n";
    return s;
}

TEST_F(VisitPages, RulesPageScrollsOnlyVerticallyAndKeepsAcceptVisible) {
    vs->g.interstitial.msg = long_rules();
    kestrin_gui_video_rules_start(vs);
    // GTK sizes and maps the widgets from the main loop, so the allocations below mean nothing
    // until it has run.
    pump_for(300ms);
    auto& i = vs->g.interstitial;
    ASSERT_TRUE(on_page(vs, i.scroll_window));
    ASSERT_TRUE(on_page(vs, i.lbl_message));
    EXPECT_FALSE(i.msg.has_value()) << "the page takes the text over";

    GtkAllocation win{}, scroll{}, label{}, ok{};
    gtk_widget_get_allocation(vs->g.window.window, &win);
    gtk_widget_get_allocation(i.scroll_window, &scroll);
    gtk_widget_get_allocation(i.lbl_message, &label);
    gtk_widget_get_allocation(i.btn_ok, &ok);
    // An adjustment's upper is the size of the whole content and its page size the visible part.
    // Nothing can scroll when upper is no larger than the page; one pixel is allowed for rounding.
    GtkAdjustment* h = gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(i.scroll_window));
    GtkAdjustment* v = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(i.scroll_window));
    // The text wraps to the window's width and overflows downwards only.
    EXPECT_LE(gtk_adjustment_get_upper(h), gtk_adjustment_get_page_size(h) + 1)
        << "upper " << gtk_adjustment_get_upper(h) << " page " << gtk_adjustment_get_page_size(h);
    // The text has to fill more than two pages, so that a single Page Down cannot already reach
    // the end and spoil the steps below.
    EXPECT_GT(gtk_adjustment_get_upper(v), gtk_adjustment_get_page_size(v) * 2);
    EXPECT_LE(label.width, scroll.width);
    EXPECT_LE(win.width, 700) << "the text must not widen the window";
    // Accept stays inside the window, below the scrolled text.
    EXPECT_GE(ok.y, scroll.y + scroll.height);
    EXPECT_LE(ok.y + ok.height, win.height);
    EXPECT_EQ(label_text(gtk_bin_get_child(GTK_BIN(i.btn_ok))), "Accept");
    // Enter accepts: the button is the window's default and holds the focus.
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(vs->g.window.window)), i.btn_ok);
    EXPECT_TRUE(gtk_widget_has_focus(i.btn_ok));

    // With the focus on Accept, the reading keys scroll the rules.
    auto key = [&](guint keyval) {
        GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
        // The event owns a reference to its window and gdk_event_free drops it, so one is added
        // here. Without it the window would lose a reference with every key.
        ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(vs->g.window.window)));
        ev->key.keyval = keyval;
        ev->key.send_event = TRUE;
        // The event is delivered inside this call, so the value returned below already shows what
        // the key did.
        gtk_widget_event(i.btn_ok, ev);
        gdk_event_free(ev);
        return gtk_adjustment_get_value(v);
    };
    EXPECT_DOUBLE_EQ(gtk_adjustment_get_value(v), 0);
    const double one_page = key(GDK_KEY_Page_Down);
    EXPECT_GT(one_page, gtk_adjustment_get_page_size(v) * 0.8);
    EXPECT_GT(key(GDK_KEY_Down), one_page);
    // The largest scroll value is upper minus page size: content 3000 high in a page of 500 ends
    // at 2500.
    EXPECT_DOUBLE_EQ(key(GDK_KEY_End), gtk_adjustment_get_upper(v) - gtk_adjustment_get_page_size(v));
    EXPECT_DOUBLE_EQ(key(GDK_KEY_Home), 0);
    // The keys went to the Accept button itself, so this also shows that none of them pressed it.
    EXPECT_EQ(vs->rflow, 0) << "reading keys do not accept";

    gtk_button_clicked(GTK_BUTTON(i.btn_ok));
    EXPECT_EQ(vs->rflow, kestrin_flow_run_cam);

    // The rules page and the end-reason page share the interstitial widgets, so the same stop
    // function clears either of them.
    kestrin_gui_video_reason_stop(vs, 1);
    EXPECT_EQ(i.scroll_window, nullptr);
    EXPECT_EQ(i.lbl_message, nullptr);
    EXPECT_EQ(i.btn_ok, nullptr);
    EXPECT_EQ(vs->g.visit.logo, nullptr);
}

TEST_F(VisitPages, EndReasonRebuildLeavesExactlyOneTimer) {
    auto& i = vs->g.interstitial;
    i.msg = "Visit not found.";
    kestrin_gui_video_reason_start(vs);
    // The field holds a GLib source id, and 0 means that no timer is set.
    const guint first = i.duration.get();
    ASSERT_NE(first, 0u);
    EXPECT_EQ(label_text(i.lbl_message), "Visit not found.");
    EXPECT_FALSE(i.msg.has_value());
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(vs->g.window.window)), i.btn_ok) << "Enter presses OK";

    i.msg = "The visit was ended by the facility.";
    GtkWidget* old_label = i.lbl_message;
    kestrin_gui_video_reason_start(vs);
    const guint second = i.duration.get();
    ASSERT_NE(second, 0u);
    // If the first timer outlived the rebuild, it would close the new page early, counting from
    // the time of the old one.
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, first), nullptr) << "the first timer still runs";
    EXPECT_NE(g_main_context_find_source_by_id(nullptr, second), nullptr);
    EXPECT_NE(i.lbl_message, old_label);
    EXPECT_EQ(label_text(i.lbl_message), "The visit was ended by the facility.");

    // Exactly one (scrolled) message and one OK button in the page area.
    int scrollers = 0, buttons = 0;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(vs->g.window.vbox));
    for (GList* l = kids; l; l = l->next) {
        if (GTK_IS_SCROLLED_WINDOW(l->data)) scrollers++;
        if (GTK_IS_BUTTON(l->data)) buttons++;
    }
    // The list itself belongs to the caller, but the widgets in it do not.
    g_list_free(kids);
    EXPECT_EQ(scrollers, 1);
    EXPECT_EQ(buttons, 1);
    // A scrolled window puts a viewport around a plain label, so the label's direct parent is not
    // the scrolled window and an ancestor is looked for.
    EXPECT_EQ(gtk_widget_get_ancestor(i.lbl_message, GTK_TYPE_SCROLLED_WINDOW), i.scroll_window);

    // No text at all (the clock ran out, End Call) still says what happened.
    kestrin_gui_video_reason_start(vs);
    // The previous start took the text out of msg, so this one found none. An empty string, tried
    // next, is treated the same way.
    EXPECT_EQ(label_text(i.lbl_message), "Your visit has ended.");
    i.msg = "";
    kestrin_gui_video_reason_start(vs);
    EXPECT_EQ(label_text(i.lbl_message), "Your visit has ended.");
    kestrin_gui_video_reason_stop(vs, 1);
    EXPECT_EQ(i.duration.get(), 0u);
    EXPECT_EQ(i.scroll_window, nullptr);
}

TEST_F(VisitPages, ARunawayReasonIsCutWrapsAndKeepsOkOnScreen) {
    auto& i = vs->g.interstitial;
    std::string reason;
    while (reason.size() < 100000) reason += "The facility has ended this visit. ";
    // The loop overshoots, as 2858 copies of 35 characters make 100030, so the text is cut to
    // exactly 100000.
    reason.resize(100000);
    // Multi-byte characters at the cut: the page keeps whole characters.
    std::string accented;
    while (accented.size() < 100000) accented += "\xc3\xa9";
    // The three texts break in different ways: words can wrap at blanks, the run of x has no place
    // to break, and the accented text has two bytes to each character.
    for (const std::string& text : {reason, std::string(100000, 'x'), accented}) {
        i.msg = text;
        kestrin_gui_video_reason_start(vs);
        pump_for(300ms);
        const std::string shown = label_text(i.lbl_message);
        // The limit counts characters and not bytes: the accented text keeps 4000 bytes, the other
        // two 2000. A cut by bytes could split a character and fail the validity check that
        // follows.
        EXPECT_EQ(g_utf8_strlen(shown.c_str(), -1), 2000);
        EXPECT_TRUE(g_utf8_validate(shown.c_str(), -1, nullptr));
        // Compares as many bytes as are shown, so nothing may be added at the cut either, not even
        // an ellipsis.
        EXPECT_EQ(text.compare(0, shown.size(), shown), 0) << "the page shows the reason's beginning";
        GtkAllocation win{}, ok{};
        gtk_widget_get_allocation(vs->g.window.window, &win);
        gtk_widget_get_allocation(i.btn_ok, &ok);
        EXPECT_LE(win.width, 700) << "the reason widened the window";
        EXPECT_LE(win.height, 800) << "the reason made the window taller";
        EXPECT_TRUE(gtk_widget_get_mapped(i.btn_ok));
        EXPECT_LE(ok.y + ok.height, win.height) << "OK is below the window's edge";
        GtkAdjustment* v = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(i.scroll_window));
        EXPECT_GT(gtk_adjustment_get_upper(v), gtk_adjustment_get_page_size(v)) << "the long text scrolls";
    }
    kestrin_gui_video_reason_stop(vs, 1);
}

using VisitPagesDeathTest = VisitPages;

// The click ends the process, so it runs in a child. The suite's name ends in DeathTest, which
// makes googletest run it before the ordinary suites.
TEST_F(VisitPagesDeathTest, EndReasonOkEndsTheProcessWithZero) {
    vs->g.interstitial.msg = "Shutting down.";
    kestrin_gui_video_reason_start(vs);
    // If the click returns, the child leaves with 7 and the test fails, so a code of 0 can only
    // come from the page. _Exit keeps the child from running exit handlers and static destructors.
    EXPECT_EXIT(
        {
            gtk_button_clicked(GTK_BUTTON(vs->g.interstitial.btn_ok));
            std::_Exit(7);
        },
        testing::ExitedWithCode(0), "");
    // This process goes on: its copy of the page must not close it 10 seconds from now.
    kestrin_gui_video_reason_stop(vs, 1);
}

TEST_F(VisitPagesDeathTest, EndReasonClosesByItselfAfterTenSeconds) {
    vs->g.interstitial.msg = "Shutting down.";
    auto started = std::chrono::steady_clock::now();
    // The page is started inside the child, so this process gets no timer. The child must reach
    // the message at 9.5 seconds and then end with 0 before the second pump is over at 12.5; if it
    // is still there after that, it leaves with 7.
    EXPECT_EXIT(
        {
            kestrin_gui_video_reason_start(vs);
            pump_for(9500ms);
            std::fprintf(stderr, "still running at 9.5 s\n");
            pump_for(3000ms);
            std::_Exit(7);
        },
        testing::ExitedWithCode(0), "still running at 9.5 s");
    auto took = std::chrono::steady_clock::now() - started;
    // Covers the child's whole life, so an exit that hangs is caught as well.
    EXPECT_LT(took, 13s);
}

// The slider's value reaches the remote party's volume element, divided by 100 and capped,
// and stays on the record for later builds.
TEST_F(VisitPages, VolumeSliderSetsTheRemoteVolume) {
    GstElement* volume = gst_element_factory_make("volume", "test_volume");
    ASSERT_NE(volume, nullptr);
    // A new element has only a floating reference. Sinking it makes this test an owner, so the
    // element survives the reset of the station's reference further down.
    gst_object_ref_sink(volume);
    // The page's own handler, connected to a real slider as the page connects it.
    GtkWidget* scale = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
    g_object_ref_sink(scale);
    // Set before the handler is connected, so this first change does not reach the station.
    gtk_range_set_value(GTK_RANGE(scale), 100);
    g_signal_connect(scale, "value-changed", G_CALLBACK(kestrin_gui_video_change_volume), vs);

    // value-changed fires only on a real change, so each value differs from the one before it. 137
    // lies outside the slider's range and is held at 100, which gives 1.0; 23.6 gives 0.236, so
    // fractions are not rounded away.
    struct {
        double slider;
        double volume;
    } cases[] = {{50, 0.5}, {0, 0.0}, {137, 1.0}, {1, 0.01}, {23.6, 0.236}};
    for (auto& c : cases) {
        vs->v.s2.audio.volume = util::GRef<GstElement>::ref(volume);
        // A value that no case expects, so a handler that leaves the element alone is noticed.
        g_object_set(volume, "volume", 0.777, nullptr);
        gtk_range_set_value(GTK_RANGE(scale), c.slider);
        double got = -1;
        g_object_get(volume, "volume", &got, nullptr);
        EXPECT_NEAR(got, c.volume, 1e-6) << "slider " << c.slider;  // the element keeps a float
        // The station keeps the level as a double, hence the tighter tolerance than for the
        // element.
        EXPECT_NEAR(vs->v.s2.audio.vol, c.volume, 1e-9) << "slider " << c.slider;
    }
    // Without a volume element the slider moves and the level is still kept.
    vs->v.s2.audio.volume.reset();
    gtk_range_set_value(GTK_RANGE(scale), 40.0);
    EXPECT_NEAR(vs->v.s2.audio.vol, 0.4, 1e-9);
    g_object_unref(scale);
    gst_object_unref(volume);
    vs->v.s2.audio.vol = 1.0;
}

TEST_F(VisitPages, StoppingAnAbsentVisitPageDestroysNothing) {
    GtkWidget* keep = gtk_label_new("someone else's");
    gtk_box_pack_start(GTK_BOX(vs->g.window.vbox), keep, FALSE, FALSE, 0);
    // Marks the page as not built. The box is shared with other pages, so a stop that cleared it
    // anyway would take this label along.
    vs->g.visit.logo = nullptr;
    kestrin_gui_video_stop(vs);
    EXPECT_TRUE(on_page(vs, keep));
    EXPECT_EQ(vs->v.pipe.get(), nullptr);
}

}  // namespace

namespace {

// The remote party: H.264 (pt 96) of a solid blue picture and Speex (pt 110) to loopback.
struct RemoteSender {
    GstElement* pipe = nullptr;
    // The sender streams from construction to destruction. At 30 frames a second, key-int-max=30
    // gives a key frame at least once a second and config-interval=1 repeats the stream's
    // parameters as often. A receiver that starts late or is rebuilt in the middle of the stream
    // can therefore show a picture after about a second.
    RemoteSender(int vport, int aport) {
        std::string d =
            "videotestsrc is-live=true pattern=solid-color foreground-color=0xff0000ff ! "
            "video/x-raw,width=640,height=480,framerate=30/1 ! videoconvert ! "
            "x264enc tune=zerolatency speed-preset=superfast key-int-max=30 ! rtph264pay pt=96 config-interval=1 ! "
            "udpsink sync=false host=127.0.0.1 port=" + std::to_string(vport) +
            " audiotestsrc is-live=true wave=sine volume=0.5 ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! "
            "speexenc ! rtpspeexpay pt=110 ! udpsink sync=false host=127.0.0.1 port=" + std::to_string(aport);
        GError* err = nullptr;
        // A parse can report an error and still return a pipeline, so the two are handled
        // separately and the destructor accepts a null pipe.
        pipe = gst_parse_launch(d.c_str(), &err);
        if (err) {
            ADD_FAILURE() << err->message;
            g_error_free(err);
        }
        if (pipe) gst_element_set_state(pipe, GST_STATE_PLAYING);
    }
    ~RemoteSender() {
        if (!pipe) return;
        // An element must be in the NULL state before its last reference is dropped; this also
        // stops the streaming threads.
        gst_element_set_state(pipe, GST_STATE_NULL);
        gst_object_unref(pipe);
    }
};

// The limits are loose because colour conversion and H.264 shift the values a little. A pixel that
// could not be read is -1 in all channels and does not count as blue.
bool is_blue(Rgb p) { return p.b > 180 && p.r < 80 && p.g < 80; }

class InVisitPage : public VisitPages {
protected:
    void start_visit(int remote_vport, int remote_aport) {
        cam_setup(&vs->c, 1);
        vs->c.running = 1;
        start_visit_media(vs, remote_vport, remote_aport);
        vs->lastrflow = kestrin_flow_video_lobby;
    }
    void TearDown() override {
        if (vs) {
            kestrin_gui_video_stop(vs);
            cam_delete(&vs->c);
        }
        VisitPages::TearDown();
    }
};

TEST_F(InVisitPage, RemotePictureIsCompositedWithTheLocalTileAtTenTen) {
    RemoteSender remote(47110, 47112);
    start_visit(47110, 47112);
    auto& e = vs->g.visit;
    ASSERT_TRUE(on_page(vs, e.da)) << "the display widget is on the page";
    EXPECT_EQ(gtk_widget_get_parent(e.da), e.widget_box);
    // On a screen with room the display asks for the picture's own size.
    int w = 0, h = 0;
    bool full_size = pump_until(
        [&] {
            gtk_widget_get_size_request(e.da, &w, &h);
            return w == 640 && h == 480;
        },
        5s);
    EXPECT_TRUE(full_size) << "the display asks for " << w << "x" << h;

    bool running = media_until(vs, 
        [&] { return vs->v.s1.state == stream_state::running && vs->v.s2.state == stream_state::running; }, 15s);
    ASSERT_TRUE(running) << "local state " << stream_state_name(vs->v.s1.state)
        << ", remote state " << stream_state_name(vs->v.s2.state);
    ASSERT_TRUE(on_page(vs, e.da)) << "the rebuilt pipeline's display replaced the first one";
    int children = 0;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(e.widget_box));
    children = static_cast<int>(g_list_length(kids));
    g_list_free(kids);
    EXPECT_EQ(children, 1) << "one display widget in the box after rebuilds";

    // The remote picture is the blue background; the local tile (160x120) covers 10,10.
    Rgb corner, tile, middle;
    bool composed = media_until(vs, 
        [&] {
            corner = shown_pixel(vs->v.dis.sink.get(), 4, 4);
            tile = shown_pixel(vs->v.dis.sink.get(), 12, 12);
            middle = shown_pixel(vs->v.dis.sink.get(), 400, 300);
            return is_blue(corner) && is_blue(middle) && tile.r >= 0 && !is_blue(tile);
        },
        10s);
    EXPECT_TRUE(composed) << "corner " << corner.r << "," << corner.g << "," << corner.b << "; tile " << tile.r
                          << "," << tile.g << "," << tile.b << "; middle " << middle.r << "," << middle.g << ","
                          << middle.b;
    Rgb outside_tile = shown_pixel(vs->v.dis.sink.get(), 175, 135);
    EXPECT_TRUE(is_blue(outside_tile)) << "just beyond the tile and its frame the remote picture shows";

    // The frame: a light border right around the picture, a dark outline around that, on
    // all four sides, and the remote picture just beyond.
    auto luma = [](Rgb p) { return (299 * p.r + 587 * p.g + 114 * p.b) / 1000; };
    const int light = tile_frame_light, dark = tile_frame_dark;
    struct side {
        const char* name;
        int x, y, dx, dy;  // a point on the tile's edge, and the outward direction
    };
    for (const side& sd : {side{"left", 10, 70, -1, 0}, side{"right", 169, 70, 1, 0}, side{"top", 90, 10, 0, -1},
                           side{"bottom", 90, 129, 0, 1}}) {
        SCOPED_TRACE(sd.name);
        for (int k = 1; k <= light; k++) {
            Rgb p = shown_pixel(vs->v.dis.sink.get(), sd.x + sd.dx * k, sd.y + sd.dy * k);
            EXPECT_GT(luma(p), 200) << "light border pixel " << k << ": " << p.r << "," << p.g << "," << p.b;
        }
        for (int k = light + 1; k <= light + dark; k++) {
            Rgb p = shown_pixel(vs->v.dis.sink.get(), sd.x + sd.dx * k, sd.y + sd.dy * k);
            EXPECT_LT(luma(p), 40) << "dark outline pixel " << k << ": " << p.r << "," << p.g << "," << p.b;
        }
        Rgb beyond =
            shown_pixel(vs->v.dis.sink.get(), sd.x + sd.dx * (light + dark + 2), sd.y + sd.dy * (light + dark + 2));
        if (sd.dx < 0 || sd.dy < 0) {
            EXPECT_TRUE(is_blue(beyond)) << "beyond the frame: " << beyond.r << "," << beyond.g << "," << beyond.b;
        }
    }
}

// Assistive technology sets the slider through its accessible value (what AT-SPI's
// CurrentValue does), not through pointer or keys; the level applies, and every rebuild of
// the remote sound (after a gap, say) plays at it, with the slider where it was.
TEST_F(InVisitPage, VolumeSetByAssistiveTechnologySurvivesRebuilds) {
    RemoteSender remote(47120, 47122);
    start_visit(47120, 47122);
    auto& e = vs->g.visit;
    ASSERT_TRUE(media_until(vs, [&] { return vs->v.s2.state == stream_state::running && vs->v.s2.audio.volume; }, 15s))
        << "remote state " << stream_state_name(vs->v.s2.state);
    AtkObject* acc = gtk_widget_get_accessible(e.speaker_range);
    ASSERT_TRUE(ATK_IS_VALUE(acc));
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_DOUBLE);
    g_value_set_double(&value, 23.6);
    ASSERT_TRUE(atk_value_set_current_value(ATK_VALUE(acc), &value));
    g_value_unset(&value);
    auto level = [&] {
        double got = -1;
        if (vs->v.s2.audio.volume) g_object_get(vs->v.s2.audio.volume.get(), "volume", &got, nullptr);
        return got;
    };
    EXPECT_NEAR(gtk_range_get_value(GTK_RANGE(e.speaker_range)), 23.6, 1e-9);
    EXPECT_NEAR(level(), 0.236, 1e-6) << "the level follows the slider";

    for (int rebuild = 0; rebuild < 2; rebuild++) {
        gpointer before = vs->v.s2.audio.volume.get();
        g_object_add_weak_pointer(G_OBJECT(before), &before);
        vs->v.needs_reset = 1;
        video_step_extra(&vs->v, vs);
        ASSERT_TRUE(media_until(vs, [&] { return vs->v.s2.state == stream_state::running && vs->v.s2.audio.volume; }, 15s));
        EXPECT_EQ(before, nullptr) << "the old volume element is gone: a new build";
        if (before) g_object_remove_weak_pointer(G_OBJECT(before), &before);
        EXPECT_NEAR(level(), 0.236, 1e-6) << "rebuild " << rebuild << " plays at the slider's level";
        EXPECT_NEAR(gtk_range_get_value(GTK_RANGE(e.speaker_range)), 23.6, 1e-9);
    }
    vs->v.s2.audio.vol = 1.0;
}

TEST_F(InVisitPage, EndCallAsksAndOnlyYesEndsTheCall) {
    // No remote party is sending here; the page and its question have to work without a remote
    // picture.
    start_visit(47120, 47122);
    auto& e = vs->g.visit;
    ASSERT_TRUE(on_page(vs, e.btn_end_call));
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(e.speaker_range)), "Volume");
    vs->rflow = 0;
    // The question is answered through its signal: the click returns at once with the
    // question open, and the answer arrives from the main loop.
    auto answer = [&](int response) {
        // The responder answers from a timeout, so it has to live until the wait below is over.
        // The texts are returned as a copy, because the responder is gone when the lambda ends.
        DialogResponder r(response);
        gtk_button_clicked(GTK_BUTTON(e.btn_end_call));
        EXPECT_NE(e.end_call_dialog, nullptr) << "the question is open";
        // Waits for the page to forget the dialog as well as for the text, since the answer is
        // complete only when its handler has run.
        EXPECT_TRUE(pump_until([&] { return r.seen().size() == 1 && e.end_call_dialog == nullptr; }, 5s));
        return r.seen();
    };
    auto seen = answer(GTK_RESPONSE_NO);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "Do you really want to end this visit?  You will not be able to start it again.");
    EXPECT_EQ(vs->rflow, 0);
    EXPECT_TRUE(on_page(vs, e.btn_end_call));
    // This is the response GTK gives when a dialog is closed without pressing one of its buttons.
    EXPECT_EQ(answer(GTK_RESPONSE_DELETE_EVENT).size(), 1u);
    EXPECT_EQ(vs->rflow, 0) << "closing the question keeps the call";
    EXPECT_EQ(answer(GTK_RESPONSE_YES).size(), 1u);
    EXPECT_EQ(vs->rflow, kestrin_flow_end_call);

    // A question still open when the page goes (the server ended the visit) goes with it.
    gtk_button_clicked(GTK_BUTTON(e.btn_end_call));
    ASSERT_NE(e.end_call_dialog, nullptr);
    // The stop clears the page's own pointer, which alone would not show that the dialog is gone.
    // This copy is a weak pointer and turns null only when the dialog is destroyed.
    GtkWidget* dialog = e.end_call_dialog;
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&dialog));
    kestrin_gui_video_stop(vs);
    EXPECT_EQ(e.end_call_dialog, nullptr);
    EXPECT_EQ(dialog, nullptr) << "the question outlived the page";
}

bool shown(GtkWidget* w) { return w && gtk_widget_get_visible(w) && gtk_widget_get_mapped(w); }

std::string tile_text(vid& v) {
    if (!v.s2.text) return "(no waiting tile)";
    gchar* t = nullptr;
    g_object_get(v.s2.text.get(), "text", &t, nullptr);
    std::string out = t ? t : "";
    g_free(t);
    return out;
}

// What the remote tile says while it waits is words under the video as well: they say what
// the tile says through an outage too, and go once the other party shows.
TEST_F(InVisitPage, WordsUnderTheVideoFollowTheWaitingTile) {
    start_visit(47160, 47162);  // nobody sends yet
    auto& e = vs->g.visit;
    ASSERT_TRUE(pump_until([&] { return shown(e.lbl_waiting); }, 5s)) << "no words under the waiting tile";
    const std::string waiting = "Please wait. Your visit will connect automatically at the scheduled time.";
    EXPECT_EQ(label_text(e.lbl_waiting), waiting);
    EXPECT_EQ(tile_text(vs->v), "Please wait.  Your visit\nwill connect automatically\nat the scheduled time.");
    GtkAllocation da{}, words{};
    bool laid_out = pump_until(
        [&] {
            gtk_widget_get_allocation(e.da, &da);
            gtk_widget_get_allocation(e.lbl_waiting, &words);
            return da.height > 1 && words.height > 1;
        },
        5s);
    EXPECT_TRUE(laid_out);
    EXPECT_GE(words.y, da.y + da.height) << "the words lie under the video";
    EXPECT_TRUE(gtk_label_get_line_wrap(GTK_LABEL(e.lbl_waiting.get())));

    // An outage: the tile and the words turn to the reconnecting text, which the notice
    // alone shows; afterwards both are back.
    const std::string reconnecting = "Reconnecting to the facility\u2026";
    vs->lp_reconnecting = 1;
    kestrin_gui_video_show_reconnecting(vs);
    EXPECT_EQ(tile_text(vs->v), reconnecting);
    EXPECT_EQ(label_text(e.lbl_waiting), reconnecting);
    EXPECT_TRUE(gtk_widget_get_visible(e.lbl_notice));
    EXPECT_FALSE(gtk_widget_get_visible(e.lbl_waiting)) << "the page says it twice";
    vs->lp_reconnecting = 0;
    kestrin_gui_video_show_reconnecting(vs);
    EXPECT_EQ(label_text(e.lbl_waiting), waiting);
    EXPECT_TRUE(pump_until([&] { return shown(e.lbl_waiting) && !shown(e.lbl_notice); }, 5s));

    // The other party arrives: the tile shows their picture, and the words go.
    RemoteSender remote(47160, 47162);
    bool gone = media_until(
        vs, [&] { return vs->v.s2.state == stream_state::running && !gtk_widget_get_visible(e.lbl_waiting); }, 15s);
    EXPECT_TRUE(gone) << "remote " << stream_state_name(vs->v.s2.state) << ", words "
                      << (gtk_widget_get_visible(e.lbl_waiting) ? "shown" : "hidden");
}

// The facility's text over the user's own picture is a notice on the page too, said once:
// its mark of a recorded visit in the user's words, anything else as it came.
TEST_F(InVisitPage, TheFacilitysOverlayIsANoticeOnThePageSaidOnce) {
    // Sent before the page is built: the page shows it.
    kestrin_gui_video_show_overlay(vs, "Recorded visit");
    start_visit(47170, 47172);
    auto& e = vs->g.visit;
    ASSERT_TRUE(pump_until([&] { return shown(e.lbl_overlay); }, 5s));
    EXPECT_EQ(label_text(e.lbl_overlay), "This visit is recorded.");

    std::vector<std::string> said;
    g_signal_connect(gtk_widget_get_accessible(e.lbl_overlay), "announcement",
                     G_CALLBACK(+[](AtkObject*, const char* text, gpointer out) {
                         static_cast<std::vector<std::string>*>(out)->push_back(text);
                     }),
                     &said);
    const struct {
        const char* sent;
        const char* shown;  // null: no notice
    } cases[] = {
        {"Recorded visit", "This visit is recorded."},  // already said when the page was built
        {"  recorded\tVISIT\n", "This visit is recorded."},
        {"Visit monitored\nby staff", "Visit monitored by staff"},
        {"Visit monitored by staff", "Visit monitored by staff"},
        {" ", nullptr},
        {nullptr, nullptr},
        {"Recorded visit", "This visit is recorded."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent ? c.sent : "(null)");
        kestrin_gui_video_show_overlay(vs, c.sent);
        EXPECT_EQ(gtk_widget_get_visible(e.lbl_overlay), c.shown != nullptr);
        if (c.shown) EXPECT_EQ(label_text(e.lbl_overlay), c.shown);
    }
    EXPECT_EQ(said, (std::vector<std::string>{"Visit monitored by staff", "This visit is recorded."}))
        << "each new notice said once";
    // A runaway text stays a notice of a line or two.
    kestrin_gui_video_show_overlay(vs, std::string(5000, 'x').c_str());
    EXPECT_EQ(label_text(e.lbl_overlay).size(), 200u);
}

TEST_F(InVisitPage, F11AndDoubleClickToggleFullScreenAndEscReturns) {
    start_visit(47150, 47152);
    auto& e = vs->g.visit;
    GtkWidget* win = vs->g.window.window;
    ASSERT_TRUE(on_page(vs, e.da));
    // The events below need the GdkWindows of the window and of the display widget, and the
    // pumping gives the page time to be laid out and mapped.
    pump_for(300ms);
    // This display has no window manager to grant full screen: the journey measures the
    // window itself; here the page's side of it.
    auto key = [&](guint keyval) {
        GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
        ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(win)));
        ev->key.keyval = keyval;
        ev->key.send_event = TRUE;
        gtk_widget_event(win, ev);
        gdk_event_free(ev);
    };
    auto double_click = [&] {
        // Only the double-press event is sent, without the single presses that come before it from
        // a real mouse, so the page has to act on this type alone.
        GdkEvent* ev = gdk_event_new(GDK_2BUTTON_PRESS);
        ev->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(e.da)));
        ev->button.button = 1;
        ev->button.x = 100;
        ev->button.y = 100;
        gtk_widget_event(e.da, ev);
        gdk_event_free(ev);
    };
    EXPECT_FALSE(e.fullscreen);
    key(GDK_KEY_F11);
    EXPECT_TRUE(e.fullscreen);
    EXPECT_FALSE(gtk_widget_get_visible(e.logo)) << "the banner makes room for the picture";
    EXPECT_TRUE(gtk_widget_get_mapped(e.btn_end_call)) << "End Call stays on screen";
    EXPECT_TRUE(gtk_widget_get_mapped(e.lbl_duration)) << "the time left stays on screen";
    key(GDK_KEY_Escape);
    EXPECT_FALSE(e.fullscreen);
    EXPECT_TRUE(gtk_widget_get_visible(e.logo));
    // A plain toggle would enter full screen here; Escape may only leave it.
    key(GDK_KEY_Escape);
    EXPECT_FALSE(e.fullscreen) << "Esc outside full screen does nothing";

    double_click();
    EXPECT_TRUE(e.fullscreen);
    double_click();
    EXPECT_FALSE(e.fullscreen);

    // Leaving the page leaves full screen too.
    key(GDK_KEY_F11);
    kestrin_gui_video_stop(vs);
    EXPECT_FALSE(e.fullscreen);
    // The key goes to the window, which outlives the page, so a handler left behind by the page
    // would still react.
    key(GDK_KEY_F11);
    EXPECT_FALSE(e.fullscreen) << "F11 does nothing once the page is gone";
}


// The ways a visit ends that go through the flow state machine and the control server.
class EndingAVisit : public InVisitPage {
protected:
    void SetUp() override {
        InVisitPage::SetUp();
        // A skip in the base SetUp returns only from that function. Without this check the lines
        // below would use a null station.
        if (IsSkipped()) return;
        fac = std::make_unique<facility>();
        ASSERT_TRUE(fac->running()) << fac->error();
        // The station was made with port 0, so it is pointed at the simulator before it sends
        // anything.
        vs->chost = fac->host();
        vs->cport = fac->port();
        vs->csn = 42;
    }
    void TearDown() override {
        // Takes back the seconds the timing test adds, so the next test starts on the real clock.
        util::clock_reset();
        // The end-reason page would end this process ten seconds from now.
        if (vs) kestrin_gui_video_reason_stop(vs, 1);
        InVisitPage::TearDown();
    }
    // Used to show that a visit is ended exactly once, not just at least once.
    size_t visit_ends() const { return fac->count({facility::kv("action", "visit_end")}); }
    std::unique_ptr<facility> fac;
};

TEST_F(EndingAVisit, ConfirmedEndCallTellsTheServerAndShowsTheReason) {
    start_visit(47130, 47132);
    {
        // The block limits the responder's life, so it cannot answer a dialog that a later step
        // might open.
        DialogResponder yes(GTK_RESPONSE_YES);
        gtk_button_clicked(GTK_BUTTON(vs->g.visit.btn_end_call));
        // Only the main context runs here and not flow_step, so the requested state can be seen
        // before the flow uses it up.
        pump_until([&] { return vs->rflow == kestrin_flow_end_call; }, 5s);
    }
    ASSERT_EQ(vs->rflow, kestrin_flow_end_call);
    // A single pass has to do everything checked below: tell the server, take down the in-visit
    // page, stop the capture and show the reason.
    flow_step(vs);
    auto end = fac->wait_for({facility::kv("action", "visit_end"), facility::kv("csn", "42")}, 5000);
    ASSERT_TRUE(end) << fac->describe();
    EXPECT_NE(end->find(facility::kv("id", vs->guid)), std::string::npos) << *end;
    EXPECT_EQ(vs->g.visit.lbl_duration, nullptr) << "the in-visit page is gone";
    EXPECT_EQ(vs->g.visit.btn_end_call, nullptr);
    EXPECT_EQ(vs->c.campipe.get(), nullptr) << "the capture pipeline stopped";
    ASSERT_TRUE(on_page(vs, vs->g.interstitial.btn_ok)) << "the end-reason page shows";
    // The page exists right after the pass, but its widgets are mapped only when the main loop has
    // run.
    pump_for(200ms);
    EXPECT_TRUE(gtk_widget_get_mapped(vs->g.interstitial.btn_ok)) << "the OK button is on screen";
    EXPECT_TRUE(gtk_widget_get_mapped(vs->g.interstitial.lbl_message));
    AtkObject* area = gtk_widget_get_accessible(vs->g.window.vbox);
    bool ok_visible_to_at = false;
    for (int i = 0; i < atk_object_get_n_accessible_children(area); i++) {
        // Each child comes with a reference of its own, dropped below. A child or its name can be
        // null, so both are tested before use.
        AtkObject* child = atk_object_ref_accessible_child(area, i);
        if (child && atk_object_get_name(child) && std::string(atk_object_get_name(child)) == "OK") ok_visible_to_at = true;
        if (child) g_object_unref(child);
    }
    EXPECT_TRUE(ok_visible_to_at) << "assistive technology sees the OK button";
    EXPECT_NE(vs->g.interstitial.duration.get(), 0u);
    EXPECT_EQ(visit_ends(), 1u);
}

TEST_F(EndingAVisit, RunningOutOfTimeEndsTheCallOnceFifteenSecondsPastZero) {
    start_visit(47140, 47142);
    vs->start_timer = 1;
    vs->time_left = 10;
    // One pass at a new second, without waiting for window events: 14 seconds past zero is
    // still the grace period. The pass reads the wall clock after its own work, so that work
    // must not cross into the next real second, or the pass sees 15. It is left little to do:
    // the local picture has arrived and the rebuild it asks for is done, nothing waits to be
    // drawn, and a real second has just begun.
    auto settled = [&] {
        return vs->v.s1.state == stream_state::running && vs->v.needs_reset == 0 && !gtk_events_pending();
    };
    ASSERT_TRUE(media_until(vs, settled, 15s)) << "local state " << stream_state_name(vs->v.s1.state);
    const int32_t before = util::now_secs();
    ASSERT_TRUE(media_until(vs, [&] { return util::now_secs() != before && settled(); }, 3s));
    util::clock_advance(1);
    const int32_t second = util::now_secs();
    vs->time_left_at = second - 24;
    vs->flow_check_pending = 1;
    flow_step(vs);
    ASSERT_EQ(util::now_secs(), second) << "the pass took a whole second, so it may have seen 15";
    EXPECT_NE(vs->rflow, kestrin_flow_end_call);
    EXPECT_EQ(visit_ends(), 0u);
    ASSERT_TRUE(on_page(vs, vs->g.visit.lbl_duration));
    EXPECT_EQ(label_text(vs->g.visit.lbl_duration), "00:00");
    EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(vs->g.visit.lbl_duration), "lbl_darkred"));

    util::clock_advance(1);
    vs->flow_check_pending = 1;
    flow_step(vs);
    ASSERT_TRUE(on_page(vs, vs->g.interstitial.btn_ok)) << fac->describe();
    EXPECT_EQ(vs->g.visit.lbl_duration, nullptr);
    for (int i = 0; i < 3; i++) {
        util::clock_advance(1);
        flow_step(vs);
    }
    ASSERT_TRUE(fac->wait_for({facility::kv("action", "visit_end")}, 3000)) << fac->describe();
    pump_for(300ms);
    EXPECT_EQ(visit_ends(), 1u) << fac->describe();
}

}  // namespace

namespace {

// The microphone toggle through a visit joined from the checklist: the simulator keeps the
// sound it receives from the client, decoded, while a tone plays into the test microphone.
class MuteInAVisit : public VisitPages {
protected:
    void SetUp() override {
        VisitPages::SetUp();
        if (IsSkipped()) return;
        kept_dir = kt::make_temp_dir("kept-audio");
        ASSERT_FALSE(kept_dir.empty());
        facility_config cfg;
        cfg.stun = true;
        cfg.scenario_json = R"({"name":"mute","login":{"accept":["*"],"keepalive":2},
            "replies":{"visit_rules":{"return_code":0,"visit_rules":""}},"visit":{"csn":43,"seconds":600}})";
        cfg.extra_args = {"--keep-audio", kept_dir};
        fac = std::make_unique<facility>(cfg);
        ASSERT_TRUE(fac->running()) << fac->error();
        vs->chost = fac->host();
        vs->cport = fac->port();
        vs->authcode.set("MUTE-4K2Q");
        vs->ver = version{9, 3, 6};
        // Not the remote party's 440 Hz: the echo canceller rightly takes the speaker's own tone,
        // heard again in the microphone, for echo.
        tone = gst_parse_launch("audiotestsrc is-live=true wave=sine freq=1000 volume=0.5 ! pulsesink device=micfeed",
                                nullptr);
        ASSERT_NE(tone, nullptr);
        gst_element_set_state(tone, GST_STATE_PLAYING);
    }
    void TearDown() override {
        if (tone) {
            gst_element_set_state(tone, GST_STATE_NULL);
            gst_object_unref(tone);
        }
        if (vs) {
            kestrin_gui_video_stop(vs);
            cam_delete(&vs->c);
            kestrin_gui_video_reason_stop(vs, 1);  // its timer would end this process
        }
        fac.reset();
        kt::remove_tree(kept_dir);
        VisitPages::TearDown();
    }
    // The client's main loop, as it runs in a visit: the long poll's replies and the flow.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            main_step(vs);
        }
        return true;
    }
    // Join on the checklist, and on to the visit page with the client's sound reaching the
    // facility.
    void join() {
        vs->boot_step_completed = boot_network;
        vs->rflow = kestrin_flow_boot;
        ASSERT_TRUE(run_until([&] { return sensitive(vs->g.boot.btn_join); }, 5s));
        gtk_button_clicked(GTK_BUTTON(vs->g.boot.btn_join));
        ASSERT_TRUE(run_until([&] { return vs->lastrflow == kestrin_flow_video_lobby && vs->g.visit.btn_mute; }, 20s))
            << fac->describe();
        ASSERT_TRUE(run_until([&] { return kept_bytes() > 8000; }, 10s)) << "no sound reached the facility\n"
                                                                            << fac->describe();
    }
    std::uintmax_t kept_bytes() const {
        std::error_code ec;
        const auto n = std::filesystem::file_size(kept_dir + "/audio-43.s16", ec);
        return ec ? 0 : n;
    }
    // The loudest sample of the next half second of sound the facility keeps, once what was
    // on its way has passed; -1 when that much does not arrive.
    int kept_peak() {
        constexpr std::uintmax_t second = 16000;  // S16LE at 8000 Hz
        const auto settle = kept_bytes() + second * 4 / 10;
        if (!run_until([&] { return kept_bytes() >= settle; }, 5s)) return -1;
        const auto from = kept_bytes();
        if (!run_until([&] { return kept_bytes() >= from + second / 2; }, 5s)) return -1;
        std::ifstream f(kept_dir + "/audio-43.s16", std::ios::binary);
        f.seekg(static_cast<std::streamoff>(from));
        std::vector<char> raw(second / 2);
        f.read(raw.data(), static_cast<std::streamsize>(raw.size()));
        int peak = 0;
        for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
            peak = std::max(peak, std::abs(int(int16_t(uint8_t(raw[i]) | (uint8_t(raw[i + 1]) << 8)))));
        return peak;
    }
    // A key stroke on the window: pressed, then released unless it is held. The key's place
    // is given where a layout's letter sits on the M key.
    void key(guint keyval, guint state = 0, bool held = false, guint16 keycode = 0) {
        GtkWidget* win = vs->g.window.window;
        for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
            if (type == GDK_KEY_RELEASE && held) break;
            GdkEvent* ev = gdk_event_new(type);
            ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(win)));
            ev->key.keyval = keyval;
            ev->key.state = state;
            ev->key.hardware_keycode = keycode;
            ev->key.send_event = TRUE;
            gtk_widget_event(win, ev);
            gdk_event_free(ev);
        }
    }
    static constexpr int loud = 1000, silent = 50;  // -30 and -56 dB of full scale
    std::string kept_dir;
    std::unique_ptr<facility> fac;
    GstElement* tone = nullptr;
};

void record_announcement(AtkObject*, const gchar* text, gpointer said) {
    static_cast<std::vector<std::string>*>(said)->push_back(text ? text : "");
}

bool checked(GtkWidget* w) {
    AtkStateSet* set = atk_object_ref_state_set(gtk_widget_get_accessible(w));
    const bool on = atk_state_set_contains_state(set, ATK_STATE_CHECKED);
    g_object_unref(set);
    return on;
}

// Muting by the button and by M: the facility keeps getting packets, but silent ones, and the
// voice again once unmuted. The toggle says its state in words, in its accessible state and
// once in an announcement per change; a device change keeps the mute, typing does not toggle
// it, and the visit's end lifts it.
TEST_F(MuteInAVisit, TheFacilityHearsSilenceWhileMutedByTheButtonOrTheMKey) {
    join();
    if (HasFatalFailure()) return;
    auto& e = vs->g.visit;
    GtkWidget* mute = e.btn_mute;
    ASSERT_TRUE(on_page(vs, mute));
    ASSERT_TRUE(GTK_IS_TOGGLE_BUTTON(mute));
    std::vector<std::string> said;
    g_signal_connect(gtk_widget_get_accessible(mute), "announcement", G_CALLBACK(record_announcement), &said);
    AtkObject* acc = gtk_widget_get_accessible(mute);
    EXPECT_EQ(atk_object_get_role(acc), ATK_ROLE_TOGGLE_BUTTON);
    struct shown {
        bool muted;
        const char* words;
    };
    auto expect_shown = [&](shown want, const char* how) {
        SCOPED_TRACE(how);
        EXPECT_EQ(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(mute)), want.muted);
        EXPECT_EQ(microphone_muted(&vs->c), want.muted);
        EXPECT_EQ(label_text(e.mute_label), want.words);
        EXPECT_STREQ(atk_object_get_name(acc), want.words);
        EXPECT_EQ(checked(mute), want.muted);
        const int peak = kept_peak();
        EXPECT_GE(peak, 0) << "the facility stopped getting sound\n" << fac->describe();
        if (want.muted)
            EXPECT_LT(peak, silent) << "the facility hears the microphone while it is muted";
        else
            EXPECT_GT(peak, loud) << "the facility does not hear the microphone";
    };
    const shown on{false, "Microphone on"}, off{true, "Microphone off"};
    expect_shown(on, "at the start");

    gtk_button_clicked(GTK_BUTTON(mute));
    expect_shown(off, "the button");
    ASSERT_TRUE(select_mic(&vs->c, get_mic_by_name(vs->c.mic_id, &vs->c))) << "a device change restarts the capture";
    expect_shown(off, "after a device change");
    key(GDK_KEY_m);
    expect_shown(on, "the M key");
    key(GDK_KEY_M, GDK_SHIFT_MASK);
    expect_shown(off, "Shift+M");
    key(GDK_KEY_m, GDK_CONTROL_MASK);
    EXPECT_TRUE(microphone_muted(&vs->c)) << "Ctrl+M is not the mute key";
    // Held past the repeat delay, the key repeats its press: one toggle for the stroke.
    for (int repeat = 0; repeat < 3; repeat++) key(GDK_KEY_m, 0, true);
    key(GDK_KEY_m);
    expect_shown(on, "a held M");
    // Under an Arabic layout the M key gives its own letter; the key's place still mutes.
    GdkKeymapKey* places = nullptr;
    gint n_places = 0;
    ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_m,
                                                  &places, &n_places) &&
                n_places > 0);
    const guint16 m_place = static_cast<guint16>(places[0].keycode);
    g_free(places);
    key(GDK_KEY_Arabic_tehmarbuta, 0, false, m_place);
    EXPECT_TRUE(microphone_muted(&vs->c)) << "the M key under an Arabic layout";
    key(GDK_KEY_Arabic_tehmarbuta, 0, false, m_place);
    EXPECT_FALSE(microphone_muted(&vs->c));
    EXPECT_EQ(said, (std::vector<std::string>{"Your microphone is off. The other person cannot hear you.",
                                              "Your microphone is on.",
                                              "Your microphone is off. The other person cannot hear you.",
                                              "Your microphone is on.",
                                              "Your microphone is off. The other person cannot hear you.",
                                              "Your microphone is on."}));

    // While a text field holds the focus, M is a letter.
    GtkWidget* entry = gtk_entry_new();
    gtk_box_pack_start(GTK_BOX(vs->g.window.vbox), entry, FALSE, FALSE, 0);
    gtk_widget_show(entry);
    gtk_widget_grab_focus(entry);
    key(GDK_KEY_m);
    EXPECT_FALSE(microphone_muted(&vs->c)) << "typing M muted the microphone";
    gtk_widget_destroy(entry);

    // Muted at the end of the visit: the next visit starts with the microphone on.
    gtk_button_clicked(GTK_BUTTON(mute));
    ASSERT_TRUE(microphone_muted(&vs->c));
    vs->rflow = kestrin_flow_end_call;
    ASSERT_TRUE(run_until([&] { return on_page(vs, vs->g.interstitial.btn_ok); }, 5s)) << "the end-reason page";
    EXPECT_FALSE(microphone_muted(&vs->c));
}

}  // namespace
