// The string buffer's growth, truncation and overrun rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/proc.h"
#include "util/log.h"
#include "util/sbuf.h"

namespace {
const std::string cache_home = kt::use_private_cache_home();

// The whole storage in bytes, terminator included, so the longest text is one character shorter.
long capacity(const sbuf& s) { return s.end - s.buf; }
}  // namespace

// Text that does not fit doubles the storage if the old capacity is greater than the added length;
// otherwise the new size is capacity plus length plus 1. Adding 200 to 900 in 1000 gives 2000,
// while adding 1000 to an empty 1000 gives 2001.
TEST(Sbuf, HeapGrowthRule) {
    struct row {
        int initial;
        int first, second;  // characters appended by two calls
        long want_capacity;
    };
    const row rows[] = {
        {1000, 1500, 0, 2501},  // 1500 is not below 1000: 1000 + 1500 + 1
        {1000, 900, 200, 2000},  // 1000 > 200: doubled
        {1000, 999, 0, 1000},    // 999 and the terminator fill it exactly
        {1000, 1000, 0, 2001},   // one more does not fit: 1000 + 1000 + 1
    };
    for (const row& r : rows) {
        sbuf s;
        sbuf_init(&s, nullptr, r.initial);
        EXPECT_EQ(s.flags, SBUF_OWNED | SBUF_GROW);
        std::string a(r.first, 'a'), b(r.second, 'b');
        sbuf_cat(&s, a.c_str());
        if (r.second) sbuf_cat(&s, b.c_str());
        EXPECT_EQ(capacity(s), r.want_capacity) << r.first << "+" << r.second;
        EXPECT_EQ(std::string(s.buf), a + b);
        // After each append, p points at the terminator, which is where the next append begins.
        EXPECT_EQ(s.p, s.buf + r.first + r.second);
        EXPECT_EQ(*s.p, '\0');
        sbuf_free(&s);
    }
}

// A reset empties the text but keeps the storage, so a buffer used again need not grow a second
// time. Appending null changes nothing.
TEST(Sbuf, ResetKeepsGrownStorage) {
    sbuf s;
    sbuf_init(&s, nullptr, 16);
    sbuf_cat(&s, std::string(100, 'x').c_str());
    long grown = capacity(s);
    char* storage = s.buf;
    sbuf_reset(&s);
    EXPECT_STREQ(s.buf, "");
    sbuf_cat(&s, "short");
    EXPECT_EQ(capacity(s), grown);
    EXPECT_EQ(s.buf, storage);
    EXPECT_STREQ(s.buf, "short");
    sbuf_cat(&s, nullptr);
    EXPECT_STREQ(s.buf, "short");
    EXPECT_EQ(s.p, s.buf + 5);
    sbuf_free(&s);
}

TEST(Sbuf, NcatPrintfAndTextWrittenStraightIntoStorage) {
    sbuf s;
    sbuf_init(&s, nullptr, 8);
    sbuf_ncat(&s, "abcdefgh", 3);
    EXPECT_STREQ(s.buf, "abc");
    // This leaves p at offset 3 while the text now ends at 5, so an append must look for the
    // terminator itself instead of trusting p. The five characters and their terminator fit in the
    // 8 bytes.
    std::strcpy(s.p, "XY");  // the next append starts after text written directly
    sbuf_printf(&s, "-%d-%s", 12345, "long enough to grow");
    EXPECT_STREQ(s.buf, "abcXY-12345-long enough to grow");
    EXPECT_EQ(s.p, s.buf + std::strlen(s.buf));
    sbuf_free(&s);
}

TEST(Sbuf, CallerStorageThatMayGrowMovesToTheHeap) {
    char stack[8];
    sbuf s;
    sbuf_init(&s, stack, sizeof stack);
    // Caller storage starts with no flags: it is not freed and may not grow until SBUF_GROW is
    // set.
    EXPECT_EQ(s.flags, 0);
    s.flags |= SBUF_GROW;
    sbuf_cat(&s, "0123456789");
    EXPECT_NE(s.buf, stack);
    // Ten characters and a terminator do not fit in 8 bytes, so the text moves to the heap, and
    // this flag makes sbuf_free release it.
    EXPECT_TRUE(s.flags & SBUF_OWNED);
    EXPECT_STREQ(s.buf, "0123456789");
    sbuf_free(&s);
}

TEST(Sbuf, TruncatingCallerStorageKeepsWhatFits) {
    char store[16];
    // Each append function is tried on its own. All must keep 15 characters and the terminator,
    // and leave p on that terminator.
    for (int variant = 0; variant < 3; ++variant) {
        sbuf s;
        sbuf_init(&s, store, sizeof store);
        s.flags |= SBUF_TRUNCATE;
        std::string forty(40, 'q');
        if (variant == 0) sbuf_cat(&s, forty.c_str());
        if (variant == 1) sbuf_ncat(&s, forty.c_str(), 40);
        if (variant == 2) sbuf_printf(&s, "%s", forty.c_str());
        EXPECT_EQ(std::string(s.buf), std::string(15, 'q')) << "variant " << variant;
        EXPECT_EQ(s.p, s.buf + 15);
        EXPECT_EQ(s.buf, store);
        sbuf_free(&s);  // caller storage: left alone
    }
    // The format has no newline, so this call flushes the log, and the overrun warning is sure to
    // be in the file when it is read.
    dbg("sbuf marker");
    EXPECT_NE(kt::read_file(dbg_log_path()).find("w: static sbuf overran allotted size of 16"), std::string::npos);
}

// With neither SBUF_GROW nor SBUF_TRUNCATE set, text that is too long ends the process with status
// 1 instead of being cut.
TEST(Sbuf, OverrunWithoutTruncationIsFatal) {
    EXPECT_EXIT(
        {
            dup2(2, 1);
            char store[16];
            sbuf s;
            sbuf_init(&s, store, sizeof store);
            sbuf_cat(&s, std::string(40, 'q').c_str());
        },
        testing::ExitedWithCode(1), "fatal error(.|\n)*f: static sbuf overran allotted size of 16");
}
