#pragma once
// Audio and video devices of this machine, found through GStreamer's device monitor.
// Microphones and speakers are PulseAudio devices (pulsesrc/pulsesink select one by its
// "device" property); cameras are the monitor's "Video/Source" devices (v4l2 normally, the
// test camera provider in tests) and their source elements are created through the device.
#include <gst/gst.h>

#include <string>
#include <vector>

namespace platform {

struct audio_device {
    std::string name;  // display description
    std::string id;    // the value that selects it on its element's "device" property
};

enum class audio_direction { source, sink };

// Microphones (monitor sources of outputs left out) or speakers, in the monitor's order.
// False when the device monitor cannot start.
bool list_audio_devices(audio_direction dir, std::vector<audio_device>& out);

// The elements that play the microphone and speaker roles, and their selecting property.
inline constexpr const char* mic_factory = "pulsesrc";
inline constexpr const char* spk_factory = "pulsesink";
inline constexpr const char* audio_device_property = "device";

// A new source element for the index-th camera (zero-based), made by its device; the
// reference is floating and the element is in no bin. Null when there is no such camera.
GstElement* make_camera_source(int index);
// The display name of the index-th camera; empty when there is no such camera.
std::string camera_name(int index);
// Points an existing camera source at the index-th camera. The source reopens its device
// only on its next start from the null state. False when there is no such camera or the
// element is not one that camera's device can configure.
bool select_camera(GstElement* src, int index);
// Factory name of an element, for log lines that name the element actually used.
const char* factory_name(GstElement* e);

}  // namespace platform
