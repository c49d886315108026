// bench_renewals [renewals]: what ICE renewals cost over a long visit. The client sits behind
// a NAT of namespaces with coturn; the remote stream goes through the renewal of a media
// outage again and again: waiting on two fresh ICE streams, remote datagrams from the
// facility, the running form on the ICE sockets, silence, back to waiting.
// Prints the open descriptors and threads of the process over the renewals and the TCP
// listeners it holds, also as RESULT lines (figure, value, baseline, unit) for collection.
// Run as root, with the test environment's X server and PulseAudio.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "media/ice.h"
#include "media/receive.h"
#include "media_recv/nat_lab.h"
#include "media_recv/recv_support.h"
#include "util/clock.h"

using namespace recv_test;

namespace {

void result(const char* name, double value, const char* unit) {
    std::printf("RESULT\t%s\t%g\t-\t%s\n", name, value, unit);
}

}  // namespace

int main(int argc, char** argv) {
    const int renewals = argc > 1 ? std::atoi(argv[1]) : 100;
    nat_lab lab;
    if (!lab.up("bren" + std::to_string(getpid() % 100000))) {
        std::fprintf(stderr, "%s\n", lab.error().c_str());
        return 1;
    }
    if (!init_gui()) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    test_window::get().install();
    NiceAgent* agent = create_agent(lab_facility_addr, 3478, g_main_context_default());
    auto v = std::make_unique<vid>();
    v->udp_timeout = 1000000000ull;
    v->agent = agent;
    v->s1.vport = 9999;
    video_clean_pipeline(v.get());
    video_init_pipeline_extra(v.get(), nullptr);
    v->needs_reset = 1;  // as the local picture's detection does: the ICE form follows

    int fd0 = 0, th0 = 0, fd_max = 0, th_max = 0, fd_last = 0, listeners_max = 0, done = 0;
    for (int r = 0; r <= renewals; r++) {
        // Waiting on fresh ICE streams until both have their ports.
        char vaddr[65] = {}, aaddr[65] = {};
        int pv = 0, pa = 0;
        if (!pump_until(v.get(), 5000, [&] {
                const unsigned vs = v->nice_stream[0], as = v->nice_stream[1];
                pv = vs ? get_selected_port(agent, vs, nullptr, vaddr) : 0;
                pa = as ? get_selected_port(agent, as, nullptr, aaddr) : 0;
                return pv && pa;
            })) {
            std::fprintf(stderr, "renewal %d: no ICE ports\n", r);
            break;
        }
        listeners_max = std::max(listeners_max, kt::tcp_listeners());
        // The remote party's media arrives: the running form on the ICE sockets follows.
        const int vfd = lab.facility_socket(vaddr, pv), afd = lab.facility_socket(aaddr, pa);
        const bool running = pump_until(v.get(), 5000, [&] {
            const char rtp[12] = {char(0x80)};
            if (vfd >= 0) send(vfd, rtp, sizeof rtp, 0);
            if (afd >= 0) send(afd, rtp, sizeof rtp, 0);
            return v->s2.state == stream_state::running && v->pipe.get() && v->s2.vsocket.load() &&
                   element(v.get(), ("udpsrc_" + std::to_string(pv) + "_kestrin_udpsrc").c_str());
        });
        if (vfd >= 0) close(vfd);
        if (afd >= 0) close(afd);
        if (!running) {
            std::fprintf(stderr, "renewal %d: remote media not detected\n", r);
            break;
        }
        // The outage: silence past the time-out sends it back to waiting on new streams.
        const unsigned old = v->nice_stream[0];
        util::clock_advance(2);
        pump_until(v.get(), 5000, [&] { return v->nice_stream[0] != 0 && v->nice_stream[0] != old; });
        pump_for(v.get(), 20);

        const int fds = open_fds(), th = kt::threads();
        if (r == 0) {
            // The first round warms up what lives for the whole run (pipelines' thread pools,
            // the sound server's connection); growth is counted from here.
            fd0 = fds;
            th0 = th;
        }
        fd_max = std::max(fd_max, fds);
        fd_last = fds;
        th_max = std::max(th_max, th);
        if (r % 10 == 0)
            std::printf("after %3d renewals: open descriptors %4d, threads %3d, TCP listeners %d\n", r, fds, th,
                        kt::tcp_listeners());
        done = r;
    }
    video_kill_pipeline(v.get());
    util::clock_reset();

    const int fd_growth = fd_max - fd0, th_growth = th_max - th0;
    std::printf("%d renewals: descriptors %d -> at most %d (growth %d), threads %d -> at most %d (growth %d), "
                "TCP listeners at most %d\n",
                done, fd0, fd_max, fd_growth, th0, th_max, th_growth, listeners_max);
    result("ICE renewals completed", done, "renewals");
    result("descriptors added by the renewals (last minus first)", fd_last - fd0, "descriptors");
    result("descriptor growth over the renewals (peak minus first)", fd_growth, "descriptors");
    result("thread growth over the renewals", th_growth, "threads");
    result("TCP listeners during the renewals", listeners_max, "sockets");
    std::fflush(stdout);
    lab.down();
    return done == renewals && fd_growth <= 4 && th_growth <= 4 && listeners_max == 0 ? 0 : 1;
}
