#pragma once
// The client side of the test NAT: the facility (simulator and STUN) sits behind the router,
// and this process runs in the home namespace (see in-home-ns.sh).
#include <cstdlib>
#include <string>

#include "support/facility.h"

namespace pages_test {

// True when this process runs on the client side of the test NAT.
inline bool behind_test_nat() {
    const char* home = std::getenv("KESTRIN_NS_HOME");
    const char* fac = std::getenv("KESTRIN_NS_FACILITY");
    return home && *home && fac && *fac;
}

// A facility behind the NAT with STUN, sending its test traffic from the STUN port, so it
// passes the NAT's filtering; `udp` and `replies` are JSON members of the scenario.
inline facility_config nat_facility(const std::string& udp = "", const std::string& replies = "",
                                    bool stun = true) {
    facility_config cfg;
    cfg.in_namespace = true;
    cfg.stun = stun;
    cfg.send_from_stun = true;
    std::string j = "{\"name\":\"pages\",\"login\":{\"accept\":[\"*\"]}";
    if (!udp.empty()) j += ",\"udp\":" + udp;
    if (!replies.empty()) j += ",\"replies\":" + replies;
    cfg.scenario_json = j + "}";
    return cfg;
}

}  // namespace pages_test
