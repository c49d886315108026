#pragma once
// The platform part of the upgrade: where the installer is saved, how its signature is
// checked and how it is installed.
#include <string>
#include <vector>

namespace platform {

struct upgrade_settings {
    // Ed25519 public key (PEM) that signs installers; a relative name is looked up beside
    // the executable.
    std::string key_file = "upgrade-key.pem";
    // Runs the install helper as root; the helper and its arguments follow. The visit is
    // reopened only once it has ended with status 0.
    std::vector<std::string> elevate_cmd = {"pkexec"};
    // The install helper (platform/install_helper.h); a relative name is looked up beside
    // the executable.
    std::string helper = "kestrin-install-helper";
    // The download's limits: its largest size, and the slowest rate it may keep up for
    // stall_seconds before it counts as stalled.
    long long max_bytes = 512LL << 20;
    long stall_bytes_per_second = 1024;
    long stall_seconds = 30;
};
upgrade_settings& upgrade_config();

// The directory of the downloads: the private directory's "downloads" (mode 0700). Empty
// when it cannot be made.
std::string upgrade_download_dir();
// Creates a new file for a download there, named by the client ("kestrin-update-XXXXXX.deb",
// O_EXCL, mode 0600), after removing the downloads that earlier runs left. Returns the
// descriptor and sets *path, or returns -1 (errno set).
int create_download_file(std::string* path);
// The name the server gives the installer: the address's last path component. For the log
// only; no file is ever named after it.
std::string upgrade_server_name(const std::string& url);
// Checks a detached Ed25519 signature of the file against the public key in key_path. The
// file is mapped, not read into memory. False, with the reason in *why, for a missing or
// unusable key, a signature of the wrong size or one that does not verify.
bool verify_download(const std::string& path, const std::string& signature, const std::string& key_path,
                     std::string* why);
// The key file's full path by the settings.
std::string upgrade_key_path();
// The install command for this file and its detached signature, as arguments: the helper,
// run as root, verifies its own copy of the file before it installs that copy.
std::vector<std::string> install_command(const std::string& path, const std::string& signature);
// Opens a "vantle://" link with the desktop's handler for that scheme.
bool open_launch_link(const std::string& link);

}  // namespace platform
