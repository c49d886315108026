#pragma once
// The visit authorisation code is a credential. This is its only home: it is stored here,
// handed in clear only to the request builder, and everything else sees it masked.
#include <cstddef>
#include <string>
#include <string_view>

class authcode_t {
public:
    static constexpr std::size_t capacity = 100;  // at most 99 characters are kept

    void set(std::string_view code);  // cuts to 99 characters
    bool empty() const { return bytes_[0] == '\0'; }
    std::size_t size() const;
    std::string masked() const;  // one asterisk per character
    void wipe();                 // overwrites all 100 bytes with zero bytes

    // The clear value, for building the login request only.
    std::string_view reveal_for_request() const { return std::string_view(bytes_); }

    // Raw storage, for tests that check the wipe.
    const char* storage() const { return bytes_; }

private:
    char bytes_[capacity] = {};
};

// Makes `home` the code's one home for the rest of the process: it is wiped when the process
// ends through platform::exit_process.
void authcode_wipe_at_exit(authcode_t* home);

// Replaces the value of every "auth_code=" parameter in a URL or text with asterisks,
// so the text can be logged.
std::string redact_auth_code(std::string_view text);
// The same with the values left out entirely ("auth_code=&..."), as the long poll logs its URL.
std::string omit_auth_code(std::string_view text);
// A launch link (or any URL) for the log: only its scheme, its host and how many "/"-separated
// segments follow "://", whatever its shape, so no segment that may hold the code is shown.
// A scheme or host with characters no scheme or host has is not shown either.
std::string link_for_log(std::string_view link);
// Replaces every occurrence of `code` in `text` with asterisks (for texts that carry the
// code in another form, such as a relaunch link).
std::string redact_secret(std::string_view text, std::string_view code);
