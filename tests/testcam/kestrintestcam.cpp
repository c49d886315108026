// Plugin "kestrintestcam": a device provider with test cameras.
//
// KESTRIN_TESTCAM_COUNT  number of cameras offered (default 1; 0 offers none)
// KESTRIN_TESTCAM_BROKEN comma-separated indices of cameras whose device cannot be opened
//                        (their source fails the ready-state request, as an unplugged
//                        camera's does)
// KESTRIN_TESTCAM_JPEG   comma-separated indices of cameras that offer only JPEG pictures,
//                        as some webcams do: their source does not link to raw video
// KESTRIN_TESTCAM_SCENE  "room": a camera-like picture instead (a warm room with a window,
//                        a table, a moving ball, the label "Test camera" and a clock), for
//                        people watching a demo
//
// They are read at every probe, so a process can change them between device look-ups.
// Camera N shows the moving ball in colour N of a small table, so tests can tell which
// camera is on the picture.
#include <gst/gst.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr int max_cameras = 16;
constexpr guint32 ball_colours[] = {0xffffffff, 0xffff0000, 0xff00ff00, 0xff0000ff,
                                    0xffffff00, 0xff00ffff, 0xffff00ff, 0xff808080};

int camera_count() {
    const char* v = std::getenv("KESTRIN_TESTCAM_COUNT");
    if (!v || !*v) return 1;
    int n = std::atoi(v);
    return n < 0 ? 0 : n > max_cameras ? max_cameras : n;
}

bool index_listed(const char* variable, int index) {
    const char* v = std::getenv(variable);
    if (!v) return false;
    gchar** parts = g_strsplit(v, ",", -1);
    bool listed = false;
    for (gchar** p = parts; *p; ++p)
        if (**p && std::atoi(*p) == index) listed = true;
    g_strfreev(parts);
    return listed;
}

bool camera_broken(int index) { return index_listed("KESTRIN_TESTCAM_BROKEN", index); }
bool camera_jpeg_only(int index) { return index_listed("KESTRIN_TESTCAM_JPEG", index); }

bool room_scene() {
    const char* v = std::getenv("KESTRIN_TESTCAM_SCENE");
    return v && std::strcmp(v, "room") == 0;
}

// The room as one bin with a source pad: raw 640x480 video at 30 frames a second.
GstElement* make_room(const gchar* name) {
    const char* desc =
        "videotestsrc is-live=true pattern=gradient foreground-color=0xffe8c9a0 background-color=0xffb07a4f "
        "! video/x-raw,width=640,height=480,framerate=30/1 ! room.sink_0 "
        "videotestsrc is-live=true pattern=gradient foreground-color=0xffdff1ff background-color=0xff7fb8e6 "
        "! video/x-raw,width=180,height=150,framerate=30/1 ! room.sink_1 "
        "videotestsrc is-live=true pattern=solid-color foreground-color=0xff6b4226 "
        "! video/x-raw,width=640,height=120,framerate=30/1 ! room.sink_2 "
        "videotestsrc is-live=true pattern=ball foreground-color=0xff2e8b57 background-color=0x00000000 "
        "! video/x-raw,format=AYUV,width=640,height=480,framerate=30/1 ! room.sink_3 "
        "compositor name=room background=black sink_1::xpos=400 sink_1::ypos=60 sink_2::xpos=0 sink_2::ypos=360 "
        "! video/x-raw,width=640,height=480 ! videoconvert "
        "! textoverlay text=\"Test camera\" valignment=top halignment=left font-desc=\"Sans Bold 22\" "
        "shaded-background=true "
        "! clockoverlay time-format=%H:%M:%S valignment=bottom halignment=right font-desc=\"Sans 20\" "
        "shaded-background=true ! videoconvert name=out";
    GError* err = nullptr;
    // The source pad is ghosted by hand: ghosting every unlinked pad would also expose the
    // text overlays' text inputs, and they would then wait for text that never comes.
    GstElement* bin = gst_parse_bin_from_description(desc, FALSE, &err);
    if (!bin) {
        g_printerr("kestrintestcam: %s\n", err ? err->message : "cannot make the room");
        g_clear_error(&err);
        return nullptr;
    }
    GstElement* out = gst_bin_get_by_name(GST_BIN(bin), "out");
    GstPad* pad = out ? gst_element_get_static_pad(out, "src") : nullptr;
    if (pad) gst_element_add_pad(bin, gst_ghost_pad_new("src", pad));
    if (pad) gst_object_unref(pad);
    if (out) gst_object_unref(out);
    if (name) gst_object_set_name(GST_OBJECT(bin), name);
    g_object_set_data(G_OBJECT(bin), "kestrin-testcam-room", GINT_TO_POINTER(1));
    return bin;
}

}  // namespace

struct KestrinTestCam {
    GstDevice parent;
    int index;
    gboolean broken;
    gboolean jpeg_only;
};
struct KestrinTestCamClass {
    GstDeviceClass parent_class;
};

G_DEFINE_TYPE(KestrinTestCam, kestrin_test_cam, GST_TYPE_DEVICE)

static void configure_picture(GstElement* src, int index) {
    g_object_set(src, "is-live", TRUE, nullptr);
    gst_util_set_object_arg(G_OBJECT(src), "pattern", "ball");
    g_object_set(src, "foreground-color", ball_colours[index % G_N_ELEMENTS(ball_colours)], nullptr);
}

static GstElement* kestrin_test_cam_create_element(GstDevice* device, const gchar* name) {
    auto* self = reinterpret_cast<KestrinTestCam*>(device);
    if (self->broken) {
        // A camera node that cannot be opened: the source fails on its way to ready.
        GstElement* e = gst_element_factory_make("v4l2src", name);
        if (e) g_object_set(e, "device", "/dev/kestrin-testcam-unplugged", nullptr);
        return e;
    }
    if (room_scene() && !self->jpeg_only) return make_room(name);
    if (self->jpeg_only) {
        // The picture leaves the source already encoded, through a pad that offers only JPEG.
        GstElement* bin = gst_bin_new(name);
        GstElement* src = gst_element_factory_make("videotestsrc", nullptr);
        GstElement* enc = gst_element_factory_make("jpegenc", nullptr);
        if (!src || !enc) {
            if (src) gst_object_unref(src);
            if (enc) gst_object_unref(enc);
            gst_object_unref(bin);
            return nullptr;
        }
        configure_picture(src, self->index);
        gst_bin_add_many(GST_BIN(bin), src, enc, nullptr);
        gst_element_link(src, enc);
        GstPad* out = gst_element_get_static_pad(enc, "src");
        gst_element_add_pad(bin, gst_ghost_pad_new("src", out));
        gst_object_unref(out);
        return bin;
    }
    GstElement* e = gst_element_factory_make("videotestsrc", name);
    if (e) configure_picture(e, self->index);
    return e;
}

static gboolean kestrin_test_cam_reconfigure_element(GstDevice* device, GstElement* element) {
    auto* self = reinterpret_cast<KestrinTestCam*>(device);
    if (!self->broken && g_object_get_data(G_OBJECT(element), "kestrin-testcam-room")) return TRUE;
    GstElementFactory* f = gst_element_get_factory(element);
    if (self->broken || !f || std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "videotestsrc") != 0)
        return FALSE;
    configure_picture(element, self->index);
    return TRUE;
}

static void kestrin_test_cam_class_init(KestrinTestCamClass* klass) {
    GstDeviceClass* dev_class = GST_DEVICE_CLASS(klass);
    dev_class->create_element = kestrin_test_cam_create_element;
    dev_class->reconfigure_element = kestrin_test_cam_reconfigure_element;
}

static void kestrin_test_cam_init(KestrinTestCam*) {}

struct KestrinTestCamProvider {
    GstDeviceProvider parent;
};
struct KestrinTestCamProviderClass {
    GstDeviceProviderClass parent_class;
};

G_DEFINE_TYPE(KestrinTestCamProvider, kestrin_test_cam_provider, GST_TYPE_DEVICE_PROVIDER)

static GList* kestrin_test_cam_provider_probe(GstDeviceProvider*) {
    GList* devices = nullptr;
    int n = camera_count();
    for (int i = 0; i < n; ++i) {
        gchar* name = g_strdup_printf("Kestrin Test Camera %d", i);
        gchar* path = g_strdup_printf("kestrin-testcam-%d", i);
        GstCaps* caps = gst_caps_from_string(
            "video/x-raw, width=(int)640, height=(int)480, framerate=(fraction)30/1; "
            "video/x-raw, width=(int)320, height=(int)240, framerate=(fraction)30/1");
        GstStructure* props = gst_structure_new("kestrin-testcam", "device.path", G_TYPE_STRING, path,
                                                "device.index", G_TYPE_INT, i, nullptr);
        auto* dev = static_cast<KestrinTestCam*>(g_object_new(kestrin_test_cam_get_type(), "display-name", name,
                                                              "caps", caps, "device-class", "Video/Source",
                                                              "properties", props, nullptr));
        dev->index = i;
        dev->broken = camera_broken(i);
        dev->jpeg_only = camera_jpeg_only(i);
        devices = g_list_append(devices, gst_object_ref_sink(dev));
        gst_structure_free(props);
        gst_caps_unref(caps);
        g_free(path);
        g_free(name);
    }
    return devices;
}

static void kestrin_test_cam_provider_class_init(KestrinTestCamProviderClass* klass) {
    GstDeviceProviderClass* dp_class = GST_DEVICE_PROVIDER_CLASS(klass);
    dp_class->probe = kestrin_test_cam_provider_probe;
    gst_device_provider_class_set_static_metadata(dp_class, "Kestrin test camera provider", "Source/Video",
                                                  "Offers test cameras showing a moving ball",
                                                  "Kestrin developers");
}

static void kestrin_test_cam_provider_init(KestrinTestCamProvider*) {}

static gboolean plugin_init(GstPlugin* plugin) {
    return gst_device_provider_register(plugin, "kestrintestcamprovider", GST_RANK_PRIMARY,
                                        kestrin_test_cam_provider_get_type());
}

#define PACKAGE "kestrin"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kestrintestcam, "Test cameras for machines without one",
                  plugin_init, "1.0", "Proprietary", "kestrin", "https://www.example.org")
