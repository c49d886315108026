// One build/teardown cycle of the receive pipeline, meant to run under valgrind's memcheck:
// whatever the cycle makes, it releases. A first cycle warms the plugins and types up, so
// their one-time allocations are not charged to the measured one.
#include <gtest/gtest.h>

#include <memory>

#include "media/receive.h"
#include "private_net_env.h"
#include "recv_support.h"

using namespace recv_test;

namespace {

TEST(RecvMemcheck, OneCycleReleasesWhatItMade) {
    ASSERT_TRUE(init_gui());
    test_window::get().install();
    auto v = std::make_unique<vid>();
    v->udp_timeout = 2000000000ull;
    auto cycle = [&](stream_state s1_state, stream_state s2_state) {
        v->s1.vport = 9999;
        v->s1.state = s1_state;
        v->s2.aport = 9998;
        v->s2.audioasvideo = 1;
        v->s2.state = s2_state;
        video_init_pipeline_extra(v.get(), nullptr);
        pump_for(v.get(), 300);
        video_kill_pipeline(v.get());
        pump_for(nullptr, 50);
    };
    cycle(stream_state::not_started, stream_state::not_started);
    // The check is valgrind's: a definite leak of this cycle makes it exit with an error code.
    cycle(stream_state::running, stream_state::running);
}

}  // namespace
