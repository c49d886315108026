// ICE behind a NAT: the client side runs in a home namespace behind a masquerading router
// with port randomisation; coturn and the remote party's sender run in the facility
// namespace. The namespaces are this test's own (tools/netns.sh with a private id).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "media/ice.h"
#include "media/receive.h"
#include "nat_lab.h"
#include "recv_support.h"
#include "support/phase.h"
#include "util/clock.h"
#include "util/log.h"

using namespace recv_test;

namespace {

constexpr const char* facility_addr = lab_facility_addr;
constexpr const char* nat_outside_addr = lab_nat_outside_addr;
// The client's own address in the home namespace, which the tests expect as the host candidate.
constexpr const char* client_addr = "10.200.1.2";

// The namespaces and coturn, for the whole run.
nat_lab& lab() {
    // Built on first use, so the environment and the tests share one lab whatever the order of
    // static initialisation.
    static nat_lab l;
    return l;
}

// A UDP socket in the facility namespace on the STUN server's own address and port beside
// coturn, connected to one client address (see nat_lab::facility_socket).
int facility_socket(const std::string& peer, int peer_port) { return lab().facility_socket(peer, peer_port); }

// Runs before the first test and moves the main thread into the home namespace, so the sockets and
// threads that libnice and GStreamer create later start out behind the NAT.
class nat_env : public testing::Environment {
public:
    void SetUp() override {
        // The process id keeps parallel runs apart and the modulus keeps the name short: process
        // 1234567 gets the id mr34567 and the namespace home-mr34567.
        ASSERT_TRUE(lab().up("mr" + std::to_string(getpid() % 100000))) << lab().error();
    }
    void TearDown() override { lab().down(); }
};
// Registered while statics are initialised, ahead of the test run; GoogleTest owns and deletes the
// object.
[[maybe_unused]] testing::Environment* const env = testing::AddGlobalTestEnvironment(new nat_env);

int local_port(GSocket* s) {
    GSocketAddress* a = g_socket_get_local_address(s, nullptr);
    if (!a) return -1;
    int p = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(a));
    g_object_unref(a);
    return p;
}

// True when nothing of ours is bound to this UDP port of the client's address.
bool port_free(int port) {
    // No address or port reuse is set, so the bind fails for as long as another socket holds the
    // port. The caller must be in the home namespace, where client_addr exists.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, client_addr, &a.sin_addr);
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Fixture for a run of the client side against one agent per test suite. The agent works on the
// default main context, so its progress depends on the test pumping. Stream ids come from the
// shared agent, and tests therefore compare ids with each other and not with fixed numbers.
class Ice : public testing::Test {
protected:
    static NiceAgent* agent;
    static void SetUpTestSuite() {
        // Without a display the agent stays null, and SetUp reports the reason for each test.
        if (!init_gui()) return;
        agent = create_agent(facility_addr, 3478, g_main_context_default());
    }
    void SetUp() override {
        ASSERT_TRUE(init_gui()) << "no display";
        ASSERT_NE(agent, nullptr);
        test_window::get().install();
        dbg("test   ::: %s", testing::UnitTest::GetInstance()->current_test_info()->name());
        // Taken after the line naming the test, so log() begins with what the test itself causes.
        mark = log_mark();
    }
    void TearDown() override {
        // Senders stop first, then the client's pipeline, so that its streaming threads have ended
        // before their log lines are judged. Resetting the clock undoes the test's clock_advance
        // calls for the next test.
        for (auto& s : senders) stop_pipeline(s);
        if (v) video_kill_pipeline(v.get());
        util::clock_reset();
        EXPECT_EQ(off_thread.lines(), "") << "streaming threads wrote to the log";
    }
    // Waits until the stream has a selected pair; its port, or 0.
    int wait_port(unsigned id, char* addr = nullptr, int ms = 5000) {
        int port = 0;
        // The port is both the condition and the result, so a timeout returns 0. A null v is fine:
        // then the main context alone is pumped, which is enough for gathering.
        pump_until(v.get(), ms, [&] { return (port = get_selected_port(agent, id, nullptr, addr)) != 0; });
        return port;
    }
    std::string log() const { return log_since(mark); }

    // Declared first and so destroyed last: the watch still covers the destruction of v.
    off_thread_log_watch off_thread;
    size_t mark = 0;
    std::unique_ptr<vid> v;
    std::vector<GstElement*> senders;
};
NiceAgent* Ice::agent = nullptr;

TEST_F(Ice, SelectedPortIsTheServerReflexiveAddressBehindTheNat) {
    // Read from the start of the log, because the agent was created in SetUpTestSuite, before the
    // mark.
    EXPECT_NE(log_since(0).find("nice   ::: Using stun server '[10.200.2.2]:3478'"), std::string::npos);
    const unsigned id = create_rtp_stream(agent);
    ASSERT_NE(id, 0u);
    // Nothing has pumped the main context since the stream was created, so the end of gathering
    // cannot have been handled yet.
    EXPECT_EQ(get_selected_port(agent, id, nullptr, nullptr), 0) << "before gathering has finished";

    char addr[65] = {};
    const int port = wait_port(id, addr);
    ASSERT_NE(port, 0) << log();
    EXPECT_STREQ(addr, nat_outside_addr);
    // The test takes 20000 to 20999 as the range of ports the router hands out.
    EXPECT_GE(port, 20000);
    EXPECT_LE(port, 20999);
    EXPECT_EQ(get_selected_port(agent, id, nullptr, nullptr), port);

    // The socket handed out is the local host socket whose mapping that is.
    GSocket* sock = nullptr;
    EXPECT_EQ(get_selected_port(agent, id, &sock, nullptr), port);
    ASSERT_NE(sock, nullptr);
    const int host_port = local_port(sock);
    // Different numbers show that the router really rewrote the port; with equal ones the checks
    // below could not tell the host port from the mapped one.
    EXPECT_NE(host_port, port);
    EXPECT_FALSE(g_socket_is_closed(sock));

    const std::string l = log();
    const std::string s = "nice   ::: stream " + std::to_string(id) + ": ";
    EXPECT_NE(l.find(s + "**** cb_candidate_gathering_done"), std::string::npos) << l;
    // A host candidate is its own base. The server reflexive one below has the NAT's address but
    // the same base, which ties the mapping to this socket.
    EXPECT_NE(l.find("address: 10.200.1.2       base: 10.200.1.2       port: " + std::to_string(host_port)),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("address: 10.200.2.1       base: 10.200.1.2       port: " + std::to_string(port) + "  type: srflx"),
              std::string::npos)
        << l;
    // The password is masked; the real one appears nowhere.
    gchar *ufrag = nullptr, *pwd = nullptr;
    ASSERT_TRUE(nice_agent_get_local_credentials(agent, id, &ufrag, &pwd));
    EXPECT_NE(l.find(s + "ufrag:" + ufrag + " password:" + ice_password_mask), std::string::npos) << l;
    // Searches the whole log, not just this test's part. Both strings are copies that the caller
    // frees.
    EXPECT_EQ(log_since(0).find(pwd), std::string::npos);
    g_free(ufrag);
    g_free(pwd);
}

TEST_F(Ice, SilentStunServerLeavesTheHostCandidateSelected) {
    // Nothing answers at this address: gathering times out after the retransmissions.
    NiceAgent* quiet = create_agent("10.200.2.77", 3478, g_main_context_default());
    ASSERT_NE(quiet, nullptr);
    const unsigned id = create_rtp_stream(quiet);
    char addr[65] = {};
    int port = 0;
    ASSERT_TRUE(pump_until(nullptr, 3000, [&] { return (port = get_selected_port(quiet, id, nullptr, addr)) != 0; }))
        << log();
    EXPECT_STREQ(addr, client_addr);
    GSocket* sock = nullptr;
    get_selected_port(quiet, id, &sock, nullptr);
    ASSERT_NE(sock, nullptr);
    // With no translation involved, the reported port is the socket's own, unlike the server
    // reflexive case.
    EXPECT_EQ(local_port(sock), port);
    EXPECT_EQ(log().find("type: srflx"), std::string::npos) << log();
    // The agent lives as long as the process, like the client's own.
}

struct order {
    bool video_first;
};

// Runs the whole visit twice, since either medium may arrive first and the switch to running must
// wait for both.
class IceVisit : public Ice, public testing::WithParamInterface<order> {};

// Follows one remote stream through its life: UDP form, waiting on ICE, running on the sockets ICE
// selected, back to waiting after silence, and renewal at the deadline. Each phase uses the ids,
// ports and sockets recorded by earlier ones, so the phases cannot be reordered.
TEST_P(IceVisit, RemoteMediaIsDetectedThroughIceAndReceivedOnItsSockets) {
    v = std::make_unique<vid>();
    // Two seconds in nanoseconds; the silence phase advances the clock by the same amount.
    v->udp_timeout = 2000000000ull;
    v->agent = agent;
    v->s1.vport = 9999;
    video_clean_pipeline(v.get());
    kt::phase phase;

    KT_PHASE(phase, "the first build: the remote stream starts in the UDP form, without ICE streams");
    video_init_pipeline_extra(v.get(), nullptr);
    EXPECT_EQ(v->s2.state, stream_state::waiting);
    EXPECT_EQ(v->nice_stream[0], 0u);
    EXPECT_EQ(v->stun_deadline, 0);
    // ...but the two ICE streams for its ICE form already gather their candidates.
    const unsigned ahead_v = v->ice_ahead[0], ahead_a = v->ice_ahead[1];
    EXPECT_NE(ahead_v, 0u);
    EXPECT_NE(ahead_a, 0u);

    KT_PHASE(phase, "the local picture's detection asks for the rebuild that brings the ICE form");
    // Set by hand in place of a real local picture. The very next step does the rebuild, so the
    // stream ids can be read right after it.
    v->needs_reset = 1;
    video_step_extra(v.get(), nullptr);
    const unsigned vid0 = v->nice_stream[0], aud0 = v->nice_stream[1];
    ASSERT_NE(vid0, 0u);
    ASSERT_NE(aud0, 0u);
    EXPECT_NE(vid0, aud0);
    EXPECT_EQ(vid0, ahead_v) << "the ICE form takes the streams gathered ahead";
    EXPECT_EQ(aud0, ahead_a);
    EXPECT_EQ(v->ice_ahead[0], 0u);
    EXPECT_EQ(v->ice_ahead[1], 0u);
    ASSERT_NE(element(v.get(), "kestrin_nicesrc"), nullptr) << element_names(v.get());
    ASSERT_NE(element(v.get(), "audio_nicesrc"), nullptr);
    // The deadline lies 30 seconds after the rebuild, and the lower bound allows for the clock
    // ticking in between. Built at second 100 it is 130; if the clock now reads 101, the bounds
    // are 130 and 131.
    EXPECT_GE(v->stun_deadline, util::now_secs() + 29);
    EXPECT_LE(v->stun_deadline, util::now_secs() + 30);

    KT_PHASE(phase, "both ICE streams get the NAT's public address and ports of their own");
    char vaddr[65] = {}, aaddr[65] = {};
    const int pv = wait_port(vid0, vaddr), pa = wait_port(aud0, aaddr);
    ASSERT_NE(pv, 0) << log();
    ASSERT_NE(pa, 0) << log();
    EXPECT_STREQ(vaddr, nat_outside_addr);
    EXPECT_STREQ(aaddr, nat_outside_addr);
    EXPECT_NE(pv, pa);

    KT_PHASE(phase, "one of the two streams delivering is not enough to leave waiting");
    // The remote party sends from the STUN server's address, as the simulator does.
    const int vfd = facility_socket(vaddr, pv), afd = facility_socket(aaddr, pa);
    ASSERT_GE(vfd, 0);
    ASSERT_GE(afd, 0);
    const std::string vdesc = h264_sender(vaddr, pv), adesc = speex_sender(aaddr, pa, 440);
    const std::string vline = "video  ::: Video stream detected on port " + std::to_string(pv) + " (kestrin)";
    const std::string aline = "video  ::: Audio stream detected on port " + std::to_string(pa) + " (kestrin)";
    // The builds above have logged this line already, so later checks count from here.
    const size_t starts = count_in(log(), "video  ::: Video start");

    GstElement* first =
        GetParam().video_first ? start_sender_on_socket(vdesc, vfd) : start_sender_on_socket(adesc, afd);
    senders.push_back(first);
    const std::string& first_line = GetParam().video_first ? vline : aline;
    ASSERT_TRUE(pump_until(v.get(), 5000, [&] { return log().find(first_line) != std::string::npos; })) << log();
    // Further rounds give a premature rebuild the time to show itself before its absence is
    // checked.
    pump_for(v.get(), 200);
    EXPECT_EQ(v->s2.state, stream_state::waiting) << "one of the two is not enough";
    EXPECT_EQ(count_in(log(), "video  ::: Video start"), starts) << "no rebuild yet";
    if (GetParam().video_first) {
        EXPECT_NE(log().find("video  ::: Not setting room mode and resetting."), std::string::npos) << log();
    }

    KT_PHASE(phase, "the second stream's first packet switches the remote stream to running, once");
    senders.push_back(GetParam().video_first ? start_sender_on_socket(adesc, afd) : start_sender_on_socket(vdesc, vfd));
    // The source is named after its port, for example udpsrc_20417_kestrin_udpsrc for port 20417,
    // so finding it shows that the rebuild happened and took the port ICE selected.
    const std::string src_name = "udpsrc_" + std::to_string(pv) + "_kestrin_udpsrc";
    GstElement* vsrc = nullptr;
    ASSERT_TRUE(pump_until(v.get(), 5000, [&] { return (vsrc = element(v.get(), src_name.c_str())) != nullptr; }))
        << element_names(v.get()) << "\n" << log();
    EXPECT_NE(log().find(GetParam().video_first ? aline : vline), std::string::npos);
    EXPECT_EQ(v->s2.state, stream_state::running);
    EXPECT_EQ(v->s2.vport, pv);
    EXPECT_EQ(v->s2.aport, pa);
    EXPECT_EQ(count_in(log(), "video  ::: Video start"), starts + 1);

    KT_PHASE(phase, "the rebuild receives with UDP sources on the very sockets ICE selected");
    GstElement* asrc = element(v.get(), "audio_udpsrc");
    ASSERT_NE(asrc, nullptr);
    GSocket *vs = nullptr, *as = nullptr, *ice_v = nullptr, *ice_a = nullptr;
    // g_object_get hands out a reference of its own, released below. The sockets from
    // get_selected_port are borrowed and are not released.
    g_object_get(vsrc, "socket", &vs, nullptr);
    g_object_get(asrc, "socket", &as, nullptr);
    ASSERT_NE(vs, nullptr);
    ASSERT_NE(as, nullptr);
    EXPECT_EQ(vs, v->s2.vsocket.load());
    EXPECT_EQ(as, v->s2.asocket.load());
    get_selected_port(agent, vid0, &ice_v, nullptr);
    get_selected_port(agent, aud0, &ice_a, nullptr);
    ASSERT_NE(ice_v, nullptr);
    EXPECT_EQ(local_port(vs), local_port(ice_v));
    EXPECT_EQ(local_port(as), local_port(ice_a));
    g_object_unref(vs);
    g_object_unref(as);
    // Noted while the streams still exist; after their removal the borrowed sockets can no longer
    // be asked.
    const int old_vhost = local_port(ice_v), old_ahost = local_port(ice_a);
    EXPECT_NE(element(v.get(), "kestrin_avdec_h264"), nullptr);
    EXPECT_NE(element(v.get(), "audio_speexdec"), nullptr);

    KT_PHASE(phase, "every datagram sent reaches the UDP sources: libnice no longer reads these sockets");
    buffer_counter got_v, got_a, sent_v, sent_a;
    ASSERT_TRUE(got_v.attach(vsrc, "src"));
    ASSERT_TRUE(got_a.attach(asrc, "src"));
    // Senders are stored in starting order, so video is at index 0 when it went first and at 1
    // otherwise. The counters hold the pads themselves, and the elements can be released at once.
    GstElement* vout = gst_bin_get_by_name(GST_BIN(senders[GetParam().video_first ? 0 : 1]), "out");
    GstElement* aout = gst_bin_get_by_name(GST_BIN(senders[GetParam().video_first ? 1 : 0]), "out");
    sent_v.attach(vout, "sink");
    sent_a.attach(aout, "sink");
    gst_object_unref(vout);
    gst_object_unref(aout);
    // Waits until both media flow steadily, so that start-up losses stay out of the measured
    // second. The counts taken next are the baseline for it.
    ASSERT_TRUE(pump_until(v.get(), 3000, [&] { return got_v.n > 10 && got_a.n > 10; }))
        << "video " << got_v.n << " audio " << got_a.n;
    const long sv0 = sent_v.n, gv0 = got_v.n, sa0 = sent_a.n, ga0 = got_a.n;
    pump_for(v.get(), 1000);
    const long sv = sent_v.n - sv0, gv = got_v.n - gv0, sa = sent_a.n - sa0, ga = got_a.n - ga0;
    EXPECT_GT(sv, 20);
    EXPECT_GT(sa, 20);
    // The counts are read while datagrams fly (a key frame is a burst of them); a second
    // reader of the socket would take about half.
    EXPECT_NEAR(gv, sv, std::max(20L, sv / 10)) << "video datagrams received of sent";
    EXPECT_NEAR(ga, sa, std::max(5L, sa / 10)) << "audio datagrams received of sent";
    EXPECT_EQ(v->s2.state, stream_state::running) << log();
    // Lets go of the source pads before the coming rebuild replaces their elements.
    got_v.detach();
    got_a.detach();

    KT_PHASE(phase, "silence: back to waiting on new ICE streams, with ports of their own to report");
    for (auto& s : senders) stop_pipeline(s);
    senders.clear();
    // Real time for datagrams still under way to be handled, so that none arrives after the clock
    // has moved and counts as fresh media.
    pump_for(v.get(), 300);
    // Moves the client's clock by the whole UDP timeout, so the test need not sit through the
    // silence.
    util::clock_advance(2);
    pump_for(v.get(), 20);
    EXPECT_EQ(count_in(log(), "video  ::: remote audio timeout; resetting"), 1u) << log();
    EXPECT_EQ(v->s2.state, stream_state::waiting);
    const unsigned vid1 = v->nice_stream[0], aud1 = v->nice_stream[1];
    // The agent's ids grow, so an id above the last one used belongs to a new stream and not to a
    // reused one.
    EXPECT_GT(vid1, aud0);
    EXPECT_GT(aud1, aud0);
    EXPECT_NE(wait_port(vid1), 0);
    EXPECT_NE(wait_port(aud1), 0);
    KT_PHASE(phase, "the replaced ICE streams are given back to the agent, their ports freed");
    // The replaced streams are given back: the agent no longer knows them, and their
    // sockets are closed (their ports are free again), so renewals do not pile up sockets.
    EXPECT_EQ(get_selected_port(agent, vid0, nullptr, nullptr), 0);
    EXPECT_EQ(get_selected_port(agent, aud0, nullptr, nullptr), 0);
    EXPECT_NE(log().find("nice   ::: stream " + std::to_string(vid0) + ": **** nice_agent_remove_stream"),
              std::string::npos);
    // Polled because the sockets need not be closed by the time the step returns.
    EXPECT_TRUE(pump_until(v.get(), 2000, [&] { return port_free(old_vhost) && port_free(old_ahost); }))
        << "ports " << old_vhost << " and " << old_ahost << " are still bound";

    KT_PHASE(phase, "nothing arrives on the new streams: the ICE deadline renews them");
    // One second more than the 30 second deadline. No sender is running, so it is this deadline
    // and not the audio timeout that brings the renewal.
    util::clock_advance(31);
    pump_for(v.get(), 20);
    EXPECT_EQ(count_in(log(), "video  ::: stun deadline reached; resetting"), 1u) << log();
    EXPECT_GT(v->nice_stream[0], aud1);
    EXPECT_GT(v->nice_stream[1], aud1);
    EXPECT_EQ(v->s2.state, stream_state::waiting);
    EXPECT_EQ(get_selected_port(agent, vid1, nullptr, nullptr), 0) << "the streams that waited in vain are removed";
    EXPECT_EQ(get_selected_port(agent, aud1, nullptr, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Order, IceVisit, testing::Values(order{true}, order{false}),
                         [](const testing::TestParamInfo<order>& i) {
                             // Becomes the last part of the test's name, where GoogleTest accepts
                             // letters, digits and underscores.
                             return i.param.video_first ? "VideoFirst" : "AudioFirst";
                         });

}  // namespace
