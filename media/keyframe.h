#pragma once
// Key frames in a received H.264 RTP stream. The sender puts its parameter sets in band only
// before each key frame, so the first picture a new decoder can show whole starts there:
//   - the waiting form keeps the packets from the latest key frame on, so the running form
//     that replaces it decodes that key frame instead of waiting a whole key-frame interval
//     for the next one;
//   - the running form lets only whole pictures reach the decoder, from a key frame on, so a
//     picture that lost packets, or that refers to one the decoder never had, is never drawn.
#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "util/gref.h"

namespace media {

// What one RTP packet carries, from its payload's first bytes.
enum class h264_packet {
    parameter_set,    // a sequence or picture parameter set, alone or aggregated first
    key_slice_start,  // the first packet of a key-frame slice
    other,
    not_h264,         // too short or not an RTP packet
};

h264_packet h264_classify(const std::uint8_t* rtp, std::size_t len);
// The RTP time of a packet at least a header long (0 for a shorter one).
inline std::uint32_t rtp_timestamp(const std::uint8_t* rtp, std::size_t len) {
    return len >= 8 ? (std::uint32_t{rtp[4]} << 24) | (std::uint32_t{rtp[5]} << 16) | (std::uint32_t{rtp[6]} << 8) | rtp[7]
                    : 0;
}
// Whether a picture that starts here can be decoded whole by a decoder that saw nothing before.
inline bool h264_starts_key_frame(h264_packet k) {
    return k == h264_packet::parameter_set || k == h264_packet::key_slice_start;
}

// The packets of a waiting stream from its latest key frame on. Filled on the source's
// streaming thread, taken by the main thread while that pipeline is stopped. Bounded: a
// key frame that never comes again cannot make it grow without end.
class key_frame_keeper {
public:
    static constexpr std::size_t max_packets = 2000;
    static constexpr std::size_t max_bytes = 2u << 20;

    void keep(GstBuffer* rtp);  // takes a reference of its own
    std::vector<util::GstMiniPtr<GstBuffer>> take();
    void clear();

private:
    std::mutex mu_;
    std::vector<util::GstMiniPtr<GstBuffer>> packets_;
    std::size_t bytes_ = 0;
    std::uint32_t key_timestamp_ = 0;  // RTP time of the key frame kept
    bool overflowed_ = false;
};

// Whole pictures only, between the depayloader and the decoder. The packets of one picture
// share an RTP time and the last one carries the marker bit; the depayloader hands on a
// picture when it sees that marker, or the next picture's first packet, within the same call
// that brought the packet in. So the gate learns of each packet first (before the
// depayloader), and then judges what the depayloader hands on in that call: a picture that
// lost a packet is dropped, and so is every picture after it until a key frame comes whole.
// Both calls come from the depayloader's one streaming thread, one after the other.
class whole_picture_gate {
public:
    void packet(std::uint16_t seq, std::uint32_t ts, bool marker);
    void packet(GstBuffer* rtp);
    bool pass_picture(bool key);  // false: drop it

private:
    bool started_ = false;
    std::uint16_t last_seq_ = 0;
    std::uint32_t ts_ = 0;
    bool damaged_ = false;  // the picture now coming in lost a packet
    bool ended_ = false;    // ...and its last packet came
    bool judged_whole_ = true;   // the picture the depayloader may hand on in this call
    bool wait_for_key_ = true;   // nothing drawn yet, or a picture was lost since
};

}  // namespace media
