#pragma once
// A client station inside the benchmark process, as start-up makes it, aimed at a facility
// simulator; and a capture of the client's log output that stamps each line as it is written.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/station.h"

namespace bench {

// Standard output goes to a reader that stamps every line; results go to the saved stream.
// Call first, before anything logs.
void capture_log();
// The stream the RESULT lines go to (the original standard output).
FILE* results();
// One result line: RESULT <tab> figure <tab> client value <tab> baseline or - <tab> unit.
void result(const std::string& figure, double value, std::optional<double> baseline, const char* unit);

// Wall-clock microseconds at which the first log line from `from_us` on containing `needle`
// was written; nothing if there is none yet.
std::optional<int64_t> logged_at(const std::string& needle, int64_t from_us = 0);
std::string log_tail(size_t lines);
// With KESTRIN_BENCH_LOG set: every captured line, stamped, into that file.
void dump_log();

kestrin_video_station* make_station(const std::string& host, int port, const char* code);
// Runs main_step until pred() holds or `ms` pass; true when it held.
template <class P>
bool step_until(kestrin_video_station* vs, P pred, int ms);
void step_for(kestrin_video_station* vs, int ms);
// Shows the checklist and presses Join; the wall-clock microseconds of the press.
int64_t press_join(kestrin_video_station* vs);

int64_t wall_us();
// CPU seconds of the calling thread and of the whole process.
double thread_cpu();
double process_cpu();

}  // namespace bench

#include "core/control.h"
namespace bench {
int64_t mono_ms();
template <class P>
bool step_until(kestrin_video_station* vs, P pred, int ms) {
    int64_t end = mono_ms() + ms;
    while (mono_ms() < end) {
        if (pred()) return true;
        main_step(vs);
    }
    return pred();
}
}  // namespace bench
