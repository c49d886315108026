#include "net/lp_frame.h"

#include <cstring>

namespace {
bool blank(char ch) { return ch == '\n' || ch == ' '; }

// The text from `brace` on is complete when its last non-blank byte is a "}" at the start of
// a line, and that byte is not the opening brace itself.
bool complete_at(const char* buf, std::size_t brace, std::size_t last) {
    if (last == lp_scan::none || last <= brace) return false;
    return buf[last] == '}' && buf[last - 1] == '\n';
}
}  // namespace

lp_frame lp_frame_check(const char* buf, std::size_t len, lp_scan& s) {
    if (len == 0) return lp_frame::empty;
    if (s.scanned > len) s = lp_scan{};  // the buffer was emptied and refilled
    for (std::size_t i = s.scanned; i < len; ++i) {
        char ch = buf[i];
        if (ch == '{' && s.brace == lp_scan::none) s.brace = i;
        if (!blank(ch)) s.last = i;
    }
    s.scanned = len;
    if (s.brace == lp_scan::none) return lp_frame::no_brace;
    return complete_at(buf, s.brace, s.last) ? lp_frame::complete : lp_frame::partial;
}

bool closed_json_object(const char* text, std::size_t len) {
    if (!text || len == 0) return false;
    std::size_t i = len - 1;
    while (i > 0 && blank(text[i])) --i;
    if (i == 0) return false;
    return text[i] == '}' && text[i - 1] == '\n';
}

bool closed_json_object(const char* json_open) {
    return json_open ? closed_json_object(json_open, std::strlen(json_open)) : false;
}
