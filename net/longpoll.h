#pragma once
// The control long poll: one GET the server keeps open, pumped without blocking; its sockets
// and libcurl's timer wake the main loop.
#include <curl/curl.h>

#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/lp_frame.h"
#include "util/gref.h"

// One of libcurl's sockets as the main context watches it.
struct lp_socket {
    curl_socket_t fd;
    int what;          // CURL_POLL_IN, _OUT or _INOUT
    gpointer tag;      // the fd's entry in the source
    GIOCondition armed;
};

// There is one poll at a time, so its whole state is one record.
struct long_poll_state {
    util::CurlEasy async_curl_gl;      // the open poll
    util::CurlMulti multi_handle;      // drives async_curl_gl without blocking; made per poll
    memblock* async_chunk_gl = nullptr;  // text not yet taken by the reader; emptied when a poll opens
    int curl_waiting = 0;              // 1 while a poll is open
    int32_t curl_error = 0;            // when the last poll ended; 0 once a new poll opened
    int32_t long_poll_t = 0;           // when bytes last arrived; 0: nothing since the poll opened
    // libcurl's sockets and timer, handed to the default main context.
    util::GSourcePtr source;
    std::vector<lp_socket> sockets;
    int64_t curl_timer_at = -1;        // monotonic microseconds of libcurl's timeout call; -1 none
    int still_running = 0;
    int failures_in_a_row = 0;         // ends that failed in a row (the hold-off grows with them)
    bool answered = false;             // the open poll's status line arrived
};
extern long_poll_state long_poll;

// Ends the open poll, if any, and puts every field back as at start-up: no hold-off, no
// failures, nothing collected.
void long_poll_reset();

int curl_poll(const char* host, int port, const char* path, const char* action);
void get_async(const char* url, util::CurlEasy& async_curl, memblock** async_chunk);
void stop_curl_poll();
// Microseconds until one of the poll's time rules (the hold-off before a reopen, the silence
// rule) is next due for a pump; 0 when due now, -1 when none applies. libcurl's own sockets
// and timer wake the main loop by themselves.
int64_t long_poll_due_in();
// The liveness rule: ends a poll that delivered data and then fell silent for 15 seconds.
// True when it ended one.
bool long_poll_liveness();

// Reconnect policy. Every end of a poll starts a hold-off; ends that failed in a row make it
// grow: 5, 10, 20, then 30 seconds. A poll the server answered starts the count again.
int long_poll_holdoff_secs(int failures_in_a_row);
int long_poll_failures();
// Records how the last poll ended (failed: a transport failure, a dropped reply, the liveness
// rule) and updates the count of failures in a row.
void long_poll_note_end(bool failed);
// Forgets earlier failures, so the next poll opens as soon as the plain hold-off allows.
void long_poll_reset_failures();
// Whether the open poll has the server's answer (its status line arrived).
bool long_poll_answered();
// Whether a libcurl result means the server could not be reached at all.
bool long_poll_unreachable(int rc);

// The reader's side: looks at the collected text in place. `complete` hands the text from
// its first "{" to `out` and empties the buffer; `no_brace` empties it; `partial` and `empty`
// leave it.
lp_frame long_poll_take(std::string* out);
