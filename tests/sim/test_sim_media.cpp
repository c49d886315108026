// The remote party: what it sends decodes as the RTP formats of a visit, and what the client
// sends to the visit_info ports is counted and decoded.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/facility.h"
#include "support/frames.h"

namespace {

using namespace std::chrono;

// Owns a parsed GStreamer pipeline for the length of a scope. p can be null after a parse error,
// so tests assert on it before use.
struct pipeline {
    GstElement* p = nullptr;
    explicit pipeline(const std::string& desc) {
        GError* err = nullptr;
        p = gst_parse_launch(desc.c_str(), &err);
        // An error does not imply a null pipeline: gst_parse_launch may return a partly built one,
        // which the destructor then releases. ADD_FAILURE is used because the ASSERT macros return
        // and so cannot stand in a constructor.
        if (err) {
            ADD_FAILURE() << desc << ": " << err->message;
            g_error_free(err);
        }
    }
    ~pipeline() {
        if (p) {
            // An element has to be in the NULL state before its last reference goes. The change
            // also stops the streaming threads, so no probe runs after the destructor.
            gst_element_set_state(p, GST_STATE_NULL);
            gst_object_unref(p);
        }
    }
    // Returns a new reference, which the caller must release with gst_object_unref, or null if no
    // element has that name.
    GstElement* get(const char* name) const { return gst_bin_get_by_name(GST_BIN(p), name); }
};

// Runs on a streaming thread, hence the atomic counter. Returning OK lets the buffer pass and
// keeps the probe installed.
GstPadProbeReturn count(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<std::atomic<int>*>(data)->fetch_add(1);
    return GST_PAD_PROBE_OK;
}

// Counts buffers crossing one pad. The default suits the sinks at the end of a chain; a source
// such as udpsrc has no sink pad and needs "src". A failed ASSERT here returns only from this
// helper, so the test itself goes on.
void count_on(const pipeline& pl, const char* element, std::atomic<int>* counter, const char* pad_name = "sink") {
    GstElement* e = pl.get(element);
    ASSERT_TRUE(e);
    GstPad* pad = gst_element_get_static_pad(e, pad_name);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count, counter, nullptr);
    // The probe stays with the pad, which its element keeps alive; only the references taken here
    // are given back.
    gst_object_unref(pad);
    gst_object_unref(e);
}

bool wait_count(const std::atomic<int>& c, int at_least, int timeout_ms) {
    auto end = steady_clock::now() + milliseconds(timeout_ms);
    while (steady_clock::now() < end && c.load() < at_least) std::this_thread::sleep_for(milliseconds(20));
    // Read again after the loop, so buffers that came in during the last sleep still count.
    return c.load() >= at_least;
}

// Waits until the counter has not moved for quiet_ms; bounded by timeout_ms.
bool wait_quiet(const std::atomic<int>& c, int quiet_ms, int timeout_ms) {
    auto end = steady_clock::now() + milliseconds(timeout_ms);
    int last = c.load();
    // Start of the current quiet stretch; every change of the counter moves it forward. At 100
    // packets a second roughly two arrive between looks 20 ms apart, so a running sender resets it
    // each time and the function ends at the timeout with false.
    auto since = steady_clock::now();
    while (steady_clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(20));
        if (c.load() != last) {
            last = c.load();
            since = steady_clock::now();
        } else if (steady_clock::now() - since >= milliseconds(quiet_ms)) {
            return true;
        }
    }
    return false;
}

class SimMedia : public ::testing::Test {
protected:
    // GStreamer must be initialised before any pipeline is parsed; once for the suite is enough.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(SimMedia, RemotePartySendsDecodableVideoAndAudioToTheReportedPorts) {
    facility fac;
    ASSERT_TRUE(fac.running()) << fac.error();
    // The test plays the client's receive side: decode exactly the RTP formats of a visit.
    pipeline rx("udpsrc name=vsrc address=" + fac.host() + " port=0 "
                "caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96\" "
                "! rtph264depay ! avdec_h264 ! video/x-raw,width=640,height=480 ! fakesink name=vout sync=false "
                "udpsrc name=asrc address=" + fac.host() + " port=0 "
                "caps=\"application/x-rtp,media=audio,clock-rate=8000,encoding-name=SPEEX,payload=110\" "
                "! rtpspeexdepay ! speexdec ! audio/x-raw,rate=8000 ! fakesink name=aout sync=false");
    // The caps are spelled out in the description because a UDP packet does not say what it
    // carries. The size and rate filters sit behind the decoders, so only buffers of the expected
    // format reach the sinks and get counted.
    ASSERT_TRUE(rx.p);
    std::atomic<int> frames{0}, samples{0}, video_packets{0};
    count_on(rx, "vout", &frames);
    count_on(rx, "aout", &samples);
    count_on(rx, "vsrc", &video_packets, "src");
    // Has to come before the ports are read: with port=0 the system picks a free port when the
    // socket is bound, which happens on leaving the NULL state.
    ASSERT_NE(gst_element_set_state(rx.p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    int vport = 0, aport = 0;
    GstElement* v = rx.get("vsrc");
    GstElement* a = rx.get("asrc");
    g_object_get(v, "port", &vport, nullptr);  // udpsrc reports the port it bound
    g_object_get(a, "port", &aport, nullptr);
    gst_object_unref(v);
    gst_object_unref(a);
    ASSERT_GT(vport, 0);
    ASSERT_GT(aport, 0);

    std::string ahost = fac.host() + ":" + std::to_string(aport), vhost = fac.host() + ":" + std::to_string(vport);
    // This report is what tells the remote party where to send, so the receiver is already
    // listening when the first packet leaves.
    ASSERT_TRUE(fac.get("/vproxy?action=visit_remote_ports&csn=42&ahost0=" + ahost + "&vhost0=" + vhost));
    EXPECT_TRUE(wait_count(frames, 30, 8000)) << "decoded video frames: " << frames << "\n" << fac.describe();
    EXPECT_TRUE(wait_count(samples, 20, 8000)) << "decoded audio buffers: " << samples << "\n" << fac.describe();
    EXPECT_TRUE(fac.wait_for({facility::ev("media_sent"), facility::kv("stream", "video"), facility::kv("to", vhost)}, 3000))
        << fac.describe();
    EXPECT_TRUE(fac.wait_for({facility::ev("media_sent"), facility::kv("stream", "audio"), facility::kv("to", ahost)}, 3000))
        << fac.describe();

    // visit_end stops them. The sender must still be sending right up to the stop, or the
    // silence after it would prove nothing.
    const int live = video_packets.load();
    ASSERT_TRUE(wait_count(video_packets, live + 10, 3000))
        << "the remote party stopped sending before visit_end: " << video_packets << " packets\n" << fac.describe();
    ASSERT_TRUE(fac.get("/vproxy?action=visit_end&csn=42&id=abc"));
    // Waits until the simulator has recorded the stop, so the quiet stretch measured next does not
    // begin while the sender is still being shut down.
    ASSERT_TRUE(fac.wait_for({facility::ev("media_send_stop"), facility::kv("csn", 42L)}, 3000)) << fac.describe();
    // What was in flight arrives, then the stream falls quiet; a sender that went on (about
    // a hundred packets a second) never leaves a quiet stretch.
    EXPECT_TRUE(wait_quiet(video_packets, 400, 3000))
        << "video packets kept arriving after visit_end stopped the sender: " << video_packets << "\n"
        << fac.describe();
}

TEST_F(SimMedia, CountsAndDecodesWhatTheClientSendsToTheVisitInfoPorts) {
    facility fac;
    ASSERT_TRUE(fac.running()) << fac.error();
    // The long poll stays open, so this request is expected to run into its 500 ms limit. Its
    // result is ignored; the login event below shows whether the visit was opened.
    fac.get("/vproxy?action=visit_login&id=abc&auth_code=1234&long_poll=1", 500);  // opens the visit
    auto login = fac.wait_for({facility::ev("visit_login")}, 3000);
    ASSERT_TRUE(login) << fac.describe();
    auto ahost = facility::string(*login, "audio_host"), vhost = facility::string(*login, "video_host");
    ASSERT_TRUE(ahost && vhost) << *login;
    auto port_of = [](const std::string& hp) { return hp.substr(hp.rfind(':') + 1); };
    // The test plays the client's send side.
    pipeline tx("videotestsrc is-live=true ! video/x-raw,width=640,height=480,framerate=30/1 "
                "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! rtph264pay config-interval=1 "
                "! udpsink host=" + fac.host() + " port=" + port_of(*vhost) + " sync=false "
                "audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! speexenc ! rtpspeexpay "
                "! udpsink host=" + fac.host() + " port=" + port_of(*ahost) + " sync=false");
    // The test sources are live, so they produce at real-time speed instead of flooding the ports.
    // config-interval=1 repeats the H.264 parameter sets every second, so a receiver that misses
    // the first packets can still start decoding.
    ASSERT_TRUE(tx.p);
    ASSERT_NE(gst_element_set_state(tx.p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // Rescans the whole journal every 100 ms for up to 8 s, until one line for the stream reports
    // at least n frames. A line without a frame count yields an empty optional, which compares as
    // less than any number and so does not match.
    auto frames_at_least = [&](const char* stream, double n) {
        auto end = steady_clock::now() + seconds(8);
        while (steady_clock::now() < end) {
            for (auto& l : fac.journal())
                if (l.find("\"event\":\"media_received\"") != std::string::npos &&
                    l.find(facility::kv("stream", stream)) != std::string::npos && facility::number(l, "frames") >= n)
                    return true;
            std::this_thread::sleep_for(milliseconds(100));
        }
        return false;
    };
    EXPECT_TRUE(frames_at_least("video", 30)) << fac.describe();
    EXPECT_TRUE(frames_at_least("audio", 20)) << fac.describe();
    // A matching line is known to exist by now, so a short wait is enough.
    auto line = fac.wait_for({facility::ev("media_received"), facility::kv("stream", "video")}, 100);
    ASSERT_TRUE(line);
    EXPECT_EQ(facility::string(*line, "port"), *vhost);
    // Each video frame takes at least one RTP packet, and large ones are split over several, so
    // the packet count cannot be lower.
    EXPECT_GE(facility::number(*line, "packets").value_or(0), facility::number(*line, "frames").value_or(0));
}

}  // namespace

// The demo's remote party: a cool-coloured scene that a viewer tells from their own camera's
// warm room and from a black screen at a glance.
TEST_F(SimMedia, TheFacilitySceneIsACoolColourPicture) {
    facility_config cfg;
    cfg.extra_args = {"--remote-scene", "facility"};
    facility fac(cfg);
    ASSERT_TRUE(fac.running()) << fac.error();
    kt::rgb_frames pictures(640, 480, 1, 15);  // before the pipeline, which stops first
    pipeline rx("udpsrc name=vsrc address=" + fac.host() + " port=0 "
                "caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96\" "
                "! rtph264depay ! avdec_h264 ! videoconvert ! video/x-raw,format=RGB,width=640,height=480 "
                "! fakesink name=vout sync=false");
    ASSERT_TRUE(rx.p);
    GstElement* out = rx.get("vout");
    // Attached before the pipeline starts, so no picture is missed.
    ASSERT_TRUE(pictures.attach(out));
    gst_object_unref(out);
    ASSERT_NE(gst_element_set_state(rx.p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    int vport = 0;
    GstElement* v = rx.get("vsrc");
    g_object_get(v, "port", &vport, nullptr);
    gst_object_unref(v);
    ASSERT_GT(vport, 0);
    std::string vhost = fac.host() + ":" + std::to_string(vport);
    // Audio goes to a port nobody reads.
    ASSERT_TRUE(fac.get("/vproxy?action=visit_remote_ports&csn=42&ahost0=" + fac.host() + ":9&vhost0=" + vhost));
    // The wait is for the same picture number the collector was set up with, so kept() is not
    // empty when back() is called below.
    ASSERT_TRUE(pictures.wait_for(15, 10000)) << "pictures: " << pictures.seen() << "\n" << fac.describe();
    // The fifteenth picture: well past the decoder's first.
    const kt::rgb_frames::picture last = pictures.kept().back();
    double r = 0, g = 0, b = 0, dark = 0;
    const long n = 640 * 480;
    for (long i = 0; i < n; ++i) {
        // Three bytes per pixel without row padding: a row is 640 * 3 = 1920 bytes, already a
        // multiple of 4. Pixel 641, the second of the second row, thus starts at byte 1923.
        r += last[3 * i], g += last[3 * i + 1], b += last[3 * i + 2];
        // The comparison adds 1 for a pixel whose three channels sum to less than 90, an average
        // below 30 of 255.
        dark += last[3 * i] + last[3 * i + 1] + last[3 * i + 2] < 90;
    }
    // Turns the sums into means and dark into a share between 0 and 1.
    r /= n, g /= n, b /= n, dark /= n;
    // Blue must lead red by a clear margin. A grey or black picture has equal means and fails, as
    // does a warm one, where red leads.
    EXPECT_GT(b, r + 15) << "not a cool picture: mean RGB " << r << " " << g << " " << b;
    // Fewer than 61440 of the 307200 pixels may be dark, so a mostly black picture with a small
    // patch of blue does not pass.
    EXPECT_LT(dark, 0.2) << "mostly dark";
}
