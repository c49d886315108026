#pragma once
// A client station in the test process: the real window, the real flow loop, pointed at a
// facility simulator. Child mode runs a test body in a fresh copy of the test binary, for
// the paths that end the process.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "core/station.h"
#include "support/facility.h"
#include "support/proc.h"

namespace coretest {

// Simulator settings for the common cases.
inline facility_config sim_scenario(const std::string& json) {
    facility_config c;
    c.scenario_json = json;
    return c;
}
inline facility_config sim_tls(const std::string& cert, const std::string& key) {
    facility_config c;
    c.cert = cert;
    c.key = key;
    return c;
}
inline facility_config sim_stun() {
    facility_config c;
    c.stun = true;
    return c;
}
inline facility_config sim_args(const std::vector<std::string>& args) {
    facility_config c;
    c.extra_args = args;
    return c;
}

// A station like the one start-up makes, aimed at host:port over http, with its window
// built. It is never freed: the window's clock timer keeps using it.
kestrin_video_station* make_station(const std::string& host, int port, bool with_window = true);
// Hides the station's window and ends any long poll, so the next test starts clean.
void retire_station(kestrin_video_station* vs);

// Runs main_step until pred() holds or ms pass (real time); true when it held.
bool step_until(kestrin_video_station* vs, const std::function<bool()>& pred, int ms);
// Runs main_step for about ms milliseconds.
void step_for(kestrin_video_station* vs, int ms);

// Text of a label, "" for none.
std::string label_text(GtkWidget* w);
bool sensitive(GtkWidget* w);
bool has_class(GtkWidget* w, const char* cls);

// Child mode: the current test's body, run in a new copy of this binary.
bool is_child();
// Starts the current test again as a child with these extra environment entries.
kt::process run_child(const std::vector<std::string>& env);

}  // namespace coretest
