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
    // Run with the installer's path appended as the last argument; the visit is reopened
    // only once it has ended with status 0.
    std::vector<std::string> install_cmd = {"pkexec", "apt-get", "install", "--yes"};
    // The download's limits: its largest size, and the slowest rate it may keep up for
    // stall_seconds before it counts as stalled.
    long long max_bytes = 512LL << 20;
    long stall_bytes_per_second = 1024;
    long stall_seconds = 30;
};
upgrade_settings& upgrade_config();

// The download's path in the private directory, named after the address's last path
// component (a component that is not a plain file name gets a fixed name). Empty when
// the private directory cannot be made.
std::string upgrade_download_path(const std::string& url);
// The file name kept from an address: [A-Za-z0-9._+~-] only, no leading dot.
std::string upgrade_file_name(const std::string& url);
// Opens the download for writing: created or truncated, never through a symlink, mode 0600.
// Returns the descriptor or -1 (errno set).
int open_download_file(const std::string& path);
// Checks a detached Ed25519 signature of the file against the public key in key_path. The
// file is mapped, not read into memory. False, with the reason in *why, for a missing or
// unusable key, a signature of the wrong size or one that does not verify.
bool verify_download(const std::string& path, const std::string& signature, const std::string& key_path,
                     std::string* why);
// The key file's full path by the settings.
std::string upgrade_key_path();
// The install command for this file, as arguments.
std::vector<std::string> install_command(const std::string& path);
// Opens a "vantle://" link with the desktop's handler for that scheme.
bool open_launch_link(const std::string& link);

}  // namespace platform
