#pragma once
// How long to wait before trying a lost connection again, after this many failures in a row:
// the control long poll and the visit's media (ICE gathering) keep the same schedule, so a
// home network that comes back brings both back alike.
namespace util {

inline int reconnect_holdoff_secs(int failures_in_a_row) {
    if (failures_in_a_row <= 1) return 5;
    if (failures_in_a_row == 2) return 10;
    if (failures_in_a_row == 3) return 20;
    return 30;
}

}  // namespace util
