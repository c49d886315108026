#pragma once
#include "core/station.h"

enum kestrin_opts {
    opt_UNUSED = 1000,
    opt_host = 1001,
    opt_port = 1002,
    opt_verbose = 1003,
    opt_gst_debug = 1004,
    opt_gtk_debug = 1005,
    opt_gdk_debug = 1006,
    opt_skip_upgrade = 1007,
    opt_network = 1008,
    opt_config = 1009,
    opt_echo = 1010,
};

// The client's version string ("version" and "release"; renamed so they do not hide the record).
extern const char* const client_version;
extern const char* const client_release;

[[noreturn]] void usage(const char* progname);
void parse_proto(int argc, char** argv, kestrin_video_station* vs);
void is_already_running(kestrin_video_station* vs);
std::optional<version> get_version(const char* fname);
// The whole start-up sequence; never returns.
[[noreturn]] int kestrin_main(int argc, char** argv);
