// Process, directory and environment services for Linux.
#include <glib.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "util/gref.h"
#include "util/log.h"

namespace platform {

void tune_allocator() {
#ifdef __GLIBC__
    // Two arenas: measured over 15 forced media stalls, resident memory stayed flat, where the
    // default (eight per core) grew by about 3 MB a stall.
    mallopt(M_ARENA_MAX, 2);
    // A fixed threshold for blocks mapped of their own. The default one rises to the size of
    // each large block freed, so after the first capture teardown the encoder's 2 MB frame
    // buffers come from the arenas. The encoder asks for huge pages on them, the flag stays on
    // that arena memory, and the kernel later fills the trimmed free space back into whole
    // 2 MB pages: resident memory rose in 2 MB steps across capture rebuilds. Mapped of their
    // own, those buffers go back to the system when the encoder frees them. It asks for huge
    // pages only on blocks of 1.75 MB and more, aligned to 2 MB, which the C library serves
    // from a mapping of size plus alignment (3.75 MB and more): above 2 MB they are all mapped.
    // Not lower: the display's compositor makes two 1.2 MB pictures a frame (640 x 480 BGRA)
    // and frees them again; mapped of their own, each came with a fresh mapping and 300 page
    // faults, which made the display's part of a frame's latency three times as long.
    mallopt(M_MMAP_THRESHOLD, 2 << 20);
    // A fixed threshold also fixes the one at which free memory at the top of a heap goes back
    // to the system, at 128 kB: each such picture freed there went back and was faulted in
    // again for the next one (three brk calls a frame). Twice the mapping threshold, as the
    // default pairs them; the teardowns still give everything back (malloc_trim).
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}

namespace {

std::string home_dir() {
    const char* h = getenv("HOME");
    if (h && *h == '/') return h;
    if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
    return {};
}

// Makes `path` a directory of ours with mode 0700. A symlink or someone else's directory
// in its place is refused: the log and downloads must not land where another user points.
bool ensure_private(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if ((st.st_mode & 07777) != 0700 && chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

std::string cache_base() {
    const char* x = getenv("XDG_CACHE_HOME");
    if (x && *x == '/') return x;  // a relative value is ignored, as the XDG rules ask
    std::string h = home_dir();
    return h.empty() ? std::string() : h + "/.cache";
}

}  // namespace

std::string private_dir_path() {
    std::string base = cache_base();
    return base.empty() ? std::string() : base + "/kestrin";
}

std::string private_dir() {
    std::string base = cache_base();
    if (base.empty()) return {};
    // The parents are created when missing (a fresh account has no ~/.cache yet).
    if (g_mkdir_with_parents(base.c_str(), 0700) != 0) return {};
    std::string dir = base + "/kestrin";
    return ensure_private(dir) ? dir : std::string();
}

std::string executable_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    return buf;
}

std::string executable_dir() {
    std::string p = executable_path();
    std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

std::string new_uuid() {
    util::GCharPtr s(g_uuid_string_random());
    return s.get();
}

void set_env(const char* name, const char* value) { setenv(name, value, 1); }

const char* name() { return "Linux"; }

namespace {
constexpr int max_exit_hooks = 8;
void (*exit_hooks[max_exit_hooks])() = {};
int exit_hook_count = 0;
}  // namespace

void add_exit_hook(void (*hook)()) {
    for (int i = 0; i < exit_hook_count; ++i)
        if (exit_hooks[i] == hook) return;
    if (hook && exit_hook_count < max_exit_hooks) exit_hooks[exit_hook_count++] = hook;
}

void run_exit_hooks() {
    for (int i = 0; i < exit_hook_count; ++i) exit_hooks[i]();
}

void exit_process(int code) {
    run_exit_hooks();
    dbg_flush();
    fflush(nullptr);
    // _exit, not exit: static destructors must not run while GStreamer threads may still log.
    _exit(code);
}

}  // namespace platform
