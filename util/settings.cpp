#include "util/settings.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <set>

#include "util/gref.h"
#include "util/log.h"

namespace {

constexpr const char* group = "kestrin";

struct KeyFileDeleter { void operator()(GKeyFile* k) const { g_key_file_free(k); } };
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

// Each complaint once per process: the pages read their settings every time they are built.
bool complained(const std::string& what) {
    static std::set<std::string> said;
    return !said.insert(what).second;
}

// The file's contents; an empty key file when it is missing or cannot be read.
KeyFilePtr load() {
    KeyFilePtr kf(g_key_file_new());
    std::string path = settings_path();
    GError* e = nullptr;
    if (!g_key_file_load_from_file(kf.get(), path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &e)) {
        util::GErrorPtr err(e);
        const bool missing = err && err->domain == G_FILE_ERROR && err->code == G_FILE_ERROR_NOENT;
        if (!missing && !complained(path))
            dbg("setting::: w: cannot read %s (%s); using the defaults", path.c_str(), err ? err->message : "");
        kf.reset(g_key_file_new());
    }
    return kf;
}

bool save(GKeyFile* kf) {
    std::string path = settings_path();
    util::GCharPtr dir(g_path_get_dirname(path.c_str()));
    GError* e = nullptr;
    if (g_mkdir_with_parents(dir.get(), 0700) != 0 || !g_key_file_save_to_file(kf, path.c_str(), &e)) {
        util::GErrorPtr err(e);
        dbg("setting::: e: cannot write %s: %s", path.c_str(), err ? err->message : g_strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

std::string settings_path() {
    util::GCharPtr p(g_build_filename(g_get_user_config_dir(), "kestrin", "settings.ini", nullptr));
    return p.get();
}

std::string settings_get_string(const char* key, const std::string& fallback) {
    KeyFilePtr kf = load();
    util::GCharPtr v(g_key_file_get_string(kf.get(), group, key, nullptr));
    return v ? std::string(v.get()) : fallback;
}

bool settings_get_bool(const char* key, bool fallback) {
    KeyFilePtr kf = load();
    if (!g_key_file_has_key(kf.get(), group, key, nullptr)) return fallback;
    GError* e = nullptr;
    gboolean v = g_key_file_get_boolean(kf.get(), group, key, &e);
    if (e) {
        util::GErrorPtr err(e);
        if (!complained(std::string("bool ") + key))
            dbg("setting::: w: %s is not true or false; using %s", key, fallback ? "true" : "false");
        return fallback;
    }
    return v;
}

bool settings_set_string(const char* key, const std::string& value) {
    KeyFilePtr kf = load();
    g_key_file_set_string(kf.get(), group, key, value.c_str());
    return save(kf.get());
}

bool settings_set_bool(const char* key, bool value) {
    KeyFilePtr kf = load();
    g_key_file_set_boolean(kf.get(), group, key, value);
    return save(kf.get());
}
