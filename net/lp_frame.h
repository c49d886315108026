#pragma once
// Framing of the long-poll stream: when collected text holds a complete reply. Pure functions
// over a byte range, so the reader can look at the buffer in place and the fuzz target can
// drive them without a network.
#include <cstddef>

// A reply that grows past this without completing is dropped, and its poll with it: the
// server's messages are a few hundred bytes.
constexpr std::size_t long_poll_reply_limit = std::size_t(1) << 20;

// What the reader knows about the bytes it has already looked at, so that each pass only
// looks at the bytes that arrived since the last one.
struct lp_scan {
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t scanned = 0;    // bytes looked at
    std::size_t brace = none;   // offset of the first "{"
    std::size_t last = none;    // offset of the last byte that is neither a line feed nor a space
};

enum class lp_frame {
    empty,     // nothing collected
    no_brace,  // text without any "{": to be thrown away
    partial,   // a reply has begun and has not ended yet
    complete,  // the text from `brace` on ends with a complete reply
};

// Updates `s` with bytes [s.scanned, len) of `buf` and says what the text is.
lp_frame lp_frame_check(const char* buf, std::size_t len, lp_scan& s);

// Whether the text [text, text + len) ends with a complete reply: after trailing line feeds
// and spaces, a "}" that starts its own line. Carriage returns count as text, so "}\r\n"
// never completes, and neither does a reply all on one line.
bool closed_json_object(const char* text, std::size_t len);
bool closed_json_object(const char* json_open);
