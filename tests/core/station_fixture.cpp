/*
 * Builds a station in the test process, drives it by calling main_step from the test, and starts
 * the test binary again for tests that end their process. A test calls make_station first, waits
 * through step_until or step_for, and calls retire_station at the end, because the station is not
 * deleted. Whether a process is such a child is decided by one environment variable, which
 * run_child sets and is_child reads.
 */
#include "gui/quiet_label.h"
#include "tests/core/station_fixture.h"

#include <gtest/gtest.h>

#include <gst/gst.h>

#include <chrono>
#include <cstring>

#include "core/control.h"
#include "gui/pages.h"
#include "gui/window.h"
#include "net/http.h"
#include "net/longpoll.h"
#include "platform/platform.h"
#include "support/ui.h"
#include "util/log.h"

namespace coretest {

kestrin_video_station* make_station(const std::string& host, int port, bool with_window) {
    auto* vs = new kestrin_video_station();
    vs->chost = host;
    vs->cport = port;
    vs->protocol = port == 443 ? "https" : "http";
    vs->guid = platform::new_uuid();
    vs->ver = version{9, 3, 6};
    vs->c.localport = 9999;
    vs->v.udp_timeout = 2000000ull * 1000;
    std::snprintf(vs->dirname, sizeof vs->dirname, "%s", KESTRIN_BIN_DIR);
    if (bindir.empty()) bindir = KESTRIN_BIN_DIR;
    gst_init(nullptr, nullptr);  // start-up initialises GStreamer after GTK
    if (with_window) {
        if (!kt::gtk_ready()) ADD_FAILURE() << "no display";
        kestrin_gui_init(vs);
        // Wakes the loop often, so a pass that sleeps for an event never waits long.
        g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    }
    return vs;
}

// Both flow fields go back to 0, so no request of this test is left in the station.
void retire_station(kestrin_video_station* vs) {
    long_poll_reset();
    vs->lp_state = lp_disconnected;
    // The end-reason page's idle timer would end the test process.
    if (vs->g.window.window) kestrin_gui_video_reason_stop(vs, 1);
    vs->lastrflow = 0;
    vs->rflow = 0;
    if (vs->g.window.window) gtk_widget_hide(vs->g.window.window);
}

// The condition is tested before each step, so a true one costs no step, and once more after the
// deadline, so that a change made by the last step still counts.
bool step_until(kestrin_video_station* vs, const std::function<bool()>& pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        main_step(vs);
    }
    return pred();
}

void step_for(kestrin_video_station* vs, int ms) {
    step_until(vs, [] { return false; }, ms);
}

std::string label_text(GtkWidget* w) {
    return kestrin_quiet_label_get_text(w);
}

bool sensitive(GtkWidget* w) { return w && gtk_widget_get_sensitive(w); }

bool has_class(GtkWidget* w, const char* cls) {
    return w && gtk_style_context_has_class(gtk_widget_get_style_context(w), cls);
}

bool is_child() { return getenv("KESTRIN_CORE_CHILD") != nullptr; }

// Must be called from a running test, whose name gives the filter: in Flows.ProcessEnds it is
// "--gtest_filter=Flows.ProcessEnds", so the child runs that body alone.
kt::process run_child(const std::vector<std::string>& env) {
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
    kt::proc_options o;
    o.executable = platform::executable_path();
    o.args = {filter};
    o.env = env;
    o.env.push_back("KESTRIN_CORE_CHILD=1");
    return kt::process(o);
}

}  // namespace coretest
