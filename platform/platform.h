#pragma once
// The platform layer: what the client needs of its operating system, behind small
// functions. This build implements them for Linux.
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Private per-user directory for the log and downloads ($XDG_CACHE_HOME/kestrin, mode 0700).
// Empty when it cannot be made.
std::string private_dir();
// Where private_dir() is, without creating it (for messages when it cannot be made).
std::string private_dir_path();
// Directory of the running executable, from its real path.
std::string executable_dir();
std::string executable_path();
// A random UUID as lower-case 36-character text.
std::string new_uuid();
void set_env(const char* name, const char* value);
// Name of the running platform for user-visible texts ("Linux").
const char* name();

// Single instance: holds an exclusive lock for the life of the process.
enum class instance_lock { acquired, already_running, failed };
instance_lock acquire_single_instance(const char* name, int* err);

// The stamp in an executable file: major, minor, rev.
struct version_stamp { int major, minor, rev; };
std::optional<version_stamp> read_version_stamp(const char* path);

// Opens an address with the desktop's default handler; false when none could be started.
bool open_uri(const std::string& uri);
// Starts a program with these arguments, detached, without waiting; false on failure.
bool spawn_detached(const std::vector<std::string>& argv);
// Starts a program and calls done(code, data) on the main context once it has ended: its
// exit status, or 128 + the signal that ended it. False when it could not be started.
bool spawn_watched(const std::vector<std::string>& argv, void (*done)(int code, void* data), void* data);

// Sets up the C library's allocator for a process that rebuilds pipelines: a bound on the
// per-thread arenas (every rebuild starts new streaming threads; with an arena for each, the
// frames they free stay in the arenas and resident memory climbs with every media stall), and
// large blocks mapped of their own, so that a torn-down encoder's buffers leave the process,
// while the pictures that the display makes and frees every frame stay in the heap.
// Call first, before threads.
void tune_allocator();

// Ends the process with this code after the exit hooks ran and the log was flushed.
[[noreturn]] void exit_process(int code);
// Work that must happen however the process ends through exit_process (clearing credentials
// from memory); hooks run in the order they were added.
void add_exit_hook(void (*hook)());
void run_exit_hooks();

}  // namespace platform
