#include "platform/devices.h"

#include <cstring>

#include "util/gref.h"

namespace platform {
namespace {

using util::GRef;

// A monitor of one class of devices; set to show every provider's devices, because a sound
// server may hide another provider's view of the same devices (PipeWire hides the pulse
// provider) and only the pulse devices carry the name pulsesrc/pulsesink take.
GRef<GstDeviceMonitor> new_monitor(const char* klass) {
    auto monitor = GRef<GstDeviceMonitor>::adopt(gst_device_monitor_new());  // not floating
    gst_device_monitor_add_filter(monitor.get(), klass, nullptr);
    gst_device_monitor_set_show_all_devices(monitor.get(), TRUE);
    return monitor;
}

void take_devices(GstDeviceMonitor* monitor, std::vector<GRef<GstDevice>>& out) {
    GList* list = gst_device_monitor_get_devices(monitor);
    for (GList* l = list; l; l = l->next) out.push_back(GRef<GstDevice>::adopt(GST_DEVICE(l->data)));
    g_list_free(list);
}

// The devices of one class, or false when the monitor does not start (no sound server,
// for instance). The monitor runs only for the length of the call.
bool monitor_devices(const char* klass, std::vector<GRef<GstDevice>>& out, bool (*started_well)() = nullptr) {
    auto monitor = new_monitor(klass);
    if (!gst_device_monitor_start(monitor.get())) return false;
    if (started_well && !started_well()) {
        gst_device_monitor_stop(monitor.get());
        return false;
    }
    take_devices(monitor.get(), out);
    gst_device_monitor_stop(monitor.get());
    return true;
}

std::string string_property(GObject* obj, const char* prop) {
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(obj), prop)) return {};
    gchar* v = nullptr;
    g_object_get(obj, prop, &v, nullptr);
    std::string s = v ? v : "";
    g_free(v);
    return s;
}

bool is_monitor_source(GstDevice* d) {
    GstStructure* props = gst_device_get_properties(d);
    if (!props) return false;
    const gchar* klass = gst_structure_get_string(props, "device.class");
    bool monitor = klass && std::strcmp(klass, "monitor") == 0;
    gst_structure_free(props);
    return monitor;
}

// The sound server's provider is the one whose devices pulsesrc/pulsesink can open. The
// monitor itself starts as long as any provider of the class does (a capture-card provider,
// say), so the sound server being unreachable shows only on this provider.
bool sound_server_answered() {
    auto pulse = GRef<GstDeviceProvider>::adopt(gst_device_provider_factory_get_by_name("pulsedeviceprovider"));
    return pulse && gst_device_provider_is_started(pulse.get());
}

// Cameras are probed by a monitor that is never started: each provider looks once, in the
// call. Started and stopped, GStreamer 1.22's v4l2 provider runs a udev thread whose stop
// quits it from an idle source with g_main_loop_quit as the callback; when that void
// function happens to leave a nonzero return value, the source stays and holds the loop,
// which holds the thread's main context. One eventfd was left behind now and then, in 12 of
// 300 start/stops under strace.
std::vector<GRef<GstDevice>> cameras() {
    std::vector<GRef<GstDevice>> devs;
    take_devices(new_monitor("Video/Source").get(), devs);
    return devs;
}

}  // namespace

bool list_audio_devices(audio_direction dir, std::vector<audio_device>& out) {
    std::vector<GRef<GstDevice>> devs;
    if (!monitor_devices(dir == audio_direction::source ? "Audio/Source" : "Audio/Sink", devs, sound_server_answered))
        return false;
    for (auto& d : devs) {
        if (dir == audio_direction::source && is_monitor_source(d.get())) continue;
        // "internal-name" is what gst_device_create_element() puts in "device".
        std::string id = string_property(G_OBJECT(d.get()), "internal-name");
        if (id.empty()) continue;
        gchar* name = gst_device_get_display_name(d.get());
        out.push_back({name ? name : "", id});
        g_free(name);
    }
    return true;
}

GstElement* make_camera_source(int index) {
    if (index < 0) return nullptr;
    auto devs = cameras();
    if (static_cast<size_t>(index) >= devs.size()) return nullptr;
    return gst_device_create_element(devs[index].get(), nullptr);
}

std::string camera_name(int index) {
    if (index < 0) return {};
    auto devs = cameras();
    if (static_cast<size_t>(index) >= devs.size()) return {};
    gchar* name = gst_device_get_display_name(devs[index].get());
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

bool select_camera(GstElement* src, int index) {
    if (!src || index < 0) return false;
    auto devs = cameras();
    if (static_cast<size_t>(index) >= devs.size()) return false;
    GstDevice* d = devs[index].get();
    if (gst_device_reconfigure_element(d, src)) return true;
    // A device without its own reconfiguration: point a v4l2-style "device" at its node.
    GstStructure* props = gst_device_get_properties(d);
    const gchar* path = props ? gst_structure_get_string(props, "api.v4l2.path") : nullptr;
    if (!path && props) path = gst_structure_get_string(props, "device.path");
    bool done = false;
    if (path && g_object_class_find_property(G_OBJECT_GET_CLASS(src), "device")) {
        g_object_set(src, "device", path, nullptr);
        done = true;
    }
    if (props) gst_structure_free(props);
    return done;
}

const char* factory_name(GstElement* e) {
    GstElementFactory* f = e ? gst_element_get_factory(e) : nullptr;
    return f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "unknown";
}

}  // namespace platform
