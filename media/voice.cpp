#include "media/voice.h"

#include "media/capture.h"
#include "util/gref.h"
#include "util/log.h"

namespace media {
namespace {

constexpr const char* probe_name = "kestrin_echoprobe";

bool has_factory(const char* name) {
    auto f = util::GRef<GstElementFactory>::adopt(gst_element_factory_find(name));
    return f != nullptr;
}

// The processor finds its probe by name in a registry of the whole process, so there is one
// probe for the process, made at first use and never released.
GstElement* echo_probe() {
    static GstElement* probe = [] {
        GstElement* p = gst_element_factory_make("webrtcechoprobe", probe_name);
        return p ? GST_ELEMENT(gst_object_ref_sink(p)) : nullptr;
    }();
    return probe;
}

}  // namespace

bool voice_processing_available() {
    static const bool available = has_factory("webrtcdsp") && has_factory("webrtcechoprobe");
    return available;
}

GstElement* add_voice_processor(GstElement* bin, GstElement** first) {
    if (!voice_processing_available() || !echo_probe()) {
        dbg("cam    ::: w: no echo cancellation on this machine (webrtcdsp missing).");
        return nullptr;
    }
    // The probe serves one processor at a time, and a processor that finds it taken fails its
    // pipeline. A capture pipeline left running elsewhere (a locked one, a test's earlier
    // station) may still hold it: then this one goes without echo cancellation.
    static GstElement* holder = nullptr;  // the last processor made; cleared when it is freed
    const bool taken = holder && GST_STATE(holder) > GST_STATE_READY;
    GstElement* conv = ma(bin, "audioconvert", "mic_voice");
    GstElement* mono = ma(bin, "capsfilter", "mic_voice");
    GstElement* dsp = ma(bin, "webrtcdsp", "mic");
    // One channel: the processor works on every channel it is given, and what is sent is mono.
    util::GstCapsPtr caps(gst_caps_from_string("audio/x-raw, channels=(int)1"));
    g_object_set(mono, "caps", caps.get(), nullptr);
    // The echo's delay is taken from the two pipelines' time lines (use_voice_timeline): the
    // sound server's latencies as its elements report them while they run, so a delay that
    // moves is followed; the extended filter covers what the report leaves out. The delay-agnostic
    // mode that estimates it from the sound instead cancelled under 2 dB on the loop bed.
    g_object_set(dsp, "probe", probe_name, "delay-agnostic", FALSE, "extended-filter", TRUE, nullptr);
    // No gain control: in a visit through the simulator it raised the echo that the canceller
    // left by more than it cancelled (bench/audio.md).
    g_object_set(dsp, "gain-control", FALSE, nullptr);
    if (taken) {
        dbg("cam    ::: w: the echo probe serves another microphone; no echo cancellation here.");
        g_object_set(dsp, "echo-cancel", FALSE, nullptr);
    } else {
        if (holder) g_object_remove_weak_pointer(G_OBJECT(holder), reinterpret_cast<gpointer*>(&holder));
        holder = dsp;
        g_object_add_weak_pointer(G_OBJECT(holder), reinterpret_cast<gpointer*>(&holder));
    }
    if (!gst_element_link_many(conv, mono, dsp, nullptr)) dbg("cam    ::: e: failed to link the voice processor");
    *first = conv;
    return dsp;
}

void use_voice_timeline(GstElement* pipeline) {
    auto clock = util::GRef<GstClock>::adopt(gst_system_clock_obtain());
    static const GstClockTime base = gst_clock_get_time(clock.get());
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock.get());
    // No start time: the pipeline keeps the base time given here instead of taking a new one
    // at every start.
    gst_element_set_start_time(pipeline, GST_CLOCK_TIME_NONE);
    gst_element_set_base_time(pipeline, base);
}

GstElement* add_echo_probe(GstElement* bin) {
    if (!voice_processing_available()) return nullptr;
    GstElement* probe = echo_probe();
    if (!probe) return nullptr;
    if (GstObject* parent = gst_object_get_parent(GST_OBJECT(probe))) {
        gst_object_unref(parent);
        dbg("video  ::: w: echo probe still in another pipeline; this one plays without it");
        return nullptr;
    }
    gst_element_set_state(probe, GST_STATE_NULL);
    if (!gst_bin_add(GST_BIN(bin), probe)) return nullptr;
    return probe;
}

}  // namespace media
