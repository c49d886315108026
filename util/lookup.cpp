#include "util/lookup.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/gref.h"

namespace util {

struct name_lookup::state {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    lookup_answer answer;
};

namespace {

lookup_answer resolve_now(const std::string& name, const addrinfo& hints) {
    lookup_answer a;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return a;
    a.result = lookup_answer::outcome::found;
    if (res->ai_canonname) a.canonical = res->ai_canonname;
    for (addrinfo* i = res; i; i = i->ai_next)
        if (i->ai_family == AF_INET) a.ipv4.push_back(ntohl(reinterpret_cast<sockaddr_in*>(i->ai_addr)->sin_addr.s_addr));
    freeaddrinfo(res);
    return a;
}

}  // namespace

name_lookup::name_lookup(const std::string& name, int family, int socktype, int flags)
    : st_(std::make_shared<state>()) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    hints.ai_flags = flags;
    // An address written out needs no resolver: answered here, with no thread and no wait.
    addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    if (lookup_answer a = resolve_now(name, numeric); a.found()) {
        st_->answer = std::move(a);
        st_->done = true;
        return;
    }
    try {
        // The thread owns a share of the state, so an abandoned lookup still has somewhere to
        // put its answer.
        std::thread([st = st_, name, hints] {
            lookup_answer a = resolve_now(name, hints);
            {
                std::lock_guard<std::mutex> lock(st->m);
                st->answer = std::move(a);
                st->done = true;
            }
            st->cv.notify_all();
            g_main_context_wakeup(g_main_context_default());
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the name counts as not found rather than blocking.
        std::lock_guard<std::mutex> lock(st_->m);
        st_->done = true;
    }
}

lookup_answer name_lookup::wait(int64_t deadline_us, lookup_wait how) {
    auto take = [this] {
        std::lock_guard<std::mutex> lock(st_->m);
        return st_->done ? st_->answer : lookup_answer{lookup_answer::outcome::timed_out, {}, {}};
    };
    if (how == lookup_wait::block) {
        std::unique_lock<std::mutex> lock(st_->m);
        int64_t left = std::max<int64_t>(0, deadline_us - g_get_monotonic_time());
        st_->cv.wait_for(lock, std::chrono::microseconds(left), [this] { return st_->done; });
        lock.unlock();
        return take();
    }
    auto done = [this] {
        std::lock_guard<std::mutex> lock(st_->m);
        return st_->done;
    };
    if (done()) return take();
    // The thread wakes the context when the answer is in; a timer wakes it at the deadline.
    GMainContext* ctx = g_main_context_default();
    int64_t left_ms = std::max<int64_t>(0, (deadline_us - g_get_monotonic_time() + 999) / 1000);
    GSourcePtr limit(g_timeout_source_new(guint(left_ms)));
    g_source_set_callback(limit.get(), [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(limit.get(), ctx);
    while (!done() && g_get_monotonic_time() < deadline_us) g_main_context_iteration(ctx, TRUE);
    return take();
}

lookup_answer lookup_name(const std::string& name, int family, int socktype, int flags, lookup_wait how,
                          int limit_ms) {
    return name_lookup(name, family, socktype, flags).wait(deadline_in_ms(limit_ms), how);
}

int64_t deadline_in_ms(int ms) { return g_get_monotonic_time() + int64_t(ms) * 1000; }

}  // namespace util
