#pragma once
// A small JSON value for the simulator's scenario files, replies and journal lines.
// Objects keep their key order so that replies read the way the scenario wrote them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

struct jvalue {
    enum kind_t { null_k, bool_k, number_k, string_k, array_k, object_k };
    kind_t kind = null_k;
    bool b = false;
    double num = 0;
    std::string str;
    std::vector<jvalue> items;                            // array
    std::vector<std::pair<std::string, jvalue>> members;  // object

    jvalue() = default;
    jvalue(bool v) : kind(bool_k), b(v) {}
    jvalue(int v) : kind(number_k), num(v) {}
    jvalue(long v) : kind(number_k), num(double(v)) {}
    jvalue(long long v) : kind(number_k), num(double(v)) {}
    jvalue(unsigned long v) : kind(number_k), num(double(v)) {}
    jvalue(double v) : kind(number_k), num(v) {}
    jvalue(const char* v) : kind(string_k), str(v) {}
    jvalue(std::string v) : kind(string_k), str(std::move(v)) {}

    static jvalue object() { jvalue v; v.kind = object_k; return v; }
    static jvalue array() { jvalue v; v.kind = array_k; return v; }

    bool is_object() const { return kind == object_k; }
    bool is_array() const { return kind == array_k; }
    bool is_string() const { return kind == string_k; }
    bool is_number() const { return kind == number_k; }
    bool is_bool() const { return kind == bool_k; }
    bool is_null() const { return kind == null_k; }

    // Object access; get() returns null when absent or when this is not an object.
    const jvalue* get(std::string_view key) const;
    jvalue* get(std::string_view key);
    bool has(std::string_view key) const { return get(key) != nullptr; }
    jvalue& set(std::string key, jvalue v);  // replaces an existing member, keeps its place
    void erase(std::string_view key);
    jvalue& push(jvalue v) { items.push_back(std::move(v)); return items.back(); }

    // Typed reads with a default for absent or mistyped members.
    std::string get_string(std::string_view key, std::string def = {}) const;
    double get_number(std::string_view key, double def = 0) const;
    long get_int(std::string_view key, long def = 0) const { return long(get_number(key, double(def))); }
    bool get_bool(std::string_view key, bool def = false) const;
};

// Parses one JSON text; the whole input must be one value (white space around it allowed).
// Depth and size are bounded; on failure returns false and describes the fault in *error.
bool parse(std::string_view text, jvalue& out, std::string* error = nullptr);

// Compact one-line form, as used by journal lines.
std::string to_line(const jvalue& v);
// Multi-line form: members one per line and the closing brace of every object at the start of
// its own line, so the text always ends in "\n}".
std::string to_block(const jvalue& v);

std::string escape(std::string_view s);  // JSON string body without the quotes

}  // namespace sim
