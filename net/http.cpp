#include "net/http.h"

#include <glib.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>

#include "core/authcode.h"
#include "core/startup.h"
#include "platform/platform.h"
#include "util/i18n.h"
#include "util/log.h"

memblock* single_chunk = nullptr;
int data_waiting = 0;

namespace {
GMutex mutex_async_chunk_gl;
bool curl_ready = false;

struct SlistDeleter { void operator()(curl_slist* l) const { curl_slist_free_all(l); } };

// The header list of the language in effect. A handle keeps the list it was given for its
// whole transfer (the long poll outlives a change of language), so each list, once made,
// stays for the life of the process: one per language at most.
curl_slist* language_headers() {
    static std::map<std::string, std::unique_ptr<curl_slist, SlistDeleter>> lists;
    auto& l = lists[i18n_accept_language()];
    if (!l) l.reset(curl_slist_append(nullptr, i18n_accept_language()));
    return l.get();
}

}  // namespace

void memblock_release_locked(memblock* m) {
    if (!m) return;
    xfree(m->mem);
    m->mem = nullptr;
    m->len = 0;
    m->room = 0;
    m->overflowed = false;
    m->scan = lp_scan{};
}

chunk_lock::chunk_lock() { g_mutex_lock(&mutex_async_chunk_gl); }
chunk_lock::~chunk_lock() { g_mutex_unlock(&mutex_async_chunk_gl); }

void curl_init(util::CurlEasy& local_curl, memblock** local_chunk) {
    if (!curl_ready) {
        curl_global_init(CURL_GLOBAL_ALL);
        g_mutex_init(&mutex_async_chunk_gl);
        curl_ready = true;
    }
    chunk_lock lock;
    if (!*local_chunk) *local_chunk = new memblock();
    local_curl.reset(curl_easy_init());
    // A transfer that ends while its name lookup still runs leaves the lookup's thread behind
    // instead of waiting for the resolver to give up, which a silent DNS server makes last
    // well past the transfer's own time limit.
    if (local_curl) curl_easy_setopt(local_curl.get(), CURLOPT_QUICK_EXIT, 1L);
    // Every request says which language the user reads, so that a server able to localise
    // its texts can; one that ignores the header changes nothing.
    if (local_curl) curl_easy_setopt(local_curl.get(), CURLOPT_HTTPHEADER, language_headers());
    memblock_release_locked(*local_chunk);
}

size_t curl_write(void* ptr, size_t size, size_t nmemb, void* data) {
    auto* m = static_cast<memblock*>(data);
    size_t n = size * nmemb;
    chunk_lock lock;
    if (m->limit && (n > m->limit || m->len > m->limit - n)) {
        // Taking fewer bytes than offered makes libcurl end the transfer with a write error;
        // the owner of the block sees `overflowed` and decides what follows.
        m->overflowed = true;
        data_waiting = 1;
        return 0;
    }
    if (m->len + n + 1 > m->room) {
        // Room grows by doubling, so a long body is not copied again for every piece.
        size_t room = m->room ? m->room : 1024;
        while (room < m->len + n + 1) room *= 2;
        m->mem = static_cast<char*>(xrealloc_size(m->mem, room));
        m->room = room;
    }
    if (n) std::memcpy(m->mem + m->len, ptr, n);
    m->len += n;
    m->mem[m->len] = '\0';
    data_waiting = 1;
    return n;
}

void http_apply_tls(CURL* h) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string dir = bindir.empty() ? platform::executable_dir() : bindir;
    std::string bundle = dir + "/ca-bundle.pem";
    // A bundle shipped beside the executable replaces the system store; without one
    // libcurl uses Debian's ca-certificates.
    if (!dir.empty() && access(bundle.c_str(), R_OK) == 0) curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str());
}

void http_apply_download_redirects(CURL* h, const std::string& url) {
    // The address comes from the server: web transfers only, never a local file.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    bool https = url.rfind("https://", 0) == 0;
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, https ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
}

std::optional<std::string> http::get(const std::string& url, const get_options& opt) {
    int saved_waiting = get_data_waiting();
    char agent[100];
    std::snprintf(agent, sizeof agent, "Quent VV %s", client_version);
    dbg("getting %s", redact_auth_code(url).c_str());

    // The handle lives for this one request; the connection is not kept either.
    util::CurlEasy single_curl;
    curl_init(single_curl, &single_chunk);
    if (!single_curl) {
        dbg("e: Failed to init cURL.\n");
        return std::nullopt;
    }
    curl_easy_setopt(single_curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(single_curl.get(), CURLOPT_WRITEFUNCTION, curl_write);
    curl_easy_setopt(single_curl.get(), CURLOPT_WRITEDATA, single_chunk);
    curl_easy_setopt(single_curl.get(), CURLOPT_USERAGENT, agent);
    curl_easy_setopt(single_curl.get(), CURLOPT_TIMEOUT, 5L);
    curl_easy_setopt(single_curl.get(), CURLOPT_NOSIGNAL, 1L);
    http_apply_tls(single_curl.get());
    if (opt.download_redirects) http_apply_download_redirects(single_curl.get(), url);
    curl_easy_setopt(single_curl.get(), CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(single_curl.get(), CURLOPT_FRESH_CONNECT, 1L);
    // A larger Content-Length is refused before the body; the block's limit holds the same
    // cap for a body of unknown length.
    curl_easy_setopt(single_curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(http::max_reply_bytes));
    {
        chunk_lock lock;
        single_chunk->limit = http::max_reply_bytes;
    }

    CURLcode rc = curl_easy_perform(single_curl.get());
    if (rc != CURLE_OK) dbg("e: curl error %d: %s", static_cast<int>(rc), curl_easy_strerror(rc));
    single_curl.reset();
    bool too_big = rc == CURLE_FILESIZE_EXCEEDED;
    {
        chunk_lock lock;
        too_big = too_big || single_chunk->overflowed;
    }
    if (too_big) dbg("e: the reply is larger than %zu bytes and was refused", http::max_reply_bytes);

    // The bytes of this request are not long-poll data.
    set_data_waiting(saved_waiting);

    chunk_lock lock;
    // A transfer that ended in an error (a time-out, a connection cut) may have delivered any
    // prefix of the reply; such a body is never taken for the whole one.
    if (rc != CURLE_OK) memblock_release_locked(single_chunk);
    if (single_chunk->len == 0) return std::nullopt;
    std::string body(single_chunk->mem, single_chunk->len);
    memblock_release_locked(single_chunk);
    return body;
}

std::string memblock_take(memblock* m) {
    if (!m || !curl_ready) return {};
    chunk_lock lock;
    std::string out = m->len > 0 ? std::string(m->mem, m->len) : std::string();
    memblock_release_locked(m);
    return out;
}

std::string memblock_peek(memblock* m) {
    if (!m || !curl_ready) return {};
    chunk_lock lock;
    return m->len > 0 ? std::string(m->mem, m->len) : std::string();
}

std::size_t memblock_len(memblock* m) {
    if (!m || !curl_ready) return 0;
    chunk_lock lock;
    return m->len;
}

void memblock_release(memblock* m) {
    if (!m || !curl_ready) return;
    chunk_lock lock;
    memblock_release_locked(m);
}

int get_data_waiting() {
    if (!curl_ready) return data_waiting;
    chunk_lock lock;
    return data_waiting;
}

void set_data_waiting(int v) {
    if (!curl_ready) {
        data_waiting = v;
        return;
    }
    chunk_lock lock;
    data_waiting = v;
}
