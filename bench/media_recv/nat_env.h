#pragma once
// A NAT of the benchmark's own for ICE figures: home, router and facility namespaces named
// after the process (tools/netns.sh), coturn as the STUN server in the facility one, and the
// calling thread moved into the home one. Removed again by stop(), also from a signal.
#include <string>

namespace bench_nat {

constexpr const char* facility_addr = "10.200.2.2";

// Brings the namespaces and coturn up and enters the home namespace; false (with everything
// removed again) when that fails, for instance without root.
bool start();
void stop();
// Installs handlers for SIGINT and SIGTERM that stop() and end the process.
void stop_on_signals();

// A UDP socket in the facility namespace on the STUN server's address and port, connected to
// peer:peer_port when connect_it; -1 on failure. The masquerade lets replies in only from the
// address the mapping was made towards, so this is how the remote party must send.
int facility_socket(const std::string& peer, int peer_port, bool connect_it = true, bool reuse = true);

}  // namespace bench_nat
