// Device discovery against the test environment's PulseAudio daemon and the test camera
// provider: camera probing, the microphone and speaker lists, look-ups and speaker cycling.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "media/devices.h"
#include "media_send/send_support.h"
#include "util/log.h"

using namespace send_test;

namespace {

class Devices : public testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
    void TearDown() override {
        unsetenv("KESTRIN_TESTCAM_BROKEN");
        setenv("KESTRIN_TESTCAM_COUNT", "1", 1);
    }
};

std::vector<std::string> names(const device& head) {
    std::vector<std::string> out;
    for (const device* e = &head; e && e->guid; e = e->next) out.push_back(e->name);
    return out;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (auto& x : v) s += "[" + x + "] ";
    return s;
}

}  // namespace

TEST_F(Devices, CameraProbingCountsConsecutiveWorkingCameras) {
    struct row {
        const char* count;
        const char* broken;
        int expect;
        int works_lines;       // "Camera id %d works" lines
        int failed_index;      // index in "Number of cameras found: %d", -1 for none
        bool limit_line;       // "w: Not checking more than 5 cameras."
    };
    const row rows[] = {
        {"1", "", 1, 1, 1, false},
        {"2", "", 2, 2, 2, false},
        {"3", "2", 2, 2, 2, false},   // a camera that cannot be opened ends the count
        {"8", "", 6, 6, -1, true},    // never more than six
        {"6", "", 6, 6, -1, true},
        {"0", "", -1, 0, 0, false},
        {"2", "0", -1, 0, 0, false},  // none at index 0, one at index 1: none counted
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("cameras ") + r.count + " broken '" + r.broken + "'");
        setenv("KESTRIN_TESTCAM_COUNT", r.count, 1);
        setenv("KESTRIN_TESTCAM_BROKEN", r.broken, 1);
        size_t mark = log_mark();
        EXPECT_EQ(get_cams(), r.expect);
        std::string log = log_since(mark);
        EXPECT_EQ(int(log_lines_with(mark, "cam    ::: Camera id ").size()), r.works_lines) << log;
        auto failed = log_lines_with(mark, "cam    ::: Number of cameras found: ");
        if (r.failed_index < 0) {
            EXPECT_TRUE(failed.empty()) << log;
        } else {
            ASSERT_EQ(failed.size(), 1u) << log;
            EXPECT_NE(failed[0].find("found: " + std::to_string(r.failed_index)), std::string::npos) << log;
        }
        EXPECT_EQ(log_lines_with(mark, "cam    ::: w: Not checking more than 5 cameras.").size(), r.limit_line ? 1u : 0u)
            << log;
        EXPECT_EQ(log_lines_with(mark, "cam    ::: w: No camera found.").size(), r.expect < 0 ? 1u : 0u) << log;
        if (r.expect > 0) {
            EXPECT_EQ(log_lines_with(mark, "Num cameras found: " + std::to_string(r.expect)).size(), 1u) << log;
        }
    }
}

TEST_F(Devices, MicrophonesLeaveOutMonitorSources) {
    cam c;
    size_t mark = log_mark();
    int n = get_mics(&c);
    auto list = names(c.dev_in);
    ASSERT_GE(n, 1) << log_since(mark);
    EXPECT_EQ(n, int(list.size()));
    for (auto& name : list) EXPECT_EQ(name.rfind("Monitor of", 0), std::string::npos) << joined(list);
    device* mic = get_mic_by_name("Test_Microphone", &c);
    ASSERT_NE(mic, nullptr) << joined(list);
    EXPECT_STREQ(mic->guid, "mic1");
    EXPECT_EQ(log_lines_with(mark, "cam    ::: Discovering input audio devices.").size(), 1u);
    EXPECT_EQ(log_lines_with(mark, "cam    ::: Found input device guid mic1 with name Test_Microphone").size(), 1u)
        << log_since(mark);
    EXPECT_EQ(int(log_lines_with(mark, "cam    ::: Found input device guid ").size()), n);
}

TEST_F(Devices, SpeakersListedInServerOrderWithTheirPulseNames) {
    vid v;
    size_t mark = log_mark();
    int n = get_spks(&v);
    auto list = names(v.dev_out);
    ASSERT_GE(n, 3) << log_since(mark);
    EXPECT_EQ(n, int(list.size()));
    device* one = get_spk_by_name("Test_Speakers_One", &v);
    device* two = get_spk_by_name("Test_Speakers_Two", &v);
    ASSERT_TRUE(one && two) << joined(list);
    EXPECT_STREQ(one->guid, "spk1");
    EXPECT_STREQ(two->guid, "spk2");
    // Enumeration order is the server's: spk1 was loaded before spk2.
    bool seen_one = false;
    for (const device* e = &v.dev_out; e && e->guid; e = e->next) {
        if (e == one) seen_one = true;
        if (e == two) {
            EXPECT_TRUE(seen_one) << joined(list);
        }
    }
    EXPECT_EQ(log_lines_with(mark, "video  ::: Discovering output audio devices.").size(), 1u);
    EXPECT_EQ(log_lines_with(mark, "video  ::: Found output device guid spk2 with name Test_Speakers_Two").size(), 1u);
}

TEST_F(Devices, EnumeratingAgainKeepsEveryPointerValidAndAllocatesNothing) {
    vid v;
    ASSERT_GE(get_spks(&v), 3);
    device* two = get_spk_by_name("Test_Speakers_Two", &v);
    ASSERT_NE(two, nullptr);
    v.spk_id = two->name;
    v.spk_guid = two->guid;
    std::vector<const device*> entries;
    for (const device* e = &v.dev_out; e && e->guid; e = e->next) entries.push_back(e);
    for (int i = 0; i < 20; ++i) ASSERT_GE(get_spks(&v), 3);
    // The same devices give back the same entries and texts.
    std::vector<const device*> again;
    for (const device* e = &v.dev_out; e && e->guid; e = e->next) again.push_back(e);
    EXPECT_EQ(entries, again);
    EXPECT_EQ(get_spk_by_name("Test_Speakers_Two", &v), two);
    EXPECT_STREQ(v.spk_id, "Test_Speakers_Two");
    EXPECT_STREQ(v.spk_guid, "spk2");
}

TEST_F(Devices, LookupsAreExactAndFirstMatchWins) {
    cam c;
    ASSERT_GE(get_mics(&c), 1);
    struct row {
        const char* name;
        const char* guid;  // nullptr: no match
    };
    const row rows[] = {
        {"Test_Microphone", "mic1"},
        {"test_microphone", nullptr},
        {"Test_Microphon", nullptr},
        {"Test_Microphone ", nullptr},
        {"", nullptr},
        {"Monitor of Test_Speakers_One", nullptr},
        {nullptr, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name ? r.name : "(null)");
        device* d = get_mic_by_name(r.name, &c);
        if (r.guid) {
            ASSERT_NE(d, nullptr);
            EXPECT_STREQ(d->guid, r.guid);
        } else {
            EXPECT_EQ(d, nullptr);
        }
    }
    vid v;
    ASSERT_GE(get_spks(&v), 1);
    EXPECT_EQ(get_spk_by_name("Test_Speakers_one", &v), nullptr);
    EXPECT_EQ(get_spk_by_name(nullptr, &v), nullptr);
    ASSERT_NE(get_spk_by_name("Microphone_Feed", &v), nullptr);
    EXPECT_STREQ(get_spk_by_name("Microphone_Feed", &v)->guid, "micfeed");
}

TEST_F(Devices, AnUnreachableSoundServerIsAFailedMonitor) {
    const char* saved = std::getenv("PULSE_SERVER");
    std::string keep = saved ? saved : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/kestrin/pulse/native", 1);
    cam c;
    vid v;
    size_t mark = log_mark();
    int mics = get_mics(&c);
    int spks = get_spks(&v);
    if (saved) setenv("PULSE_SERVER", keep.c_str(), 1);
    else unsetenv("PULSE_SERVER");
    EXPECT_EQ(mics, -1) << log_since(mark);
    EXPECT_EQ(spks, -1) << log_since(mark);
    EXPECT_EQ(c.dev_in.name, nullptr);
    EXPECT_EQ(c.dev_in.guid, nullptr);
    EXPECT_EQ(v.dev_out.guid, nullptr);
    EXPECT_EQ(log_lines_with(mark, "cam    ::: e: Failed to start the audio device monitor").size(), 1u);
    EXPECT_EQ(log_lines_with(mark, "video  ::: e: Failed to start the audio device monitor").size(), 1u);
}

namespace {

// A receive-like pipeline with the remote stream's speaker sink, as next_spk expects.
struct speaker_pipe {
    vid v;
    GstElement* pipe = nullptr;
    explicit speaker_pipe() {
        pipe = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("vidpipe")));
        GstElement* src = gst_element_factory_make("audiotestsrc", nullptr);
        g_object_set(src, "is-live", TRUE, "volume", 0.1, nullptr);
        GstElement* sink = gst_element_factory_make("pulsesink", "audio_pulsesink");
        gst_bin_add_many(GST_BIN(pipe), src, sink, nullptr);
        gst_element_link(src, sink);
        v.pipe = util::GRef<GstElement>::ref(pipe);  // the record holds a reference of its own
        v.s2.audio.sink = util::GRef<GstElement>::ref(sink);  // and of its own to the sink
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &buffers, nullptr);
        gst_object_unref(pad);
    }
    static GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo*, gpointer n) {
        static_cast<std::atomic<int>*>(n)->fetch_add(1);
        return GST_PAD_PROBE_OK;
    }
    // Buffers that reached the sink: once there is one, the sink has its sound server stream.
    // Before that, "current-device" can name a device that plays nothing of ours.
    std::atomic<int> buffers{0};
    // Lists the speakers and starts playing on the first; the number of speakers, or -1 when
    // the pipeline does not start.
    int play_on_first_speaker() {
        int n = get_spks(&v);
        if (n < 1) return n;
        v.spk_id = v.dev_out.name;
        v.spk_guid = v.dev_out.guid;
        g_object_set(v.s2.audio.sink.get(), "device", v.spk_guid, nullptr);
        return gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ? -1 : n;
    }
    ~speaker_pipe() {
        gst_element_set_state(pipe, GST_STATE_NULL);
        gst_object_unref(pipe);
    }
    // True when the pipeline went from null to ready since the last call: it was restarted.
    bool restarted() {
        GstBus* bus = gst_element_get_bus(pipe);
        bool seen = false;
        while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_STATE_CHANGED)) {
            if (GST_MESSAGE_SRC(m) == GST_OBJECT(pipe)) {
                GstState old_s, new_s;
                gst_message_parse_state_changed(m, &old_s, &new_s, nullptr);
                if (old_s == GST_STATE_NULL && new_s == GST_STATE_READY) seen = true;
            }
            gst_message_unref(m);
        }
        gst_object_unref(bus);
        return seen;
    }
    std::string current_device() {
        gchar* d = nullptr;
        g_object_get(v.s2.audio.sink.get(), "current-device", &d, nullptr);
        std::string s = d ? d : "";
        g_free(d);
        return s;
    }
};

}  // namespace

TEST_F(Devices, NextSpeakerCyclesWrapsAndRestartsOnThatDevice) {
    speaker_pipe sp;
    vid& v = sp.v;
    int n = sp.play_on_first_speaker();
    ASSERT_GE(n, 3);
    ASSERT_TRUE(wait_until([&] { return sp.buffers > 0 && sp.current_device() == v.spk_guid; }, 5000))
        << sp.buffers << " buffers, playing on '" << sp.current_device() << "'";
    sp.restarted();

    std::vector<const device*> order;
    for (const device* e = &v.dev_out; e && e->guid; e = e->next) order.push_back(e);
    for (int step = 1; step <= n; ++step) {
        const device* want = order[step % n];  // the last step wraps to the head
        SCOPED_TRACE("step " + std::to_string(step) + " to " + want->name);
        size_t mark = log_mark();
        next_spk(&v);
        EXPECT_EQ(v.spk_id, want->name);
        EXPECT_EQ(v.spk_guid, want->guid);
        EXPECT_EQ(log_lines_with(mark, std::string("video  ::: Setting next speaker to ") + want->name + ", " + want->guid)
                      .size(),
                  1u);
        EXPECT_TRUE(wait_until([&] { return sp.restarted(); }, 3000));
        EXPECT_TRUE(wait_until([&] { return sp.current_device() == want->guid; }, 5000))
            << "playing on '" << sp.current_device() << "'";
    }
}

TEST_F(Devices, NextSpeakerRightAfterAnOutsideChangeOfTheStreamStillMoves) {
    // The desktop's sound settings change the stream (its volume here) just before the next
    // speaker is picked: the sound server's event for that change must not take the restart
    // back to the old speaker.
    speaker_pipe sp;
    vid& v = sp.v;
    int n = sp.play_on_first_speaker();
    ASSERT_GE(n, 2);
    // The event lands in the restart's short window only now and then: many steps.
    for (int step = 1; step <= 20 * n; ++step) {
        const char* from = v.spk_guid;
        ASSERT_TRUE(wait_until([&] { return sp.buffers > 0 && sp.current_device() == from; }, 5000))
            << "before step " << step << ": playing on '" << sp.current_device() << "'";
        g_object_set(v.s2.audio.sink.get(), "volume", step % 2 ? 0.5 : 0.25, nullptr);
        sp.buffers = 0;
        next_spk(&v);
        ASSERT_TRUE(wait_until([&] { return sp.buffers > 0 && sp.current_device() == v.spk_guid; }, 5000))
            << "step " << step << " from '" << from << "' to '" << v.spk_guid << "': playing on '"
            << sp.current_device() << "'";
    }
}

TEST_F(Devices, NextSpeakerWithAnUnknownCurrentNameDoesNothing) {
    speaker_pipe sp;
    vid& v = sp.v;
    ASSERT_GE(get_spks(&v), 1);
    ASSERT_NE(gst_element_set_state(sp.pipe, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(wait_until([&] { return !sp.current_device().empty(); }, 5000));
    sp.restarted();
    for (const char* current : {"No_Such_Speaker", static_cast<const char*>(nullptr)}) {
        v.spk_id = current;
        v.spk_guid = nullptr;
        size_t mark = log_mark();
        next_spk(&v);
        EXPECT_EQ(v.spk_id, current);
        EXPECT_EQ(v.spk_guid, nullptr);
        EXPECT_EQ(log_since(mark), "");
        wait_until([] { return false; }, 200);
        EXPECT_FALSE(sp.restarted());
    }
}

TEST_F(Devices, TestCameraPluginLoadsInAnyProcessFromThePluginPath) {
    // The same file serves the installed executable: a fresh process that only has the
    // plug-in path finds the cameras.
    gchar* out = nullptr;
    gchar* errout = nullptr;
    gint status = -1;
    const gchar* argv[] = {"env", "KESTRIN_TESTCAM_COUNT=2", "gst-device-monitor-1.0", "Video/Source", nullptr};
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                             &errout, &status, nullptr));
    std::string text = out ? out : "";
    g_free(out);
    g_free(errout);
    EXPECT_NE(text.find("Kestrin Test Camera 0"), std::string::npos) << text;
    EXPECT_NE(text.find("Kestrin Test Camera 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("Kestrin Test Camera 2"), std::string::npos) << text;
    EXPECT_NE(text.find("Video/Source"), std::string::npos) << text;
}
