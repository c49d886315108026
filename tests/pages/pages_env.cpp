/*
 * Gives the page tests a station with a live window and waits that drive the main loop under a
 * deadline. A test calls init_toolkits, builds a station, then waits with pump_until, media_until
 * or flow_until, which differ in what they run between checks of the condition. DialogResponder
 * and LoopDepthProbe are timeouts on that same default context: they act only while something runs
 * it, and GLib holds a raw pointer to them until their destructors remove the source.
 */
#include "gui/quiet_label.h"
#include "pages/pages_env.h"

#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/flow.h"
#include "gui/pages.h"
#include "gui/window.h"
#include "media/receive.h"

namespace pages_test {

bool init_toolkits() {
    // The first call decides for the whole process: a failure is remembered too, and GTK is not
    // tried again.
    static bool ok = [] {
        gst_init(nullptr, nullptr);
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ok;
}

kestrin_video_station* new_station(const std::string& host, int port) {
    auto* vs = new kestrin_video_station;
    std::snprintf(vs->dirname, sizeof vs->dirname, "%s", KESTRIN_BIN_DIR);
    vs->protocol = "http";
    vs->chost = host;
    vs->cport = port;
    vs->guid = "6d2b3a8e-1f0c-4c55-9a0e-3b7f00c0ffee";
    // As start-up sets them.
    vs->v.udp_timeout = 2000000000ULL;
    vs->c.localport = 9999;
    kestrin_gui_init(vs);
    return vs;
}

void close_station(kestrin_video_station* vs) {
    if (!vs || !vs->g.window.window) return;
    // The clock timer keeps running; it must find no label to refresh.
    vs->g.window.station_label = nullptr;
    gtk_widget_destroy(vs->g.window.window);
    // Drops the pointers to the destroyed widgets, so a second close returns at the top.
    vs->g.window = kestrin_window_widgets{};
    pump_for(std::chrono::milliseconds(20));
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one met during the last iteration still counts
    // after the limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void pump_for(std::chrono::milliseconds span) {
    pump_until([] { return false; }, span);
}

bool media_until(kestrin_video_station* vs, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return pump_until(
        [&] {
            video_step_extra(&vs->v, vs);
            return done();
        },
        limit);
}

void start_visit_media(kestrin_video_station* vs, int remote_vport, int remote_aport) {
    vs->v.s1.vport = local_video_port;
    vs->v.s1.aport = 0;
    vs->v.s2.audioasvideo = 0;
    vs->v.s2.vport = remote_vport;
    vs->v.s2.aport = remote_aport;
    vs->v.cam_running = 1;
    video_clean_pipeline(&vs->v);
    kestrin_gui_video_start(vs);
}

bool flow_until(kestrin_video_station* vs, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Checked only between passes: with a 30 s limit, a pass that starts at 29.9 s and blocks
        // for one second ends the wait near 30.9 s.
        if (std::chrono::steady_clock::now() >= end) return false;
        flow_step(vs);
    }
    return true;
}

DialogResponder::DialogResponder(int response) : response_(response) {
    source_ = g_timeout_add(50, tick, this);
}

DialogResponder::~DialogResponder() {
    if (source_) g_source_remove(source_);
}

gboolean DialogResponder::tick(gpointer p) {
    auto* self = static_cast<DialogResponder*>(p);
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        // A dialog that was answered but only hidden is skipped, so it is not answered again.
        if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        gchar* text = nullptr;
        g_object_get(l->data, "text", &text, nullptr);
        self->seen_.emplace_back(text ? text : "");
        // Death tests read what the child saw from its standard error.
        std::fprintf(stderr, "dialog: %s\n", text ? text : "");
        g_free(text);
        gtk_dialog_response(GTK_DIALOG(l->data), self->response_);
        // The response may destroy windows, and the list holds no references to them, so the walk
        // must not go on.
        break;
    }
    g_list_free(tops);
    return G_SOURCE_CONTINUE;
}

void WizardStation::SetUp() {
    if (!init_toolkits()) GTEST_SKIP() << "no display";
    vs = new_station();
    vs->ver = version{9, 3, 6};
    vs->boot_step_completed = boot_version;
}

LoopDepthProbe::LoopDepthProbe() { source_ = g_timeout_add(2, tick, this); }

LoopDepthProbe::~LoopDepthProbe() { g_source_remove(source_); }

gboolean LoopDepthProbe::tick(gpointer p) {
    auto* self = static_cast<LoopDepthProbe*>(p);
    // A tick dispatched by the outermost loop sees depth 1; if a handler there iterates the loop
    // itself, it sees 2, and the maximum keeps that.
    self->deepest_ = std::max(self->deepest_, g_main_depth());
    ++self->turns_;
    return G_SOURCE_CONTINUE;
}

bool on_page(kestrin_video_station* vs, GtkWidget* w) {
    if (!w || !GTK_IS_WIDGET(w)) return false;
    // A widget outside any window is its own toplevel, so it compares unequal.
    return gtk_widget_get_toplevel(w) == vs->g.window.window;
}

std::string label_text(GtkWidget* label) {
    return kestrin_quiet_label_get_text(label);
}

// Reads the widget's own flag; an insensitive parent does not make this false.
bool sensitive(GtkWidget* w) { return w && GTK_IS_WIDGET(w) && gtk_widget_get_sensitive(w); }

}  // namespace pages_test
