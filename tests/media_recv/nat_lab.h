#pragma once
// A NAT between client and facility made of network namespaces of this process's own
// (tools/netns.sh, with one of its shapes of the client machine), coturn as the STUN server
// in the facility namespace, and the calling thread moved into the home namespace.
#include <string>

#include "support/child.h"

namespace recv_test {

inline constexpr const char* lab_facility_addr = "10.200.2.2";
inline constexpr const char* lab_nat_outside_addr = "10.200.2.1";

class nat_lab {
public:
    // Brings the namespaces up in the given shape, starts coturn (its log in XDG_CACHE_HOME,
    // else /tmp) and enters the home namespace; false (with error()) when any of it fails.
    // Call before starting threads that should live in the home namespace.
    bool up(const std::string& id, const std::string& shape = "one");
    // Stops coturn and removes the namespaces; the calling thread stays in a namespace that
    // is then gone, so call it last. Also run by the destructor.
    void down();
    ~nat_lab() { down(); }

    const std::string& error() const { return error_; }
    std::string home_ns() const { return "home-" + id_; }
    std::string facility_ns() const { return "fac-" + id_; }

    // A UDP socket in the facility namespace bound to the STUN server's own address and port
    // beside coturn and connected to peer:port, so that the NAT lets its datagrams in and it
    // never takes coturn's requests. -1 on failure.
    int facility_socket(const std::string& peer, int port) const;

private:
    std::string id_, error_;
    bool up_ = false;
    kt::child coturn_;
};

}  // namespace recv_test
