/*
 * Adds one shared atomic offset to GLib's real and monotonic clocks, so advancing it moves wall
 * time and monotonic time by the same amount.
 */
#include "util/clock.h"

#include <glib.h>

#include <atomic>

namespace util {
namespace {
std::atomic<int64_t> offset_usecs{0};
}

int32_t now_secs() { return static_cast<int32_t>((g_get_real_time() + offset_usecs.load()) / G_USEC_PER_SEC); }
int64_t now_usecs() { return g_get_real_time() + offset_usecs.load(); }
int64_t mono_usecs() { return g_get_monotonic_time() + offset_usecs.load(); }
void clock_advance(int32_t secs) { offset_usecs += int64_t(secs) * G_USEC_PER_SEC; }
void clock_reset() { offset_usecs = 0; }
}  // namespace util
