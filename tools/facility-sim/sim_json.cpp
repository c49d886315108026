/*
 * Reads JSON text into a tree of jvalue nodes and writes such trees back out as text. Parsing is
 * one recursive descent over a single cursor: each step leaves the cursor behind what it consumed,
 * and a failure travels back up as false with one stored message. Writing walks the tree
 * recursively and appends to one string, either compact or with one object member per line.
 * Between the two sit the lookups and edits on objects, which search the members in order and
 * answer with a default or null when nothing fits.
 */
#include "sim_json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

// Bounds the recursion of value(), and so the stack that nested input can use. The root has depth
// 0, so 65 nested arrays parse and the 66th is refused.
constexpr int max_depth = 64;
// Counted in bytes of input, and checked before any parsing starts.
constexpr size_t max_text = 4 * 1024 * 1024;

// The cursor never passes s.size(), which the substr calls rely on: std::string_view::substr
// throws when its start lies beyond the end.
struct parser {
    std::string_view s;
    size_t i = 0;
    std::string err;

    // Keeps only the first message, so the innermost cause survives while callers unwind. It
    // returns false so that a caller can report and leave in one statement.
    bool fail(const char* what) {
        if (err.empty()) err = std::string(what) + " at offset " + std::to_string(i);
        return false;
    }
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    // Moves the cursor only on a match, so several words can be tried in turn from one position.
    // Near the end of the text substr yields a shorter piece, which simply compares unequal.
    bool lit(std::string_view w) {
        if (s.substr(i, w.size()) != w) return false;
        i += w.size();
        return true;
    }
    // Spreads the code point over one to four bytes, six bits in each continuation byte. For
    // U+20AC the three-byte branch gives E2 (top bits 2), 82 (middle bits 2) and AC (low bits 2C).
    static void put_utf8(std::string& o, unsigned cp) {
        if (cp < 0x80) {
            o += char(cp);
        } else if (cp < 0x800) {
            o += char(0xC0 | (cp >> 6));
            o += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            o += char(0xE0 | (cp >> 12));
            o += char(0x80 | ((cp >> 6) & 0x3F));
            o += char(0x80 | (cp & 0x3F));
        } else {
            o += char(0xF0 | (cp >> 18));
            o += char(0x80 | ((cp >> 12) & 0x3F));
            o += char(0x80 | ((cp >> 6) & 0x3F));
            o += char(0x80 | (cp & 0x3F));
        }
    }
    // Reads exactly four hex digits, the cursor standing just after the "u". The length check
    // comes first, so the loop can index without testing the end.
    bool hex4(unsigned& v) {
        if (i + 4 > s.size()) return fail("short \\u escape");
        v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else return fail("bad \\u escape");
        }
        return true;
    }
    // Expects the cursor on the opening quote and leaves it after the closing one. Decoded text is
    // appended to o, so the caller passes an empty string; on failure o may hold a partial result.
    bool string(std::string& o) {
        ++i;  // opening quote
        while (i < s.size()) {
            char c = s[i++];
            if (c == '"') return true;
            if (c != '\\') {
                o += c;
                continue;
            }
            if (i >= s.size()) break;
            char e = s[i++];
            switch (e) {
            case '"': o += '"'; break;
            case '\\': o += '\\'; break;
            case '/': o += '/'; break;
            case 'b': o += '\b'; break;
            case 'f': o += '\f'; break;
            case 'n': o += '\n'; break;
            case 'r': o += '\r'; break;
            case 't': o += '\t'; break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(cp)) return false;
                if (cp >= 0xD800 && cp < 0xDC00 && s.substr(i, 2) == "\\u") {
                    i += 2;
                    unsigned lo = 0;
                    if (!hex4(lo)) return false;
                    if (lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                put_utf8(o, cp);
                break;
            }
            default: return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }
    // Picks the kind of value from its first character and recurses for members and items with
    // depth + 1. Whitespace before the value is skipped here; what follows the value is left to
    // the caller.
    bool value(jvalue& v, int depth) {
        if (depth > max_depth) return fail("nesting too deep");
        ws();
        if (i >= s.size()) return fail("value expected");
        char c = s[i];
        if (c == '{') {
            v = jvalue::object();
            ++i;
            ws();
            // The empty object is handled before the loop because the loop insists on a member
            // each time round. That also makes a comma directly before the closing brace an error.
            if (i < s.size() && s[i] == '}') { ++i; return true; }
            for (;;) {
                ws();
                if (i >= s.size() || s[i] != '"') return fail("member name expected");
                std::string key;
                if (!string(key)) return false;
                ws();
                if (i >= s.size() || s[i] != ':') return fail("':' expected");
                ++i;
                jvalue m;
                if (!value(m, depth + 1)) return false;
                // Goes through set(), so a repeated name overwrites the earlier value but keeps
                // its place: {"a":1,"b":2,"a":3} becomes a = 3, then b = 2.
                v.set(std::move(key), std::move(m));
                ws();
                if (i < s.size() && s[i] == ',') { ++i; continue; }
                if (i < s.size() && s[i] == '}') { ++i; return true; }
                return fail("',' or '}' expected");
            }
        }
        if (c == '[') {
            v = jvalue::array();
            ++i;
            ws();
            if (i < s.size() && s[i] == ']') { ++i; return true; }
            for (;;) {
                jvalue m;
                if (!value(m, depth + 1)) return false;
                v.push(std::move(m));
                ws();
                if (i < s.size() && s[i] == ',') { ++i; continue; }
                if (i < s.size() && s[i] == ']') { ++i; return true; }
                return fail("',' or ']' expected");
            }
        }
        if (c == '"') {
            // Makes v a string node first, then decodes straight into its text.
            v = jvalue(std::string());
            return string(v.str);
        }
        if (lit("true")) { v = jvalue(true); return true; }
        if (lit("false")) { v = jvalue(false); return true; }
        if (lit("null")) { v = jvalue(); return true; }
        if (c == '-' || (c >= '0' && c <= '9')) {
            size_t start = i;
            if (s[i] == '-') ++i;
            // Gathers any run of number characters without checking their order; strtod decides
            // below. "1-2" is collected whole, but strtod stops at the second "-", so the leftover
            // text makes it a bad number.
            while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == 'e' ||
                                    s[i] == 'E' || s[i] == '+' || s[i] == '-'))
                ++i;
            // strtod needs a terminating zero, which a string_view does not promise, hence the
            // copy.
            std::string num(s.substr(start, i - start));
            char* end = nullptr;
            double d = std::strtod(num.c_str(), &end);
            if (!end || *end) return fail("bad number");
            v = jvalue(d);
            return true;
        }
        return fail("unexpected character");
    }
};

// Appends v to o. With block set, each object member gets its own line, indented two spaces per
// level, while array items stay on one line. Arrays count as a level too: in {"a":[{"b":1}]} "a"
// is indented by 2 spaces and "b" by 6.
void write(const jvalue& v, std::string& o, int indent, bool block) {
    char buf[64];
    switch (v.kind) {
    case jvalue::null_k: o += "null"; break;
    case jvalue::bool_k: o += v.b ? "true" : "false"; break;
    case jvalue::number_k:
        // Whole numbers below 1e15 in magnitude are printed as integers, so 1800 stays "1800"
        // without fraction or exponent; the bound also keeps the cast within long long. Infinity
        // and NaN have no JSON form and end up as null.
        if (std::isfinite(v.num) && v.num == std::floor(v.num) && std::fabs(v.num) < 1e15)
            std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.num));
        else if (std::isfinite(v.num)) {
            // Shortest form that reads back as the same number.
            std::snprintf(buf, sizeof buf, "%.15g", v.num);
            // 15 digits keep 0.1 as "0.1", but one third would read back differently, so it is
            // printed again with 17, which are enough for any double.
            if (std::strtod(buf, nullptr) != v.num) std::snprintf(buf, sizeof buf, "%.17g", v.num);
        }
        else
            std::snprintf(buf, sizeof buf, "null");
        o += buf;
        break;
    case jvalue::string_k:
        o += '"';
        o += escape(v.str);
        o += '"';
        break;
    case jvalue::array_k: {
        o += '[';
        bool first = true;
        for (auto& m : v.items) {
            if (!first) o += block ? ", " : ",";
            first = false;
            write(m, o, indent + 1, block);
        }
        o += ']';
        break;
    }
    case jvalue::object_k: {
        o += '{';
        bool first = true;
        for (auto& [k, m] : v.members) {
            if (!first) o += ',';
            first = false;
            if (block) {
                o += '\n';
                o.append(size_t(indent + 1) * 2, ' ');
            }
            o += '"';
            o += escape(k);
            o += block ? "\": " : "\":";
            write(m, o, indent + 1, block);
        }
        if (block) {
            o += '\n';
            o.append(size_t(indent) * 2, ' ');
        }
        o += '}';
        break;
    }
    }
}

}  // namespace

// Returns a pointer into this object, or null when the name is absent or the value is not an
// object, so callers need not check the kind first.
const jvalue* jvalue::get(std::string_view key) const {
    if (kind != object_k) return nullptr;
    for (auto& [k, m] : members)
        if (k == key) return &m;
    return nullptr;
}

jvalue* jvalue::get(std::string_view key) {
    // Shares the const search. Casting const away is legitimate because this overload is only
    // chosen for a non-const object.
    return const_cast<jvalue*>(static_cast<const jvalue*>(this)->get(key));
}

// Replaces the value in place when the name exists, otherwise appends it, so members keep
// insertion order when written. Anything that is not yet an object is discarded and becomes one,
// which lets a default null value be filled directly.
jvalue& jvalue::set(std::string key, jvalue v) {
    if (kind != object_k) *this = object();
    for (auto& [k, m] : members)
        if (k == key) return m = std::move(v);
    members.emplace_back(std::move(key), std::move(v));
    return members.back().second;
}

void jvalue::erase(std::string_view key) {
    for (auto it = members.begin(); it != members.end(); ++it)
        if (it->first == key) {
            members.erase(it);
            return;
        }
}

// A member of another kind counts as missing: the number 5 under key yields def, not "5". The
// number and bool getters follow the same rule.
std::string jvalue::get_string(std::string_view key, std::string def) const {
    const jvalue* m = get(key);
    return m && m->is_string() ? m->str : def;
}

double jvalue::get_number(std::string_view key, double def) const {
    const jvalue* m = get(key);
    return m && m->is_number() ? m->num : def;
}

bool jvalue::get_bool(std::string_view key, bool def) const {
    const jvalue* m = get(key);
    return m && m->is_bool() ? m->b : def;
}

// Builds the tree in a local value and moves it to out only after the whole text was accepted, so
// out is unchanged on failure. error may be null.
bool parse(std::string_view text, jvalue& out, std::string* error) {
    if (text.size() > max_text) {
        if (error) *error = "text too large";
        return false;
    }
    parser p;
    p.s = text;
    jvalue v;
    bool ok = p.value(v, 0);
    // value() stops after the first complete value, so anything but whitespace behind it, such as
    // the second brace in "{}}", must be rejected here.
    if (ok) {
        p.ws();
        if (p.i != text.size()) ok = p.fail("trailing text");
    }
    if (!ok) {
        if (error) *error = p.err;
        return false;
    }
    out = std::move(v);
    return true;
}

std::string to_line(const jvalue& v) {
    std::string o;
    write(v, o, 0, false);
    return o;
}

std::string to_block(const jvalue& v) {
    std::string o;
    write(v, o, 0, true);
    return o;
}

// Returns the text without surrounding quotes; write() adds those for both names and strings.
std::string escape(std::string_view s) {
    std::string o;
    o.reserve(s.size());
    // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative,
    // fall under the 0x20 test and be escaped instead of copied through.
    for (unsigned char c : s) {
        switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '\t': o += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                o += buf;
            } else {
                o += char(c);
            }
        }
    }
    return o;
}

}  // namespace sim
