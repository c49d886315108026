#pragma once
// The video send path's settings in one place. The capture pipeline sets them, and the
// benchmarks write their bare baselines from them, so that a baseline does the client's work
// and cannot drift from it.
#include <string>

#include "media/receive.h"

namespace media::send {

constexpr const char* raw_caps = "video/x-raw, format=I420, width=640, height=480, framerate=30/1";
constexpr int key_int_max = 30;
constexpr int tune = 4;  // zero latency
constexpr const char* tune_name = "zerolatency";
// Measured on a moving webcam-like scene at 512 kbit/s: the fastest preset within 0.5 dB
// PSNR of "medium" (x264's default), at about 60 % of its CPU (bench/encoder.md).
constexpr const char* speed_preset = "faster";
constexpr int bitrate = 512;  // kbit/s
constexpr const char* h264_caps = "video/x-h264, profile=high";
// Parameter sets with every key frame (-1), so a receiver that joins late or loses packets
// decodes from the next key frame, whatever the encoder puts in band.
constexpr int config_interval = -1;

// For the sound elements of a gst-launch baseline: the client's pipelines run on the system
// clock (media/voice.h), not on one that a sound source or sink provides. The sound server's
// clock of a virtual device runs slow, and a baseline on it made 27 pictures a second of 30.
constexpr const char* no_sound_clock = "provide-clock=false";

// The encoder, its caps and the payloader as the capture pipeline has them, for gst-launch.
inline std::string encode_description() {
    return "x264enc key-int-max=" + std::to_string(key_int_max) + " tune=" + tune_name +
           " speed-preset=" + speed_preset + " bitrate=" + std::to_string(bitrate) + " ! capsfilter caps=\"" +
           h264_caps + "\" ! rtph264pay config-interval=" + std::to_string(config_interval);
}

// A UDP sender as the capture pipeline's: packets out as they are made, outside the preroll.
inline std::string udpsink_description(const std::string& clients, const std::string& name = "") {
    return "udpsink " + (name.empty() ? "" : "name=" + name + " ") + "sync=false async=false clients=" + clients;
}

// The frame the receive pipeline draws around the small tile.
inline std::string tile_frame_description() {
    const std::string l = std::to_string(tile_frame_light), d = std::to_string(tile_frame_dark);
    return "videobox left=-" + l + " right=-" + l + " top=-" + l + " bottom=-" + l + " fill=white ! videobox left=-" +
           d + " right=-" + d + " top=-" + d + " bottom=-" + d + " fill=black";
}

}  // namespace media::send
