// The test camera's room scene, which the demo shows instead of the ball: made through the
// client's own camera look-up, it delivers moving colour pictures at the capture's size.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/devices.h"
#include "support/frames.h"

namespace {

TEST(TestCamera, TheRoomSceneIsAMovingColourPicture) {
    gst_init(nullptr, nullptr);
    setenv("KESTRIN_TESTCAM_SCENE", "room", 1);
    GstElement* src = platform::make_camera_source(0);
    ASSERT_TRUE(src) << "no test camera";
    kt::rgb_frames pictures(640, 480, 15, 4);  // every 15th: the last two a second apart
    GstElement* pipe = gst_pipeline_new("scene");
    GstElement* caps1 = gst_element_factory_make("capsfilter", nullptr);
    GstElement* conv = gst_element_factory_make("videoconvert", nullptr);
    GstElement* caps2 = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    GstCaps* c = gst_caps_from_string("video/x-raw, width=640, height=480");
    g_object_set(caps1, "caps", c, nullptr);
    gst_caps_unref(c);
    c = gst_caps_from_string("video/x-raw, format=RGB, width=640, height=480");
    g_object_set(caps2, "caps", c, nullptr);
    gst_caps_unref(c);
    gst_bin_add_many(GST_BIN(pipe), src, caps1, conv, caps2, sink, nullptr);
    ASSERT_TRUE(gst_element_link_many(src, caps1, conv, caps2, sink, nullptr));
    ASSERT_TRUE(pictures.attach(sink));
    ASSERT_NE(gst_element_set_state(pipe, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    bool got = pictures.wait_for(4, 15000);
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(pipe);
    unsetenv("KESTRIN_TESTCAM_SCENE");
    ASSERT_TRUE(got) << "frames seen: " << pictures.seen();
    const std::vector<kt::rgb_frames::picture> kept = pictures.kept();

    // The first picture is left out: a live mixer may send it before every part of the room
    // has drawn, which is a start-up matter and not what the scene looks like.
    const kt::rgb_frames::picture& a = kept[1];
    const kt::rgb_frames::picture& b = kept.back();
    // Colour: a warm room, not a black screen with a white dot.
    long colourful = 0, dark = 0, changed = 0;
    const long n = 640 * 480;
    for (long i = 0; i < n; ++i) {
        int r = a[3 * i], g = a[3 * i + 1], bl = a[3 * i + 2];
        colourful += (std::max({r, g, bl}) - std::min({r, g, bl})) > 40;
        dark += r + g + bl < 90;
        changed += std::abs(int(a[3 * i]) - int(b[3 * i])) + std::abs(int(a[3 * i + 2]) - int(b[3 * i + 2])) > 60;
    }
    EXPECT_GT(colourful, n / 2) << "the picture is mostly grey";
    EXPECT_LT(dark, n / 10) << "the picture is mostly dark";
    // Something moves between the second and the last frame kept (a second apart).
    EXPECT_GT(changed, 200) << "nothing moved";
}

}  // namespace
