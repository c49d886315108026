// The allocator as the client sets it up (platform::tune_allocator), under the display's work
// for every frame: the compositor converts the remote 640 x 480 picture to the sink's BGRA and
// composes into another such picture, two blocks of 1.2 MB a frame that are freed again at
// once. Each one served from a fresh mapping, or from heap memory that was given back when the
// last one was freed, costs 300 page faults, and made the display's part of a frame's latency
// three times as long. The encoder's huge-page blocks must still be mapped of their own, so
// that they leave the process with the encoder.
#include <gtest/gtest.h>

#include <gst/gst.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>

#include "platform/platform.h"
#include "util/gref.h"

namespace {

long minor_faults() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

struct fault_window {
    static constexpr int from = 30, to = 130;  // composed frames: after the pools filled up
    std::atomic<int> frames{0};
    std::atomic<long> at_from{0}, at_to{0};
};

GstPadProbeReturn count_frame(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* w = static_cast<fault_window*>(data);
    const int n = ++w->frames;
    if (n == fault_window::from) w->at_from = minor_faults();
    if (n == fault_window::to) w->at_to = minor_faults();
    return GST_PAD_PROBE_OK;
}

}  // namespace

// First, in a fresh process: the heap is still small, so a freed picture is at its top.
TEST(DisplayFrames, PicturesStayInTheHeapAndTheEncodersHugePageBlocksAreMappedOfTheirOwn) {
    platform::tune_allocator();
    struct block {
        const char* what;
        size_t align;  // 0: malloc, as GStreamer's memory is allocated
        size_t size;
        bool mapped;
    } blocks[] = {
        // x264 asks for huge pages on blocks of 1.75 MB and more, aligned to 2 MB.
        {"the smallest huge-page block of the encoder", size_t{2} << 20, size_t{7} << 18, true},
        {"a huge-page block of a 640 x 480 encoder", size_t{2} << 20, 1892032, true},
        {"a 640 x 480 BGRA picture", 0, 640 * 480 * 4, false},
        {"a 640 x 480 I420 picture", 0, 640 * 480 * 3 / 2, false},
    };
    for (const block& b : blocks) {
        const size_t before = mallinfo2().hblks;
        void* p = nullptr;
        if (b.align) {
            ASSERT_EQ(posix_memalign(&p, b.align, b.size), 0) << b.what;
        } else {
            p = std::malloc(b.size);
        }
        ASSERT_NE(p, nullptr) << b.what;
        static_cast<volatile char*>(p)[0] = 1;
        asm volatile("" : : "r"(p) : "memory");  // allocated and freed for real, not optimised away
        const struct mallinfo2 during = mallinfo2();
        std::free(p);
        EXPECT_EQ(during.hblks - before, b.mapped ? 1u : 0u) << b.what;
        // A picture's memory given back when it is freed is faulted in again for the next one.
        if (!b.mapped) {
            EXPECT_EQ(mallinfo2().arena, during.arena) << b.what << " was given back when freed";
        }
    }
}

TEST(DisplayFrames, ComposedPicturesComeFromMemoryTheAllocatorKeeps) {
    platform::tune_allocator();
    gst_init(nullptr, nullptr);
    // The display's composition: the framed local tile over the remote picture, both I420 as
    // the decoders give them, into the BGRA that the GTK sink takes.
    const std::string frames = std::to_string(fault_window::to + 10);
    const std::string desc =
        "compositor name=mix sink_0::xpos=6 sink_0::ypos=6 sink_0::zorder=2 sink_1::zorder=1 "
        "! video/x-raw,format=BGRA ! fakesink name=out sync=false "
        "videotestsrc num-buffers=" + frames + " pattern=ball "
        "! video/x-raw,format=I420,width=640,height=480,framerate=30/1 ! mix.sink_1 "
        "videotestsrc num-buffers=" + frames + " pattern=smpte "
        "! video/x-raw,format=I420,width=168,height=128,framerate=30/1 ! mix.sink_0";
    util::GErrorOut err;
    auto pipe = util::GRef<GstElement>::ref_sink(gst_parse_launch(desc.c_str(), err.out()));
    ASSERT_TRUE(pipe) << err.message();
    fault_window w;
    {
        auto out = util::GRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipe.get()), "out"));
        auto pad = util::GRef<GstPad>::adopt(gst_element_get_static_pad(out.get(), "sink"));
        gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, count_frame, &w, nullptr);
    }
    ASSERT_NE(gst_element_set_state(pipe.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    auto bus = util::GRef<GstBus>::adopt(gst_element_get_bus(pipe.get()));
    util::GstMiniPtr<GstMessage> end(gst_bus_timed_pop_filtered(
        bus.get(), 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    gst_element_set_state(pipe.get(), GST_STATE_NULL);
    ASSERT_TRUE(end) << "the pipeline did not end within a minute";
    ASSERT_EQ(GST_MESSAGE_TYPE(end.get()), GST_MESSAGE_EOS);
    ASSERT_GE(w.frames.load(), fault_window::to);

    const double per_frame = double(w.at_to - w.at_from) / (fault_window::to - fault_window::from);
    // One freshly faulted picture is 300 pages; a frame that reuses its memory faults none.
    EXPECT_LT(per_frame, 30) << "page faults per composed frame";
}
