#pragma once
// Shared HTTP pieces: the body buffer, the write callback, the one-time set-up and `get`.
#include <curl/curl.h>

#include <cstddef>
#include <optional>
#include <string>

struct memblock {
    char* mem = nullptr;  // body so far, always zero-terminated
    int len = 0;          // 0: holds no storage
};

extern memblock* single_chunk;
extern int data_waiting;  // guarded by the chunk mutex

void curl_init(CURL** local_curl, memblock** local_chunk);
size_t curl_write(void* ptr, size_t size, size_t nmemb, void* data);

// One synchronous GET; the whole body, or nothing.
std::optional<std::string> get(const std::string& url);

// Helpers for the long poll and the download: take the memblock's text (and empty it)
// under the mutex; read/set data_waiting under the mutex.
std::string memblock_take(memblock* m);
// A copy of the memblock's text, leaving it collected.
std::string memblock_peek(memblock* m);
int memblock_len(memblock* m);
int get_data_waiting();
void set_data_waiting(int v);

// TLS trust: a "ca-bundle.pem" beside the executable when present, else the system store.
void http_apply_tls(CURL* h);
