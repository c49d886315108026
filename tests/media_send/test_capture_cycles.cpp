// Building and tearing down the capture pipeline many times leaves resident memory and open
// file descriptors where they were. Every other cycle is torn down while it still starts,
// the others once both streams arrive at the loopback receivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>
#include <string>

#include "media/capture.h"
#include "platform/platform.h"
#include "media_send/send_support.h"

using namespace send_test;

namespace {

// One build and teardown; false with what was seen when the media did not arrive.
bool cycle(cam& c, video_receiver& vr, audio_receiver& ar, bool wait_for_media, std::string& seen) {
    int v0 = vr.packets, a0 = ar.packets;
    if (cam_setup(&c, 1) != 1) {
        seen = "cam_setup failed";
        return false;
    }
    bool ok = true;
    if (wait_for_media) {
        ok = wait_until([&] { return vr.packets > v0 && ar.packets > a0; }, 10000);
        if (!ok)
            seen = "video packets " + std::to_string(vr.packets - v0) + ", audio packets " +
                   std::to_string(ar.packets - a0);
    }
    cam_delete(&c);
    return ok;
}

}  // namespace

TEST(CaptureCycles, FiftyCyclesKeepMemoryAndDescriptorsStable) {
    // The client's allocator set-up, before any thread: with the C library's defaults the
    // floor moves by megabytes from run to run (arenas per core, the encoder's buffers kept in
    // them as huge pages), which is not what the client does.
    platform::tune_allocator();
    gst_init(nullptr, nullptr);
    cam c;
    c.localport = free_port_pair();
    ASSERT_GT(c.localport, 0);
    video_receiver vr;
    audio_receiver ar;
    std::string err;
    ASSERT_TRUE(start_preview_receivers(vr, ar, c.localport, err)) << err;

    // Resident memory moves with transient buffers and the receivers' decoding; a leak
    // raises its floor. So the floor of five cycles after the warm-up is compared with the
    // floor of the last five.
    constexpr int warmup = 6;
    constexpr int cycles = 50;
    constexpr int window = 5;
    std::vector<long> rss;
    int fds_start = 0;
    std::map<int, std::string> fds_before;
    for (int i = 0; i < cycles; ++i) {
        std::string seen;
        ASSERT_TRUE(cycle(c, vr, ar, i % 2 == 0, seen)) << "cycle " << i << ": " << seen;
        rss.push_back(rss_kb());
        if (i + 1 == warmup) {
            fds_start = open_fds();
            fds_before = kt::fd_targets();
        }
    }
    long rss_start = *std::min_element(rss.begin() + warmup, rss.begin() + warmup + window);
    long rss_end = *std::min_element(rss.end() - window, rss.end());
    int fds_end = open_fds();
    std::printf("capture cycles: resident floor %ld kB after %d cycles, %ld kB after %d (%+ld kB); "
                "descriptors %d then %d\n",
                rss_start, warmup + window, rss_end, cycles, rss_end - rss_start, fds_start, fds_end);
    RecordProperty("rss_growth_kb", std::to_string(rss_end - rss_start));
    EXPECT_EQ(fds_end, fds_start) << "descriptors that changed:\n" << kt::fd_diff(fds_before, kt::fd_targets());
    // A pipeline left behind per cycle costs megabytes (encoder, buffers, threads); allocator
    // noise stays well under this.
    EXPECT_LT(rss_end - rss_start, 4096) << "from " << rss_start << " kB to " << rss_end << " kB";
}
