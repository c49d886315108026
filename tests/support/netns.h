#pragma once
// Network namespaces made by tools/netns.sh (and by the tests' own NAT labs).
#include <string>

namespace kt {

// Enters the named namespace (/var/run/netns/NAME) for the calling thread only; the threads
// and processes it starts afterwards are in it too. False when there is no such namespace or
// the thread may not enter it.
bool enter_netns(const std::string& name);

}  // namespace kt
