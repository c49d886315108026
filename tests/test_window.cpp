// The main window, its facility clock and style sheet, the style helpers, the error page,
// the fatal dialog and the close handler, on real widgets under the X server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>

#include "build_config.h"
#include "gui/quiet_label.h"
#include "core/station.h"
#include "gui/window.h"
#include "support/facility.h"
#include "support/proc.h"
#include "support/ui.h"
#include "util/log.h"

namespace {

// Drives the main window, its styles, the error page, the fatal dialog and the close handler in
// this process, on real GTK widgets. The Window tests share one station and one window built by
// SetUpTestSuite, so a test has to take down what it adds and reset the fields it sets. Code that
// ends the process runs in a death-test child, judged by its exit code and what it wrote to
// stderr. Timers, layout and clicks from outside a handler need the main loop, so tests pump it
// before they look. This initialiser runs ahead of the tests, so the log opens in a private
// directory.
const std::string cache_home = kt::use_private_cache_home();

// The marker is logged first, so the log file has been opened by the time it is read, even if
// nothing else has logged yet.
std::string log_now() {
    dbg("window test marker");
    return kt::read_file(dbg_log_path());
}

// Call it before kestrin_gui_init, which loads the style sheet from this directory. A path too
// long for dirname is cut, and still ends in a NUL.
void use_data_dir(kestrin_video_station& vs, const std::string& dir) {
    snprintf(vs.dirname, sizeof vs.dirname, "%s", dir.c_str());
}

class Window : public testing::Test {
protected:
    // One station for the whole suite: a msg, rflow or extra widget left behind by one test is
    // seen by the next.
    static kestrin_video_station* vs;
    static void SetUpTestSuite() {
        ASSERT_TRUE(kt::gtk_ready()) << "no display: DISPLAY=" << (getenv("DISPLAY") ? getenv("DISPLAY") : "");
        vs = new kestrin_video_station{};
        use_data_dir(*vs, KESTRIN_BIN_DIR);
        kestrin_gui_init(vs);
    }
    GtkWidget* window() { return vs->g.window.window; }
};
kestrin_video_station* Window::vs = nullptr;

// Pango counts font sizes in units of 1/PANGO_SCALE point, so 10 pt is stored as 10240 and divided
// back here. The style context hands out its own copy of the description, which the caller must
// free. Without a description the result is 0.
double font_points(GtkWidget* w) {
    PangoFontDescription* fd = nullptr;
    gtk_style_context_get(gtk_widget_get_style_context(w), gtk_widget_get_state_flags(w), "font", &fd, nullptr);
    double pt = fd ? pango_font_description_get_size(fd) / double(PANGO_SCALE) : 0;
    if (fd) pango_font_description_free(fd);
    return pt;
}

std::string font_family(GtkWidget* w) {
    PangoFontDescription* fd = nullptr;
    gtk_style_context_get(gtk_widget_get_style_context(w), gtk_widget_get_state_flags(w), "font", &fd, nullptr);
    // The family name belongs to the description, so it is copied into the string before the
    // description is freed.
    std::string f = fd && pango_font_description_get_family(fd) ? pango_font_description_get_family(fd) : "";
    if (fd) pango_font_description_free(fd);
    return f;
}

std::string colour(GtkWidget* w) {
    GdkRGBA c;
    gtk_style_context_get_color(gtk_widget_get_style_context(w), gtk_widget_get_state_flags(w), &c);
    char b[16];
    // Channels run from 0 to 1. Adding 0.5 rounds instead of cutting: 192 stored as 192/255 may
    // come back as 191.999, which would print as bf and not c0. Alpha is left out.
    snprintf(b, sizeof b, "#%02x%02x%02x", int(c.red * 255 + 0.5), int(c.green * 255 + 0.5), int(c.blue * 255 + 0.5));
    return b;
}

// Looks at the widget's own classes, not at those of its parents, so a class on a button does not
// count as one on its label.
bool has_class(GtkWidget* w, const char* cls) { return gtk_style_context_has_class(gtk_widget_get_style_context(w), cls); }

}  // namespace

TEST_F(Window, BuiltAsDescribed) {
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window())), "Vantle: Linux Edition");
    EXPECT_NE(gtk_window_get_icon(GTK_WINDOW(window())), nullptr) << "favicon.ico did not load";
    // 640 x 668 where the screen has room (the test display has); the page decides beyond that.
    int w = 0, h = 0;
    gtk_window_get_default_size(GTK_WINDOW(window()), &w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 668);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(vs->g.window.status_label)),
                 (std::string("Version ") + KESTRIN_VERSION).c_str());
    EXPECT_TRUE(gtk_widget_get_visible(window()));
    // Before the window is mapped, the allocations read below are not yet the real layout.
    ASSERT_TRUE(kt::pump_until([&] { return gtk_widget_get_mapped(window()); }, 3000));
    // The status bar is at the bottom of the window, clock left, version right.
    GtkAllocation win, bar, clock, ver;
    gtk_widget_get_allocation(vs->g.window.vbox, &win);
    gtk_widget_get_allocation(vs->g.window.status_hbox, &bar);
    gtk_widget_get_allocation(vs->g.window.station_label, &clock);
    gtk_widget_get_allocation(vs->g.window.status_label, &ver);
    // Both allocations are in the coordinates of the same window, so equal sums mean the bar ends
    // exactly where the box around it ends.
    EXPECT_EQ(bar.y + bar.height, win.y + win.height);
    EXPECT_LT(clock.x, ver.x);
    EXPECT_EQ(ver.x + ver.width, bar.x + bar.width);
}

TEST_F(Window, FacilityClockTicks) {
    // The suite's window was built just now; the first refresh is a second away.
    GtkWidget* clock = vs->g.window.station_label;
    std::string first = kestrin_quiet_label_get_text(clock);
    // Comparing rfind at position 0 with 0 is a test for a prefix. If earlier tests took more than
    // a second the clock already shows a time; otherwise it must still hold the placeholder.
    if (first.rfind("Facility Time: ", 0) != 0) {
        EXPECT_EQ(first, "Retrieving Facility Time");
    }
    // A twelve-hour clock with two-digit hours: "12:05:09 AM" matches, "00:05:09 AM" and "1:05:09
    // PM" do not.
    const std::regex shown("Facility Time: (0[1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9] (AM|PM)");
    ASSERT_TRUE(kt::pump_until([&] { return std::regex_match(kestrin_quiet_label_get_text(clock), shown); }, 2500))
        << kestrin_quiet_label_get_text(clock);
    std::string t1 = kestrin_quiet_label_get_text(clock);
    // With a refresh every second, 2.5 s leaves room for a late tick. The text must change from t1
    // and, as checked next, keep its form.
    ASSERT_TRUE(kt::pump_until([&] { return t1 != kestrin_quiet_label_get_text(clock); }, 2500)) << "the clock did not tick: " << t1;
    EXPECT_TRUE(std::regex_match(kestrin_quiet_label_get_text(clock), shown));
}

TEST_F(Window, StyleSheetIsApplied) {
    EXPECT_EQ(log_now().find("Failed to load css"), std::string::npos);
    struct row {
        const char* cls;
        double pt;
        const char* rgb;  // nullptr: not checked
    };
    // A size of 0 means the row makes no claim about size, just as nullptr skips the colour.
    const row rows[] = {{"myriad10", 10, nullptr}, {"myriad12", 12, nullptr}, {"myriad14", 14, nullptr},
                        {"myriad10-red", 10, "#c0392b"}, {"lbl_black", 0, "#000000"}, {"lbl_orange", 0, "#b34700"},
                        {"lbl_darkred", 0, "#8b0000"}};
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(vs->g.window.vbox), box, FALSE, FALSE, 0);
    GtkWidget* plain = gtk_label_new("plain");
    gtk_box_pack_start(GTK_BOX(box), plain, FALSE, FALSE, 0);
    for (const row& r : rows) {
        GtkWidget* l = gtk_label_new(r.cls);
        gtk_box_pack_start(GTK_BOX(box), l, FALSE, FALSE, 0);
        // A label has no child to descend to, so the class lands on the label itself.
        kestrin_add_style(l, r.cls, 1);
        if (r.pt) {
            EXPECT_DOUBLE_EQ(font_points(l), r.pt) << r.cls;
        }
        if (r.rgb) {
            EXPECT_EQ(colour(l), r.rgb) << r.cls;
        }
        // Position 0 means the family list starts with DejaVu Sans; a name further down the list,
        // or none, fails.
        EXPECT_EQ(font_family(l).find("DejaVu Sans"), 0u) << r.cls << ": " << font_family(l);
    }
    // The unstyled label is the control: if it were red too, the colour check on myriad10-red
    // would prove nothing.
    EXPECT_NE(colour(plain), "#c0392b");
    // Destroying the box takes the labels with it. The error page test later counts the children
    // of vbox and expects just the status bar.
    gtk_widget_destroy(box);
}

TEST_F(Window, StyleHelpersReachTheRightWidgets) {
    struct row {
        int children;
        bool on_button, on_label;
    };
    // The last argument picks the targets: 0 and -1 the widget itself, 1 the widget and its child,
    // 2 the innermost child alone.
    for (const row& r : {row{0, true, false}, row{1, true, true}, row{2, false, true}, row{-1, true, false}}) {
        GtkWidget* b = gtk_button_new_with_label("Styled");
        // A new widget has a floating reference. Sinking it makes the reference this test's own,
        // so the unref at the end of the loop frees a button that never had a parent.
        g_object_ref_sink(b);
        GtkWidget* l = gtk_bin_get_child(GTK_BIN(b));
        kestrin_add_style(b, "myriad12", r.children);
        EXPECT_EQ(has_class(b, "myriad12"), r.on_button) << "children " << r.children;
        EXPECT_EQ(has_class(l, "myriad12"), r.on_label) << "children " << r.children;
        // Removal with the same depth has to undo exactly what was added, whichever widgets that
        // was.
        kestrin_del_style(b, "myriad12", r.children);
        EXPECT_FALSE(has_class(b, "myriad12"));
        EXPECT_FALSE(has_class(l, "myriad12"));
        g_object_unref(b);
    }
    // A label is its own innermost child.
    GtkWidget* l = g_object_ref_sink(gtk_label_new("x"));
    kestrin_add_style(l, "myriad14", 2);
    EXPECT_TRUE(has_class(l, "myriad14"));
    g_object_unref(l);
    // A button inside a frame: descending goes through both bins to the label.
    GtkWidget* f = g_object_ref_sink(gtk_frame_new(nullptr));
    GtkWidget* fb = gtk_button_new_with_label("deep");
    gtk_container_add(GTK_CONTAINER(f), fb);
    kestrin_add_style(f, "myriad10", 2);
    EXPECT_TRUE(has_class(gtk_bin_get_child(GTK_BIN(fb)), "myriad10"));
    // The button in between is passed over: depth 2 styles the end of the chain, not each step of
    // it.
    EXPECT_FALSE(has_class(fb, "myriad10"));
    g_object_unref(f);

    GtkWidget* sb = g_object_ref_sink(gtk_button_new_with_label("Both"));
    // Has the same reach as kestrin_add_style with 1: the button and its label.
    kestrin_style_button(sb, "myriad14");
    EXPECT_TRUE(has_class(sb, "myriad14"));
    EXPECT_TRUE(has_class(gtk_bin_get_child(GTK_BIN(sb)), "myriad14"));
    g_object_unref(sb);

    // These calls have nothing to compare afterwards; they pass by returning without a crash. The
    // last one hands over a GObject that is not a widget at all.
    kestrin_add_style(nullptr, "myriad14", 1);
    kestrin_del_style(nullptr, "myriad14", 1);
    GObject* not_widget = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    kestrin_add_style(reinterpret_cast<GtkWidget*>(not_widget), "myriad14", 0);
    g_object_unref(not_widget);
}

TEST_F(Window, FlushReturnsWhileSomethingStaysPending) {
    // A source that is always ready, as something was with the echo page up on a loaded
    // machine: the flush draws what waits and comes back. The source gives up after a million
    // calls, so an unbounded drain ends too, but only once the source is gone.
    struct busy {
        long calls = 0;
        bool attached = true;
    } b;
    guint id = g_idle_add(
        [](gpointer p) -> gboolean {
            auto* s = static_cast<busy*>(p);
            // The first 999,999 calls ask to be called again. The millionth clears attached and
            // removes the source, which is how the test can tell a full drain from a bounded
            // flush.
            if (++s->calls < 1000000) return G_SOURCE_CONTINUE;
            s->attached = false;
            return G_SOURCE_REMOVE;
        },
        &b);
    kestrin_gui_flush();
    EXPECT_GT(b.calls, 0) << "the flush dispatched nothing";
    EXPECT_TRUE(b.attached) << "the flush drained until the always-ready source removed itself";
    // The source points at b on this stack, so it must not outlive the test. If it already removed
    // itself, its id is no longer valid and must not be removed again.
    if (b.attached) g_source_remove(id);
}

TEST_F(Window, ErrorPageShowsTheMessageAboveTheStatusBar) {
    kestrin_gui_error_stop(vs);  // nothing showing: nothing happens
    EXPECT_EQ(vs->g.error, nullptr);
    // The per cent sign checks that the text is shown as it stands and not used as a format.
    vs->g.msg = "Unable to reach the facility (100% sure).";
    kestrin_gui_error_start(vs);
    ASSERT_NE(vs->g.error, nullptr);
    EXPECT_EQ(kt::find_label(window(), "Unable to reach the facility (100% sure)."), vs->g.error);
    // The label scrolls inside the page, which the page area holds with the banner, the
    // countdown to the checklist and an OK that goes there at once.
    ASSERT_NE(gtk_widget_get_ancestor(vs->g.error, GTK_TYPE_SCROLLED_WINDOW), nullptr);
    // Climbs from the label to the direct child of vbox, which is the page. If the label were not
    // under vbox, the climb would end at the top and the next assertion would fail.
    GtkWidget* page = vs->g.error;
    while (gtk_widget_get_parent(page) && gtk_widget_get_parent(page) != vs->g.window.vbox) page = gtk_widget_get_parent(page);
    ASSERT_EQ(gtk_widget_get_parent(page), vs->g.window.vbox);
    EXPECT_EQ(kestrin_quiet_label_get_text(vs->g.error_countdown), "Back to the start in 5 s");
    ASSERT_TRUE(kt::pump_until([&] { return kestrin_quiet_label_get_text(vs->g.error_countdown) == "Back to the start in 4 s"; },
                               2500))
        << "the countdown does not count: " << kestrin_quiet_label_get_text(vs->g.error_countdown);
    GtkWidget* ok = kt::find_button(window(), "OK");
    ASSERT_NE(ok, nullptr) << "no OK on the error page";
    vs->g.timeout = g_timeout_add(5000, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    // Zeroed so that the value found after the click can only have come from the click.
    vs->rflow = 0;
    gtk_button_clicked(GTK_BUTTON(ok));
    EXPECT_EQ(vs->rflow, kestrin_flow_boot) << "OK goes to the checklist at once";
    EXPECT_EQ(vs->g.timeout, 0u) << "and the page's timer will not bring it again";
    // The station is shared, so the flow request is taken back before the test goes on.
    vs->rflow = 0;
    gboolean expand = FALSE, fill = FALSE;
    gtk_container_child_get(GTK_CONTAINER(vs->g.window.vbox), page, "expand", &expand, "fill", &fill, nullptr);
    EXPECT_TRUE(expand);
    EXPECT_TRUE(fill);
    // Gives GTK time to lay the page out before its size is read.
    kt::pump_for(100);
    GtkAllocation e, bar;
    gtk_widget_get_allocation(page, &e);
    gtk_widget_get_allocation(vs->g.window.status_hbox, &bar);
    EXPECT_LE(e.y + e.height, bar.y);
    EXPECT_GT(e.height, 400) << "the page takes the room above the status bar";
    kestrin_gui_error_stop(vs);
    EXPECT_EQ(vs->g.error, nullptr);
    EXPECT_EQ(kt::find_label(window(), "Unable to reach the facility (100% sure)."), nullptr);
    GList* kids = gtk_container_get_children(GTK_CONTAINER(vs->g.window.vbox));
    // Holds only if earlier tests have removed their own widgets from vbox.
    EXPECT_EQ(g_list_length(kids), 1u) << "only the status bar is left";
    g_list_free(kids);
    kestrin_gui_error_stop(vs);
    vs->g.msg.reset();
}

TEST_F(Window, ErrorPageCutsAndWrapsARunawayServerText) {
    // One unbroken word and a long run of words: neither may widen the window.
    for (const std::string& text : {std::string(100000, 'W'), [] {
                                        std::string s;
                                        while (s.size() < 100000) s += "the facility says no ";
                                        // Each round adds 21 characters, so the loop stops after
                                        // 4762 rounds with 100,002.
                                        return s;
                                    }()}) {
        vs->g.msg = text;
        kestrin_gui_error_start(vs);
        kt::pump_for(200);
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(window()), &w, &h);
        // The default size is 640 x 668, so both limits leave a little slack but would catch a
        // window that grew with its text.
        EXPECT_LE(w, 700) << "the text widened the window";
        EXPECT_LE(h, 800) << "the text made the window taller than the page";
        const char* shown = gtk_label_get_text(GTK_LABEL(vs->g.error));
        // The label keeps the first 2000 characters. Both texts are ASCII, so bytes and characters
        // count the same.
        EXPECT_EQ(std::string(shown), text.substr(0, 2000));
        kestrin_gui_error_stop(vs);
    }
    // Bytes that are not UTF-8 are shown replaced, not refused.
    vs->g.msg = std::string("bad \xff byte");
    kestrin_gui_error_start(vs);
    // The byte ff cannot occur in UTF-8. It becomes U+FFFD, encoded as ef bf bd, while the text
    // around it stays.
    EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(vs->g.error))), "bad \xef\xbf\xbd byte");
    kestrin_gui_error_stop(vs);
    vs->g.msg.reset();
}

TEST_F(Window, FatalDialogWaitsForOkThenExits) {
    const char* msg = "Failed: 100%s done %d";  // shown literally, not as a format
    // The child must end through kestrin_gui_fatal with the 7 given to it. Exit code 5 means the
    // dialog was of the wrong kind or had the wrong parent, and a return from the call fails the
    // test as well.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            // The click comes only if the dialog shows the message, as a child of the main window.
            struct check {
                // Runs every 100 ms from inside the dialog's own main loop, which is the one place
                // a click can come from while kestrin_gui_fatal blocks.
                static gboolean tick(gpointer d) {
                    auto* vs = static_cast<kestrin_video_station*>(d);
                    GtkWidget* l = kt::find_label_anywhere("Failed: 100%s done %d");
                    // The dialog is not up yet, so look again at the next tick.
                    if (!l) return G_SOURCE_CONTINUE;
                    GtkWidget* dlg = gtk_widget_get_toplevel(l);
                    if (!GTK_IS_MESSAGE_DIALOG(dlg) || gtk_window_get_transient_for(GTK_WINDOW(dlg)) != GTK_WINDOW(vs->g.window.window))
                        _exit(5);
                    if (GtkWidget* ok = kt::find_button(dlg, "OK")) gtk_button_clicked(GTK_BUTTON(ok));
                    return G_SOURCE_CONTINUE;
                }
            };
            g_timeout_add(100, check::tick, vs);
            kestrin_gui_fatal(vs, 7, msg);
        },
        testing::ExitedWithCode(7), "gui    ::: f: exiting with code 7.  Failed: 100%s done %d");
}

TEST(WindowAlone, FatalBeforeTheWindowHasNoParent) {
    ASSERT_TRUE(kt::gtk_ready());
    // kestrin_gui_init is not called on this station, so there is no main window for the dialog to
    // belong to. A parent found anyway ends the child with 5 instead of 1.
    EXPECT_EXIT(
        {
            kestrin_video_station vs;
            g_timeout_add(100, [](gpointer) -> gboolean {
                GtkWidget* l = kt::find_label_anywhere("Please specify a host.");
                if (!l) return G_SOURCE_CONTINUE;
                if (gtk_window_get_transient_for(GTK_WINDOW(gtk_widget_get_toplevel(l)))) _exit(5);
                kt::click_button("OK", 0);
                return G_SOURCE_CONTINUE;
            }, nullptr);
            kestrin_gui_fatal(&vs, 1, "Please specify a host.");
        },
        testing::ExitedWithCode(1), "");
}

TEST(WindowAlone, MissingStyleSheetIsLoggedAndTheWindowStillOpens) {
    ASSERT_TRUE(kt::gtk_ready());
    std::string dir = kt::make_temp_dir("kt-nocss");
    // The directory is empty, so neither style sheet nor icon can load. The window and the log
    // belong to the child, so it does the checks itself and reports 0 for success or 3 for
    // failure.
    EXPECT_EXIT(
        {
            kestrin_video_station vs;
            use_data_dir(vs, dir);
            kestrin_gui_init(&vs);
            bool mapped = kt::pump_until([&] { return gtk_widget_get_mapped(vs.g.window.window); }, 3000);
            std::string log = kt::read_file(dbg_log_path());
            bool ok = mapped && log.find("kestrin::: looking for css at " + dir + "/kestrin.css") != std::string::npos &&
                      log.find("gui   ::: Failed to load css ") != std::string::npos &&
                      gtk_window_get_icon(GTK_WINDOW(vs.g.window.window)) == nullptr;
            _exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
    // Done here because the child leaves through _exit, which runs no cleanup.
    kt::remove_tree(dir);
}

TEST(WindowAlone, ClosingSendsVtestStopOnlyDuringANetworkTest) {
    ASSERT_TRUE(kt::gtk_ready());
    // The death-test child runs this body again; it reuses the parent's simulator.
    std::unique_ptr<facility> fac;
    // The environment passes from the parent to the child, a local variable does not. The child
    // therefore finds the port set, starts no simulator of its own and leaves fac null.
    if (!getenv("KT_CLOSE_SIM_PORT")) {
        fac = std::make_unique<facility>();
        ASSERT_TRUE(fac->running()) << fac->error();
        setenv("KT_CLOSE_SIM_HOST", fac->host().c_str(), 1);
        setenv("KT_CLOSE_SIM_PORT", std::to_string(fac->port()).c_str(), 1);
    }
    // Never returns: the close handler ends the process, or the _exit at the end does so with 9.
    // The two uses differ in in_test, which decides about the stop request, and in guid, which
    // tells their requests apart at the simulator.
    auto close_with = [](int in_test, const char* guid) {
        auto* vs = new kestrin_video_station{};
        use_data_dir(*vs, KESTRIN_BIN_DIR);
        vs->protocol = "http";
        vs->chost = getenv("KT_CLOSE_SIM_HOST");
        vs->cport = atoi(getenv("KT_CLOSE_SIM_PORT"));
        vs->guid = guid;
        vs->net.in_test = in_test;
        kestrin_gui_init(vs);
        // gtk_window_close does nothing to a window that is not realized, so the window has to be
        // up first.
        kt::pump_until([&] { return gtk_widget_get_mapped(vs->g.window.window); }, 3000);
        // The death test matches its pattern against stderr, so stdout is sent there too.
        dup2(2, 1);
        gtk_window_close(GTK_WINDOW(vs->g.window.window));  // what the window manager's close does
        // gtk_window_close only queues the close; the handler runs once the loop turns. The 5 s
        // also cover the stop request and its answer.
        kt::pump_for(5000);
        _exit(9);  // the handler must have ended the process
    };
    // A dot does not match a newline, so (.|\n)* is what lets the pattern span lines. It also
    // fixes the order: stop sent, response logged, then closed.
    EXPECT_EXIT(close_with(1, "kt-close-in-test"), testing::ExitedWithCode(0),
                "gui    ::: Kestrin closed mid-test; sending stop.(.|\n)*response is (.|\n)*gui    ::: User closed application.");
    // This pattern would match even if a stop had been sent; the count at the end rules that out.
    EXPECT_EXIT(close_with(0, "kt-close-idle"), testing::ExitedWithCode(0), "gui    ::: User closed application.");
    // If the variables stayed set, a repeated run in this process would skip starting a simulator
    // and use the port of one that is gone.
    unsetenv("KT_CLOSE_SIM_HOST");
    unsetenv("KT_CLOSE_SIM_PORT");
    ASSERT_TRUE(fac);
    EXPECT_TRUE(fac->wait_for({facility::ev("request"), facility::kv("action", "vtest_stop"), facility::kv("id", "kt-close-in-test")}, 3000))
        << fac->describe();
    // The idle child has ended by now, so a request from it would already have been made. Its id
    // must not appear even once.
    EXPECT_EQ(fac->count({facility::kv("id", "kt-close-idle")}), 0u) << fac->describe();
}
