#pragma once
// Name lookups with a time limit. The system resolver can take ten seconds or more for a name
// that a silent or cut-off DNS server never answers, so every lookup runs on a thread of its
// own and the caller waits only until the limit; a lookup that passes it counts as timed out,
// and its late answer is dropped.
#include <netdb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace util {

// Longest any name lookup of the client may take.
constexpr int name_lookup_limit_ms = 3000;

struct lookup_answer {
    enum class outcome { found, failed, timed_out };
    outcome result = outcome::failed;
    std::string canonical;       // with AI_CANONNAME, when the resolver gave one
    std::vector<uint32_t> ipv4;  // the IPv4 addresses in the resolver's order, host byte order
    bool found() const { return result == outcome::found; }
    bool timed_out() const { return result == outcome::timed_out; }
};

// How the caller waits.
enum class lookup_wait {
    block,       // nothing else to do meanwhile (start-up, before the window exists)
    pump_events  // on the main thread: the default main context runs on, so the window works
};

// One lookup, started at once.
class name_lookup {
public:
    // `family`, `socktype` and `flags` as in getaddrinfo's hints.
    name_lookup(const std::string& name, int family, int socktype, int flags);
    // The answer once it is in, or timed_out once `deadline_us` (monotonic, g_get_monotonic_time)
    // has passed.
    lookup_answer wait(int64_t deadline_us, lookup_wait how);

    struct state;

private:
    std::shared_ptr<state> st_;
};

// A lookup and its wait within `limit_ms`.
lookup_answer lookup_name(const std::string& name, int family, int socktype, int flags, lookup_wait how,
                          int limit_ms = name_lookup_limit_ms);

// The monotonic time `ms` from now, for a deadline that several lookups share.
int64_t deadline_in_ms(int ms);

}  // namespace util
