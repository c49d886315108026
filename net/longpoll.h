#pragma once
// The control long poll: one GET the server keeps open, pumped without blocking.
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
// The liveness rule: ends a poll that delivered data and then fell silent for 15 seconds.
void long_poll_liveness();
