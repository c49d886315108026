#include "util/wake.h"

#include <glib.h>

namespace {
GSource* pass_timer = nullptr;
int64_t pass_timer_at = -1;  // monotonic microseconds, -1 none

gboolean pass_timer_dispatch(GSource* s, GSourceFunc, gpointer) {
    g_source_set_ready_time(s, -1);
    pass_timer_at = -1;
    return G_SOURCE_CONTINUE;
}

GSourceFuncs pass_timer_funcs = {nullptr, nullptr, pass_timer_dispatch, nullptr, nullptr, nullptr};
}  // namespace

void kestrin_wake_main() { g_main_context_wakeup(g_main_context_default()); }

void kestrin_wake_after(int64_t delay_us) {
    if (!pass_timer) {
        pass_timer = g_source_new(&pass_timer_funcs, sizeof(GSource));
        g_source_set_name(pass_timer, "kestrin pass timer");
        g_source_attach(pass_timer, g_main_context_default());
    }
    int64_t at = delay_us < 0 ? -1 : g_get_monotonic_time() + delay_us;
    // Every change of the ready time wakes the context once; a deadline recomputed from the
    // wall clock moves by microseconds between passes and must not count as a change.
    if (at == pass_timer_at) return;
    if (at >= 0 && pass_timer_at >= 0 && at >= pass_timer_at - 1000 && at <= pass_timer_at + 1000) return;
    pass_timer_at = at;
    g_source_set_ready_time(pass_timer, at);
}
