#pragma once
// Copies of the pictures reaching a sink, for tests that judge what a pipeline shows: a
// buffer probe on the element's sink pad keeps every `every`-th picture of the given size
// (packed RGB), up to `most` of them, for the test thread to look at.
#include <gst/gst.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace kt {

class rgb_frames {
public:
    using picture = std::vector<guint8>;
    rgb_frames(int width, int height, int every, std::size_t most);
    ~rgb_frames();
    rgb_frames(const rgb_frames&) = delete;
    rgb_frames& operator=(const rgb_frames&) = delete;

    // Watches the "sink" pad of `sink`; false when it has none.
    bool attach(GstElement* sink);
    // Waits up to timeout_ms until `n` pictures are kept; true when they are.
    bool wait_for(std::size_t n, int timeout_ms);
    // The pictures kept so far, and how many arrived (kept or not).
    std::vector<picture> kept();
    int seen();
    int width() const { return width_; }
    int height() const { return height_; }

private:
    static GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo* info, gpointer self);
    const int width_, height_, every_;
    const std::size_t most_;
    std::mutex mu_;  // the streaming thread adds, the test thread reads
    std::vector<picture> kept_;
    int seen_ = 0;
    GstPad* pad_ = nullptr;
    gulong probe_ = 0;
};

}  // namespace kt
