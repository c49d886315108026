#pragma once
#include <optional>
#include <string>

#include "core/station.h"

std::optional<version> parse_version(const char* in);
// True when `server` is newer than `own`.
bool version_upgrade_needed(const version& own, const version& server);
// Applies the facility zone by the zone table; returns the TZ value set, or nothing.
std::optional<std::string> apply_facility_timezone(const char* zone);
std::string kestrin_get_human_datetime(int timeonly);
void version_check_run(kestrin_video_station* vs);
