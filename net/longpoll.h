#pragma once
// The control long poll: one GET the server keeps open, pumped without blocking; its sockets
// and libcurl's timer wake the main loop.
#include <curl/curl.h>

#include <cstdint>

#include "net/http.h"

extern memblock* async_chunk_gl;
extern int curl_waiting;
extern int32_t curl_error;
extern int32_t long_poll_t;

int curl_poll(const char* host, int port, const char* path, const char* action);
void get_async(const char* url, CURL** async_curl, memblock** async_chunk);
void stop_curl_poll();
bool closed_json_object(const char* json_open);
// Microseconds until one of the poll's time rules (the hold-off before a reopen, the silence
// rule) is next due for a pump; 0 when due now, -1 when none applies. libcurl's own sockets
// and timer wake the main loop by themselves.
int64_t long_poll_due_in();
// The liveness rule: ends a poll that delivered data and then fell silent for 15 seconds.
void long_poll_liveness();
