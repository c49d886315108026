/*
 * Builds zero-terminated text in storage that the sbuf owns or that the caller has lent. An append
 * moves p to the current terminator, measures the room up to end and, for lengths an int can hold,
 * calls sbuf_grow when the text and its terminator do not fit. Depending on flags, that call
 * enlarges the storage, tells the append to cut its text, or ends the process. Growth can move the
 * storage, so a pointer into it must not be kept across an append.
 */
#include "util/sbuf.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "util/log.h"

namespace {

// Moves p to the first terminator at or after it, so text written straight into the
// storage is kept. Storage without a terminator gets one in its last byte.
void sbuf_seek_end(sbuf* s) {
    std::size_t room = static_cast<std::size_t>(s->end - s->p);
    std::size_t n = strnlen(s->p, room);
    if (n == room) {
        s->p = s->end - 1;
        *s->p = '\0';
    } else {
        s->p += n;
    }
}

// Appends n bytes of src (n known), growing or truncating as the flags say.
void sbuf_append(sbuf* s, const char* src, std::size_t n) {
    sbuf_seek_end(s);
    std::size_t room = static_cast<std::size_t>(s->end - s->p);
    // The terminator needs a byte too: with 8 bytes left, 7 characters fit and 8 do not.
    if (n >= room) {
        int want = n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
        if (n > static_cast<std::size_t>(INT_MAX) || sbuf_grow(s, want) != 0) {
            std::memcpy(s->p, src, room - 1);
            s->p += room - 1;
            *s->p = '\0';
            return;
        }
    }
    std::memcpy(s->p, src, n);
    s->p += n;
    *s->p = '\0';
}

}  // namespace

// Flags are cleared here, so a caller that lends a buffer sets SBUF_GROW or SBUF_TRUNCATE
// afterwards; with neither, an overrun is fatal.
void sbuf_init(sbuf* s, char* initial_buf, int initial_len) {
    s->flags = 0;
    if (initial_len < 1) initial_len = 1;  // the terminator needs one byte
    if (initial_buf) {
        s->buf = initial_buf;
    } else {
        s->buf = static_cast<char*>(xmalloc(initial_len));
        s->flags = SBUF_OWNED | SBUF_GROW;
    }
    s->end = s->buf + initial_len;
    sbuf_reset(s);
}

void sbuf_reset(sbuf* s) {
    s->p = s->buf;
    *s->p = '\0';
}

void sbuf_free(sbuf* s) {
    if (s->flags & SBUF_OWNED) xfree(s->buf);
    s->buf = s->p = s->end = nullptr;
    s->flags = 0;
}

int sbuf_grow(sbuf* s, int minimum) {
    long long size = s->end - s->buf;
    if (!(s->flags & SBUF_GROW)) {
        if (s->flags & SBUF_TRUNCATE) {
            dbg("w: static sbuf overran allotted size of %d", static_cast<int>(size));
            return 1;
        }
        fatal("f: static sbuf overran allotted size of %d\n", static_cast<int>(size));
    }
    // Both sizes leave more than minimum bytes after p: 16 bytes become 32 for a minimum of 5, and
    // 57 for a minimum of 40.
    long long want = size > minimum ? size * 2 : size + minimum + 1;
    if (want > INT_MAX) want = minimum < INT_MAX - size ? size + minimum + 1 : -1;
    int cap = static_cast<int>(want);  // -1: no representable size, which xmalloc reports
    std::ptrdiff_t used = s->p - s->buf;
    char* nb;
    if (s->flags & SBUF_OWNED) {
        nb = static_cast<char*>(xrealloc(s->buf, cap));
    } else {
        // A lent buffer is copied but not freed, as it stays the caller's; the new block belongs
        // to the sbuf.
        nb = static_cast<char*>(xmalloc(cap));
        std::memcpy(nb, s->buf, static_cast<std::size_t>(size));
    }
    s->buf = nb;
    s->p = nb + used;
    s->end = nb + cap;
    s->flags |= SBUF_OWNED;
    return 0;
}

void sbuf_cat(sbuf* s, const char* src) {
    if (!src) return;
    sbuf_append(s, src, std::strlen(src));
}

// Copies exactly n bytes without looking for a terminator, so src must have that many readable.
void sbuf_ncat(sbuf* s, const char* src, int n) {
    if (!src || n <= 0) {
        sbuf_seek_end(s);
        return;
    }
    sbuf_append(s, src, static_cast<std::size_t>(n));
}

void sbuf_printf(sbuf* s, const char* fmt, ...) {
    sbuf_seek_end(s);
    std::size_t room = static_cast<std::size_t>(s->end - s->p);
    va_list ap;
    va_start(ap, fmt);
    // The first vsnprintf uses up ap, so the second try after growth needs its own copy.
    va_list ap2;
    va_copy(ap2, ap);
    int len = std::vsnprintf(s->p, room, fmt, ap);
    va_end(ap);
    if (len < 0) {
        *s->p = '\0';
        va_end(ap2);
        return;
    }
    if (static_cast<std::size_t>(len) >= room) {
        if (sbuf_grow(s, len) != 0) {
            // The truncated text stays, with p on its terminator.
            s->p += room - 1;
            va_end(ap2);
            return;
        }
        std::vsnprintf(s->p, static_cast<std::size_t>(s->end - s->p), fmt, ap2);
    }
    va_end(ap2);
    s->p += len;
}
