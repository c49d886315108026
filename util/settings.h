#pragma once
// The per-user settings file: a small key file under the user's configuration directory
// ($XDG_CONFIG_HOME/kestrin/settings.ini). Every value has a default in the caller; a missing
// file or key gives the default silently, an unreadable file or a value of the wrong kind
// gives it with one log line.
#include <string>

// Where the file is (whether or not it exists).
std::string settings_path();

std::string settings_get_string(const char* key, const std::string& fallback);
bool settings_get_bool(const char* key, bool fallback);

// Write the value, keeping the file's other keys; false (with a log line) when the file
// cannot be written.
bool settings_set_string(const char* key, const std::string& value);
bool settings_set_bool(const char* key, bool value);
