#pragma once
// Shared HTTP pieces: the body buffer, the write callback, the one-time set-up and http::get.
#include <curl/curl.h>

#include <cstddef>
#include <optional>
#include <string>

#include "net/lp_frame.h"
#include "util/gref.h"

struct memblock {
    char* mem = nullptr;     // body so far, always zero-terminated
    std::size_t len = 0;     // 0: holds no storage
    std::size_t room = 0;    // bytes allocated at mem
    std::size_t limit = 0;   // most bytes it may hold; 0: no limit
    bool overflowed = false; // a write would have passed `limit`: the transfer was stopped
    lp_scan scan;            // what the long-poll reader has looked at already
};

extern memblock* single_chunk;
extern int data_waiting;  // guarded by the chunk mutex

// Makes a new easy handle into local_curl (empty when libcurl cannot make one) and an
// empty body block.
void curl_init(util::CurlEasy& local_curl, memblock** local_chunk);
size_t curl_write(void* ptr, size_t size, size_t nmemb, void* data);

namespace http {
// The largest body a control request takes: far above any real reply (a few KiB), so that a
// hostile or broken server cannot make the client hold gigabytes.
constexpr std::size_t max_reply_bytes = 1u << 20;
struct get_options {
    // Follow redirects as the installer download does (see http_apply_download_redirects).
    bool download_redirects = false;
};
// One synchronous GET; the whole body, or nothing. A body over max_reply_bytes is a failed
// request.
std::optional<std::string> get(const std::string& url, const get_options& opt = {});
}  // namespace http

// Helpers for the long poll and the download: take the memblock's text (and empty it)
// under the mutex; read/set data_waiting under the mutex.
std::string memblock_take(memblock* m);
// A copy of the memblock's text, leaving it collected.
std::string memblock_peek(memblock* m);
std::size_t memblock_len(memblock* m);
// Empties the block (and clears its overflow mark and scan state): under the mutex, or with
// it already held.
void memblock_release(memblock* m);
void memblock_release_locked(memblock* m);

// Holds the chunk mutex for its lifetime, for readers that look at a memblock in place.
class chunk_lock {
public:
    chunk_lock();
    ~chunk_lock();
    chunk_lock(const chunk_lock&) = delete;
    chunk_lock& operator=(const chunk_lock&) = delete;
};
int get_data_waiting();
void set_data_waiting(int v);

// TLS trust: a "ca-bundle.pem" beside the executable when present, else the system store.
void http_apply_tls(CURL* h);
// The installer's transfers (the file and its signature): web addresses only, and up to 5
// redirects, followed only from an https address and only to https ones.
void http_apply_download_redirects(CURL* h, const std::string& url);
