#pragma once
#include <optional>
#include <string>

#include "core/station.h"

std::optional<version> parse_version(const char* in);
// True when `server` is newer than `own`.
bool version_upgrade_needed(const version& own, const version& server);
// Applies the facility zone by the zone table; returns the TZ value set, or nothing.
std::optional<std::string> apply_facility_timezone(const char* zone);
// Reads a version reply into the record: installer address, minimum version, facility zone
// (these point into the parsed reply, kept for the life of the process). false: the reply is
// not JSON or names no readable minimum version; the caller ends the client.
bool version_reply_read(kestrin_video_station* vs, const std::string& reply);
std::string kestrin_get_human_datetime(int timeonly);
void version_check_run(kestrin_video_station* vs);
