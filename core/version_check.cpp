// Not built yet: every function here stops the process when called.
#include "core/version_check.h"
#include "util/unbuilt.h"

std::optional<version> parse_version(const char* in) { kestrin_unbuilt(__func__); }
bool version_upgrade_needed(const version& own, const version& server) { kestrin_unbuilt(__func__); }
std::optional<std::string> apply_facility_timezone(const char* zone) { kestrin_unbuilt(__func__); }
std::string kestrin_get_human_datetime(int timeonly) { kestrin_unbuilt(__func__); }
void version_check_run(kestrin_video_station* vs) { kestrin_unbuilt(__func__); }
