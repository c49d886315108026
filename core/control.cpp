// Not built yet: every function here stops the process when called.
#include "core/control.h"
#include "util/unbuilt.h"

void main_step(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
int visit_info(kestrin_video_station* vs, const json_node* jnp) { kestrin_unbuilt(__func__); }
std::string secs2human(const char* prefix, int seconds) { kestrin_unbuilt(__func__); }
void control_login_pump(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
void control_report_ports(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
