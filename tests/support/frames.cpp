/*
 * Copies raw pictures out of a running pipeline. attach() puts a probe on the sink's pad,
 * on_buffer() then runs on the streaming thread and stores copies, and the test thread polls or
 * reads them under the same mutex. The object must outlive the data flow, since the probe holds a
 * bare pointer to it.
 */
#include "support/frames.h"

#include <chrono>
#include <thread>

namespace kt {

// A step below 1 becomes 1, as on_buffer() divides by it.
rgb_frames::rgb_frames(int width, int height, int every, std::size_t most)
    : width_(width), height_(height), every_(every < 1 ? 1 : every), most_(most) {}

rgb_frames::~rgb_frames() {
    if (pad_) {
        gst_pad_remove_probe(pad_, probe_);
        gst_object_unref(pad_);
    }
}

bool rgb_frames::attach(GstElement* sink) {
    if (pad_ || !sink) return false;
    // This call returns a reference of our own, which the destructor gives back.
    pad_ = gst_element_get_static_pad(sink, "sink");
    if (!pad_) return false;
    probe_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, this, nullptr);
    return true;
}

GstPadProbeReturn rgb_frames::on_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<rgb_frames*>(data);
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    const std::size_t size = std::size_t(self->width_) * std::size_t(self->height_) * 3;
    GstMapInfo map;
    if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
        std::lock_guard<std::mutex> lk(self->mu_);
        // With every_ at 3, pictures 0, 3 and 6 are candidates. One that is too small still counts
        // as seen.
        if (self->seen_++ % self->every_ == 0 && map.size >= size && self->kept_.size() < self->most_)
            self->kept_.emplace_back(map.data, map.data + size);
        gst_buffer_unmap(b, &map);
    }
    return GST_PAD_PROBE_OK;
}

bool rgb_frames::wait_for(std::size_t n, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (kept_.size() >= n) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<rgb_frames::picture> rgb_frames::kept() {
    std::lock_guard<std::mutex> lk(mu_);
    return kept_;
}

int rgb_frames::seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
}

}  // namespace kt
