/*
 * Keeps the code in a fixed, zero-filled buffer and makes copies of text that are fit for logging.
 * The buffer's first zero byte marks the code's length, so storing and wiping both depend on the
 * unused tail being zero. The text functions keep no state and leave their input alone: they find
 * secrets by parameter name or by value, or reduce a link to its outline.
 */
#include "core/authcode.h"

#include <cstring>

#include "platform/platform.h"

void authcode_t::set(std::string_view code) {
    // Without this a shorter code would keep the old tail: "12" over "9876" would read "1276".
    // `code` must not point into this buffer, since it is cleared before the copy.
    wipe();
    // A code of 120 characters is cut to 99, leaving the last byte as the terminator.
    std::size_t n = code.size() < capacity - 1 ? code.size() : capacity - 1;
    std::memcpy(bytes_, code.data(), n);
}

std::size_t authcode_t::size() const { return strnlen(bytes_, capacity); }

std::string authcode_t::masked() const { return std::string(size(), '*'); }

void authcode_t::wipe() {
    // explicit_bzero is not removed as a dead store, unlike a plain memset before the end of life.
    explicit_bzero(bytes_, capacity);
}

namespace {
// Not owned: the object must outlive the exit hook. A later registration replaces it.
authcode_t* exit_home = nullptr;

void wipe_home_at_exit() {
    if (exit_home) exit_home->wipe();
}
}  // namespace

void authcode_wipe_at_exit(authcode_t* home) {
    exit_home = home;
    platform::add_exit_hook(wipe_home_at_exit);
}

namespace {
// Rewrites the value of every "auth_code=" parameter: masked with asterisks, or left out.
std::string rewrite_auth_code(std::string_view text, bool mask) {
    static constexpr std::string_view key = "auth_code=";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t k = text.find(key, i);
        if (k == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        k += key.size();
        out.append(text.substr(i, k - i));
        std::size_t e = k;
        // The value runs to the next parameter, fragment, quote or blank.
        while (e < text.size() && text[e] != '&' && text[e] != '#' && text[e] != '"' && text[e] != '\'' &&
               text[e] != ' ' && text[e] != '\t' && text[e] != '\n' && text[e] != '\r')
            ++e;
        // "auth_code=abc&x=1" becomes "auth_code=***&x=1" when masked, otherwise "auth_code=&x=1".
        if (mask) out.append(e - k, '*');
        // Resumes on the delimiter itself, so it is copied with the next stretch of text.
        i = e;
    }
    return out;
}
}  // namespace

std::string redact_auth_code(std::string_view text) { return rewrite_auth_code(text, true); }

std::string omit_auth_code(std::string_view text) { return rewrite_auth_code(text, false); }

std::string link_for_log(std::string_view link) {
    // A host may also hold a port or a bracketed IPv6 address. "@" is refused, so a host part
    // carrying a user name or password is not shown.
    auto plain = [](std::string_view t, bool host) {
        for (char c : t) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || (!host && c == '+') || (host && (c == ':' || c == '[' || c == ']'));
            if (!ok) return false;
        }
        return true;
    };
    std::size_t sep = link.find("://");
    if (sep == std::string_view::npos) return "(not a link)";
    std::string_view scheme = link.substr(0, sep), rest = link.substr(sep + 3);
    std::string_view host = rest.substr(0, rest.find('/'));
    // The host counts as the first segment, so "host/a/b" gives 3 and a trailing slash adds one.
    std::size_t segments = 1;
    for (char c : rest)
        if (c == '/') ++segments;
    std::string out = plain(scheme, false) ? std::string(scheme) : std::string("(scheme not shown)");
    out += "://";
    out += plain(host, true) ? std::string(host) : std::string("(host not shown)");
    out += ", " + std::to_string(segments) + (segments == 1 ? " segment" : " segments");
    return out;
}

std::string redact_secret(std::string_view text, std::string_view code) {
    std::string out(text);
    // An empty search string matches everywhere without advancing, so the loop below would never
    // end.
    if (code.empty()) return out;
    for (std::size_t k = out.find(code); k != std::string::npos; k = out.find(code, k + code.size()))
        out.replace(k, code.size(), code.size(), '*');
    return out;
}
