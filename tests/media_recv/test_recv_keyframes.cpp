// Key frames on the way in: which packets start one, what a waiting stream keeps, and the
// first picture that the running stream draws: whole, and from the key frame that the
// waiting stream saw, not a key-frame interval later.
#include <gtest/gtest.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "media/keyframe.h"
#include "media/receive.h"
#include "recv_support.h"
#include "util/clock.h"
#include "util/log.h"

using namespace recv_test;
using media::h264_packet;

namespace {

// An RTP packet: version 2, `csrcs` contributing sources, an optional one-word header
// extension, then the payload.
std::vector<std::uint8_t> rtp(std::vector<std::uint8_t> payload, std::uint32_t ts = 0, int csrcs = 0,
                              bool extension = false) {
    std::vector<std::uint8_t> p = {std::uint8_t(0x80 | (extension ? 0x10 : 0) | csrcs), 96, 0, 1,
                                   std::uint8_t(ts >> 24), std::uint8_t(ts >> 16), std::uint8_t(ts >> 8),
                                   std::uint8_t(ts), 0, 0, 0, 1};
    p.resize(p.size() + 4u * csrcs, 0);
    if (extension) p.insert(p.end(), {0xbe, 0xde, 0, 1, 0, 0, 0, 0});
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

GstBuffer* buffer_of(const std::vector<std::uint8_t>& bytes) {
    GstBuffer* b = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
    gst_buffer_fill(b, 0, bytes.data(), bytes.size());
    return b;
}

TEST(KeyFrames, PacketsAreToldApartByTheirPayload) {
    struct {
        const char* what;
        std::vector<std::uint8_t> packet;
        h264_packet want;
    } cases[] = {
        {"sequence parameter set", rtp({0x67, 0x64}), h264_packet::parameter_set},
        {"picture parameter set", rtp({0x68, 0xee}), h264_packet::parameter_set},
        {"key slice, whole", rtp({0x65, 0x88}), h264_packet::key_slice_start},
        {"other slice", rtp({0x41, 0x9a}), h264_packet::other},
        {"parameter sets aggregated", rtp({0x78, 0x00, 0x02, 0x67, 0x64}), h264_packet::parameter_set},
        {"key slice, first fragment", rtp({0x7c, 0x85, 0x88}), h264_packet::key_slice_start},
        {"key slice, later fragment", rtp({0x7c, 0x05, 0x88}), h264_packet::other},
        {"other slice, first fragment", rtp({0x7c, 0x81, 0x9a}), h264_packet::other},
        {"after two contributing sources", rtp({0x67, 0x64}, 0, 2), h264_packet::parameter_set},
        {"after a header extension", rtp({0x65, 0x88}, 0, 0, true), h264_packet::key_slice_start},
        {"no payload", rtp({}), h264_packet::not_h264},
        {"short aggregate", rtp({0x78, 0x00}), h264_packet::not_h264},
        {"not RTP", {0x00, 0x67, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x67}, h264_packet::not_h264},
        {"shorter than a header", {0x80, 96, 0}, h264_packet::not_h264},
    };
    for (const auto& c : cases)
        EXPECT_EQ(media::h264_classify(c.packet.data(), c.packet.size()), c.want) << c.what;
}

TEST(KeyFrames, TheKeeperHoldsTheLatestKeyFrameOnAndStaysBounded) {
    gst_init(nullptr, nullptr);
    media::key_frame_keeper k;
    auto feed = [&](std::vector<std::uint8_t> payload, std::uint32_t ts) {
        GstBuffer* b = buffer_of(rtp(std::move(payload), ts));
        k.keep(b);
        gst_buffer_unref(b);
    };
    const std::vector<std::uint8_t> sps = {0x67, 1}, pps = {0x68, 1}, idr_start = {0x7c, 0x85, 1},
                                    idr_rest = {0x7c, 0x05, 1}, idr_second_slice = {0x65, 1}, p = {0x41, 1};

    feed(p, 1);  // the middle of a group of pictures: nothing to start from
    feed(p, 2);
    EXPECT_TRUE(k.take().empty());

    for (auto* part : {&sps, &pps, &idr_start, &idr_rest, &idr_second_slice}) feed(*part, 10);
    feed(p, 11);
    feed(p, 12);
    EXPECT_EQ(k.take().size(), 7u) << "a key frame of two slices and what followed it";

    for (auto* part : {&sps, &pps, &idr_start}) feed(*part, 20);
    feed(p, 21);
    for (auto* part : {&sps, &pps, &idr_start}) feed(*part, 30);  // the next key frame replaces it
    feed(p, 31);
    EXPECT_EQ(k.take().size(), 4u);

    feed(sps, 40);
    for (std::size_t i = 0; i < media::key_frame_keeper::max_packets + 10; ++i) feed(p, 41);
    EXPECT_TRUE(k.take().empty()) << "a key frame too far back is given up";
    feed(sps, 50);
    feed(p, 51);
    for (std::size_t i = 0; i < media::key_frame_keeper::max_packets + 10; ++i) feed(p, 52);
    feed(sps, 60);
    feed(p, 61);
    EXPECT_EQ(k.take().size(), 2u) << "a new key frame starts keeping again after an overflow";
}

TEST(KeyFrames, OnlyWholePicturesFromAKeyFrameOnPassTheGate) {
    // Each step: a packet (seq, RTP time, marker) and, when the depayloader hands a picture
    // on in that call, whether it is a key frame and whether the gate must pass it.
    enum hand { none, key, delta };
    struct step {
        std::uint16_t seq;
        std::uint32_t ts;
        bool marker;
        hand picture;
        bool pass;
    };
    struct {
        const char* what;
        std::vector<step> steps;
    } cases[] = {
        {"whole pictures from a key frame on",
         {{1, 10, false, none, false}, {2, 10, true, key, true}, {3, 20, true, delta, true}}},
        {"nothing before the first key frame",
         {{1, 10, true, delta, false}, {2, 20, true, delta, false}, {3, 30, true, key, true}}},
        {"a key frame that lost a packet, and what refers to it",
         {{1, 10, false, none, false},
          {3, 10, true, key, false},
          {4, 20, true, delta, false},
          {5, 30, false, none, false},
          {6, 30, true, key, true},
          {7, 40, true, delta, true}}},
        {"a picture whose marker was lost is handed on with the next one's first packet",
         {{1, 10, true, key, true}, {2, 20, false, none, false}, {4, 30, false, delta, false},
          {5, 30, true, delta, false}, {6, 40, true, key, true}}},
        {"a picture handed on without a marker is whole when nothing was lost",
         {{1, 10, false, none, false}, {2, 20, false, key, true}, {3, 20, true, delta, true}}},
        {"sequence numbers wrap",
         {{65534, 10, false, none, false}, {65535, 10, false, none, false}, {0, 10, true, key, true},
          {1, 20, true, delta, true}}},
    };
    for (const auto& c : cases) {
        media::whole_picture_gate gate;
        int i = 0;
        for (const step& st : c.steps) {
            gate.packet(st.seq, st.ts, st.marker);
            if (st.picture != none)
                EXPECT_EQ(gate.pass_picture(st.picture == key), st.pass) << c.what << ", step " << i;
            ++i;
        }
    }
}

// The first picture a stream's decoder puts out, the luma of it, and how many key frames
// the sender had sent by then.
struct first_picture {
    std::mutex mu;
    bool seen = false;
    int width = 0, height = 0;
    std::vector<std::uint8_t> luma;
    int key_frames_sent = 0;
};

// What the sender did: key frames sent, and packets held back from the middle of some.
struct sender_record {
    std::atomic<int> key_frames{0};
    std::vector<int> damaged;  // numbers (from 1) of the key frames that lose packets
    std::uint32_t key_ts = 0;
    int packet_in_key = 0;
    std::atomic<int> dropped{0};
};

first_picture* picture_wanted = nullptr;
sender_record* sender_seen = nullptr;
video_new_pipeline_fn window_cb = nullptr;

GstPadProbeReturn on_decoded(GstPad* pad, GstPadProbeInfo* info, gpointer) {
    first_picture* f = picture_wanted;
    if (!f) return GST_PAD_PROBE_REMOVE;
    util::GstCapsPtr caps(gst_pad_get_current_caps(pad));
    GstVideoInfo vi;
    GstVideoFrame frame;
    if (!caps || !gst_video_info_from_caps(&vi, caps.get()) ||
        !gst_video_frame_map(&frame, &vi, GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ))
        return GST_PAD_PROBE_OK;
    std::lock_guard<std::mutex> lock(f->mu);
    f->width = GST_VIDEO_FRAME_WIDTH(&frame);
    f->height = GST_VIDEO_FRAME_HEIGHT(&frame);
    const auto* y = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    for (int r = 0; r < f->height; ++r) f->luma.insert(f->luma.end(), y + r * stride, y + r * stride + f->width);
    f->key_frames_sent = sender_seen ? sender_seen->key_frames.load() : 0;
    f->seen = true;
    gst_video_frame_unmap(&frame);
    return GST_PAD_PROBE_REMOVE;
}

void on_element_added(GstBin*, GstElement* e, gpointer) {
    if (g_strcmp0(GST_OBJECT_NAME(e), "kestrin_avdec_h264") != 0) return;
    auto pad = util::GRef<GstPad>::adopt(gst_element_get_static_pad(e, "src"));
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, on_decoded, nullptr, nullptr);
}

void watch_build(vid* v, void* data) {
    if (window_cb) window_cb(v, data);
    g_signal_connect(v->pipe.get(), "element-added", G_CALLBACK(on_element_added), nullptr);
}

GstPadProbeReturn on_sent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* r = static_cast<sender_record*>(data);
    GstMapInfo m;
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!gst_buffer_map(b, &m, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    const h264_packet k = media::h264_classify(m.data, m.size);
    const std::uint32_t ts = media::rtp_timestamp(m.data, m.size);
    gst_buffer_unmap(b, &m);
    if (media::h264_starts_key_frame(k) && (r->key_frames == 0 || ts != r->key_ts)) {
        r->key_ts = ts;
        r->packet_in_key = 0;
        ++r->key_frames;
    } else {
        ++r->packet_in_key;
    }
    const bool damaged = std::find(r->damaged.begin(), r->damaged.end(), r->key_frames.load()) != r->damaged.end();
    // Packets 4 to 6 of a key frame are slices of it: its parameter sets come first.
    if (damaged && ts == r->key_ts && r->packet_in_key >= 4 && r->packet_in_key < 7) {
        ++r->dropped;
        return GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

// The sender's still test picture, as the sender makes it before encoding.
std::vector<std::uint8_t> reference_luma(int w, int h) {
    std::vector<std::uint8_t> out;
    GstElement* p = gst_parse_launch(("videotestsrc pattern=smpte100 num-buffers=1 ! video/x-raw,format=I420,width=" +
                                      std::to_string(w) + ",height=" + std::to_string(h) + " ! appsink name=s")
                                         .c_str(),
                                     nullptr);
    if (!p) return out;
    gst_element_set_state(p, GST_STATE_PAUSED);
    gst_element_get_state(p, nullptr, nullptr, 5 * GST_SECOND);
    auto sink = util::GRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(p), "s"));
    GstSample* sample = nullptr;
    g_signal_emit_by_name(sink.get(), "pull-preroll", &sample);
    if (sample) {
        GstVideoInfo vi;
        GstVideoFrame frame;
        if (gst_video_info_from_caps(&vi, gst_sample_get_caps(sample)) &&
            gst_video_frame_map(&frame, &vi, gst_sample_get_buffer(sample), GST_MAP_READ)) {
            const auto* y = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
            const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
            for (int r = 0; r < h; ++r) out.insert(out.end(), y + r * stride, y + r * stride + w);
            gst_video_frame_unmap(&frame);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    return out;
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (std::size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (se / a.size()));
}

class FirstPicture : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(init_gui());
        test_window::get().install();
        window_cb = video_new_pipeline_cb;
        video_new_pipeline_cb = watch_build;
        v = std::make_unique<vid>();
        v->udp_timeout = 2000000000ull;
        picture_wanted = &picture;
        sender_seen = &sent;
        mark = log_mark();
    }
    void TearDown() override {
        stop_pipeline(sender);
        video_kill_pipeline(v.get());
        picture_wanted = nullptr;
        sender_seen = nullptr;
        video_new_pipeline_cb = window_cb;
        util::clock_reset();
        EXPECT_EQ(off_thread.lines(), "") << "streaming threads wrote to the log";
    }
    // The remote stream on a plain UDP port, waiting for its first packet, as in the echo test.
    void remote_waits_on(int port) {
        v->s1.vport = 0;
        v->s2.vport = port;
        v->s2.aport = 0;
        v->s2.audioasvideo = 0;
        v->s2.state = stream_state::not_started;
        video_init_pipeline_extra(v.get(), nullptr);
        ASSERT_EQ(v->s2.state, stream_state::waiting);
    }
    // A still picture at 640 x 480, a key frame every `interval` pictures, sent as the client's
    // capture pipeline sends (parameter sets before each key frame), in small packets so that
    // each key frame is many.
    void start_sender(int port, int interval) {
        sender = start_pipeline(
            "videotestsrc is-live=true pattern=smpte100 ! video/x-raw,format=I420,width=640,height=480,framerate=30/1 "
            "! x264enc tune=zerolatency speed-preset=faster key-int-max=" +
                std::to_string(interval) +
                " ! rtph264pay name=pay pt=96 config-interval=-1 mtu=400 ! udpsink sync=false host=127.0.0.1 port=" +
                std::to_string(port),
            [&](GstElement* p) {
                auto pay = util::GRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(p), "pay"));
                auto pad = util::GRef<GstPad>::adopt(gst_element_get_static_pad(pay.get(), "src"));
                gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, on_sent, &sent, nullptr);
            });
        ASSERT_NE(sender, nullptr);
    }
    bool wait_for_picture(int ms) {
        return pump_until(v.get(), ms, [&] {
            std::lock_guard<std::mutex> lock(picture.mu);
            return picture.seen;
        });
    }

    off_thread_log_watch off_thread;
    std::unique_ptr<vid> v;
    GstElement* sender = nullptr;
    first_picture picture;
    sender_record sent;
    size_t mark = 0;
};

TEST_F(FirstPicture, IsDecodedFromTheKeyFrameThatTheWaitingStreamSaw) {
    // A key frame only every five seconds: a picture that waits for the next one is plain.
    const int port = 47311;
    remote_waits_on(port);
    start_sender(port, 150);
    ASSERT_TRUE(wait_for_picture(15000)) << "key frames sent " << sent.key_frames << "\n" << log_since(mark);
    {
        std::lock_guard<std::mutex> lock(picture.mu);
        EXPECT_EQ(picture.key_frames_sent, 1) << "the first picture waited for a later key frame\n" << log_since(mark);
        EXPECT_GT(psnr(picture.luma, reference_luma(picture.width, picture.height)), 30.0);
    }
    // And the pictures after it follow without a break: nothing was lost between the kept
    // packets and the live ones, so nothing waits for the next key frame.
    buffer_counter decoded;
    ASSERT_TRUE(decoded.attach(element(v.get(), "kestrin_avdec_h264"), "src"));
    const int keys_before = sent.key_frames;
    EXPECT_TRUE(pump_until(v.get(), 10000, [&] { return decoded.n >= 30; })) << "decoded " << decoded.n;
    EXPECT_EQ(sent.key_frames, keys_before) << "the pictures waited for the next key frame";
    const std::string log = log_since(mark);
    EXPECT_NE(log.find("video  ::: Setting room mode and resetting."), std::string::npos) << log;
    EXPECT_NE(log.find("video  ::: Starting kestrin with the "), std::string::npos) << log;
}

TEST_F(FirstPicture, IsWholeWhenTheKeyFramesBeforeItLostPackets) {
    // The first two key frames lose slices; only the third can be drawn whole.
    const int port = 47312;
    sent.damaged = {1, 2};
    remote_waits_on(port);
    start_sender(port, 15);
    ASSERT_TRUE(wait_for_picture(15000)) << "key frames sent " << sent.key_frames << "\n" << log_since(mark);
    std::lock_guard<std::mutex> lock(picture.mu);
    EXPECT_GT(sent.dropped, 0);
    const double db = psnr(picture.luma, reference_luma(picture.width, picture.height));
    EXPECT_GT(db, 30.0) << "the first picture drawn is broken (" << db << " dB), after key frame "
                        << picture.key_frames_sent;
    EXPECT_GE(picture.key_frames_sent, 3);
}

TEST_F(FirstPicture, AfterAGapTheFirstKeyFrameOfTheResumedMediaIsDrawn) {
    const int port = 47313;
    remote_waits_on(port);
    start_sender(port, 150);
    ASSERT_TRUE(wait_for_picture(15000)) << log_since(mark);

    // The remote party falls silent, long enough for the silence check, then sends again
    // from a fresh start: its first packets are a key frame.
    stop_pipeline(sender);
    util::clock_advance(3);
    ASSERT_TRUE(pump_until(v.get(), 5000, [&] { return v->s2.state == stream_state::waiting; })) << log_since(mark);
    EXPECT_NE(log_since(mark).find("video  ::: remote video timeout; resetting"), std::string::npos);
    {
        std::lock_guard<std::mutex> lock(picture.mu);
        picture.seen = false;
        picture.luma.clear();
    }
    sent.key_frames = 0;
    start_sender(port, 150);
    ASSERT_TRUE(wait_for_picture(15000)) << "key frames sent " << sent.key_frames << "\n" << log_since(mark);
    std::lock_guard<std::mutex> lock(picture.mu);
    EXPECT_EQ(picture.key_frames_sent, 1) << "the picture came back a key-frame interval late";
    EXPECT_GT(psnr(picture.luma, reference_luma(picture.width, picture.height)), 30.0);
}

}  // namespace
