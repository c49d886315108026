// A failed build and one capture cycle, media flowing, checked two ways: GStreamer's leaks tracer lists every
// GStreamer object made during the cycle that is still alive afterwards (there must be
// none), and LeakSanitizer, linked in, checks the heap when the process ends. Allocations
// the libraries make once per process are suppressed by tests/media_send/lsan.supp.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "media/capture.h"
#include "media/devices.h"
#include "media_send/send_support.h"

using namespace send_test;

namespace {

void one_cycle(cam& c) {
    c.localport = free_port_pair();
    ASSERT_GT(c.localport, 0);
    c.video_clients = "127.0.0.1:" + std::to_string(free_port());
    video_receiver vr;
    audio_receiver ar;
    std::string err;
    ASSERT_TRUE(start_preview_receivers(vr, ar, c.localport, err)) << err;
    ASSERT_EQ(cam_setup(&c, 1), 1);
    cam_overlay_text(&c, "leak check");
    EXPECT_TRUE(wait_until([&] { return vr.frames >= 5 && ar.decoded >= 5; }, 15000))
        << "video frames " << vr.frames << ", audio decoded " << ar.decoded;
    c.audio_clients = "127.0.0.1:" + std::to_string(free_port());
    cam_restart(&c);
    cam_delete(&c);
    EXPECT_EQ(c.campipe.get(), nullptr);
}

// A build whose camera offers only JPEG fails at the link of the video branch; its one way
// out must leave the record empty and release every element it had made.
void one_failed_build(cam& c) {
    setenv("KESTRIN_TESTCAM_JPEG", "0", 1);
    size_t mark = log_mark();
    EXPECT_EQ(cam_setup(&c, 1), 0);
    unsetenv("KESTRIN_TESTCAM_JPEG");
    EXPECT_EQ(log_lines_with(mark, "cam    ::: failed to link video elements").size(), 1u)
        << "the build did not fail where the camera's pictures meet the raw caps";
    EXPECT_EQ(c.campipe.get(), nullptr) << "a failed build left its pipeline in the record";
    EXPECT_EQ(c.video_src.get(), nullptr) << "a failed build left its camera source in the record";
    EXPECT_EQ(c.running, 0);
}

GstTracer* leaks_tracer() {
    GstTracer* found = nullptr;
    GList* tracers = gst_tracing_get_active_tracers();
    for (GList* l = tracers; l; l = l->next)
        if (!found && g_str_has_prefix(G_OBJECT_TYPE_NAME(l->data), "GstLeaksTracer"))
            found = GST_TRACER(gst_object_ref(l->data));
    g_list_free_full(tracers, gst_object_unref);
    return found;
}

}  // namespace

TEST(CaptureLeaks, AFailedBuildAndOneCycleWithMediaLeaveNoObjectAlive) {
    gst_init(nullptr, nullptr);
    GstTracer* tracer = leaks_tracer();
    ASSERT_NE(tracer, nullptr) << "run with GST_TRACERS=leaks";
    cam c;
    // The first cycle brings up what lives for the whole process (plugins, device
    // providers, the system clock, the sound server connection); the second must leave
    // nothing of its own. The JPEG camera's encoder class, too, makes its pad templates once.
    one_failed_build(c);
    one_cycle(c);
    vid v;
    EXPECT_GE(get_spks(&v), 1);
    g_signal_emit_by_name(tracer, "activity-start-tracking");
    one_failed_build(c);
    one_cycle(c);
    EXPECT_GE(get_spks(&v), 1);
    EXPECT_GE(get_cams(), 1);
    GstStructure* cp = nullptr;
    g_signal_emit_by_name(tracer, "activity-get-checkpoint", &cp);
    ASSERT_NE(cp, nullptr);
    // Created minus removed, by address: what the cycle made and did not release.
    const GValue* created = gst_structure_get_value(cp, "objects-created-list");
    const GValue* removed = gst_structure_get_value(cp, "objects-removed-list");
    ASSERT_TRUE(created && removed);
    std::map<std::string, int> balance;
    std::map<std::string, std::string> type_of;
    auto tally = [&](const GValue* list, int delta) {
        for (guint i = 0; i < gst_value_list_get_size(list); ++i) {
            const GstStructure* o = gst_value_get_structure(gst_value_list_get_value(list, i));
            const char* addr = gst_structure_get_string(o, "address");
            const char* type = gst_structure_get_string(o, "type-name");
            if (!addr) continue;
            balance[addr] += delta;
            if (type) type_of[addr] = type;
        }
    };
    tally(created, 1);
    tally(removed, -1);
    guint alive = 0;
    std::string names;
    for (auto& [addr, n] : balance)
        if (n > 0) {
            ++alive;
            names += type_of[addr] + " " + addr + "\n";
        }
    EXPECT_EQ(alive, 0u) << names;
    gst_structure_free(cp);
    g_signal_emit_by_name(tracer, "activity-stop-tracking");
    gst_object_unref(tracer);
}
