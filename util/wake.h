#pragma once
// The main thread sleeps in the default GLib main context between flow passes. These wake it.
#include <cstdint>

// From any thread: the loop wakes now (or, if it is not asleep, its next wait returns at
// once), so the next flow pass sees what the caller just stored. Streaming threads call it
// after they set a field the pass acts on.
void kestrin_wake_main();

// Main thread: the loop wakes at the latest `delay_us` microseconds from now; negative
// cancels. One timer for the whole loop, moved only when the deadline really changes, so
// re-arming it on every pass costs no extra wake.
void kestrin_wake_after(int64_t delay_us);
