#pragma once
// Process-wide logger and checked allocation helpers.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

extern const char* progname;
extern std::string bindir;
extern int debug_flags;
extern int verbose_mode;
constexpr int D_VERBOSE = 256;

// One log line to the log file and to standard output.
void dbg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text from outside (server replies and messages, the launch link) made safe for a log line:
// control characters as \n, \r, \t or \xNN and the backslash doubled, so such text can
// neither start a line of its own nor pass for an escape. dbg itself escapes every control
// character but the tab, cuts a line at 4 KiB and stops the day's file at 64 MiB.
std::string log_text(std::string_view text);
// Standard output only, when `flags` shares a bit with debug_flags.
void debug(int flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Console-only tag; nullptr clears it.
void dbg_tag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "fatal error" to the log, the message to standard output, exit code 1.
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Sees every complete line (prefix, message, newline) as it is written: fuzzers check what
// reaches the log without reading the file back. nullptr stops it.
using dbg_observer = void (*)(const std::string& line, void* data);
void dbg_observe(dbg_observer fn, void* data);

// Opens the log file now, if the first line has not done so, and tells why it could not be
// opened or written (a read-only or full disk), the path first. Lines then go on to standard
// output only, where a first line that fails ends the process with -1.
std::optional<std::string> dbg_open_log();
// Full path of the log file (empty before the first line).
std::string dbg_log_path();
// Flushes the log file and standard output (used before the process ends).
void dbg_flush();
// Closes the log file and forgets all the logger kept (tag and observer included): the next
// line opens the file again, appending a new header, as the first line of a new run does.
void dbg_reset();

void* xmalloc(int a);
void* xcalloc(int a, int b);
void* xrealloc(void* p, int n);
// The same for sizes past the int range (buffers that count their length in size_t).
void* xrealloc_size(void* p, std::size_t n);
char* xstrdup(const char* p);
char* xstrcpy(char* dest, const char* src, std::size_t size);
char* xstrncpy(char* dest, const char* src, std::size_t size);
void xfree(void* p);

// Host name as a new string, or nullptr. `quiet` keeps failures out of the log (the logger
// asks before its file is open).
char* sys_get_hostname(bool quiet = false);
