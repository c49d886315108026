#include "media/keyframe.h"

#include <utility>

namespace media {

namespace {

enum nal : std::uint8_t { slice_idr = 5, sps = 7, pps = 8, stap_a = 24, fu_a = 28 };

h264_packet of_nal_type(unsigned type) {
    switch (type) {
        case sps:
        case pps: return h264_packet::parameter_set;
        case slice_idr: return h264_packet::key_slice_start;
        default: return h264_packet::other;
    }
}

}  // namespace

h264_packet h264_classify(const std::uint8_t* rtp, std::size_t len) {
    if (len < 12 || (rtp[0] >> 6) != 2) return h264_packet::not_h264;
    std::size_t at = 12 + 4u * (rtp[0] & 0x0f);
    if (rtp[0] & 0x10) {  // header extension: 4 bytes, then its length in 32-bit words
        if (len < at + 4) return h264_packet::not_h264;
        at += 4 + 4u * ((rtp[at + 2] << 8) | rtp[at + 3]);
    }
    if (len <= at) return h264_packet::not_h264;
    const std::uint8_t* p = rtp + at;
    const std::size_t n = len - at;
    const unsigned type = p[0] & 0x1f;
    if (type == stap_a) return n >= 4 ? of_nal_type(p[3] & 0x1f) : h264_packet::not_h264;
    if (type == fu_a) {
        if (n < 2) return h264_packet::not_h264;
        // Only the fragment that starts a slice starts a picture.
        return (p[1] & 0x80) ? of_nal_type(p[1] & 0x1f) : h264_packet::other;
    }
    return of_nal_type(type);
}

void key_frame_keeper::keep(GstBuffer* rtp) {
    GstMapInfo m;
    if (!gst_buffer_map(rtp, &m, GST_MAP_READ)) return;
    const h264_packet k = h264_classify(m.data, m.size);
    const std::uint32_t ts = rtp_timestamp(m.data, m.size);
    gst_buffer_unmap(rtp, &m);

    std::lock_guard<std::mutex> lock(mu_);
    // A key frame's parameter sets and slices share its RTP time: a key packet of another
    // time starts the next key frame, and what was kept before it is no longer needed.
    if (h264_starts_key_frame(k) && (packets_.empty() || overflowed_ || ts != key_timestamp_)) {
        packets_.clear();
        bytes_ = 0;
        overflowed_ = false;
        key_timestamp_ = ts;
    }
    if (overflowed_ || (packets_.empty() && !h264_starts_key_frame(k))) return;
    packets_.emplace_back(gst_buffer_ref(rtp));
    bytes_ += gst_buffer_get_size(rtp);
    if (packets_.size() > max_packets || bytes_ > max_bytes) {
        packets_.clear();
        bytes_ = 0;
        overflowed_ = true;  // until the next key frame
    }
}

std::vector<util::GstMiniPtr<GstBuffer>> key_frame_keeper::take() {
    std::lock_guard<std::mutex> lock(mu_);
    bytes_ = 0;
    overflowed_ = false;
    return std::exchange(packets_, {});
}

void key_frame_keeper::clear() { take(); }

void whole_picture_gate::packet(std::uint16_t seq, std::uint32_t ts, bool marker) {
    const bool gap = started_ && seq != static_cast<std::uint16_t>(last_seq_ + 1);
    if (!started_ || ts != ts_) {
        // A picture that did not end with its marker is handed on now. A gap at the change
        // may have taken the end of the one or the start of the other: both are lost.
        judged_whole_ = !(started_ && !ended_ && (damaged_ || gap));
        ts_ = ts;
        damaged_ = gap;
        ended_ = false;
    } else if (gap) {
        damaged_ = true;
    }
    if (marker) {
        ended_ = true;
        judged_whole_ = !damaged_;
    }
    started_ = true;
    last_seq_ = seq;
}

void whole_picture_gate::packet(GstBuffer* rtp) {
    GstMapInfo m;
    if (!gst_buffer_map(rtp, &m, GST_MAP_READ)) return;
    if (m.size >= 12 && (m.data[0] >> 6) == 2) {
        const std::uint16_t seq = static_cast<std::uint16_t>((m.data[2] << 8) | m.data[3]);
        packet(seq, rtp_timestamp(m.data, m.size), m.data[1] & 0x80);
    }
    gst_buffer_unmap(rtp, &m);
}

bool whole_picture_gate::pass_picture(bool key) {
    const bool whole = std::exchange(judged_whole_, true);
    if (!whole) {
        wait_for_key_ = true;
        return false;
    }
    if (wait_for_key_ && !key) return false;
    wait_for_key_ = false;
    return true;
}

}  // namespace media
