#include "net/longpoll.h"

#include <sys/select.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/authcode.h"
#include "util/clock.h"
#include "util/log.h"

memblock* async_chunk_gl = nullptr;
int curl_waiting = 0;
int32_t curl_error = 0;
int32_t long_poll_t = 0;

namespace {
CURL* async_curl_gl = nullptr;
CURLM* multi_handle = nullptr;
}  // namespace

void get_async(const char* url, CURL** async_curl, memblock** async_chunk) {
    curl_init(async_curl, async_chunk);
    if (!*async_curl) {
        dbg("e: Failed to init async cURL.\n");
        return;
    }
    CURL* h = *async_curl;
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, *async_chunk);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Quent VV");
    // The reply lasts as long as the server keeps it open.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    http_apply_tls(h);

    multi_handle = curl_multi_init();
    curl_multi_add_handle(multi_handle, h);
    int running = 0;
    curl_multi_perform(multi_handle, &running);
    curl_waiting = 1;
}

void stop_curl_poll() {
    if (multi_handle && async_curl_gl) curl_multi_remove_handle(multi_handle, async_curl_gl);
    if (async_curl_gl) curl_easy_cleanup(async_curl_gl);
    if (multi_handle) curl_multi_cleanup(multi_handle);
    async_curl_gl = nullptr;
    multi_handle = nullptr;
    curl_waiting = 0;
    // Every end, normal or not, starts the hold-off before the next poll.
    curl_error = util::now_secs();
}

int curl_poll(const char* host, int port, const char* path, const char* action) {
    if (!curl_waiting) {
        if (curl_error && util::now_secs() - curl_error < 5) return 0;
        char url[1000];
        std::snprintf(url, sizeof url, "%s://%s:%d%s?action=%s&long_poll=1", port == 443 ? "https" : "http", host,
                      port, path ? path : "", action);
        // The value of "auth_code" is a credential and is left out of the log.
        dbg("get async %s", omit_auth_code(url).c_str());
        get_async(url, &async_curl_gl, &async_chunk_gl);
        curl_error = 0;
    }
    if (!multi_handle) return 0;

    fd_set fdread, fdwrite, fdexcep;
    FD_ZERO(&fdread);
    FD_ZERO(&fdwrite);
    FD_ZERO(&fdexcep);
    int maxfd = -1;
    curl_multi_fdset(multi_handle, &fdread, &fdwrite, &fdexcep, &maxfd);
    int waited = 0;
    if (maxfd >= 0) {
        struct timeval tv = {0, 10 * 1000};
        waited = select(maxfd + 1, &fdread, &fdwrite, &fdexcep, &tv);
    }
    int running = 1;
    if (waited >= 0) curl_multi_perform(multi_handle, &running);
    if (running) return 0;

    int result = 0;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_handle, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        if (msg->easy_handle != async_curl_gl) {
            dbg("async CURL handle not found, vser went away");
            break;
        }
        curl_waiting = 0;
        CURLcode rc = msg->data.result;
        if (rc == CURLE_OK) {
            dbg("curl connection closed... need to open a new one");
            continue;
        }
        if (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT) {
            dbg("f: Unrecoverable failure. cURL error: %s", curl_easy_strerror(rc));
            result = rc;
            break;
        }
        dbg("HTTP transfer failed with status: %s (%d)", curl_easy_strerror(rc), static_cast<int>(rc));
        curl_error = util::now_secs();
        result = rc;
        break;
    }
    stop_curl_poll();
    return result;
}

bool closed_json_object(const char* json_open) {
    if (!json_open) return false;
    std::size_t n = std::strlen(json_open);
    if (n == 0) return false;
    std::size_t i = n - 1;
    // Carriage returns are not skipped: a "}\r\n" ending never completes a reply.
    while (i > 0 && (json_open[i] == '\n' || json_open[i] == ' ')) --i;
    if (i == 0) return false;
    return json_open[i] == '}' && json_open[i - 1] == '\n';
}

void long_poll_liveness() {
    if (long_poll_t && util::now_secs() - long_poll_t > 15) {
        dbg("control::: e: Did not receive for 15 seconds.  Killing long poll.");
        stop_curl_poll();
        long_poll_t = 0;
    }
}
