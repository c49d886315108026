#pragma once
// Echo cancellation, noise suppression and gain control of the microphone (GStreamer's WebRTC
// audio processing): a processor in the capture pipeline's microphone branch, and an echo
// probe just before the sound sink of every receive form that plays sound, which shows the
// processor what the speakers play.
#include <gst/gst.h>

namespace media {

// The rate both ends run at: the sound that is sent is 8000 Hz Speex, and the received sound
// is decoded at that rate, so neither end resamples (bench/audio.md has the measurement).
inline constexpr int voice_rate = 8000;

// Whether this machine has both elements.
bool voice_processing_available();

// The processor's part of the microphone branch, made into `bin` with the prefix "mic":
// a converter to mono and the processor. Returns the processor, or null when the elements
// are missing (the branch then stays as it is). `first` receives the converter.
GstElement* add_voice_processor(GstElement* bin, GstElement** first);

// Puts a pipeline on the time line that every pipeline with a processor or a probe shares:
// the system clock, and one base time for the whole process, kept across restarts. The
// processor matches each piece of microphone sound with what the speakers played at that
// moment by the two pipelines' running times, which only then are comparable. Call before
// the pipeline starts.
void use_voice_timeline(GstElement* pipeline);

// Puts the process's echo probe into `bin` and returns it; null when the elements are
// missing, or when the probe still sits in another pipeline (a locked one that was left as
// it was). The probe is one element for the life of the process, moved from pipeline to
// pipeline: the processor takes hold of its probe only when it starts, so a rebuilt receive
// pipeline must hand it the very same element or cancellation would stop there.
GstElement* add_echo_probe(GstElement* bin);

}  // namespace media
