// json_parse_stream over arbitrary bytes, then every lookup over what it returns.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_env.h"
#include "util/json.h"

namespace {

void walk(const json_node* n, int depth) {
    if (!n) return;
    if (depth > json_max_depth + 1) std::abort();  // the reader must have refused this
    if (n->type == json_object || n->type == json_array) {
        for (const json_collection* c = n->v.collection; c; c = c->next) {
            if (c->name) {
                int i;
                long l;
                double d;
                char buf[8];
                json_copy_int(&i, c->name, n);
                json_copy_long_default(&l, c->name, n, 3);
                json_copy_double(&d, c->name, n);
                json_copy_string(buf, sizeof buf, c->name, n);
                if (std::strlen(buf) >= sizeof buf) std::abort();
                json_get_string(c->name, n);
                if (n->type == json_object && !json_get_child(c->name, n) && c->value) {
                    // The first member of a name is always found (a null value excepted).
                    bool earlier = false;
                    for (const json_collection* e = n->v.collection; e != c; e = e->next)
                        earlier |= e->name && std::strcmp(e->name, c->name) == 0;
                    if (!earlier) std::abort();
                }
            }
            walk(c->value, depth + 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_env_init();
    std::string text(reinterpret_cast<const char*>(data), size);  // terminated copy
    const char* p = text.c_str();
    const char* end = p + std::strlen(p);
    for (int i = 0; i < 64; ++i) {
        const char* before = p;
        json_ptr n(json_parse_stream(&p));
        if (p < before || p > end) std::abort();  // the position stays inside the text
        if (!n) break;
        walk(n.get(), 1);
        if (p == before) break;
    }
    return 0;
}
