#pragma once
// Detached Ed25519 signatures over whole files. Used by the client and by the install helper,
// which runs as root: this part depends on OpenSSL and the C library only.
#include <string>

namespace platform {

// Checks a detached Ed25519 signature (64 bytes) of the open file `fd`, from its first byte
// to its end, against the public key (PEM) in key_path. The file is mapped, not read into
// memory. False, with the reason in *why, for a missing or unusable key, a signature of the
// wrong size, an unreadable file or a signature that does not verify.
bool verify_signature_fd(int fd, const std::string& signature, const std::string& key_path, std::string* why);

}  // namespace platform
