/*
 * Creates the main window and offers what the pages share: data paths, style classes, a bounded
 * redraw, the error page and the fatal dialog. kestrin_gui_init has to run before a page starts,
 * because pages pack their widgets into the vbox it stores in vs->g.window. A one-second timer
 * keeps the facility clock current from then on. Closing the window and kestrin_gui_fatal both end
 * the process through platform::exit_process.
 */
#include "gui/window.h"

#include <string>

#include "core/startup.h"
#include "core/version_check.h"
#include "gui/page_util.h"
#include "net/http.h"
#include "net/requests.h"
#include "platform/platform.h"
#include "util/gref.h"
#include "util/log.h"

// A negative limit means no cut. Otherwise the whole path is cut to that many bytes, directory
// included: a path of 105 bytes with limit 99 loses its last 6.
std::string kestrin_data_path(const kestrin_video_station* vs, const char* file, int limit) {
    std::string p = std::string(vs->dirname) + "/" + file;
    if (limit >= 0 && p.size() > static_cast<std::size_t>(limit)) p.resize(static_cast<std::size_t>(limit));
    return p;
}

void kestrin_gui_init(kestrin_video_station* vs) {
    kestrin_window_widgets& w = vs->g.window;
    std::string status = std::string("Version ") + client_release;
    std::string icon = kestrin_data_path(vs, "favicon.ico", 99);

    std::string css = kestrin_data_path(vs, "kestrin.css", 999);
    dbg("kestrin::: looking for css at %s", css.c_str());
    vs->g.css = gtk_css_provider_new();
    GError* e = nullptr;
    if (!gtk_css_provider_load_from_path(vs->g.css, css.c_str(), &e)) {
        // Takes ownership of the error so that it is freed. A missing style sheet is not fatal;
        // the window comes up without its styles.
        util::GErrorPtr err(e);
        dbg("gui   ::: Failed to load css %s", err ? err->message : "");
    }
    // Priority 800 (user): every widget of the process, dialogs included.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(vs->g.css),
                                              GTK_STYLE_PROVIDER_PRIORITY_USER);

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (GdkPixbuf* pb = gdk_pixbuf_new_from_file(icon.c_str(), nullptr)) {
        gtk_window_set_icon(GTK_WINDOW(w.window), pb);
        // The window holds its own reference to the icon, so ours is dropped. Without an icon file
        // the window goes without.
        g_object_unref(pb);
    }
    std::string title = std::string("Vantle: ") + platform::name() + " Edition";
    gtk_window_set_title(GTK_WINDOW(w.window), title.c_str());
    g_signal_connect(w.window, "delete-event", G_CALLBACK(kestrin_app_close), vs);

    w.vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // A size request is a minimum: the window can grow beyond it but not shrink below it.
    gtk_widget_set_size_request(w.vbox, 640, 668);
    gtk_box_set_homogeneous(GTK_BOX(w.vbox), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(w.window), 640, 668);
    gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(w.window), w.vbox);

    w.status_hbox = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(w.status_hbox, -1, 12);
    w.status_label = gtk_label_new(status.c_str());
    w.station_label = gtk_label_new("Retrieving Facility Time");
    gtk_box_pack_start(GTK_BOX(w.status_hbox), w.station_label, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(w.status_hbox), w.status_label, FALSE, FALSE, 0);
    // Packed from the end, so the row stays at the bottom under whatever pages later pack from the
    // start.
    gtk_box_pack_end(GTK_BOX(w.vbox), w.status_hbox, FALSE, FALSE, 0);

    gtk_widget_show_all(w.window);
    // The timer's id is not kept: it runs until the process ends, so vs must live as long.
    g_timeout_add(1000, kestrin_gui_every_second, vs);
}

gboolean kestrin_gui_every_second(gpointer data) {
    auto* vs = static_cast<kestrin_video_station*>(data);
    GtkWidget* lbl = vs->g.window.station_label;
    if (lbl && GTK_IS_LABEL(lbl)) {
        std::string text = "Facility Time: " + kestrin_get_human_datetime(1);
        gtk_label_set_text(GTK_LABEL(lbl), text.c_str());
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

// Does not return. Both vs and msg may be null, so it also serves before the window exists.
void kestrin_gui_fatal(kestrin_video_station* vs, int rc, const char* msg) {
    dbg("gui    ::: f: exiting with code %d.  %s", rc, msg ? msg : "");
    if (!gdk_display_get_default()) platform::exit_process(rc);  // no display: nothing to show it on
    GtkWidget* parent = vs ? vs->g.window.window : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                               GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", msg ? msg : "");
    // Runs a nested main loop until the dialog is answered, so timers and other sources go on
    // firing behind it.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    platform::exit_process(rc);
}

void kestrin_gui_error_start(kestrin_video_station* vs) {
    // The server's text: cut, wrapped and scrolled, so that it cannot widen the window.
    std::string text = kestrin_outside_text(vs->g.msg ? *vs->g.msg : std::string());
    // Only the label is recorded; the scroller around it is found again from the label when the
    // page stops.
    vs->g.error = gtk_label_new(text.c_str());
    kestrin_wrap_label(vs->g.error);
    gtk_box_pack_start(GTK_BOX(vs->g.window.vbox), kestrin_vertical_scroller(vs->g.error), TRUE, TRUE, 0);
    gtk_widget_show_all(vs->g.window.window);
}

void kestrin_gui_error_stop(kestrin_video_station* vs) {
    if (vs->g.error) {
        // The label sits in a viewport inside the scroller that the start packed.
        GtkWidget* top = vs->g.error;
        // Climbs from the label to the ancestor that is a direct child of vbox. Destroying that
        // one takes the scroller, viewport and label together; destroying the label alone would
        // leave an empty scroller on the page.
        while (gtk_widget_get_parent(top) && gtk_widget_get_parent(top) != vs->g.window.vbox)
            top = gtk_widget_get_parent(top);
        gtk_widget_destroy(top);
    }
    vs->g.error = nullptr;
}
