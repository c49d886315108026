// Handing addresses and programs to the desktop.
#include <gio/gio.h>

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
    GError* e = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &e)) {
        util::GErrorPtr err(e);
        dbg("kestrin::: e: cannot open address: %s", err ? err->message : "unknown error");
        return false;
    }
    return true;
}

bool spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    GError* e = nullptr;
    if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &e)) {
        util::GErrorPtr err(e);
        dbg("kestrin::: e: cannot start %s: %s", argv[0].c_str(), err ? err->message : "unknown error");
        return false;
    }
    return true;
}

}  // namespace platform
