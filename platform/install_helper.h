#pragma once
// The install helper: the one program the client runs as root (through pkexec). It is
// shipped beside the client as "kestrin-install-helper" and takes exactly
//
//   kestrin-install-helper install FILE SIGNATURE
//
// FILE is the client's download (an absolute path to "kestrin-update-XXXXXX.deb" in a
// directory only its owner may enter, a plain file of the user who asked for the install) and
// SIGNATURE its detached Ed25519 signature as 128 hexadecimal digits. The helper copies the
// file into a directory that only root can write, checks the signature over that copy with
// the public key beside the helper, and installs that copy with apt-get. What the user's file
// holds after the copy was taken no longer matters.

namespace install_helper {

// Its exit status: 0 installed; these; otherwise apt-get's own status (or 128 + a signal).
constexpr int refused = 2;     // an argument, path or file it does not expect
constexpr int unverified = 3;  // the copy's signature does not verify with the shipped key
constexpr int no_copy = 4;     // the copy could not be made (no room, no root-only directory)

constexpr const char* program = "kestrin-install-helper";
constexpr const char* verb = "install";

}  // namespace install_helper
