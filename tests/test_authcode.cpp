// The authorisation code's one home: storage, masking, wiping and redaction of texts.
#include <gtest/gtest.h>

#include <string>

#include "core/authcode.h"

TEST(Authcode, StoresAtMost99AndMasks) {
    authcode_t a;
    EXPECT_TRUE(a.empty());
    // Longer than the limit on purpose: the first 99 characters are kept and the rest is dropped.
    a.set(std::string(150, 'k'));
    EXPECT_EQ(a.size(), 99u);
    EXPECT_EQ(a.reveal_for_request(), std::string(99, 'k'));
    EXPECT_EQ(a.masked(), std::string(99, '*'));
    a.set("short");
    EXPECT_EQ(a.reveal_for_request(), "short") << "a shorter code leaves nothing of the longer one";
    // "short" fills indexes 0 to 4. Index 6 held a 'k' of the longer code, so a zero there shows
    // that the tail was cleared, not just cut off by a terminator.
    EXPECT_EQ(a.storage()[6], '\0');
    EXPECT_EQ(a.masked(), "*****");
}

TEST(Authcode, WipeZeroesAllStorage) {
    authcode_t a;
    a.set(std::string(99, 'z'));
    a.wipe();
    EXPECT_TRUE(a.empty());
    // Reads the raw bytes, since empty() alone would not show what is left behind.
    for (std::size_t i = 0; i < authcode_t::capacity; ++i) ASSERT_EQ(a.storage()[i], '\0') << i;
}

TEST(Authcode, Redaction) {
    struct row {
        const char* in;
        const char* want;
    };
    // One star stands for each character, and the value ends at '&', '#', a quote or a space.
    const row rows[] = {
        {"https://h/vproxy?action=visit_login&id=1&auth_code=SECRET", "https://h/vproxy?action=visit_login&id=1&auth_code=******"},
        {"a?auth_code=AB&x=1&auth_code=CDE#frag", "a?auth_code=**&x=1&auth_code=***#frag"},
        {"auth_code= text", "auth_code= text"},
        {"no code here", "no code here"},
        {"\"auth_code=QQ\" and more", "\"auth_code=**\" and more"},
    };
    for (const row& r : rows) EXPECT_EQ(redact_auth_code(r.in), r.want) << r.in;
    // The key stays with an empty value, and the parameters after it are kept.
    EXPECT_EQ(omit_auth_code("https://h/vproxy?action=visit_login&id=1&auth_code=SECRET&long_poll=1"),
              "https://h/vproxy?action=visit_login&id=1&auth_code=&long_poll=1");

    EXPECT_EQ(redact_secret("start vantle://h/visit/C0DE/ and C0DE", "C0DE"), "start vantle://h/visit/****/ and ****");
    EXPECT_EQ(redact_secret("nothing", ""), "nothing");
}
