// Not built yet: every function here stops the process when called.
#include "net/longpoll.h"
#include "util/unbuilt.h"

int curl_poll(const char* host, int port, const char* path, const char* action) { kestrin_unbuilt(__func__); }
void get_async(const char* url, CURL** async_curl, memblock** async_chunk) { kestrin_unbuilt(__func__); }
void stop_curl_poll() { kestrin_unbuilt(__func__); }
bool closed_json_object(const char* json_open) { kestrin_unbuilt(__func__); }
void long_poll_liveness() { kestrin_unbuilt(__func__); }
