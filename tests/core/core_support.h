#pragma once
// Helpers for the core tests: a private log directory per test binary, reading the log,
// a test key pair for signed downloads and bounded waits on the main loop.
#include <functional>
#include <string>
#include <vector>

#include "support/proc.h"

namespace coretest {

// The per-binary scratch directory (also the log's XDG_CACHE_HOME); made before main runs.
const std::string& scratch();
// Whole log file so far ("" before the first line).
std::string log_text();
// The log from byte `offset` on, and the log's current size (a mark for log_since).
std::string log_since(size_t offset);
size_t log_size();
using kt::read_file;
using kt::write_file;

// An Ed25519 key pair made at test time: the public key as PEM, signatures as 64 raw bytes.
struct test_key {
    test_key();
    ~test_key();
    test_key(const test_key&) = delete;
    test_key& operator=(const test_key&) = delete;
    std::string public_pem() const;
    std::string sign(const std::string& data) const;
    void* pkey;
};

// A test certificate authority and a server certificate it signs for these IP addresses,
// written as PEM files into `dir`: ca.pem, server.pem, server.key, and other.pem (an
// unrelated authority). False when OpenSSL refuses.
struct test_pki {
    std::string ca, other_ca, cert, key;
};
bool make_test_pki(const std::string& dir, const std::vector<std::string>& ips, test_pki* out);

// Spins the default main context (non-blocking iterations plus short sleeps) until pred()
// holds or `ms` pass; true when it held.
bool spin_until(const std::function<bool()>& pred, int ms);

}  // namespace coretest
