#include "net/longpoll.h"

#include <glib.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/authcode.h"
#include "util/clock.h"
#include "util/holdoff.h"
#include "util/log.h"

long_poll_state long_poll;

namespace {

constexpr long long_poll_connect_limit_secs = 5;  // the name lookup included

// libcurl's sockets and timer are handed to the default main context, so that the main loop
// sleeps until the poll has something to do. The source only wakes the loop: it disarms itself
// when it fires, and the next pump does libcurl's work and arms it again. A loop that stops
// pumping (the login ended) therefore neither reads the poll nor spins on its socket.
GIOCondition wanted(int what) {
    int c = 0;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) c |= G_IO_IN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) c |= G_IO_OUT;
    return GIOCondition(c);
}

void arm(lp_socket& s, GIOCondition c) {
    // Each change of a watched condition wakes the context once; unchanged ones are left.
    if (!long_poll.source || s.armed == c) return;
    g_source_modify_unix_fd(long_poll.source.get(), s.tag, c);
    s.armed = c;
}

gboolean lp_source_dispatch(GSource* src, GSourceFunc, gpointer) {
    for (lp_socket& s : long_poll.sockets) arm(s, GIOCondition(0));
    g_source_set_ready_time(src, -1);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs lp_source_funcs = {nullptr, nullptr, lp_source_dispatch, nullptr, nullptr, nullptr};

int on_curl_socket(CURL*, curl_socket_t fd, int what, void*, void*) {
    long_poll_state& lp = long_poll;
    auto it = lp.sockets.begin();
    while (it != lp.sockets.end() && it->fd != fd) ++it;
    if (what == CURL_POLL_REMOVE) {
        if (it != lp.sockets.end()) {
            if (lp.source) g_source_remove_unix_fd(lp.source.get(), it->tag);
            lp.sockets.erase(it);
        }
        return 0;
    }
    if (it == lp.sockets.end()) {
        if (!lp.source) return 0;
        lp.sockets.push_back({fd, what, g_source_add_unix_fd(lp.source.get(), fd, wanted(what)), wanted(what)});
        return 0;
    }
    it->what = what;
    arm(*it, wanted(what));
    return 0;
}

int on_curl_timer(CURLM*, long timeout_ms, void*) {
    long_poll_state& lp = long_poll;
    lp.curl_timer_at = timeout_ms < 0 ? -1 : g_get_monotonic_time() + int64_t(timeout_ms) * 1000;
    if (lp.source) g_source_set_ready_time(lp.source.get(), lp.curl_timer_at);
    return 0;
}

// Lets libcurl work on whatever is ready now, without waiting, then arms the source again.
void long_poll_drive() {
    long_poll_state& lp = long_poll;
    std::vector<pollfd> fds;
    for (const lp_socket& s : lp.sockets)
        fds.push_back({s.fd, short(((s.what & CURL_POLL_IN) ? POLLIN : 0) | ((s.what & CURL_POLL_OUT) ? POLLOUT : 0)), 0});
    if (!fds.empty() && poll(fds.data(), fds.size(), 0) > 0) {
        for (const pollfd& p : fds) {
            int ev = 0;
            if (p.revents & (POLLIN | POLLHUP)) ev |= CURL_CSELECT_IN;
            if (p.revents & POLLOUT) ev |= CURL_CSELECT_OUT;
            if (p.revents & (POLLERR | POLLNVAL)) ev |= CURL_CSELECT_ERR;
            if (ev && lp.multi_handle) curl_multi_socket_action(lp.multi_handle.get(), p.fd, ev, &lp.still_running);
        }
    }
    if (lp.multi_handle && lp.curl_timer_at >= 0 && g_get_monotonic_time() >= lp.curl_timer_at) {
        lp.curl_timer_at = -1;
        curl_multi_socket_action(lp.multi_handle.get(), CURL_SOCKET_TIMEOUT, 0, &lp.still_running);
    }
    for (lp_socket& s : lp.sockets) arm(s, wanted(s.what));
    if (lp.source) g_source_set_ready_time(lp.source.get(), lp.curl_timer_at);
}

size_t on_header(char* /*data*/, size_t size, size_t nmemb, void* /*user*/) {
    // Any header line means the server took the request and is answering it.
    long_poll.answered = true;
    return size * nmemb;
}

// A connect limit that ran out while the name was still being looked up: the server's name did
// not resolve (a resolver that never answers, DNS cut off), which no retry mends.
CURLcode resolve_timeout_as_unresolved(CURL* h, CURLcode rc) {
    if (rc != CURLE_OPERATION_TIMEDOUT) return rc;
    curl_off_t resolved_after = -1;
    if (curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &resolved_after) != CURLE_OK || resolved_after != 0) return rc;
    dbg("The server's name was not looked up within %ld seconds.", long_poll_connect_limit_secs);
    return CURLE_COULDNT_RESOLVE_HOST;
}

// A reply that passed its bound: dropped with the poll; the hold-off follows.
void drop_oversized_reply() {
    dbg("control::: e: Long-poll reply passed %zu bytes without completing.  Dropping it and the poll.",
        long_poll_reply_limit);
    memblock_release(long_poll.async_chunk_gl);
    set_data_waiting(0);
}
}  // namespace

int long_poll_holdoff_secs(int failures) { return util::reconnect_holdoff_secs(failures); }

int long_poll_failures() { return long_poll.failures_in_a_row; }

void long_poll_note_end(bool failed) {
    if (long_poll.answered) long_poll.failures_in_a_row = 0;
    if (failed && long_poll.failures_in_a_row < 1000) ++long_poll.failures_in_a_row;
    long_poll.answered = false;
}

void long_poll_reset_failures() { long_poll.failures_in_a_row = 0; }

bool long_poll_answered() { return long_poll.curl_waiting && long_poll.answered; }

bool long_poll_unreachable(int rc) {
    return rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT;
}

void get_async(const char* url, util::CurlEasy& async_curl, memblock** async_chunk) {
    long_poll_state& lp = long_poll;
    curl_init(async_curl, async_chunk);
    if (!async_curl) {
        dbg("e: Failed to init async cURL.\n");
        return;
    }
    (*async_chunk)->limit = long_poll_reply_limit;
    CURL* h = async_curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, *async_chunk);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Quent VV");
    // The reply lasts as long as the server keeps it open.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long_poll_connect_limit_secs);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    http_apply_tls(h);

    lp.answered = false;
    lp.multi_handle.reset(curl_multi_init());
    lp.source.reset(g_source_new(&lp_source_funcs, sizeof(GSource)));
    g_source_set_name(lp.source.get(), "kestrin long poll");
    g_source_attach(lp.source.get(), g_main_context_default());
    curl_multi_setopt(lp.multi_handle.get(), CURLMOPT_SOCKETFUNCTION, on_curl_socket);
    curl_multi_setopt(lp.multi_handle.get(), CURLMOPT_TIMERFUNCTION, on_curl_timer);
    curl_multi_add_handle(lp.multi_handle.get(), h);
    curl_multi_socket_action(lp.multi_handle.get(), CURL_SOCKET_TIMEOUT, 0, &lp.still_running);
    lp.curl_waiting = 1;
}

void stop_curl_poll() {
    long_poll_state& lp = long_poll;
    // The transfer leaves its multi handle before either is released.
    if (lp.multi_handle && lp.async_curl_gl) curl_multi_remove_handle(lp.multi_handle.get(), lp.async_curl_gl.get());
    lp.async_curl_gl.reset();
    lp.multi_handle.reset();
    lp.source.reset();
    lp.sockets.clear();
    lp.curl_timer_at = -1;
    lp.curl_waiting = 0;
    // Every end, normal or not, starts the hold-off before the next poll.
    lp.curl_error = util::now_secs();
}

void long_poll_reset() {
    stop_curl_poll();
    long_poll_state& lp = long_poll;
    lp.curl_error = 0;
    lp.long_poll_t = 0;
    lp.still_running = 0;
    lp.failures_in_a_row = 0;
    lp.answered = false;
    memblock_release(lp.async_chunk_gl);
    set_data_waiting(0);
}

int curl_poll(const char* host, int port, const char* path, const char* action) {
    long_poll_state& lp = long_poll;
    if (!lp.curl_waiting) {
        if (lp.curl_error && util::now_secs() - lp.curl_error < long_poll_holdoff_secs(lp.failures_in_a_row)) return 0;
        // Built whole: the action carries the escaped code, which may be long.
        std::string url = std::string(port == 443 ? "https" : "http") + "://" + host + ":" + std::to_string(port) +
                          (path ? path : "") + "?action=" + action + "&long_poll=1";
        // The value of "auth_code" is a credential and is left out of the log.
        dbg("get async %s", omit_auth_code(url).c_str());
        get_async(url.c_str(), lp.async_curl_gl, &lp.async_chunk_gl);
        lp.curl_error = 0;
        // The silence rule counts from this poll's own data, not the previous poll's.
        lp.long_poll_t = 0;
    }
    if (!lp.multi_handle) return 0;

    // No wait here: the main loop slept until the poll's socket or libcurl's timer was due.
    long_poll_drive();
    if (lp.still_running) return 0;

    int result = 0;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(lp.multi_handle.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        if (msg->easy_handle != lp.async_curl_gl.get()) {
            dbg("async CURL handle not found, vser went away");
            break;
        }
        lp.curl_waiting = 0;
        CURLcode rc = resolve_timeout_as_unresolved(lp.async_curl_gl.get(), msg->data.result);
        if (rc == CURLE_OK) {
            dbg("curl connection closed... need to open a new one");
            continue;
        }
        if (rc == CURLE_WRITE_ERROR && lp.async_chunk_gl && lp.async_chunk_gl->overflowed) {
            drop_oversized_reply();
            result = rc;
            break;
        }
        if (long_poll_unreachable(rc)) {
            // Whether this ends the login is the caller's decision.
            dbg("Could not reach the server: %s (%d)", curl_easy_strerror(rc), static_cast<int>(rc));
            result = rc;
            break;
        }
        dbg("HTTP transfer failed with status: %s (%d)", curl_easy_strerror(rc), static_cast<int>(rc));
        result = rc;
        break;
    }
    stop_curl_poll();
    long_poll_note_end(result != 0);
    return result;
}

int64_t long_poll_due_in() {
    long_poll_state& lp = long_poll;
    auto until = [](int64_t at_us) { return std::max<int64_t>(0, at_us - util::now_usecs()); };
    if (!lp.curl_waiting) {
        // Closed by an end: reopened once the hold-off is over. Closed without one (the open
        // failed): the next attempt a second later.
        return lp.curl_error ? until((int64_t(lp.curl_error) + long_poll_holdoff_secs(lp.failures_in_a_row)) * G_USEC_PER_SEC + 1000)
                          : G_USEC_PER_SEC;
    }
    // The silence rule fires once more than 15 whole seconds have passed.
    if (lp.long_poll_t) return until((int64_t(lp.long_poll_t) + 16) * G_USEC_PER_SEC + 1000);
    return -1;
}

bool long_poll_liveness() {
    if (long_poll.long_poll_t && util::now_secs() - long_poll.long_poll_t > 15) {
        dbg("control::: e: Did not receive for 15 seconds.  Killing long poll.");
        stop_curl_poll();
        long_poll_note_end(true);
        long_poll.long_poll_t = 0;
        return true;
    }
    return false;
}

lp_frame long_poll_take(std::string* out) {
    if (!long_poll.async_chunk_gl) return lp_frame::empty;
    chunk_lock lock;
    memblock* m = long_poll.async_chunk_gl;
    lp_frame f = lp_frame_check(m->mem, m->len, m->scan);
    if (f == lp_frame::complete && out) out->assign(m->mem + m->scan.brace, m->len - m->scan.brace);
    if (f == lp_frame::complete || f == lp_frame::no_brace) {
        memblock_release_locked(m);
        data_waiting = 0;
    }
    return f;
}
