#pragma once
// A minimal TCP peer on a loopback port for the transport cases the simulator does not
// play: a server that accepts and never answers, or one whose first connection is
// dropped before it answers the next ones.
#include <atomic>
#include <string>
#include <thread>

namespace coretest {

class tiny_peer {
public:
    enum class mode { silent, drop_first };
    // `reply` is the body sent (HTTP/1.0 200) by drop_first to every connection but the first.
    explicit tiny_peer(mode m, std::string reply = {});
    ~tiny_peer();
    tiny_peer(const tiny_peer&) = delete;
    tiny_peer& operator=(const tiny_peer&) = delete;
    int port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    void run();
    mode mode_;
    std::string reply_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace coretest
