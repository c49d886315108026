// The client on the machines families really use: more than one address (a second address,
// a second interface, a container bridge or VPN whose addresses have no way to the facility,
// IPv6 beside IPv4). Each case gets namespaces of its own in that shape (tools/netns.sh),
// with the simulator and coturn behind the NAT. In each, the simulator's remote media must
// reach the socket that the receive pipeline reads, and the network test must pass.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "core/control.h"
#include "core/flow.h"
#include "gui/config.h"
#include "gui/network_test.h"
#include "gui/pages.h"
#include "media/ice.h"
#include "media/receive.h"
#include "media_recv/recv_support.h"
#include "pages/nat.h"
#include "pages/pages_env.h"
#include "support/netns.h"
#include "util/clock.h"
#include "util/log.h"

using namespace std::chrono_literals;
using namespace pages_test;

namespace {

std::string tool() { return std::string(KESTRIN_TOOLS_DIR) + "/netns.sh"; }

using kt::enter_netns;

std::string log_text() { return recv_test::log_since(0); }

GstElement* element(vid* v, const std::string& name) { return recv_test::element(v, name.c_str()); }

std::string local_address(GSocket* s) {
    GSocketAddress* a = s ? g_socket_get_local_address(s, nullptr) : nullptr;
    if (!a) return "";
    gchar* ip = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(a)));
    std::string out = std::string(ip) + ":" + std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(a)));
    g_free(ip);
    g_object_unref(a);
    return out;
}

// The base ("address:port" of the local socket) that the log names for the server-reflexive
// candidate with this public port.
std::string srflx_base(const std::string& log, int public_port) {
    std::regex re("address: 10\\.200\\.2\\.1 +base: ([0-9.]+) +port: +" + std::to_string(public_port) +
                  "  type: srflx");
    std::smatch m;
    if (!std::regex_search(log, m, re)) return "";
    return m[1].str();
}

// The ICE lines of the log, for failure messages.
std::string ice_lines(const std::string& log) {
    std::istringstream in(log);
    std::string line, out;
    while (std::getline(in, line))
        if (line.find("nice   :::") != std::string::npos) out += line + "\n";
    return out;
}

GtkWidget* media_window = nullptr;

void place_sink(vid* v, void*) {
    if (!media_window) {
        media_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(media_window), 640, 480);
    }
    if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(media_window))) gtk_container_remove(GTK_CONTAINER(media_window), old);
    if (v->widget_sink) gtk_container_add(GTK_CONTAINER(media_window), v->widget_sink);
    gtk_widget_show_all(media_window);
}

class FieldNetwork : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (!init_toolkits()) GTEST_SKIP() << "no display";
        static int n = 0;
        id_ = "fn" + std::to_string(getpid() % 100000) + "x" + std::to_string(n++);
        std::system((tool() + " down " + id_ + " >/dev/null 2>&1").c_str());
        ASSERT_EQ(std::system((tool() + " up " + id_ + " " + GetParam()).c_str()), 0) << "namespaces (needs root)";
        up_ = true;
        setenv("KESTRIN_NS_HOME", ("home-" + id_).c_str(), 1);
        setenv("KESTRIN_NS_FACILITY", ("fac-" + id_).c_str(), 1);
        setenv("KESTRIN_NS_FACILITY_ADDR", "10.200.2.2", 1);
        ASSERT_TRUE(enter_netns("home-" + id_));
        fac = std::make_unique<facility>(nat_facility());
        ASSERT_TRUE(fac->running()) << fac->error();
        vs = new_station(fac->host(), fac->port());
        dbg("test   ::: field network %s", GetParam());
    }
    void TearDown() override {
        util::clock_reset();
        if (vs) {
            video_kill_pipeline(&vs->v);
            kestrin_gui_network_stop(vs);
            close_station(vs);
        }
        fac.reset();
        if (up_) std::system((tool() + " down " + id_).c_str());
    }

    std::string id_;
    bool up_ = false;
    std::unique_ptr<facility> fac;
    kestrin_video_station* vs = nullptr;
};

TEST_P(FieldNetwork, RemoteMediaReachesTheSocketThePipelineReadsAndTheNetworkTestPasses) {
    // A visit's remote stream, waiting on its ICE streams; the reported ports make the
    // simulator send the remote party's media from its STUN port.
    vid& v = vs->v;
    v.agent = get_agent(vs);
    ASSERT_NE(v.agent, nullptr);
    v.s1.vport = 9999;
    video_new_pipeline_cb = place_sink;
    video_clean_pipeline(&v);
    video_init_pipeline_extra(&v, vs);
    v.needs_reset = 1;  // as the local picture's detection does: the ICE form follows
    video_step_extra(&v, vs);
    ASSERT_NE(v.nice_stream[0], 0u);
    vs->csn = 77;
    vs->lp_state = lp_connecting;
    ASSERT_TRUE(pump_until([&] {
        control_report_ports(vs);
        return v.negotiated == 1;
    }, 10s)) << log_text();
    vs->lp_state = lp_disconnected;
    auto report = fac->wait_for({facility::ev("request"), facility::kv("action", "visit_remote_ports")}, 3000);
    ASSERT_TRUE(report) << fac->describe();
    const std::string vhost = facility::string(*report, "vhost0").value_or("");
    const std::string ahost = facility::string(*report, "ahost0").value_or("");
    EXPECT_EQ(vhost.rfind("10.200.2.1:", 0), 0u) << "the NAT's outside address: " << vhost;
    EXPECT_EQ(ahost.rfind("10.200.2.1:", 0), 0u) << ahost;
    const int vport = std::stoi(vhost.substr(vhost.find(':') + 1));
    const int aport = std::stoi(ahost.substr(ahost.find(':') + 1));

    // Both arrive through ICE; the rebuild receives on the selected sockets.
    const std::string vsrc_name = "udpsrc_" + std::to_string(vport) + "_kestrin_udpsrc";
    ASSERT_TRUE(pump_until([&] {
        video_step_extra(&v, vs);
        return v.s2.state == stream_state::running && element(&v, vsrc_name) && element(&v, "audio_udpsrc");
    }, 10s)) << fac->describe() << log_text();
    GstElement* vsrc = element(&v, vsrc_name);
    GstElement* asrc = element(&v, "audio_udpsrc");
    EXPECT_EQ(kt::tcp_listeners(), 0) << "ICE opens no TCP socket: the media is UDP only";

    // Those sockets are the reported candidates' bases: the very sockets the NAT maps to.
    const std::string log = log_text();
    GSocket *vs_sock = nullptr, *as_sock = nullptr;
    g_object_get(vsrc, "socket", &vs_sock, nullptr);
    g_object_get(asrc, "socket", &as_sock, nullptr);
    ASSERT_TRUE(vs_sock && as_sock);
    const std::string vbase = srflx_base(log, vport), abase = srflx_base(log, aport);
    ASSERT_FALSE(vbase.empty()) << ice_lines(log);
    ASSERT_FALSE(abase.empty()) << ice_lines(log);
    for (auto [sock, base] : {std::pair{vs_sock, vbase}, std::pair{as_sock, abase}}) {
        const std::string local = local_address(sock);
        const std::string ip = local.substr(0, local.find(':')), port = local.substr(local.find(':') + 1);
        EXPECT_EQ(ip, base) << "the pipeline reads another address than the reported mapping's\n" << ice_lines(log);
        EXPECT_TRUE(std::regex_search(log, std::regex("address: " + ip + " +base: " + ip + " +port: +" + port +
                                                      "  type: host")))
            << local << " is the host candidate of that base\n" << ice_lines(log);
    }
    g_object_unref(vs_sock);
    g_object_unref(as_sock);

    // The remote media keeps arriving there, past the silence time-out: no reset.
    recv_test::buffer_counter got_v, got_a;
    ASSERT_TRUE(got_v.attach(vsrc, "src"));
    ASSERT_TRUE(got_a.attach(asrc, "src"));
    const std::string before = log_text();
    pump_until([&] {
        video_step_extra(&v, vs);
        return false;
    }, 3s);
    const std::string during = log_text().substr(before.size());
    EXPECT_EQ(during.find("timeout; resetting"), std::string::npos) << during;
    EXPECT_EQ(v.s2.state, stream_state::running);
    EXPECT_EQ(element(&v, vsrc_name), vsrc) << "no rebuild";
    EXPECT_GT(got_v.n, 60) << "video datagrams in 3 s";
    EXPECT_GT(got_a.n, 60) << "audio datagrams in 3 s";
    video_kill_pipeline(&v);
    video_new_pipeline_cb = nullptr;

    // The network test on the same machine: all four rows pass, the download included.
    vs->rflow = kestrin_flow_network;
    auto failed = [&] { return vs->g.network.btn_retry && on_page(vs, vs->g.network.btn_retry); };
    ASSERT_TRUE(flow_until(vs, [&] { return on_page(vs, vs->g.config.interstitial) || failed(); }, 40s))
        << fac->describe();
    ASSERT_FALSE(failed()) << label_text(vs->g.network.lbl_retry) << "\n" << fac->describe();
    EXPECT_EQ(vs->net.download_pass, 1);
    EXPECT_GT(vs->net.bytes_downloaded, 196608);
    EXPECT_EQ(vs->net.all_pass, 1);
    EXPECT_STREQ(vs->net.stun_ip, "10.200.2.1");
}

// Answers the first message dialog that shows up and writes its text to standard error.
gboolean report_and_answer_dialog(gpointer) {
    GList* tops = gtk_window_list_toplevels();
    for (GList* i = tops; i; i = i->next) {
        if (!GTK_IS_MESSAGE_DIALOG(i->data) || !gtk_widget_get_visible(GTK_WIDGET(i->data))) continue;
        gchar* text = nullptr;
        g_object_get(i->data, "text", &text, nullptr);
        std::fprintf(stderr, "dialog: %s\n", text ? text : "");
        g_free(text);
        gtk_dialog_response(GTK_DIALOG(i->data), GTK_RESPONSE_OK);
        g_list_free(tops);
        return G_SOURCE_REMOVE;
    }
    g_list_free(tops);
    return G_SOURCE_CONTINUE;
}

// A machine whose only interface is loopback: the network test cannot gather candidates at
// all. The process ends through the fatal dialog, which says what to do, with exit code 1.
TEST(NoNetworkDeathTest, LoopbackOnlyMachineEndsThroughTheDialogWithCodeOne) {
    if (!init_toolkits()) GTEST_SKIP() << "no display";
    // "threadsafe": the child runs in a fresh copy of this program with its own connection
    // to the display; a forked one would share (and spoil) this process's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) std::_Exit(5);
            kestrin_video_station* vs = new_station("127.0.0.1", 9);
            g_timeout_add(20, report_and_answer_dialog, nullptr);
            vs->rflow = kestrin_flow_network;
            flow_until(vs, [] { return false; }, 20s);
            std::_Exit(7);
        },
        testing::ExitedWithCode(1),
        "dialog: No network connection was found\\. Please connect to the internet and try again\\.");
}

INSTANTIATE_TEST_SUITE_P(Shapes, FieldNetwork,
                         testing::Values("one", "two-addr", "two-if", "unrouted", "ipv6"),
                         [](const testing::TestParamInfo<const char*>& i) {
                             std::string n = i.param;
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

}  // namespace
