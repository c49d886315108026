// The senders' client list texts and the element helpers.
#include <gtest/gtest.h>

#include <string>

#include "media/capture.h"
#include "media_send/send_support.h"
#include "util/log.h"

using namespace send_test;

TEST(ClientList, FollowsLoopbackPortAndList) {
    struct row {
        int localport;
        int port;
        std::optional<std::string> list;
        const char* expect;
    };
    const row rows[] = {
        {9999, 9999, "10.0.0.5:5000", "127.0.0.1:9999,10.0.0.5:5000"},
        {9999, 9998, "10.0.0.5:5002", "127.0.0.1:9998,10.0.0.5:5002"},
        {9999, 9999, "a.example:1,b.example:2", "127.0.0.1:9999,a.example:1,b.example:2"},
        {9999, 9999, std::nullopt, "127.0.0.1:9999"},
        {9999, 9998, std::nullopt, "127.0.0.1:9998"},
        {0, -1, "127.0.0.1:9996", "127.0.0.1:9996"},
        {0, 0, std::nullopt, ""},
        {0, -1, std::nullopt, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.localport) + " " + r.list.value_or("(null)"));
        EXPECT_EQ(cam_client_list(r.localport, r.port, r.list), r.expect);
    }
}

TEST(ClientList, LongTextIsCutAt999Characters) {
    // The loop stops at 1518 characters, 69 entries of 22. The loopback prefix with its comma
    // takes 15 of the 999, which leaves 984 for the list: 44 whole entries and the first 16
    // characters of the next. The cut is by length and not at a comma.
    std::string many;
    while (many.size() < 1500) many += "192.168.100.200:65000,";
    std::string out = cam_client_list(9999, 9999, many);
    EXPECT_EQ(out.size(), 999u);
    EXPECT_EQ(out, ("127.0.0.1:9999," + many).substr(0, 999));
    // The limit holds for a list without the loopback prefix too.
    EXPECT_EQ(cam_client_list(0, 0, many).size(), 999u);
}

class Helpers : public testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(Helpers, MaNamesByPrefixAndFactoryAndAdds) {
    // A new pipeline has a floating reference; sinking it makes this test the owner until the
    // unref at the end.
    GstElement* bin = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("campipe")));
    GstElement* a = media::ma(bin, "capsfilter", "cam2");
    GstElement* b = media::ma(bin, "capsfilter", "cam3");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(GST_OBJECT_NAME(a), "cam2_capsfilter");
    EXPECT_STREQ(GST_OBJECT_NAME(b), "cam3_capsfilter");
    EXPECT_EQ(GST_OBJECT_PARENT(a), GST_OBJECT(bin));
    // The bin holds the only reference.
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(a), 1);
    // The look-up returns a reference of its own, hence the unref below. It must come after the
    // count of 1 is checked, since it raises that count.
    GstElement* found = gst_bin_get_by_name(GST_BIN(bin), "cam2_capsfilter");
    EXPECT_EQ(found, a);
    gst_object_unref(found);

    // Removal drops the bin's reference, the only one, so a must not be used after this line.
    media::rn(bin, a);
    EXPECT_EQ(gst_bin_get_by_name(GST_BIN(bin), "cam2_capsfilter"), nullptr);
    size_t mark = log_mark();
    // Caps are a GStreamer mini object and not a GObject, so rn gets a live pointer of the wrong
    // kind and has to answer with one log line.
    GstCaps* not_element = gst_caps_new_empty_simple("not/an-element");
    media::rn(bin, reinterpret_cast<GstElement*>(not_element));
    gst_caps_unref(not_element);
    dbg("test   ::: a line after it, which flushes the log");
    EXPECT_EQ(log_lines_with(mark, "e: not an element").size(), 1u) << log_since(mark);
    gst_object_unref(bin);
}

TEST_F(Helpers, MaEndsTheProcessOnAMissingFactory) {
    // EXPECT_EXIT runs its block in a child process, so the exit inside ma does not end the test
    // run.
    EXPECT_EXIT(
        {
            GstElement* bin = gst_pipeline_new("p");
            media::ma(bin, "no_such_factory_kestrin", "cam");
        },
        testing::ExitedWithCode(255), "");
    EXPECT_EXIT(
        {
            GstElement* bin = gst_pipeline_new("p");
            media::ma(bin, "queue", "cam");
            media::ma(bin, "queue", "cam");  // a second "cam_queue" cannot join the same bin
        },
        testing::ExitedWithCode(255), "");
}

TEST_F(Helpers, MaLogsWhyItEnds) {
    // The death test's child writes the same log file; read what it wrote.
    size_t mark = log_mark();
    EXPECT_EXIT(
        {
            GstElement* bin = gst_pipeline_new("p");
            media::ma(bin, "no_such_factory_kestrin", "mic");
        },
        testing::ExitedWithCode(255), "");
    EXPECT_EQ(log_lines_with(mark, "f: failed to make no_such_factory_kestrin (mic)").size(), 1u) << log_since(mark);
    // A fresh mark keeps the first child's lines out of the second search. The two texts tell a
    // factory that is missing from an element the bin refused.
    mark = log_mark();
    EXPECT_EXIT(
        {
            GstElement* bin = gst_pipeline_new("p");
            media::ma(bin, "tee", "mic");
            media::ma(bin, "tee", "mic");
        },
        testing::ExitedWithCode(255), "");
    EXPECT_EQ(log_lines_with(mark, "f: failed to add tee (mic)").size(), 1u) << log_since(mark);
}
