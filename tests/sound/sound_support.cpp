/*
 * Plays sound into a device, records sound from one, and turns the recording into numbers a test
 * can compare. Recordings go through one capture loop, which delivers mono floats at 8000 Hz, so 8
 * samples make a millisecond throughout. Those samples are then reduced to an RMS and peak level,
 * or to the times at which sounds begin. Capturing blocks the caller but gives pump_for a turn on
 * each pass.
 */
#include "sound/sound_support.h"

#include <gst/app/gstappsink.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "pages/pages_env.h"

namespace sound_test {

Player::Player(const std::string& source, const std::string& sink) {
    std::string d = source + " ! audioconvert ! audioresample ! pulsesink device=" + sink;
    GError* err = nullptr;
    pipe_ = gst_parse_launch(d.c_str(), &err);
    // The parser can report an error and still return a partly built pipeline, so both are
    // released. A null pipe_ is what the destructor takes as nothing to stop.
    if (err) {
        g_printerr("player: %s\n", err->message);
        g_clear_error(&err);
        if (pipe_) gst_object_unref(pipe_);
        pipe_ = nullptr;
        return;
    }
    gst_element_set_state(pipe_, GST_STATE_PLAYING);
}

Player::~Player() {
    if (!pipe_) return;
    gst_element_set_state(pipe_, GST_STATE_NULL);
    gst_object_unref(pipe_);
}

// The floor turns digital silence or an empty recording into -180 dB instead of minus infinity; an
// RMS of 0.35 gives about -9.1 dB.
double level::rms_db() const { return 20 * std::log10(std::max(rms, 1e-9)); }
double level::peak_db() const { return 20 * std::log10(std::max(peak, 1e-9)); }

level level_of(const std::vector<float>& samples) {
    level l;
    double sum = 0;
    for (float s : samples) {
        sum += double(s) * s;
        l.peak = std::max(l.peak, double(std::fabs(s)));
    }
    l.samples = samples.size();
    l.rms = samples.empty() ? 0 : std::sqrt(sum / samples.size());
    return l;
}

namespace {

// Cue times count recorded samples, not wall time: a cue at 1300 ms acts once 10400 samples are
// kept. Only the next cue is looked at, so they must be in ascending order, and one later than the
// span never acts.
std::vector<float> record_cued(const std::string& source, std::chrono::milliseconds span,
                               std::chrono::milliseconds settle, const std::vector<cue>& cues) {
    std::vector<float> out;
    // Two channels from the sound server and the mix-down here, as the client does: the
    // servers mix down differently (see media/capture.cpp).
    std::string d = "pulsesrc device=" + source +
                    " ! audio/x-raw,channels=2 ! audioconvert ! audioresample ! audio/x-raw,format=F32LE,rate=8000,channels=1 "
                    "! appsink name=out sync=false";
    GstElement* p = gst_parse_launch(d.c_str(), nullptr);
    if (!p) return out;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "out");
    gst_element_set_state(p, GST_STATE_PLAYING);
    // A settle of 700 ms drops the first 5600 samples; a span of 2000 ms then keeps 16000.
    const size_t skip = size_t(settle.count()) * 8, want = size_t(span.count()) * 8;
    size_t seen = 0, next_cue = 0;
    // A source that delivers too little ends the loop here, and the caller gets a shorter
    // recording.
    const auto end = std::chrono::steady_clock::now() + settle + span + std::chrono::seconds(5);
    while (out.size() < want && std::chrono::steady_clock::now() < end) {
        GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_MSECOND);
        pages_test::pump_for(std::chrono::milliseconds(1));
        if (!s) continue;
        GstBuffer* b = gst_sample_get_buffer(s);
        GstMapInfo m;
        if (b && gst_buffer_map(b, &m, GST_MAP_READ)) {
            auto* f = reinterpret_cast<const float*>(m.data);
            for (size_t i = 0; i < m.size / sizeof(float) && out.size() < want; i++, seen++)
                if (seen >= skip) out.push_back(f[i]);
            gst_buffer_unmap(b, &m);
        }
        gst_sample_unref(s);
        while (next_cue < cues.size() && out.size() >= size_t(cues[next_cue].at.count()) * 8) cues[next_cue++].act();
    }
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(p);
    return out;
}

}  // namespace

std::vector<float> record(const std::string& source, std::chrono::milliseconds span,
                          std::chrono::milliseconds settle) {
    return record_cued(source, span, settle, {});
}

// With no settle, cue times and the times from onsets share the recording's first sample as zero.
std::vector<float> record_with_cues(const std::string& source, std::chrono::milliseconds span,
                                    const std::vector<cue>& cues) {
    return record_cued(source, span, std::chrono::milliseconds(0), cues);
}

std::vector<double> onsets(const std::vector<float>& samples, double on, std::chrono::milliseconds gap) {
    std::vector<double> out;
    const size_t gap_samples = size_t(gap.count()) * 8;
    // A sound under way as the recording starts is no onset.
    std::optional<size_t> last_loud = 0;
    for (size_t i = 0; i < samples.size(); i++) {
        if (std::fabs(samples[i]) <= on) continue;
        if (!last_loud || i - *last_loud >= gap_samples) out.push_back(double(i) / 8.0);
        // Moves on with every loud sample, so the gap measures quiet since the last one, not time
        // since the onset. With a 100 ms gap, loud samples from 4000 to 4800 are one onset at 500
        // ms; the next can come from sample 5600.
        last_loud = i;
    }
    return out;
}

level record_level(const std::string& source, std::chrono::milliseconds span, std::chrono::milliseconds settle) {
    return level_of(record(source, span, settle));
}

std::string sound_server() {
    FILE* f = popen("pactl info 2>/dev/null", "r");
    std::string text;
    char buf[256];
    while (f && fgets(buf, sizeof buf, f)) text += buf;
    if (f) pclose(f);
    // PipeWire's PulseAudio server names both in its reply, so only "PipeWire" tells them apart.
    // No reply counts as pulseaudio.
    return text.find("PipeWire") != std::string::npos ? "pipewire" : "pulseaudio";
}

}  // namespace sound_test
