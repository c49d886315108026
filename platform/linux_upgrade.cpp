// Installer download, signature check and installation on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/install_helper.h"
#include "platform/platform.h"
#include "platform/signature.h"
#include "platform/upgrade.h"
#include "util/gref.h"
#include "util/log.h"

namespace platform {
namespace {
constexpr const char* download_prefix = "kestrin-update-";
}  // namespace

// Created on the first call and handed out by reference, so a change made by one caller is seen by
// the later calls that build the key path and the install command.
upgrade_settings& upgrade_config() {
    static upgrade_settings s;
    return s;
}

std::string upgrade_server_name(const std::string& url) {
    std::string u = url.substr(0, url.find_first_of("?#"));
    std::size_t slash = u.rfind('/');
    return slash == std::string::npos ? u : u.substr(slash + 1);
}

std::string upgrade_download_dir() {
    std::string dir = private_dir();
    if (dir.empty()) return {};
    dir += "/downloads";
    // Made and checked like the private directory: ours, 0700, not a link.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return {};
    if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) return {};
    return dir;
}

int create_download_file(std::string* path) {
    std::string dir = upgrade_download_dir();
    if (dir.empty()) return -1;
    // Each download gets a new name, so what a run left (a download cut short, or one already
    // installed) would pile up: it goes first. Only names of our own pattern are touched.
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind(download_prefix, 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".deb") == 0)
                unlinkat(dirfd(d), n.c_str(), 0);
        }
        closedir(d);
    }
    std::string tmpl = dir + "/" + download_prefix + "XXXXXX.deb";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkostemps(buf.data(), 4, O_CLOEXEC);
    if (fd < 0) return -1;
    *path = buf.data();
    return fd;
}

std::string upgrade_key_path() {
    const std::string& k = upgrade_config().key_file;
    if (!k.empty() && k[0] == '/') return k;
    std::string dir = bindir.empty() ? executable_dir() : bindir;
    return dir + "/" + k;
}

bool verify_download(const std::string& path, const std::string& signature, const std::string& key_path,
                     std::string* why) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = "the downloaded file cannot be read";
        return false;
    }
    bool ok = verify_signature_fd(fd, signature, key_path, why);
    close(fd);
    return ok;
}

std::vector<std::string> install_command(const std::string& path, const std::string& signature) {
    const upgrade_settings& cfg = upgrade_config();
    std::vector<std::string> argv = cfg.elevate_cmd;
    std::string helper = cfg.helper;
    if (helper.empty() || helper[0] != '/') helper = (bindir.empty() ? executable_dir() : bindir) + "/" + helper;
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char ch : signature) {
        hex += digits[ch >> 4];
        hex += digits[ch & 15];
    }
    argv.insert(argv.end(), {helper, install_helper::verb, path, hex});
    return argv;
}

bool open_launch_link(const std::string& link) {
    if (link.rfind("vantle://", 0) != 0) return false;
    util::GErrorOut err;
    if (!g_app_info_launch_default_for_uri(link.c_str(), nullptr, err.out())) {
        // The error text may quote the link, which carries the code: it is not logged.
        dbg("upgrade::: e: cannot open the launch link");
        return false;
    }
    return true;
}

}  // namespace platform
