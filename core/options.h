#pragma once
// The command line and the launch link, read into the station record. Kept apart from the
// start-up sequence so that tests and fuzzers can drive the parsing alone.
#include <string_view>
#include <vector>

#include "core/station.h"

struct startup_options {
    bool ok = true;                              // false: unknown option, missing argument or "-k"
    int first_flow = kestrin_flow_version_check;  // the flow the window opens with
    std::vector<char*> secret_args;               // argument strings that hold the code ("-C")
};

// getopt_long over "C:H:kp:sv" and the long options. Reorders argv as GNU getopt does.
startup_options read_options(int argc, char** argv, kestrin_video_station* vs);

// A host that may go into a URL: a host name (letters, digits, '-', '.'), which covers a
// dotted IPv4 address, or an IPv6 address in brackets.
bool host_is_acceptable(std::string_view host);

// Overwrites, in place, the argument strings that hold the code: the value of "-C" and, of a
// launch link, everything behind its host. Called once options and link are read.
void wipe_code_arguments(int argc, char** argv, const startup_options& opts);
