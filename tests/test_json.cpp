// The lenient JSON reader: what it accepts, what it refuses, and every lookup.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "support/proc.h"
#include "util/json.h"
#include "util/log.h"

namespace {
// Set during static initialisation, before a test can log, because
// UnreadableValuesFailTheWholeParse reads the log file back.
const std::string cache_home = kt::use_private_cache_home();

// The json_ptr takes over the parsed tree, so the tests need no json_free_node for it. Pointers
// taken from a tree must not be used after its json_ptr is assigned anew.
json_ptr parse(const std::string& s) { return json_ptr(json_parse(s.c_str())); }

// Serves arrays and objects alike, as both keep their entries in one linked list. The type is not
// checked, so the caller passes a non-null node of one of these kinds.
int count_entries(const json_node* n) {
    int c = 0;
    for (const json_collection* e = n->v.collection; e; e = e->next) ++c;
    return c;
}

// Depth 2 with "[" and "]" gives "[[1]]". The opening text may carry a key, as in {"k":{"k":1}}.
std::string nested(int depth, const char* open, const char* close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}
}  // namespace

TEST(Json, LenientShapes) {
    auto j = parse(R"({"return_code":0})");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->type, json_object);
    // Starts at a value other than the expected 0, so the test shows that the call wrote it.
    int rc = 7;
    EXPECT_EQ(json_copy_int(&rc, "return_code", j.get()), 0);
    EXPECT_EQ(rc, 0);

    // The missing comma costs nothing: both members are read.
    j = parse(R"({"a":1 "b":2})");
    ASSERT_TRUE(j);
    EXPECT_EQ(count_entries(j.get()), 2);
    ASSERT_TRUE(json_get_child("b", j.get()));
    EXPECT_EQ(json_get_child("b", j.get())->v.number, 2);

    // Without the colon, "a" is no longer a key. It becomes an unnamed string entry followed by an
    // unnamed number, so a lookup by that name finds nothing.
    j = parse(R"({"a" 1})");
    ASSERT_TRUE(j);
    ASSERT_EQ(count_entries(j.get()), 2);
    const json_collection* e = j->v.collection;
    EXPECT_EQ(e->name, nullptr);
    EXPECT_EQ(e->value->type, json_string);
    EXPECT_STREQ(e->value->v.string, "a");
    EXPECT_EQ(e->next->value->type, json_number);
    EXPECT_EQ(json_get_child("a", j.get()), nullptr);

    j = parse(R"({"a":1,"a":2})");
    EXPECT_EQ(json_get_child("a", j.get())->v.number, 1) << "the first of two members wins";

    // The trailing comma adds no fourth entry.
    j = parse(R"([1, 2, 3,])");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->type, json_array);
    EXPECT_EQ(count_entries(j.get()), 3);

    // Cut-off words still count as literals. True is stored as -1, not 1, so callers should test
    // for non-zero. A null literal shows up as a null string pointer.
    j = parse(R"({"a":tru, "b":fals, "c":nothing, "d":nil})");
    ASSERT_TRUE(j);
    EXPECT_EQ(json_get_child("a", j.get())->v.boolean, -1);
    EXPECT_EQ(json_get_child("b", j.get())->v.boolean, 0);
    EXPECT_EQ(json_get_child("c", j.get())->type, json_string);
    EXPECT_EQ(json_get_child("d", j.get())->v.string, nullptr);

    // Unterminated texts end at the end and keep what was read.
    j = parse(R"({"a":"open string)");
    ASSERT_TRUE(j);
    EXPECT_STREQ(json_get_string("a", j.get()), "open string");
    j = parse(R"({"a":[1,2)");
    ASSERT_TRUE(j);
    EXPECT_EQ(count_entries(json_get_child("a", j.get())), 2);

    // A text without a value gives null, just as a null pointer does.
    EXPECT_FALSE(parse(""));
    EXPECT_FALSE(parse(" \t\r\n"));
    EXPECT_FALSE(json_parse(nullptr));
}

TEST(Json, UnreadableValuesFailTheWholeParse) {
    for (const char* bad : {R"({"a":x})", R"({"a":[1,2}})", R"([1, {"b": ]}])", "-", "+"}) {
        // The reader moves p, while bad keeps the start of the text for the messages.
        const char* p = bad;
        json_node* n = json_parse_stream(&p);
        EXPECT_EQ(n, nullptr) << bad;
        EXPECT_EQ(json_parse_error, 1) << bad;
        // EXPECT_EQ carries on after a failure, so a tree returned by mistake is still freed.
        json_free_node(n);
    }
    dbg("json marker");
    // The caller gets just a null and a flag; the reason for the failure is in the log.
    EXPECT_NE(kt::read_file(dbg_log_path()).find("json_parse_node failed to parse number"), std::string::npos);
    // The flag is cleared by the next top-level parse.
    EXPECT_TRUE(parse("{}"));
    EXPECT_EQ(json_parse_error, 0);
}

// The limit itself is accepted and one level more is refused, for arrays and objects alike.
TEST(Json, NestingIsBounded) {
    auto ok = parse(nested(json_max_depth, "[", "]"));
    EXPECT_TRUE(ok) << "256 levels are read";
    EXPECT_FALSE(parse(nested(json_max_depth + 1, "[", "]")));
    EXPECT_FALSE(parse(nested(json_max_depth + 1, "{\"k\":", "}")));
    // Far deeper than any stack would take, unterminated: still a plain failure.
    EXPECT_FALSE(parse(std::string(1 << 20, '[')));
    // That is 1,048,576 braces; a reader that recursed without a bound would overflow the stack
    // here.
    EXPECT_FALSE(parse(std::string(1 << 20, '{')));
}

TEST(Json, StringEscapes) {
    struct row {
        const char* text;  // a JSON string value
        std::string want;
    };
    const row rows[] = {
        {R"("caf\u00e9")", "caf\xE9"},
        {R"("\u20ac")", "\xAC"},
        {R"("\u00E9")", "\xE9"},
        {R"("a\b\f\n\r\tz")", "a\b\f\n\r\tz"},
        {R"("\"\\\/\q")", "\"\\/q"},
        {R"("cut\u0000here")", "cut"},
        {"\"raw \xC3\xA9 bytes\"", "raw \xC3\xA9 bytes"},
        {R"("\u12)", std::string(1, '\x12')},  // the end of the text stops the digits
        {"\"ends in backslash\\", "ends in backslash"},
        {R"("\u"abc")", std::string(1, static_cast<char>((((('"' - 87) * 16 + ('a' - 87)) * 16 + ('b' - 87)) * 16 + ('c' - 87)) & 0xff))},
    };
    for (const row& r : rows) {
        auto j = parse(r.text);
        ASSERT_TRUE(j) << r.text;
        ASSERT_EQ(j->type, json_string);
        EXPECT_EQ(std::string(j->v.string), r.want) << r.text;
    }
}

TEST(Json, StreamReadsOneValueAfterAnother) {
    const char* text = "{\"a\":1}\n{\"b\":2}\n";
    const char* p = text;
    json_ptr first(json_parse_stream(&p));
    json_ptr second(json_parse_stream(&p));
    // Just a newline is left by now. The null result with p at the terminator is how a caller sees
    // the end of the stream.
    json_ptr third(json_parse_stream(&p));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_TRUE(json_get_child("a", first.get()));
    EXPECT_TRUE(json_get_child("b", second.get()));
    EXPECT_FALSE(third);
    EXPECT_EQ(*p, '\0');
}

TEST(Json, Lookups) {
    auto j = parse(R"({"s":"abcdef","n":59.9,"neg":-1.5,"str":"90","t":true,"f":false,"z":null,"o":{},"a":[],
                     "big":1e300,"nan":"nan","word":"hello","hex":"0x10"})");
    ASSERT_TRUE(j);

    struct int_row {
        const char* name;
        int def;
        int want_rc, want;
    };
    // Fractions are cut towards zero, and 1e300 is held at the largest int. A string is converted,
    // hex included, and one that is not a number gives 0 with success, not the default. Null,
    // objects, arrays and missing names give the default and -1.
    const int_row ints[] = {
        {"n", 5, 0, 59},   {"neg", 5, 0, -1}, {"str", 5, 0, 90},  {"t", 5, 0, -1},         {"f", 5, 0, 0},
        {"z", 5, -1, 5},   {"o", 5, -1, 5},   {"a", 5, -1, 5},    {"missing", 5, -1, 5},   {"word", 5, 0, 0},
        {"big", 5, 0, INT32_MAX}, {"nan", 5, 0, 0}, {"hex", 5, 0, 16},
    };
    for (const int_row& r : ints) {
        int v = 12345;
        EXPECT_EQ(json_copy_int_default(&v, r.name, j.get(), r.def), r.want_rc) << r.name;
        EXPECT_EQ(v, r.want) << r.name;
        long l = 12345;
        EXPECT_EQ(json_copy_long_default(&l, r.name, j.get(), r.def), r.want_rc) << r.name;
        // The expected column is an int and cannot hold the bound of a 64-bit long, so for this
        // row the return code alone is checked.
        if (std::string(r.name) != "big") {
            EXPECT_EQ(l, r.want) << r.name;
        }
    }
    int v = 9;
    EXPECT_EQ(json_copy_int(&v, "missing", j.get()), -1);
    EXPECT_EQ(v, 0) << "json_copy_int's default is 0";

    double d = 0;
    EXPECT_EQ(json_copy_double_default(&d, "z", j.get(), 2.5), -1);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(json_copy_double(&d, "n", j.get()), 0);
    EXPECT_DOUBLE_EQ(d, 59.9);

    EXPECT_STREQ(json_get_string("s", j.get()), "abcdef");
    EXPECT_EQ(json_get_string("z", j.get()), nullptr);
    // Numbers are not turned into text, although the number lookups do convert strings.
    EXPECT_EQ(json_get_string("n", j.get()), nullptr);
    EXPECT_EQ(json_get_string("s", nullptr), nullptr);
    EXPECT_EQ(json_get_string("s", json_get_child("a", j.get())), nullptr) << "an array is not an object";

    char buf[8];
    // Size 4 leaves room for three characters and the terminator.
    EXPECT_EQ(json_copy_string(buf, 4, "s", j.get()), 0);
    EXPECT_STREQ(buf, "abc");
    std::strcpy(buf, "keep");
    EXPECT_EQ(json_copy_string(buf, 0, "s", j.get()), -1);
    EXPECT_STREQ(buf, "keep") << "size 0 leaves the destination alone";
    // With room for a terminator, a failed copy empties the buffer, so the old "keep" must be
    // gone.
    EXPECT_EQ(json_copy_string(buf, sizeof buf, "z", j.get()), -1);
    EXPECT_STREQ(buf, "");
}
