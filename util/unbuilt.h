#pragma once
// Marks a function whose module has not been built yet; calling one stops the process.
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void kestrin_unbuilt(const char* fn) {
    std::fprintf(stderr, "kestrin::: f: %s is not built yet\n", fn);
    std::abort();
}
