#pragma once
// Sound in and out of the test bed's devices (PulseAudio or PipeWire through pipewire-pulse):
// a tone or a file played into a sink, and the level of what a source delivers.
#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace sound_test {

// A pipeline of the test's own, playing until it goes out of scope.
class Player {
public:
    // `source` is a pipeline fragment ending in raw audio; it is played into `sink`.
    Player(const std::string& source, const std::string& sink);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    bool running() const { return pipe_ != nullptr; }

private:
    GstElement* pipe_ = nullptr;
};

struct level {
    double rms = 0;   // linear, full scale 1.0
    double peak = 0;
    size_t samples = 0;
    double rms_db() const;
    double peak_db() const;
};

// The level of what `source` (a pulsesrc device name) delivers over `span`, after `settle`
// of its first sound is dropped; mono, 8000 Hz. The default main context is pumped meanwhile,
// so the client's pipelines and widgets carry on.
level record_level(const std::string& source, std::chrono::milliseconds span,
                   std::chrono::milliseconds settle = std::chrono::milliseconds(300));
// The same, keeping the samples.
std::vector<float> record(const std::string& source, std::chrono::milliseconds span,
                          std::chrono::milliseconds settle = std::chrono::milliseconds(300));
level level_of(const std::vector<float>& samples);

// Something to do while recording, once the recording holds `at` of sound.
struct cue {
    std::chrono::milliseconds at;
    std::function<void()> act;
};
// Records `span` of `source` (mono, 8000 Hz, no settle), running each cue on this thread when
// the recording reaches it.
std::vector<float> record_with_cues(const std::string& source, std::chrono::milliseconds span,
                                    const std::vector<cue>& cues);
// Where each sound starts (milliseconds from the recording's start): a sample above `on` with
// none for at least `gap` before it.
std::vector<double> onsets(const std::vector<float>& samples, double on = 0.05,
                           std::chrono::milliseconds gap = std::chrono::milliseconds(200));

// "pipewire" when the test bed's sound server is PipeWire, "pulseaudio" otherwise.
std::string sound_server();

}  // namespace sound_test
