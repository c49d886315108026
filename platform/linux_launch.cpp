// Handing addresses and programs to the desktop.
#include <gio/gio.h>
#include <sys/wait.h>

#include "platform/platform.h"
#include "util/gref.h"
#include "util/log.h"

namespace platform {

bool open_uri(const std::string& uri) {
    // Addresses come from the server; only web addresses go to the default handler, so a
    // reply cannot make the desktop open a local file or another kind of link.
    if (uri.rfind("https://", 0) != 0 && uri.rfind("http://", 0) != 0) {
        dbg("kestrin::: e: refusing to open an address that is not http(s)");
        return false;
    }
    util::GErrorOut err;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, err.out())) {
        dbg("kestrin::: e: cannot open address: %s", err ? err.message() : "unknown error");
        return false;
    }
    return true;
}

// True means only that the program was started: GLib reaps the child itself here, so its exit code
// is never seen. Use spawn_watched when the result matters.
bool spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which outlive the spawn call; the null added after
    // them ends the list.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    util::GErrorOut err;
    if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, err.out())) {
        dbg("kestrin::: e: cannot start %s: %s", argv[0].c_str(), err ? err.message() : "unknown error");
        return false;
    }
    return true;
}

namespace {
// Carries the callback from spawn_watched to child_ended, which frees it.
struct watched {
    void (*done)(int, void*);
    void* data;
};

void child_ended(GPid pid, gint status, gpointer p) {
    auto* w = static_cast<watched*>(p);
    g_spawn_close_pid(pid);
    // An exit with 3 gives 3, a death by signal 9 gives 137, as a shell reports it; anything else
    // gives 255.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 255;
    // Copied out so that the block is already freed when the callback runs.
    auto done = w->done;
    void* data = w->data;
    delete w;
    done(code, data);
}
}  // namespace

// On true, done runs once, later, from the default main context, which must be iterated for that.
// On false it never runs and data is still the caller's to release.
bool spawn_watched(const std::vector<std::string>& argv, void (*done)(int code, void* data), void* data) {
    if (argv.empty() || !done) return false;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    GPid pid = 0;
    util::GErrorOut err;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the child itself, and the watch below
    // could not collect its status.
    if (!g_spawn_async(nullptr, args.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                       nullptr, nullptr, &pid, err.out())) {
        dbg("kestrin::: e: cannot start %s: %s", argv[0].c_str(), err ? err.message() : "unknown error");
        return false;
    }
    g_child_watch_add(pid, child_ended, new watched{done, data});
    return true;
}

}  // namespace platform
