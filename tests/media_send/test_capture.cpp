// The capture-and-send pipeline with the test cameras and a PulseAudio daemon of this test's
// own (three microphones), received back through real depayloaders and decoders.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "media/capture.h"
#include "media/devices.h"
#include "media_send/send_support.h"
#include "util/gref.h"

using namespace send_test;

namespace {

// One daemon serves the whole suite, since starting it is slow. Null means it did not start, and
// SetUp then fails each test at once.
private_pulse* pulse = nullptr;

class Capture : public testing::Test {
protected:
    static void SetUpTestSuite() {
        gst_init(nullptr, nullptr);
        pulse = new private_pulse;
        std::string err;
        if (!pulse->start(3, 1, err)) {
            delete pulse;
            pulse = nullptr;
            FAIL() << "private PulseAudio: " << err;
        }
        // Set in this process's environment because the pipeline under test runs here and finds
        // its sound server through it.
        setenv("PULSE_SERVER", pulse->server().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete pulse;
        pulse = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(pulse, nullptr);
        // Set again for every test, since some of them change the number of cameras.
        setenv("KESTRIN_TESTCAM_COUNT", "1", 1);
        // Preview video goes to this port and audio to the one below it, so both have to be free.
        c.localport = free_port_pair();
        ASSERT_GT(c.localport, 0);
    }
    // Also runs after tests that have already deleted the camera, so it relies on a second
    // cam_delete being harmless.
    void TearDown() override { cam_delete(&c); }

    std::string str_prop(GstElement* e, const char* prop) {
        gchar* v = nullptr;
        g_object_get(e, prop, &v, nullptr);
        std::string s = v ? v : "(null)";
        g_free(v);
        return s;
    }
    GstElement* element(const char* name) {
        GstElement* e = gst_bin_get_by_name(GST_BIN(c.campipe.get()), name);
        if (e) gst_object_unref(e);  // the pipeline keeps it alive
        return e;
    }
    bool playing() {
        GstState cur = GST_STATE_VOID_PENDING;
        gst_element_get_state(c.campipe.get(), &cur, nullptr, 5 * GST_SECOND);
        return cur == GST_STATE_PLAYING;
    }
    // Null-to-ready changes of the pipeline since the last call: each is one restart.
    int restarts() {
        GstBus* bus = gst_element_get_bus(c.campipe.get());
        int n = 0;
        while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_STATE_CHANGED)) {
            if (GST_MESSAGE_SRC(m) == GST_OBJECT(c.campipe.get())) {
                GstState o, s;
                gst_message_parse_state_changed(m, &o, &s, nullptr);
                if (o == GST_STATE_NULL && s == GST_STATE_READY) ++n;
            }
            gst_message_unref(m);
        }
        gst_object_unref(bus);
        return n;
    }
    // Columns of the middle band of the picture that hold a bright pixel: text shows as a
    // wide run, the moving ball as a narrow one.
    static int bright_columns(video_receiver& r) {
        std::lock_guard<std::mutex> lk(r.mu);
        if (r.width != 640 || r.height != 480 || r.gray.size() < 640u * 480u) return -1;
        int cols = 0;
        for (int x = 0; x < 640; ++x)
            for (int y = 200; y < 280; ++y)
                if (r.gray[size_t(y) * 640 + x] > 180) {
                    ++cols;
                    break;
                }
        return cols;
    }
    // The receivers of a sender; the element hands its list back in an order of its own.
    std::set<std::string> clients(GstElement* sink) {
        std::set<std::string> out;
        gchar** parts = g_strsplit(str_prop(sink, "clients").c_str(), ",", -1);
        for (gchar** p = parts; *p; ++p)
            if (**p) out.insert(*p);
        g_strfreev(parts);
        return out;
    }
    std::string received(const rtp_receiver& r) {
        return "packets " + std::to_string(r.packets.load()) + ", first seq " + std::to_string(r.first_seq.load()) +
               ", last seq " + std::to_string(r.last_seq.load());
    }

    // Belongs to the fixture object, which gtest makes anew for each test, so no choice of camera
    // or microphone carries over.
    cam c;
};

}  // namespace

// What a set-up leaves: a playing pipeline that sends the first camera and the chosen
// microphone to the local preview ports, and a record whose references are that pipeline's
// own elements. What goes out on the wire is the next test's.
TEST_F(Capture, SetUpPlaysTheChosenDevicesToThePreviewPorts) {
    ASSERT_EQ(cam_setup(&c, 1), 1);
    ASSERT_TRUE(playing());
    EXPECT_EQ(c.num_cams, 1);
    EXPECT_EQ(c.cam_id, 0);
    EXPECT_EQ(c.num_mics, 3);
    EXPECT_STREQ(c.mic_id, "Send_Mic_1");
    EXPECT_EQ(str_prop(c.audio_src.get(), "device"), "mic1") << "the chosen microphone is the one opened";

    for (GstElement* e : {c.video_src.get(), c.video_text.get(), c.video_sink.get(), c.audio_src.get(),
                          c.audio_sink.get()}) {
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(gst_object_has_as_ancestor(GST_OBJECT(e), GST_OBJECT(c.campipe.get()))) << GST_OBJECT_NAME(e);
    }
    gboolean vsync = TRUE, async_ = TRUE;
    g_object_get(c.video_sink.get(), "sync", &vsync, nullptr);
    g_object_get(c.audio_sink.get(), "sync", &async_, nullptr);
    EXPECT_FALSE(vsync) << "packets leave as soon as they are made";
    EXPECT_FALSE(async_);

    EXPECT_EQ(clients(c.video_sink.get()), std::set<std::string>{"127.0.0.1:" + std::to_string(c.localport)});
    EXPECT_EQ(clients(c.audio_sink.get()), std::set<std::string>{"127.0.0.1:" + std::to_string(c.localport - 1)});
}

TEST_F(Capture, WireCarriesHighProfileKeyFramesEvery30AndBothPayloadTypes) {
    video_receiver vr;
    audio_receiver ar;
    std::string err;
    // The receivers listen before the sender starts, so the first key frame is not missed.
    ASSERT_TRUE(start_preview_receivers(vr, ar, c.localport, err)) << err;
    ASSERT_EQ(cam_setup(&c, 1), 1);
    // With a key frame every 30 frames, 100 frames hold key frames at 1, 31, 61 and 91. The check
    // below asks for three, which leaves room for a late start. Waiting on counts instead of a
    // fixed time suits slow machines.
    bool enough = wait_until([&] { return vr.frames >= 100 && ar.decoded >= 20; }, 15000);
    ASSERT_TRUE(enough) << "video frames " << vr.frames << ", key frames " << vr.key_frames << ", video "
                        << received(vr) << "; audio decoded " << ar.decoded << ", " << received(ar);
    // The strings and sets are written by the streaming threads. Both locks are declared after the
    // receivers and so are released before the receivers' destructors stop the pipelines.
    std::lock_guard<std::mutex> lv(vr.mu);
    std::lock_guard<std::mutex> la(ar.mu);
    EXPECT_NE(vr.h264_caps.find("profile=(string)high"), std::string::npos) << vr.h264_caps;
    EXPECT_GE(vr.key_frames, 3) << "in " << vr.frames << " frames";
    EXPECT_LE(vr.max_key_gap, 30) << "in " << vr.frames << " frames";
    // The gap stays 0 until a second key frame arrives, so this keeps the upper limit above from
    // passing with nothing measured.
    EXPECT_GT(vr.max_key_gap, 0);
    // The whole set is compared, so a single packet with another payload type fails the test.
    EXPECT_EQ(vr.payload_types, std::set<int>{96});
    EXPECT_EQ(ar.payload_types, std::set<int>{110});
    EXPECT_NE(ar.decoded_caps.find("rate=(int)8000"), std::string::npos) << ar.decoded_caps;
    EXPECT_NE(ar.decoded_caps.find("channels=(int)1"), std::string::npos) << ar.decoded_caps;
}

TEST_F(Capture, OverlayTextShowsInTheDecodedPicture) {
    video_receiver vr;
    std::string err;
    ASSERT_TRUE(start_video_receiver(vr, c.localport, err)) << err;
    ASSERT_EQ(cam_setup(&c, 1), 1);
    // Waits for a complete picture as well as some frames, because the baseline below would
    // otherwise be -1.
    ASSERT_TRUE(wait_until([&] { return vr.frames >= 10 && bright_columns(vr) >= 0; }, 10000)) << received(vr);
    int without = bright_columns(vr);
    // The limits lie well apart: below 120 columns counts as no text, 250 or more as text. A
    // picture in between satisfies neither.
    EXPECT_LT(without, 120) << "the ball alone is narrow";

    size_t mark = log_mark();
    cam_overlay_text(&c, "MMMMMMMM");
    EXPECT_EQ(log_lines_with(mark, "cam    ::: Set overlay text to 'MMMMMMMM'.").size(), 1u);
    EXPECT_EQ(str_prop(c.video_text.get(), "text"), "MMMMMMMM");
    EXPECT_EQ(str_prop(c.video_text.get(), "font-desc"), "sans 40");
    gint valign = 0;
    gboolean shaded = FALSE;
    g_object_get(c.video_text.get(), "valignment", &valign, "shaded-background", &shaded, nullptr);
    EXPECT_EQ(valign, 4);
    EXPECT_TRUE(shaded);
    int with = 0;
    // A new text has to pass the encoder, the network and the decoder before it shows, so the
    // picture is polled.
    EXPECT_TRUE(wait_until([&] { return (with = bright_columns(vr)) >= 250; }, 5000))
        << "bright columns with text " << with << ", without " << without;

    // A null text clears the overlay by setting a single space.
    cam_overlay_text(&c, nullptr);
    EXPECT_EQ(str_prop(c.video_text.get(), "text"), " ");
    int after = 0;
    // The lower bound matters: -1, meaning no usable picture, would also be below 120.
    EXPECT_TRUE(wait_until([&] { return (after = bright_columns(vr)) >= 0 && after < 120; }, 5000))
        << "bright columns after clearing " << after;
}

TEST_F(Capture, OverlayTextIsPlainTextNotMarkup) {
    video_receiver vr;
    std::string err;
    ASSERT_TRUE(start_video_receiver(vr, c.localport, err)) << err;
    ASSERT_EQ(cam_setup(&c, 1), 1);
    ASSERT_TRUE(wait_until([&] { return vr.frames >= 10 && bright_columns(vr) >= 0; }, 10000)) << received(vr);
    // As markup this would be black letters on the shaded band (no bright columns); as the
    // plain text it is, it is a long white line.
    const char* text = "<span foreground='#000000'>MMMMMMMM</span> & more";
    cam_overlay_text(&c, text);
    // The overlay element reads its text as markup, so the special characters must reach it
    // escaped for the picture to show them literally.
    EXPECT_EQ(str_prop(c.video_text.get(), "text"), "&lt;span foreground=&apos;#000000&apos;&gt;MMMMMMMM&lt;/span&gt; &amp; more");
    int with = 0;
    EXPECT_TRUE(wait_until([&] { return (with = bright_columns(vr)) >= 250; }, 5000)) << "bright columns " << with;
}

TEST_F(Capture, RestartSwitchesReceiversWithoutRestartingThePipeline) {
    video_receiver v_old, v_new;
    audio_receiver a_old, a_new;
    std::string err;
    int vo = free_port(), ao = free_port();
    // Set before cam_setup, so the first list of destinations already holds them next to the
    // loopback port.
    c.video_clients = "127.0.0.1:" + std::to_string(vo);
    c.audio_clients = "127.0.0.1:" + std::to_string(ao);
    ASSERT_TRUE(start_video_receiver(v_old, vo, err)) << err;
    ASSERT_TRUE(start_audio_receiver(a_old, ao, err)) << err;
    ASSERT_EQ(cam_setup(&c, 1), 1);
    std::string loop_v = "127.0.0.1:" + std::to_string(c.localport);
    std::string loop_a = "127.0.0.1:" + std::to_string(c.localport - 1);
    EXPECT_EQ(clients(c.video_sink.get()), (std::set<std::string>{loop_v, *c.video_clients}));
    ASSERT_TRUE(wait_until([&] { return v_old.packets > 20 && a_old.packets > 10; }, 10000))
        << received(v_old) << " / " << received(a_old);
    // Start-up has to be finished before the next two lines: one drops its state messages, the
    // other records the base time to compare with later.
    ASSERT_TRUE(playing());
    restarts();
    GstClockTime base = gst_element_get_base_time(c.campipe.get());

    // The new receivers are already listening when the lists change, so the first packet sent to
    // them is seen.
    int vn = free_port(), an = free_port();
    ASSERT_TRUE(start_video_receiver(v_new, vn, err)) << err;
    ASSERT_TRUE(start_audio_receiver(a_new, an, err)) << err;
    c.video_clients = "127.0.0.1:" + std::to_string(vn);
    c.audio_clients = "127.0.0.1:" + std::to_string(an);
    size_t mark = log_mark();
    cam_restart(&c);
    EXPECT_EQ(log_lines_with(mark, "cam    ::: rebroadcasting audio to " + *c.audio_clients + " and video to " +
                                       *c.video_clients)
                  .size(),
              1u)
        << log_since(mark);
    EXPECT_EQ(clients(c.video_sink.get()), (std::set<std::string>{loop_v, *c.video_clients}));
    EXPECT_EQ(clients(c.audio_sink.get()), (std::set<std::string>{loop_a, *c.audio_clients}));
    ASSERT_TRUE(wait_until([&] { return v_new.packets > 20 && a_new.packets > 10; }, 10000))
        << received(v_new) << " / " << received(a_new);
    // Read only after the new receivers have had packets for a while, so the last ones sent to the
    // old ports have had time to arrive.
    int old_v = v_old.packets, old_a = a_old.packets;
    // The predicate never holds, so this is a plain 300 ms pause, long enough for a sender that
    // kept the old address to give itself away.
    wait_until([] { return false; }, 300);
    EXPECT_EQ(v_old.packets, old_v) << "the old video receiver still gets packets";
    EXPECT_EQ(a_old.packets, old_a) << "the old audio receiver still gets packets";
    // One continuing stream: same base time, no restart, sequence numbers carry on.
    EXPECT_EQ(gst_element_get_base_time(c.campipe.get()), base);
    EXPECT_EQ(restarts(), 0);
    // Sequence numbers have 16 bits and wrap. If the old stream ended at 65530 and the new one
    // starts at 5, the gap is 5 - 65530 + 65536 = 11. A payloader that had started over would most
    // likely begin far away.
    int gap = (v_new.first_seq - v_old.last_seq + 65536) % 65536;
    EXPECT_LT(gap, 200) << "old " << received(v_old) << ", new " << received(v_new);

    // Without a loopback port the lists go out unchanged; a null list sends nowhere.
    c.localport = 0;
    c.audio_clients.reset();
    cam_restart(&c);
    EXPECT_EQ(clients(c.video_sink.get()), std::set<std::string>{*c.video_clients});
    EXPECT_EQ(clients(c.audio_sink.get()), std::set<std::string>{});
}

TEST_F(Capture, SecondSetupAndSecondDeleteChangeNothing) {
    ASSERT_EQ(cam_setup(&c, 1), 1);
    GstElement* pipe = c.campipe.get();
    size_t mark = log_mark();
    // 0 means refused: the running pipeline must stay the same object.
    EXPECT_EQ(cam_setup(&c, 1), 0);
    EXPECT_EQ(c.campipe.get(), pipe);
    EXPECT_EQ(log_lines_with(mark, "cam    ::: w: cam already running.").size(), 1u);
    EXPECT_TRUE(log_lines_with(mark, "Camera id").empty()) << "no probing on the refused set-up";

    // Set on the running camera only to show that cam_delete clears it.
    c.video_clients = "127.0.0.1:5000";
    // Lets start-up finish, so that cam_delete meets a settled pipeline; the next test covers
    // deleting during start-up.
    ASSERT_TRUE(playing());
    mark = log_mark();
    cam_delete(&c);
    std::string first = log_since(mark);
    EXPECT_EQ(c.campipe.get(), nullptr);
    EXPECT_EQ(c.running, 0);
    EXPECT_FALSE(c.video_clients);
    EXPECT_FALSE(c.audio_clients);
    // A live pipeline answers "no preroll"; that ends the wait at once instead of spinning.
    EXPECT_EQ(log_lines_with(mark, "cam    ::: Getting state.").size(), 1u) << first;
    EXPECT_EQ(log_lines_with(mark, "cam    ::: Last state clean.").size(), 1u) << first;
    EXPECT_EQ(log_lines_with(mark, "cam    ::: State set to null.").size(), 1u) << first;
    EXPECT_EQ(log_lines_with(mark, "cam    ::: Dereferencing camera.").size(), 1u) << first;

    // With no pipeline left, only the opening and closing lines may be logged, without the steps
    // between them.
    mark = log_mark();
    cam_delete(&c);
    auto lines = log_lines_with(mark, "cam    ::: ");
    ASSERT_EQ(lines.size(), 2u) << log_since(mark);
    EXPECT_NE(lines[0].find("cam    ::: Shutting down camera."), std::string::npos);
    EXPECT_NE(lines[1].find("cam    ::: Camera shutdown complete."), std::string::npos);
}

TEST_F(Capture, DeleteWhileStillStartingEndsInTheNullStateAtOnce) {
    ASSERT_EQ(cam_setup(&c, 1), 1);
    // The microphone takes a while to start, so the change to playing is still pending.
    GstElement* pipe = GST_ELEMENT(gst_object_ref(c.campipe.get()));
    size_t mark = log_mark();
    cam_delete(&c);
    std::string log = log_since(mark);
    EXPECT_LE(log_lines_with(mark, "cam    ::: Getting state.").size(), 3u) << log;
    EXPECT_EQ(log_lines_with(mark, "cam    ::: Dereferencing camera.").size(), 1u) << log;
    GstState cur = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
    // A timeout of 0 reads the state as it is without waiting, so a change that is still running
    // would show as pending.
    gst_element_get_state(pipe, &cur, &pending, 0);
    EXPECT_EQ(cur, GST_STATE_NULL) << log;
    EXPECT_EQ(pending, GST_STATE_VOID_PENDING);
    // Only the reference taken by this test is left; a higher count would mean something still
    // holds the pipeline.
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(pipe), 1) << "cam_delete released its reference";
    gst_object_unref(pipe);
    EXPECT_EQ(c.campipe.get(), nullptr);
    EXPECT_EQ(c.running, 0);
}

TEST_F(Capture, LockedPipelineIsLeftRunning) {
    ASSERT_EQ(cam_setup(&c, 1), 1);
    // The lock stands for a pipeline that must not be torn down. cam_delete has to leave both the
    // pipeline and the running flag as they are, and a new set-up is still refused.
    gst_element_set_locked_state(c.campipe.get(), TRUE);
    size_t mark = log_mark();
    cam_delete(&c);
    EXPECT_EQ(log_lines_with(mark, "cam    ::: w: Camera is locked.").size(), 1u);
    EXPECT_NE(c.campipe.get(), nullptr);
    EXPECT_EQ(c.running, 1);
    EXPECT_TRUE(playing());
    EXPECT_EQ(cam_setup(&c, 1), 0);
    // Unlocked again so that the cam_delete in TearDown can stop the pipeline.
    gst_element_set_locked_state(c.campipe.get(), FALSE);
}

TEST_F(Capture, WithoutCameraTheMovingBallIsSent) {
    // Three ways to the same result: the test pattern is sent and cam_id becomes -1, whatever it
    // was before.
    struct row {
        const char* cameras;
        int testcam;
        int cam_id_before;
    };
    const row rows[] = {
        {"0", 0, 0},   // no camera at all
        {"2", 1, 1},   // the test pattern forced
        {"1", 0, 4},   // the chosen camera went away since it was chosen
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("cameras ") + r.cameras);
        setenv("KESTRIN_TESTCAM_COUNT", r.cameras, 1);
        c.testcam = r.testcam;
        c.cam_id = r.cam_id_before;
        // Declared inside the loop so that its destructor frees the port before the next round
        // listens on it again.
        video_receiver vr;
        std::string err;
        ASSERT_TRUE(start_video_receiver(vr, c.localport, err)) << err;
        size_t mark = log_mark();
        ASSERT_EQ(cam_setup(&c, 1), 1);
        EXPECT_EQ(c.cam_id, -1);
        GstElement* src = element("cam_videotestsrc");
        ASSERT_NE(src, nullptr);
        EXPECT_EQ(src, c.video_src.get());
        gint pattern = 0;
        gboolean live = FALSE;
        g_object_get(src, "pattern", &pattern, "is-live", &live, nullptr);
        EXPECT_EQ(pattern, 18);
        EXPECT_TRUE(live);
        EXPECT_EQ(log_lines_with(mark, "cam    ::: Using test pattern instead of camera.").size(), 1u)
            << log_since(mark);
        EXPECT_TRUE(wait_until([&] { return vr.frames >= 5; }, 10000)) << received(vr);
        // The same cam is used for every row, and cam_setup refuses while a pipeline is running.
        cam_delete(&c);
        c.testcam = 0;
    }
}

// With the test microphone chosen, the daemon is not asked for devices at all, although it has
// three.
TEST_F(Capture, TestMicSendsTicks) {
    c.testmic = 1;
    audio_receiver ar;
    std::string err;
    ASSERT_TRUE(start_audio_receiver(ar, c.localport - 1, err)) << err;
    size_t mark = log_mark();
    ASSERT_EQ(cam_setup(&c, 1), 1);
    GstElement* src = element("mic_audiotestsrc");
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(c.audio_src.get(), src);
    EXPECT_EQ(element("mic_pulsesrc"), nullptr);
    gint wave = 0;
    gboolean live = FALSE;
    g_object_get(src, "wave", &wave, "is-live", &live, nullptr);
    EXPECT_EQ(wave, 8);
    EXPECT_TRUE(live);
    EXPECT_EQ(log_lines_with(mark, "cam    ::: Using test audio pattern.").size(), 1u);
    EXPECT_TRUE(log_lines_with(mark, "Discovering input audio devices").empty());
    EXPECT_TRUE(wait_until([&] { return ar.decoded >= 10; }, 10000)) << received(ar);
}

// The pipelines share one time line that runs on from the process's first one, so a later
// start begins seconds into it. Whatever fills or catches up that gap at once (the picture
// rate did, with thousands of copies) shows at the receivers as far more than 30 pictures or
// 50 sound packets a second, from the camera or the test pattern.
TEST_F(Capture, AfterARestartPicturesAndSoundComeInRealTime) {
    struct row {
        const char* cameras;  // "0": the test pattern
        int testmic;          // 0: the microphone, whose source stamps its own buffers
    };
    for (const row& r : {row{"0", 0}, row{"1", 1}}) {
        SCOPED_TRACE(std::string("cameras ") + r.cameras + ", testmic " + std::to_string(r.testmic));
        setenv("KESTRIN_TESTCAM_COUNT", r.cameras, 1);
        c.testmic = r.testmic;
        c.cam_id = 0;
        video_receiver vr;
        audio_receiver ar;
        std::string err;
        ASSERT_TRUE(start_preview_receivers(vr, ar, c.localport, err)) << err;
        // Three seconds of the time line go by before the restart.
        ASSERT_EQ(cam_setup(&c, 1), 1);
        ASSERT_TRUE(wait_until([&] { return vr.frames >= 90; }, 15000)) << received(vr);
        cam_delete(&c);

        // Each rate from its stream's first packet after the restart, over two seconds' worth.
        struct window {
            const std::atomic<int>& count;
            int before, span;
            gint64 t0 = 0;
            int first = 0;
            double rate = -1;
            bool done() {
                const int n = count;
                if (t0 == 0 && n > before) t0 = g_get_monotonic_time(), first = n;
                if (t0 != 0 && rate < 0 && n >= first + span)
                    rate = (n - first) * 1e6 / double(g_get_monotonic_time() - t0);
                return rate >= 0;
            }
        };
        window pictures{vr.frames, vr.frames, 60}, sound{ar.packets, ar.packets, 100};
        ASSERT_EQ(cam_setup(&c, 1), 1);
        ASSERT_TRUE(wait_until([&] { return pictures.done() & sound.done(); }, 15000))
            << received(vr) << "; " << received(ar);
        EXPECT_LT(pictures.rate, 45.0) << "pictures a second after the restart (30 asked for)";
        EXPECT_LT(sound.rate, 75.0) << "sound packets a second after the restart (50 made)";
        cam_delete(&c);
    }
}

TEST_F(Capture, WithoutMicrophonesALiveToneIsSent) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returns.
    std::string keep = std::getenv("PULSE_SERVER");
    // No socket exists at this path, so listing the devices fails as it would without a sound
    // server.
    setenv("PULSE_SERVER", "unix:/nonexistent/kestrin/pulse/native", 1);
    audio_receiver ar;
    std::string err;
    ASSERT_TRUE(start_audio_receiver(ar, c.localport - 1, err)) << err;
    size_t mark = log_mark();
    int ok = cam_setup(&c, 1);
    // Restored before the first assertion on the result, so a failure here does not leave later
    // tests without their daemon.
    setenv("PULSE_SERVER", keep.c_str(), 1);
    ASSERT_EQ(ok, 1) << log_since(mark);
    // -1 marks a failed listing. The set-up must still succeed, with a live tone in place of the
    // microphone.
    EXPECT_EQ(c.num_mics, -1);
    EXPECT_EQ(c.mic_id, nullptr);
    EXPECT_EQ(element("mic_pulsesrc"), nullptr);
    GstElement* src = element("mic_audiotestsrc");
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(c.audio_src.get(), src);
    gint wave = -1;
    gboolean live = FALSE;
    g_object_get(src, "wave", &wave, "is-live", &live, nullptr);
    EXPECT_EQ(wave, 0);  // the generator's default
    EXPECT_TRUE(live);
    EXPECT_EQ(log_lines_with(mark, "cam    ::: Found -1 microphones.").size(), 1u) << log_since(mark);
    EXPECT_EQ(log_lines_with(mark, "cam    ::: No audio input devices found; using default.").size(), 1u);
    EXPECT_TRUE(wait_until([&] { return ar.decoded >= 10; }, 10000)) << received(ar);
}

TEST_F(Capture, MicrophoneChoiceWinsOverTheFirstEntry) {
    struct row {
        const char* chosen;
        const char* device;  // "(null)": the default source
    };
    // The last row names a microphone that does not exist: mic_id keeps the chosen name, but the
    // device stays unset, so the default source is used.
    const row rows[] = {{"Send_Mic_2", "mic2"}, {"Send_Mic_3", "mic3"}, {"No_Such_Mic", "(null)"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.chosen);
        c.selected_mic_id = r.chosen;
        size_t mark = log_mark();
        ASSERT_EQ(cam_setup(&c, 1), 1);
        EXPECT_STREQ(c.mic_id, r.chosen);
        EXPECT_EQ(str_prop(c.audio_src.get(), "device"), r.device);
        ASSERT_TRUE(playing());
        // current-device is what the daemon really connected. For the default source the test has
        // no name to expect, so the check is skipped.
        if (std::strcmp(r.device, "(null)") != 0) {
            EXPECT_TRUE(wait_until([&] { return str_prop(c.audio_src.get(), "current-device") == r.device; }, 5000))
                << str_prop(c.audio_src.get(), "current-device");
        }
        auto lines = log_lines_with(mark, "cam    ::: Setting device-name to ");
        ASSERT_FALSE(lines.empty());
        // Looks at the last such line, since the choice that counts is the final one.
        EXPECT_NE(lines.back().find(std::string("Setting device-name to ") + r.chosen), std::string::npos);
        cam_delete(&c);
    }
}

TEST_F(Capture, NextMicCyclesWrapsAndRestartsOnEachDevice) {
    audio_receiver ar;
    std::string err;
    ASSERT_TRUE(start_audio_receiver(ar, c.localport - 1, err)) << err;
    ASSERT_EQ(cam_setup(&c, 1), 1);
    ASSERT_TRUE(playing());
    ASSERT_STREQ(c.mic_id, "Send_Mic_1");
    // Drops the start-up messages, so that each switch below can be checked for exactly one
    // restart.
    restarts();
    // Set-up chose the first microphone, so three steps visit the second and third and wrap round
    // to the first.
    const char* order[][2] = {{"Send_Mic_2", "mic2"}, {"Send_Mic_3", "mic3"}, {"Send_Mic_1", "mic1"}};
    for (auto& want : order) {
        SCOPED_TRACE(want[0]);
        size_t mark = log_mark();
        next_mic(&c);
        EXPECT_STREQ(c.mic_id, want[0]);
        EXPECT_EQ(str_prop(c.audio_src.get(), "device"), want[1]);
        EXPECT_EQ(log_lines_with(mark, std::string("cam    ::: Setting next microphone to ") + want[0]).size(), 1u);
        EXPECT_EQ(restarts(), 1);
        EXPECT_TRUE(wait_until([&] { return str_prop(c.audio_src.get(), "current-device") == want[1]; }, 5000))
            << str_prop(c.audio_src.get(), "current-device");
        // Counted from after the switch, so sound received from the previous microphone cannot
        // satisfy the wait.
        int before = ar.decoded;
        EXPECT_TRUE(wait_until([&] { return ar.decoded >= before + 10; }, 5000)) << "sound stopped after the switch";
    }
    // A current name that is not listed: nothing happens.
    c.mic_id = "No_Such_Mic";
    size_t mark = log_mark();
    next_mic(&c);
    EXPECT_STREQ(c.mic_id, "No_Such_Mic");
    EXPECT_EQ(log_since(mark), "");
    EXPECT_EQ(restarts(), 0);
}

// A microphone chosen on the running capture is recorded: a rebuild of the capture (a sound
// server that came back, the next page) opens it again, not the first one.
TEST_F(Capture, AChosenMicrophoneSurvivesARebuildOfTheCapture) {
    ASSERT_EQ(cam_setup(&c, 1), 1);
    ASSERT_STREQ(c.mic_id, "Send_Mic_1");
    next_mic(&c);
    ASSERT_STREQ(c.mic_id, "Send_Mic_2");
    cam_delete(&c);
    ASSERT_EQ(cam_setup(&c, 1), 1);
    EXPECT_STREQ(c.mic_id, "Send_Mic_2");
    EXPECT_EQ(str_prop(c.audio_src.get(), "device"), "mic2");
    ASSERT_TRUE(playing());
    EXPECT_TRUE(wait_until([&] { return str_prop(c.audio_src.get(), "current-device") == "mic2"; }, 5000))
        << str_prop(c.audio_src.get(), "current-device");
}

TEST_F(Capture, NextCamCyclesWrapsAndRestartsOnlyWithTwoOrMore) {
    // Has to be set before cam_setup, which does the counting.
    setenv("KESTRIN_TESTCAM_COUNT", "3", 1);
    video_receiver vr;
    std::string err;
    ASSERT_TRUE(start_video_receiver(vr, c.localport, err)) << err;
    ASSERT_EQ(cam_setup(&c, 1), 1);
    ASSERT_EQ(c.num_cams, 3);
    ASSERT_EQ(c.cam_id, 0);
    ASSERT_TRUE(playing());
    restarts();
    guint first_colour = 0;
    // Each test camera draws in a colour of its own, which shows that the source itself changed
    // and not just cam_id.
    g_object_get(c.video_src.get(), "foreground-color", &first_colour, nullptr);
    std::set<guint> colours{first_colour};
    // Starts from camera 0, so the last step is the wrap; there the colour must be the first one
    // again.
    for (int want : {1, 2, 0}) {
        SCOPED_TRACE("camera " + std::to_string(want));
        size_t mark = log_mark();
        next_cam(&c);
        EXPECT_EQ(c.cam_id, want);
        EXPECT_EQ(log_lines_with(mark, "cam    ::: Setting new cam id " + std::to_string(want)).size(), 1u);
        EXPECT_EQ(restarts(), 1);
        guint colour = 0;
        g_object_get(c.video_src.get(), "foreground-color", &colour, nullptr);
        colours.insert(colour);
        if (want == 0) {
            EXPECT_EQ(colour, first_colour);
        }
        int before = vr.frames;
        EXPECT_TRUE(wait_until([&] { return vr.frames >= before + 5; }, 10000)) << "picture stopped after the switch";
    }
    // The wrap adds no new colour, so three distinct values mean that all three cameras differ.
    EXPECT_EQ(colours.size(), 3u) << "each camera shows its own picture";

    // set_cam changes the camera without touching the pipeline state.
    size_t mark = log_mark();
    set_cam(2, &c);
    EXPECT_EQ(c.cam_id, 2);
    EXPECT_EQ(log_lines_with(mark, "cam    ::: Using videotestsrc device-index 2").size(), 1u);
    EXPECT_EQ(restarts(), 0);
    cam_delete(&c);

    setenv("KESTRIN_TESTCAM_COUNT", "1", 1);
    // Forgets the earlier choice, so the set-up starts again from the first camera.
    c.cam_id = -1;
    ASSERT_EQ(cam_setup(&c, 1), 1);
    ASSERT_EQ(c.num_cams, 1);
    ASSERT_TRUE(playing());
    restarts();
    mark = log_mark();
    // With a single camera there is nothing to switch to: no log line and no restart. next_mic
    // behaves differently with one microphone, as the last test shows.
    next_cam(&c);
    EXPECT_EQ(c.cam_id, 0);
    EXPECT_EQ(log_since(mark), "");
    EXPECT_EQ(restarts(), 0);
}

TEST_F(Capture, SelectionOperationsWithoutAPipelineDoNothing) {
    // The fields look as if a camera were set up, but campipe is still null, and that alone must
    // make these calls return without a change or a log line.
    c.num_cams = 3;
    c.cam_id = 1;
    c.mic_id = "Send_Mic_1";
    size_t mark = log_mark();
    next_cam(&c);
    next_mic(&c);
    set_cam(2, &c);
    cam_restart(&c);
    EXPECT_EQ(c.cam_id, 1);
    EXPECT_STREQ(c.mic_id, "Send_Mic_1");
    EXPECT_EQ(log_since(mark), "");
    // The exception: the text is accepted and logged without a pipeline.
    cam_overlay_text(&c, "hello");
    EXPECT_EQ(log_lines_with(mark, "cam    ::: Set overlay text to 'hello'.").size(), 1u);
}

TEST_F(Capture, NextMicOnASingleMicrophoneSelectsItAgainAndRestarts) {
    // A second daemon with one microphone, used for this test only. It is destroyed when the test
    // body ends, before TearDown runs.
    private_pulse one;
    std::string err;
    ASSERT_TRUE(one.start(1, 1, err)) << err;
    setenv("PULSE_SERVER", one.server().c_str(), 1);
    ASSERT_EQ(cam_setup(&c, 1), 1);
    // Only stored here and checked at the end, after the environment is back in place.
    bool up = playing();
    EXPECT_EQ(c.num_mics, 1);
    EXPECT_STREQ(c.mic_id, "Send_Mic_1");
    restarts();
    size_t mark = log_mark();
    next_mic(&c);
    EXPECT_STREQ(c.mic_id, "Send_Mic_1");
    EXPECT_EQ(log_lines_with(mark, "cam    ::: Setting next microphone to Send_Mic_1").size(), 1u);
    // Choosing the same microphone again still takes the pipeline through a full restart.
    EXPECT_EQ(restarts(), 1);
    EXPECT_TRUE(playing());
    // Deleted here and not left to TearDown, so the pipeline lets go of this daemon while it is
    // still running.
    cam_delete(&c);
    // Later tests expect the suite's daemon with its three microphones.
    setenv("PULSE_SERVER", pulse->server().c_str(), 1);
    EXPECT_TRUE(up);
}

namespace {

// The factories from the microphone source down to the tee, following each element's output.
std::vector<std::string> microphone_chain(GstElement* src) {
    std::vector<std::string> out;
    auto e = util::GRef<GstElement>::ref(src);
    while (e) {
        out.push_back(GST_OBJECT_NAME(gst_element_get_factory(e.get())));
        if (out.back() == "tee" || out.size() > 10) break;
        auto pad = util::GRef<GstPad>::adopt(gst_element_get_static_pad(e.get(), "src"));
        auto peer = util::GRef<GstPad>::adopt(pad ? gst_pad_get_peer(pad.get()) : nullptr);
        e = util::GRef<GstElement>::adopt(peer ? gst_pad_get_parent_element(peer.get()) : nullptr);
    }
    return out;
}

}  // namespace

// "Reduce echo and background noise": off, the microphone reaches the tee through its caps
// and the mute; on, through a mix-down to mono and the processor, which takes the echo's
// delay from the pipelines' time lines and leaves the gain alone, and then the mute, so that
// the canceller keeps hearing the room while the microphone is muted.
TEST_F(Capture, TheVoiceProcessorIsOnlyThereWhenAskedFor) {
    const struct {
        int processing;
        std::vector<std::string> chain;
    } cases[] = {
        {0, {"pulsesrc", "capsfilter", "volume", "tee"}},
        {1, {"pulsesrc", "capsfilter", "audioconvert", "capsfilter", "webrtcdsp", "volume", "tee"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE("processing " + std::to_string(k.processing));
        c.voice_processing = k.processing;
        ASSERT_EQ(cam_setup(&c, 1), 1);
        ASSERT_TRUE(playing());
        EXPECT_EQ(microphone_chain(c.audio_src.get()), k.chain);
        if (GstElement* dsp = element("mic_webrtcdsp")) {
            gboolean agnostic = TRUE, echo = FALSE, noise = FALSE, gain = TRUE;
            gchar* probe = nullptr;
            g_object_get(dsp, "delay-agnostic", &agnostic, "echo-cancel", &echo, "noise-suppression", &noise,
                         "gain-control", &gain, "probe", &probe, nullptr);
            EXPECT_FALSE(agnostic);
            EXPECT_TRUE(echo);
            EXPECT_TRUE(noise);
            EXPECT_FALSE(gain);
            EXPECT_STREQ(probe, "kestrin_echoprobe");
            g_free(probe);
        }
        cam_delete(&c);
    }
}

namespace {

// A tone played into the test sound server's feed, which every test microphone hears.
struct tone_feed {
    util::GRef<GstElement> pipe;
    void start() {
        pipe = util::GRef<GstElement>::ref_sink(gst_parse_launch(
            "audiotestsrc is-live=true wave=sine freq=440 volume=0.5 ! pulsesink device=feed", nullptr));
        if (pipe) gst_element_set_state(pipe.get(), GST_STATE_PLAYING);
    }
    void stop() {
        if (pipe) gst_element_set_state(pipe.get(), GST_STATE_NULL);
        pipe.reset();
    }
    ~tone_feed() { stop(); }
};

GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo*, gpointer n) {
    ++*static_cast<std::atomic<int>*>(n);
    return GST_PAD_PROBE_OK;
}

}  // namespace

// The user's mute: what is sent turns to silence while the packets keep coming and the echo
// canceller keeps hearing the room; the choice holds through a device change, a sound server
// that dies and comes back (the microphone's source is rebuilt), and a new build of the whole
// pipeline, until the user unmutes.
TEST_F(Capture, AMutedMicrophoneSendsSilenceThroughRestartsAndRebuilds) {
    tone_feed tone;
    tone.start();
    ASSERT_TRUE(tone.pipe);
    audio_receiver ar;
    std::string err;
    ASSERT_TRUE(start_audio_receiver(ar, c.localport - 1, err)) << err;
    c.voice_processing = 1;
    ASSERT_EQ(cam_setup(&c, 1), 1);
    // The loudest sample of the next half second that is sent, once what was on its way has
    // passed; -1 when the sound stops coming.
    auto sent_peak = [&] {
        const int settle = ar.decoded + 15;
        if (!wait_until([&] { return ar.decoded >= settle; }, 5000)) return -1;
        ar.max_peak = 0;
        const int from = ar.decoded;
        if (!wait_until([&] { return ar.decoded >= from + 25; }, 5000)) return -1;
        return ar.max_peak.load();
    };
    constexpr int loud = 1000, silent = 50;  // -30 and -56 dB of full scale
    EXPECT_GT(sent_peak(), loud) << "the tone is sent";

    std::atomic<int> processed{0};
    GstElement* dsp = element("mic_webrtcdsp");
    if (dsp) {
        auto pad = util::GRef<GstPad>::adopt(gst_element_get_static_pad(dsp, "sink"));
        gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &processed, nullptr);
    }
    set_microphone_muted(&c, true);
    EXPECT_TRUE(microphone_muted(&c));
    const int processed_at_mute = processed;
    const int muted = sent_peak();
    EXPECT_GE(muted, 0) << "the packets stopped while muted: " << received(ar);
    EXPECT_LT(muted, silent) << "muted";
    if (dsp) EXPECT_GT(processed - processed_at_mute, 25) << "the echo canceller stopped hearing the microphone";

    // Another microphone: the pipeline restarts in place.
    ASSERT_TRUE(select_mic(&c, get_mic_by_name("Send_Mic_2", &c)));
    EXPECT_LT(sent_peak(), silent) << "after a device change";

    // The sound server dies and comes back: the microphone's source is made anew.
    tone.stop();
    GstElement* old_source = c.audio_src.get();
    size_t mark = log_mark();
    ASSERT_TRUE(pulse->kill_daemon());
    ASSERT_TRUE(pulse->restart(err)) << err;
    EXPECT_TRUE(wait_until([&] { return !log_lines_with(mark, "cam    ::: Microphone source rebuilt.").empty(); }, 15000))
        << log_since(mark);
    EXPECT_NE(c.audio_src.get(), old_source);
    tone.start();
    EXPECT_LT(sent_peak(), silent) << "after the sound server came back";

    // A new build of the whole pipeline.
    cam_delete(&c);
    ASSERT_EQ(cam_setup(&c, 1), 1);
    EXPECT_LT(sent_peak(), silent) << "after a new build";

    set_microphone_muted(&c, false);
    EXPECT_GT(sent_peak(), loud) << "unmuted";
}
