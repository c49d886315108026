#include "gui/window.h"

#include <algorithm>
#include <string>

#include "core/startup.h"
#include "core/version_check.h"
#include "gui/page_util.h"
#include "gui/gui_types.h"
#include "media/capture.h"
#include "gui/quiet_label.h"
#include "net/http.h"
#include "net/requests.h"
#include "platform/platform.h"
#include "util/gref.h"
#include "util/i18n.h"
#include "util/log.h"

// A negative limit means no cut. Otherwise the whole path is cut to that many bytes, directory
// included: a path of 105 bytes with limit 99 loses its last 6.
std::string kestrin_data_path(const kestrin_video_station* vs, const char* file, int limit) {
    std::string p = std::string(vs->dirname) + "/" + file;
    if (limit >= 0 && p.size() > static_cast<std::size_t>(limit)) p.resize(static_cast<std::size_t>(limit));
    return p;
}

namespace {

// The window's size when there is room: the size it always had, which shows the video at
// its own 640 x 480.
constexpr int roomy_w = 640, roomy_h = 668;

GdkRectangle work_area(GtkWidget* window) {
    GdkRectangle r{0, 0, roomy_w, roomy_h};
    GdkDisplay* d = gtk_widget_get_display(window);
    GdkMonitor* m = nullptr;
    if (GdkWindow* gw = gtk_widget_get_window(window)) m = gdk_display_get_monitor_at_window(d, gw);
    if (!m) m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (m) gdk_monitor_get_workarea(m, &r);
    return r;
}

// The size the page asks for, within the monitor's work area less the window manager's
// frame: a short screen gets a window that fits, and the pages' videos and texts shrink
// into it (they scroll or scale; no control needs more than the work area).
gboolean fit_window(gpointer data) {
    auto* vs = static_cast<kestrin_video_station*>(data);
    vs->g.fit_pending.release();
    GtkWidget* win = vs->g.window.window;
    if (!win) return G_SOURCE_REMOVE;
    GdkWindow* gw = gtk_widget_get_window(win);
    if (gw && (gdk_window_get_state(gw) & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED)))
        return G_SOURCE_REMOVE;
    GdkRectangle wa = work_area(win);
    int frame_w = 0, frame_h = 0, x = 0, y = 0;
    if (gw && gtk_widget_get_mapped(win)) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gw, &frame);
        frame_w = std::max(0, frame.width - gdk_window_get_width(gw));
        frame_h = std::max(0, frame.height - gdk_window_get_height(gw));
        x = frame.x;
        y = frame.y;
    }
    const int avail_w = wa.width - frame_w, avail_h = wa.height - frame_h;
    GtkRequisition min, nat;
    // The video of the page showing takes what its page leaves of the screen: its picture's
    // own 640 x 480 where that fits, less (keeping the aspect, down to half) where not.
    GtkWidget* video = nullptr;
    for (GtkWidget* da : {vs->g.config.da.get(), vs->g.echo.da.get(), vs->g.visit.da.get()})
        if (da && gtk_widget_get_parent(da)) video = da;
    if (video) {
        kestrin_video_size(video);
        gtk_widget_get_preferred_size(vs->g.window.vbox, &min, nullptr);
        const int h = std::clamp(240 + avail_h - min.height, 240, 480);
        gtk_widget_set_size_request(video, h * 4 / 3, h);
    }
    gtk_widget_get_preferred_size(vs->g.window.vbox, &min, &nat);
    const int w = std::max(std::min(std::max(roomy_w, nat.width), avail_w), min.width);
    const int h = std::max(std::min(std::max(roomy_h, nat.height), avail_h), min.height);
    int cur_w = 0, cur_h = 0;
    gtk_window_get_size(GTK_WINDOW(win), &cur_w, &cur_h);
    if (cur_w != w || cur_h != h) {
        dbg("gui    ::: Window %dx%d for a page of %dx%d (at least %dx%d), work area %dx%d", w, h, nat.width, nat.height,
            min.width, min.height, wa.width, wa.height);
        gtk_window_resize(GTK_WINDOW(win), w, h);
    }
    // A window that grew past the work area's edge comes back inside it.
    if (gw && gtk_widget_get_mapped(win)) {
        const int nx = std::max(wa.x, std::min(x, wa.x + wa.width - w - frame_w));
        const int ny = std::max(wa.y, std::min(y, wa.y + wa.height - h - frame_h));
        if (nx != x || ny != y) gtk_window_move(GTK_WINDOW(win), nx, ny);
    }
    return G_SOURCE_REMOVE;
}

// Every change of what the pages ask for (a page built, a video that starts, a text that
// grows) passes here; the fit runs once the change has settled.
void content_changed(GtkContainer*, gpointer data) {
    auto* vs = static_cast<kestrin_video_station*>(data);
    GtkRequisition min, nat;
    gtk_widget_get_preferred_size(vs->g.window.vbox, &min, &nat);
    if (nat.width == vs->g.fitted_w && nat.height == vs->g.fitted_h && min.height == vs->g.fitted_min_h) return;
    vs->g.fitted_w = nat.width;
    vs->g.fitted_h = nat.height;
    vs->g.fitted_min_h = min.height;
    kestrin_gui_fit(vs);
}

// Back from full screen (or from maximized) the page is fitted again: the window manager
// gives back the old geometry, which the page may have outgrown meanwhile.
gboolean window_state_changed(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    auto* vs = static_cast<kestrin_video_station*>(data);
    const auto sized = GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED;
    if ((ev->changed_mask & sized) && !(ev->new_window_state & sized)) {
        vs->g.fitted_w = vs->g.fitted_h = vs->g.fitted_min_h = 0;
        kestrin_gui_fit(vs);
    }
    return FALSE;
}

}  // namespace

void kestrin_gui_fit(kestrin_video_station* vs) {
    // After the toolkit's own resizing pass, before the frame is drawn: a busy video page
    // leaves an ordinary idle no turn.
    if (!vs->g.fit_pending.get())
        vs->g.fit_pending = util::GSourceId(g_idle_add_full(GTK_PRIORITY_RESIZE + 5, fit_window, vs, nullptr));
}

void kestrin_gui_init(kestrin_video_station* vs) {
    kestrin_window_widgets& w = vs->g.window;
    std::string icon = kestrin_data_path(vs, "favicon.ico", 99);

    std::string css = kestrin_data_path(vs, "kestrin.css", 999);
    dbg("kestrin::: looking for css at %s", css.c_str());
    vs->g.css = gtk_css_provider_new();
    util::GErrorOut err;
    if (!gtk_css_provider_load_from_path(vs->g.css, css.c_str(), err.out())) {
        dbg("gui   ::: Failed to load css %s", err.message());
    }
    // Priority 800 (user): every widget of the process, dialogs included.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(vs->g.css),
                                              GTK_STYLE_PROVIDER_PRIORITY_USER);

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (GdkPixbuf* pb = gdk_pixbuf_new_from_file(icon.c_str(), nullptr)) {
        gtk_window_set_icon(GTK_WINDOW(w.window), pb);
        g_object_unref(pb);
    }
    g_signal_connect(w.window, "delete-event", G_CALLBACK(kestrin_app_close), vs);

    w.vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_set_homogeneous(GTK_BOX(w.vbox), FALSE);
    // No fixed size: the window takes what its page asks for, within the screen (fit_window).
    GdkRectangle wa = work_area(w.window);
    gtk_window_set_default_size(GTK_WINDOW(w.window), std::min(roomy_w, wa.width), std::min(roomy_h, wa.height));
    gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(w.window), w.vbox);
    g_signal_connect_after(w.window, "check-resize", G_CALLBACK(content_changed), vs);
    g_signal_connect(w.window, "window-state-event", G_CALLBACK(window_state_changed), vs);

    w.status_hbox = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(w.status_hbox, -1, 12);
    w.status_label = gtk_label_new("");
    w.station_label = kestrin_quiet_label_new(_("Retrieving Facility Time"));
    // A language with longer words must not cut the status texts: the version wraps, and the
    // clock keeps the width of its widest text.
    gtk_label_set_line_wrap(GTK_LABEL(w.status_label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(w.status_label), PANGO_WRAP_WORD_CHAR);
    kestrin_gui_window_texts(vs);
    gtk_box_pack_start(GTK_BOX(w.status_hbox), w.station_label, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(w.status_hbox), w.status_label, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(w.vbox), w.status_hbox, FALSE, FALSE, 0);

    gtk_widget_show_all(w.window);
    g_timeout_add(1000, kestrin_gui_every_second, vs);
}

void kestrin_gui_window_texts(kestrin_video_station* vs) {
    kestrin_window_widgets& w = vs->g.window;
    if (!w.window) return;
    /* TRANSLATORS: the window title; %s is the operating system, "Linux". */
    util::GCharPtr title(g_strdup_printf(_("Vantle: %s Edition"), platform::name()));
    gtk_window_set_title(GTK_WINDOW(w.window), title.get());
    if (w.status_label && GTK_IS_LABEL(w.status_label)) {
        /* TRANSLATORS: in the status bar; %s is the client's version, such as 9.3.6. */
        util::GCharPtr status(g_strdup_printf(_("Version %s"), client_release));
        gtk_label_set_text(GTK_LABEL(w.status_label), status.get());
    }
}

gboolean kestrin_gui_every_second(gpointer data) {
    auto* vs = static_cast<kestrin_video_station*>(data);
    GtkWidget* lbl = vs->g.window.station_label;
    if (lbl) {
        std::string time = kestrin_get_human_datetime(1);
        /* TRANSLATORS: in the status bar; %s is the time of day at the facility. */
        util::GCharPtr text(g_strdup_printf(_("Facility Time: %s"), time.c_str()));
        kestrin_quiet_label_set_text(lbl, text.get());
        // Readers that keep what they read hear of the clock once a minute, not each second.
        std::string minute = time.substr(0, 5);
        if (minute != vs->g.clock_minute) {
            vs->g.clock_minute = minute;
            kestrin_quiet_label_told(lbl);
        }
    }
    return TRUE;
}

// Tells the server to stop a test that is still running before the process goes. The request is
// waited for, but its reply is only logged, so a failed one does not keep the client open.
gboolean kestrin_app_close(GtkWidget*, GdkEvent*, gpointer data) {
    auto* vs = static_cast<kestrin_video_station*>(data);
    if (vs->net.in_test && !vs->guid.empty()) {
        dbg("gui    ::: Kestrin closed mid-test; sending stop.");
        std::optional<std::string> reply = http::get(req::vtest_stop(*vs));
        dbg("response is %s", reply ? log_text(*reply).c_str() : "(null)");
    }
    dbg("gui    ::: User closed application.");
    platform::exit_process(0);
}

// The limit is 100 ms, counted in microseconds. It is tested between events, so one slow handler
// can overrun it; what is left waits for the next main-loop turn.
void kestrin_gui_flush() {
    // Draws what is waiting, within a bound: with video pages up on a loaded machine something
    // can stay pending all the time, and a drain until nothing is left never returned.
    const int64_t until = g_get_monotonic_time() + 100 * 1000;
    while (gtk_events_pending() && g_get_monotonic_time() < until) gtk_main_iteration_do(FALSE);
}

namespace {

// Follows single-child containers down, for example from a button to its label. A widget that is
// no such container, or an empty one, is returned itself.
GtkWidget* innermost_child(GtkWidget* w) {
    while (GTK_IS_BIN(w)) {
        GtkWidget* c = gtk_bin_get_child(GTK_BIN(w));
        if (!c) break;
        w = c;
    }
    return w;
}

// children picks the target: 0 the widget alone, 1 the widget and its innermost child, 2 or more
// the innermost child alone. For a plain label both are the same widget, and adding a class twice
// does no harm.
void change_style(GtkWidget* widget, const char* cls, int children, bool add) {
    // A live object that is not a widget is refused; a freed one never gets here, since the
    // page records' references clear themselves (widget_ref).
    if (!widget || !GTK_IS_WIDGET(widget) || !cls) return;
    auto apply = [&](GtkWidget* w) {
        GtkStyleContext* ctx = gtk_widget_get_style_context(w);
        if (add) gtk_style_context_add_class(ctx, cls);
        else gtk_style_context_remove_class(ctx, cls);
    };
    if (children <= 1) apply(widget);
    if (children >= 1) apply(innermost_child(widget));
}

}  // namespace

void kestrin_add_style(GtkWidget* widget, const char* cls, int children) { change_style(widget, cls, children, true); }

void kestrin_del_style(GtkWidget* widget, const char* cls, int children) { change_style(widget, cls, children, false); }

void kestrin_style_button(GtkWidget* button, const char* cls) {
    kestrin_add_style(button, cls, 0);
    // Styles the direct child, not the innermost one; a button without a child passes null, which
    // change_style ignores.
    if (button && GTK_IS_BIN(button)) kestrin_add_style(gtk_bin_get_child(GTK_BIN(button)), cls, 0);
}

void kestrin_gui_fatal(kestrin_video_station* vs, int rc, const char* msg, const char* shown) {
    // The log keeps the English text for support staff; the person reads their own language.
    dbg("gui    ::: f: exiting with code %d.  %s", rc, msg ? msg : "");
    // Nothing is sent behind the dialog: the camera and microphone stop before it shows, and
    // stay stopped however long it waits for OK.
    if (vs && vs->c.campipe) cam_delete(&vs->c);
    if (!gdk_display_get_default()) platform::exit_process(rc);  // no display: nothing to show it on
    if (!shown) shown = msg && *msg ? _(msg) : "";
    GtkWidget* parent = vs ? vs->g.window.window : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                               GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", shown);
    // Our own button text, so that the dialog speaks the chosen language even where the
    // toolkit has no translation for it.
    gtk_dialog_add_button(GTK_DIALOG(dialog), C_("button", "_OK"), GTK_RESPONSE_OK);
    atk_object_set_name(gtk_widget_get_accessible(dialog), C_("dialog title", "Error"));
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    platform::exit_process(rc);
}

namespace {

// The error page gives way to the checklist after this long (the flow's own timer).
constexpr int error_page_secs = 5;

std::string back_in(int secs) {
    /* TRANSLATORS: on the error page, counting down to the checklist; %d is 5, 4, 3, 2, 1. */
    util::GCharPtr text(g_strdup_printf(_("Back to the start in %d s"), secs));
    return text.get();
}

gboolean error_tick(gpointer data) {
    auto* vs = static_cast<kestrin_video_station*>(data);
    if (!vs->g.error_countdown) {
        vs->g.error_tick.release();
        return G_SOURCE_REMOVE;
    }
    if (vs->g.error_left > 1) vs->g.error_left--;
    kestrin_quiet_label_set_text(vs->g.error_countdown, back_in(vs->g.error_left).c_str());
    return G_SOURCE_CONTINUE;
}

void error_clicked_ok(GtkWidget*, gpointer data) {
    auto* vs = static_cast<kestrin_video_station*>(data);
    // At once, and only once: the page's own timer would otherwise bring the checklist again.
    if (vs->g.timeout) g_source_remove(static_cast<guint>(vs->g.timeout));
    vs->g.timeout = 0;
    vs->rflow = kestrin_flow_boot;
}

}  // namespace

void kestrin_gui_error_start(kestrin_video_station* vs) {
    kestrin_gui& g = vs->g;
    // The server's text: cut, wrapped and scrolled, so that it cannot widen the window.
    std::string text = kestrin_outside_text(g.msg ? *g.msg : std::string());
    g.error = gtk_label_new(text.c_str());
    kestrin_wrap_label(g.error);
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_box_pack_start(GTK_BOX(page), kestrin_banner_new(kestrin_data_path(vs, "header.png")), FALSE, FALSE, 20);
    gtk_box_pack_start(GTK_BOX(page), kestrin_vertical_scroller(g.error), TRUE, TRUE, 0);
    // What happens next, and a way to go there now.
    g.error_left = error_page_secs;
    g.error_countdown = kestrin_quiet_label_new(back_in(g.error_left).c_str());
    kestrin_add_style(g.error_countdown, "myriad12", 1);
    gtk_box_pack_start(GTK_BOX(page), g.error_countdown, FALSE, FALSE, 0);
    GtkWidget* ok = gtk_button_new_with_label(C_("button", "OK"));
    gtk_widget_set_size_request(ok, 0, 70);
    kestrin_style_button(ok, "myriad14");
    gtk_widget_set_margin_start(ok, 50);
    gtk_widget_set_margin_end(ok, 50);
    gtk_widget_set_margin_bottom(ok, 10);
    g_signal_connect_after(ok, "clicked", G_CALLBACK(error_clicked_ok), vs);
    gtk_box_pack_start(GTK_BOX(page), ok, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(g.window.vbox), page, TRUE, TRUE, 0);
    gtk_widget_show_all(g.window.window);
    kestrin_set_default_button(ok);
    g.error_tick = util::GSourceId(g_timeout_add(1000, error_tick, vs));
    kestrin_announce(g.error, text + " " + back_in(g.error_left));
}

void kestrin_gui_error_stop(kestrin_video_station* vs) {
    if (vs->g.error) {
        // The label sits in a viewport inside the scroller that the start packed.
        GtkWidget* top = vs->g.error;
        while (gtk_widget_get_parent(top) && gtk_widget_get_parent(top) != vs->g.window.vbox)
            top = gtk_widget_get_parent(top);
        gtk_widget_destroy(top);
    }
    vs->g.error = nullptr;
    vs->g.error_tick.reset();
}
