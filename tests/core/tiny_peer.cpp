/*
 * Serves one canned JSON reply over HTTP on a loopback port from a background thread. The
 * constructor listens before starting the thread, and the destructor raises the stop flag and
 * joins before closing the listener. Connections are handled one at a time, and the mode decides
 * whether each is answered, dropped or held.
 */
#include "tests/core/tiny_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace coretest {

tiny_peer::tiny_peer(mode m, std::string reply) : mode_(m), reply_(std::move(reply)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 from the zeroed address makes the kernel pick a free port, read back by getsockname.
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(listen_fd_, 8);
    socklen_t len = sizeof sa;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
}

tiny_peer::~tiny_peer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
}

void tiny_peer::run() {
    std::vector<int> held;
    // Bounded: the peer lives at most one minute.
    for (int round = 0; round < 600 && !stop_; ++round) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 100 ms timeout lets an idle loop recheck stop_.
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int n = ++connections_;
        if (mode_ == mode::silent || (mode_ == mode::drop_first && n == 1)) {
            // Held sockets stay open, so clients see neither reply nor close until the loop ends.
            if (mode_ == mode::silent)
                held.push_back(fd);
            else
                close(fd);
            continue;
        }
        // Read the request head (bounded), answer, close.
        std::string req;
        char buf[2048];
        // A client sending nothing is answered anyway after 50 waits of 100 ms, about 5 seconds.
        for (int i = 0; i < 50 && req.find("\r\n\r\n") == std::string::npos; ++i) {
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 100) <= 0) continue;
            ssize_t r = read(fd, buf, sizeof buf);
            if (r <= 0) break;
            req.append(buf, size_t(r));
        }
        std::string resp = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(reply_.size()) + "\r\n\r\n" + reply_;
        ssize_t ignored = write(fd, resp.data(), resp.size());
        (void)ignored;
        close(fd);
    }
    for (int fd : held) close(fd);
}

}  // namespace coretest
