/*
 * Callers start with sbuf_init, append with the cat and printf functions, and finish with
 * sbuf_free, which releases only storage the sbuf owns.
 */
#pragma once
// Growable text buffer with an append position.
#include <cstddef>

enum sbuf_flags { SBUF_OWNED = 1, SBUF_GROW = 2, SBUF_TRUNCATE = 4 };

// While in use, buf <= p < end holds, with end one past the last byte.
struct sbuf {
    char* buf = nullptr;
    char* p = nullptr;
    char* end = nullptr;
    int flags = 0;
};

void sbuf_init(sbuf* s, char* initial_buf, int initial_len);
void sbuf_reset(sbuf* s);
void sbuf_free(sbuf* s);
int sbuf_grow(sbuf* s, int minimum);
void sbuf_cat(sbuf* s, const char* src);
void sbuf_ncat(sbuf* s, const char* src, int n);
void sbuf_printf(sbuf* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
