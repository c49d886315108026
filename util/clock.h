#pragma once
// The one clock seam of the client. Everything that decides by wall-clock seconds or
// monotonic microseconds asks here, so tests can move time instead of sleeping.
#include <cstdint>

namespace util {
int32_t now_secs();          // seconds since 1970 (plus the test offset)
int64_t now_usecs();         // wall clock in microseconds (plus the test offset)
int64_t mono_usecs();        // monotonic microseconds (plus the test offset)
void clock_advance(int32_t secs);  // tests only: move every clock forward
void clock_reset();                // tests only: back to real time
}  // namespace util
