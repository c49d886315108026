#pragma once
// A NAT of the benchmark's own for ICE figures: the tests' nat_lab (home, router and facility
// namespaces named after the process, coturn as the STUN server in the facility one, and the
// calling thread moved into the home one), removed again by stop(), also from a signal.
#include <string>

#include "media_recv/nat_lab.h"

namespace bench_nat {

constexpr const char* facility_addr = recv_test::lab_facility_addr;

// Brings the namespaces and coturn up and enters the home namespace; false (with everything
// removed again) when that fails, for instance without root.
bool start();
void stop();
// Installs handlers for SIGINT and SIGTERM that stop() and end the process.
void stop_on_signals();

// A UDP socket in the facility namespace on the STUN server's address and port, connected to
// peer:peer_port; -1 on failure. The masquerade lets replies in only from the address the
// mapping was made towards, so this is how the remote party must send.
int facility_socket(const std::string& peer, int peer_port);

}  // namespace bench_nat
