/*
 * Turns JSON text into a tree of heap-allocated nodes and reads typed values back by member name.
 * Value and collection parsers call each other, moving one shared cursor forward through the text.
 * Parsing is lenient about commas, missing closing brackets and the spelling of true, false and
 * null. Too deep nesting or an unreadable number sets a global flag that unwinds the recursion,
 * and the entry point then frees the partial tree. The numeric readers share one conversion
 * through double and return -1 when they had to use the default.
 */
#include "util/json.h"

#include <glib.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/log.h"

// Reset when a parse begins. It lets a caller tell empty text, which gives null with 0 here, from
// a failed parse, which gives null with 1.
int json_parse_error = 0;

namespace {

// Numbers are read as the C locale reads them: GTK sets the user's locale at start-up, and a
// decimal comma there must not turn "59.9" into 59.
double text_to_double(const char* s, const char** endp) {
    char* e = nullptr;
    double d = g_ascii_strtod(s, &e);
    if (endp) *endp = e;
    return d;
}

bool json_is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void json_skip_white(const char** srcp) {
    while (json_is_white(**srcp)) ++*srcp;
}

void json_skip_alpha(const char** srcp) {
    while ((**srcp >= 'A' && **srcp <= 'Z') || (**srcp >= 'a' && **srcp <= 'z')) ++*srcp;
}

int json_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return static_cast<unsigned char>(c) - 87;
}

// One pass over a string body: counts the bytes it yields, and stores them when `out` is
// given. The measuring and the copying pass share this code so they can never disagree.
std::size_t json_string_pass(const char** srcp, char* out) {
    // Starts after the opening quote and stops on the closing quote or the end of the text,
    // leaving that character for the caller.
    const char* p = *srcp;
    std::size_t n = 0;
    while (*p && *p != '"') {
        char c = *p++;
        if (c == '\\') {
            char e = *p;
            if (e == '\0') {
                c = '\0';  // a backslash at the very end of the text
            } else {
                ++p;
                switch (e) {
                    case 'b': c = 8; break;
                    case 'f': c = 12; break;
                    case 'n': c = 10; break;
                    case 'r': c = 13; break;
                    case 't': c = 9; break;
                    case 'u': {
                        unsigned value = 0;
                        for (int i = 0; i < 4 && *p; ++i) value = value * 16 + static_cast<unsigned>(json_hex_digit(*p++));
                        c = static_cast<char>(value & 0xff);
                        break;
                    }
                    // Covers the escaped quote, backslash and slash, which stand for themselves;
                    // an escaped quote is consumed here and so cannot end the string.
                    default: c = e; break;
                }
            }
        }
        if (out) out[n] = c;
        ++n;
    }
    *srcp = p;
    return n;
}

// Measures first, then rewinds and copies into a buffer of exactly that size plus the terminator.
// The caller owns the result. A missing closing quote is accepted at the end of the text.
char* json_parse_string(const char** srcp) {
    ++*srcp;  // opening quote
    const char* start = *srcp;
    std::size_t n = json_string_pass(srcp, nullptr);
    char* s = static_cast<char*>(xmalloc(static_cast<int>(n + 1)));
    *srcp = start;
    json_string_pass(srcp, s);
    s[n] = '\0';  // a stored 0 byte ends the text earlier
    if (**srcp == '"') ++*srcp;
    return s;
}

json_node* json_parse_node(const char** srcp, int depth);

json_collection* json_parse_collection(const char** srcp, char end, int depth) {
    ++*srcp;  // opening bracket
    json_collection* head = nullptr;
    json_collection** tail = &head;
    while (**srcp) {
        json_skip_white(srcp);
        if (**srcp == end || **srcp == '\0') break;
        // Linked in before its value is parsed, so that after an error the unfinished entry is
        // still reachable from head and gets freed with the tree.
        auto* entry = static_cast<json_collection*>(xcalloc(1, sizeof(json_collection)));
        *tail = entry;
        tail = &entry->next;
        // A leading string may be a name or a value; only the colon after it tells. Either way the
        // entry takes over the text without another copy.
        if (**srcp == '"') {
            char* s = json_parse_string(srcp);
            json_skip_white(srcp);
            if (**srcp == ':') {
                ++*srcp;
                entry->name = s;
                entry->value = json_parse_node(srcp, depth);
            } else {
                entry->value = json_create_node(json_string);
                entry->value->v.string = s;
            }
        } else {
            entry->value = json_parse_node(srcp, depth);
        }
        if (json_parse_error) return head;
        json_skip_white(srcp);
        // The comma is optional, so [1 2] gives two entries. After the comma in [1,] the loop
        // meets the bracket and stops with one.
        if (**srcp == ',') ++*srcp;
    }
    if (**srcp) ++*srcp;  // closing bracket
    return head;
}

// depth: how many objects and arrays enclose this value.
json_node* json_parse_node(const char** srcp, int depth) {
    json_skip_white(srcp);
    char c = **srcp;
    if (c == '\0') return nullptr;
    json_node* n = nullptr;
    switch (c) {
        case '"':
            n = json_create_node(json_string);
            n->v.string = json_parse_string(srcp);
            break;
        case '{':
        case '[':
            // Bounds the recursion and so the stack. The outermost value has depth 0, so exactly
            // json_max_depth nested levels are accepted.
            if (depth >= json_max_depth) {
                dbg("json_parse_node nesting deeper than %d levels", json_max_depth);
                json_parse_error = 1;
                return nullptr;
            }
            n = json_create_node(c == '{' ? json_object : json_array);
            n->v.collection = json_parse_collection(srcp, c == '{' ? '}' : ']', depth + 1);
            break;
        case 't':
        case 'f':
            n = json_create_node(json_boolean);
            n->v.boolean = c == 't' ? -1 : 0;
            ++*srcp;
            json_skip_alpha(srcp);
            break;
        case 'n':
            n = json_create_node(json_string);  // null: a string node without text
            ++*srcp;
            json_skip_alpha(srcp);
            break;
        default: {
            const char* e = nullptr;
            double d = text_to_double(*srcp, &e);
            if (e == *srcp) {
                dbg("json_parse_node failed to parse number");
                json_parse_error = 1;
                return nullptr;
            }
            n = json_create_node(json_number);
            n->v.number = d;
            *srcp = e;
            break;
        }
    }
    return n;
}

template <typename T>
T json_truncate(double d) {
    // Truncation toward zero; values outside the type (or not a number) would be undefined.
    if (std::isnan(d)) return 0;
    // As a double, the largest 64-bit long rounds up to 2^63, which no longer fits; >= keeps that
    // value away from the cast.
    if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    return static_cast<T>(d);
}

}  // namespace

// The node is zeroed, so a string node has no text until some is stored; the parser uses that form
// for null.
json_node* json_create_node(json_node_type type) {
    auto* n = static_cast<json_node*>(xcalloc(1, sizeof(json_node)));
    n->type = type;
    return n;
}

// Walks siblings in a loop and recurses only into values, so stack use follows the nesting and not
// the length of a list.
void json_collection_free(json_collection* c) {
    while (c) {
        json_collection* next = c->next;
        xfree(c->name);
        json_free_node(c->value);
        xfree(c);
        c = next;
    }
}

void json_free_node(json_node* n) {
    if (!n) return;
    if (n->type == json_string) xfree(n->v.string);
    else if (n->type == json_object || n->type == json_array) json_collection_free(n->v.collection);
    xfree(n);
}

// On success the cursor is left just after the value, and whatever follows is not examined.
json_node* json_parse_stream(const char** srcp) {
    if (!srcp || !*srcp) return nullptr;
    json_parse_error = 0;
    json_node* n = json_parse_node(srcp, 0);
    if (json_parse_error) {
        json_free_node(n);
        return nullptr;
    }
    return n;
}

json_node* json_parse(const char* src) {
    const char* p = src;
    return json_parse_stream(&p);
}

// The first match wins: {"a":1,"a":2} yields 1. The result still belongs to the tree.
json_node* json_get_child(const char* name, const json_node* jnp) {
    if (!name || !jnp || jnp->type != json_object) return nullptr;
    for (const json_collection* c = jnp->v.collection; c; c = c->next)
        if (c->name && std::strcmp(c->name, name) == 0) return c->value;
    return nullptr;
}

const char* json_get_string(const char* name, const json_node* jnp) {
    const json_node* n = json_get_child(name, jnp);
    if (!n || n->type != json_string) return nullptr;
    return n->v.string;
}

int json_copy_string(char* destp, int size, const char* name, const json_node* jnp) {
    if (size <= 0) return -1;
    const char* s = json_get_string(name, jnp);
    if (!s) {
        destp[0] = '\0';
        return -1;
    }
    xstrcpy(destp, s, static_cast<std::size_t>(size));
    return 0;
}

// Strings are converted too: "59.9" gives 59.9, and text without a number gives 0 and still counts
// as success. A JSON null keeps the default and returns -1.
int json_copy_double_default(double* destp, const char* name, const json_node* jnp, double default_value) {
    *destp = default_value;
    const json_node* n = json_get_child(name, jnp);
    if (!n) return -1;
    switch (n->type) {
        case json_string:
            if (!n->v.string) return -1;
            *destp = text_to_double(n->v.string, nullptr);
            return 0;
        case json_number: *destp = n->v.number; return 0;
        case json_boolean: *destp = n->v.boolean ? -1.0 : 0.0; return 0;
        default: return -1;
    }
}

int json_copy_double(double* destp, const char* name, const json_node* jnp) {
    return json_copy_double_default(destp, name, jnp, 0);
}

int json_copy_int_default(int* destp, const char* name, const json_node* jnp, int default_value) {
    double d;
    int r = json_copy_double_default(&d, name, jnp, default_value);
    *destp = json_truncate<int>(d);
    return r;
}

int json_copy_int(int* destp, const char* name, const json_node* jnp) { return json_copy_int_default(destp, name, jnp, 0); }

// The default also passes through double, so whole numbers are exact only up to 2^53.
int json_copy_long_default(long* destp, const char* name, const json_node* jnp, long default_value) {
    double d;
    int r = json_copy_double_default(&d, name, jnp, static_cast<double>(default_value));
    *destp = json_truncate<long>(d);
    return r;
}

int json_copy_long(long* destp, const char* name, const json_node* jnp) { return json_copy_long_default(destp, name, jnp, 0); }
