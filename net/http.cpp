// Not built yet: every function here stops the process when called.
#include "net/http.h"
#include "util/unbuilt.h"

void curl_init(CURL** local_curl, memblock** local_chunk) { kestrin_unbuilt(__func__); }
size_t curl_write(void* ptr, size_t size, size_t nmemb, void* data) { kestrin_unbuilt(__func__); }
std::optional<std::string> get(const std::string& url) { kestrin_unbuilt(__func__); }
std::string memblock_take(memblock* m) { kestrin_unbuilt(__func__); }
int memblock_len(memblock* m) { kestrin_unbuilt(__func__); }
int get_data_waiting() { kestrin_unbuilt(__func__); }
void set_data_waiting(int v) { kestrin_unbuilt(__func__); }
void http_apply_tls(CURL* h) { kestrin_unbuilt(__func__); }
