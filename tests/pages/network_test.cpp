// The network test against the facility simulator and coturn behind the test NAT.
#include <gtest/gtest.h>

#include <regex>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/flow.h"
#include "gui/config.h"
#include "gui/network_test.h"
#include "gui/pages.h"
#include "gui/window.h"
#include "media/ice.h"
#include "pages/nat.h"
#include "pages/pages_env.h"
#include "util/clock.h"

using namespace std::chrono_literals;
using namespace pages_test;

namespace {

// Fixture for the network test. Each test calls start itself, because the simulator's
// configuration differs from test to test. fac is destroyed only after TearDown, so the control
// server still answers while the test is being stopped.
class NetworkTest : public testing::Test {
protected:
    void start(const facility_config& cfg) {
        if (!init_toolkits()) GTEST_SKIP() << "no display";
        if (!behind_test_nat()) GTEST_SKIP() << "needs the test NAT namespaces";
        fac = std::make_unique<facility>(cfg);
        ASSERT_TRUE(fac->running()) << fac->error();
        vs = new_station(fac->host(), fac->port());
    }
    void TearDown() override {
        // Undoes any clock_advance of the test just run. The shift would otherwise carry over into
        // the next test in this process.
        util::clock_reset();
        // The network page is stopped while its widgets still exist, since close_station destroys
        // the window they sit in.
        if (vs) kestrin_gui_network_stop(vs);
        close_station(vs);
    }

    // Enters the test as the checklist's Test button does and runs the flow passes until
    // `done` holds.
    bool run_network_test(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        // Only requests the state. The flow_step calls inside flow_until enter it and carry it on.
        vs->rflow = kestrin_flow_network;
        return flow_until(vs, done, limit);
    }
    // The retry button is created with the page but has no parent until a failure packs it in, so
    // being inside the window is what marks a failed run.
    bool failed() const { return on_page(vs, vs->g.network.btn_retry); }
    std::string row_word(GtkWidget* w) const { return label_text(w); }
    std::string report_line() const {
        // Waits up to five seconds, as the report can reach the journal after the page has
        // changed. A time-out gives an empty string, in which a later search for a key finds
        // nothing.
        auto l = fac->wait_for({facility::kv("action", "visit_remote_log")}, 5000);
        return l ? *l : "";
    }

    std::unique_ptr<facility> fac;
    kestrin_video_station* vs = nullptr;
};

// The figure in a row's words ("Upload 2.4 Mbit/s: good for video", "Delay 0.4 ms: ..."), in
// kbit/s or ms; -1 when there is none.
double figure_value(const std::string& text, const char* unit) {
    static const std::regex re("^(?:Upload|Download|Delay) ([0-9.]+) (kbit/s|Mbit/s|ms): .*$");
    std::smatch m;
    if (!std::regex_match(text, m, re)) return -1;
    const double v = std::stod(m[1]);
    if (m[2] == "Mbit/s") return std::string(unit) == " kbit/s" ? v * 1000 : -1;
    return " " + m[2].str() == unit ? v : -1;
}

TEST_F(NetworkTest, AllFourPassReportAndMoveOnToTheEchoTest) {
    start(nat_facility());
    LoopDepthProbe depth;
    // What the four rows show once the last one passed; the page stays a moment for it.
    std::string figures[4];
    bool all_shown = false;
    auto t_passed = std::chrono::steady_clock::now();
    bool echo_shown = run_network_test([&] {
        auto& e = vs->g.network;
        if (!all_shown && e.lbl_pass_latency && label_text(e.lbl_pass_latency) == "Pass") {
            all_shown = true;
            t_passed = std::chrono::steady_clock::now();
            GtkWidget* f[4] = {e.lbl_figure_stun, e.lbl_figure_upload, e.lbl_figure_download, e.lbl_figure_latency};
            for (int i = 0; i < 4; i++) {
                figures[i] = label_text(f[i]);
                EXPECT_TRUE(gtk_widget_get_mapped(f[i])) << "figure " << i << " is not on screen";
            }
        }
        return on_page(vs, vs->g.config.interstitial) || (vs->g.network.btn_retry && failed());
    });
    auto shown_for = std::chrono::steady_clock::now() - t_passed;
    ASSERT_TRUE(echo_shown) << fac->describe();
    ASSERT_FALSE(failed()) << label_text(vs->g.network.lbl_retry) << "\n" << fac->describe();
    EXPECT_EQ(label_text(vs->g.config.interstitial), config_text_echo) << "the flow moved on to the echo test";
    EXPECT_EQ(vs->g.network.logo, nullptr) << "the network page is gone";
    EXPECT_GT(depth.turns(), 0);
    EXPECT_EQ(depth.deepest(), 1) << "a step of the test pumped the main loop inside a handler";

    const network& n = vs->net;
    EXPECT_EQ(n.failure_reason, -1);
    EXPECT_EQ(n.all_pass, 1);
    EXPECT_GT(n.bytes_downloaded, 196608);
    EXPECT_GT(n.vtest_received, 192);
    EXPECT_EQ(n.latency_pass, 1);
    EXPECT_LT(n.latency_ms, 500);
    EXPECT_EQ(n.in_test, 0);
    EXPECT_STREQ(n.stun_ip, "10.200.2.1") << "the public address is the router's outside address";
    EXPECT_GE(n.stun_port[0], 20000) << "the NAT maps to its port range";

    // Each row's figure: the public address, both speeds and the round trip.
    ASSERT_TRUE(all_shown) << "the page never showed all four rows passed";
    EXPECT_GE(shown_for, 2500ms) << "the results went before they could be read";
    EXPECT_EQ(figures[test_stun], "Connected: ready for video");
    // The speeds are what was counted over the time it took: more than the test's minimum,
    // and no more than all of it in half a second.
    const double up = figure_value(figures[test_upload], " kbit/s");
    EXPECT_GT(up, n.vtest_received * 8.192 / 3.5) << figures[test_upload];
    EXPECT_LT(up, n.vtest_received * 8.192 / 0.5) << figures[test_upload];
    const double down = figure_value(figures[test_download], " kbit/s");
    EXPECT_GT(down, n.bytes_downloaded * 0.008 / 3.5) << figures[test_download];
    EXPECT_LT(down, n.bytes_downloaded * 0.008 / 0.05) << figures[test_download];
    const double rtt = figure_value(figures[test_latency], " ms");
    EXPECT_GE(rtt, 0) << figures[test_latency];
    EXPECT_NEAR(rtt, n.latency_ms, 1.0) << figures[test_latency];

    std::string report = report_line();
    ASSERT_FALSE(report.empty()) << fac->describe();
    EXPECT_EQ(report.find("failure_reason"), std::string::npos) << report;
    EXPECT_NE(report.find(facility::kv("latency_ms", std::to_string(n.latency_ms))), std::string::npos) << report;
    EXPECT_NE(report.find(facility::kv("ip_addr", "10.200.2.1")), std::string::npos) << report;
    // The stop follows the report.
    auto lines = fac->journal();
    size_t report_at = 0, stop_after = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].find(facility::kv("action", "visit_remote_log")) != std::string::npos) report_at = i;
        if (report_at && lines[i].find(facility::kv("action", "vtest_stop")) != std::string::npos) stop_after = i;
    }
    EXPECT_GT(stop_after, report_at) << fac->describe();
}

// One server-side count and the verdict it must lead to.
struct UploadCase {
    int counted_kb;
    bool passes;
};

// NetworkTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second testing::Test base.
class UploadCount : public NetworkTest, public testing::WithParamInterface<UploadCase> {};

TEST_P(UploadCount, PassesOnlyAbove192Kilobytes) {
    const UploadCase c = GetParam();
    // The simulator is told which count to give in its vtest_stop answer, so the verdict rests on
    // that number and not on how much traffic got through.
    start(nat_facility("", "{\"vtest_stop\":{\"vtest_received_kb\":" + std::to_string(c.counted_kb) + "}}"));
    // A passing case ends as soon as the upload is decided, without waiting for download and
    // latency. A failure at any step ends it too, and the checks below tell which one it was.
    bool decided = run_network_test([&] { return failed() || vs->net.upload_pass; });
    ASSERT_TRUE(decided) << fac->describe();
    EXPECT_EQ(vs->net.vtest_received, c.counted_kb);
    if (c.passes) {
        EXPECT_NE(vs->net.failure_reason, test_upload) << label_text(vs->g.network.lbl_retry);
        EXPECT_EQ(vs->net.upload_pass, 1);
        EXPECT_EQ(row_word(vs->g.network.lbl_pass_upload), "Pass");
        return;
    }
    ASSERT_TRUE(failed());
    EXPECT_EQ(vs->net.failure_reason, test_upload);
    EXPECT_EQ(row_word(vs->g.network.lbl_pass_upload), "Fail");
    // For the failing count of 192 the bound is 1572.9 / 3.5, about 449 kbit/s.
    EXPECT_GT(figure_value(label_text(vs->g.network.lbl_figure_upload), " kbit/s"), 192 * 8.192 / 3.5)
        << "the failed row shows what was measured: " << label_text(vs->g.network.lbl_figure_upload);
    EXPECT_EQ(label_text(vs->g.network.lbl_retry),
              std::string("Your upload speed is not fast enough.\nThe minimum requirement is 64 kbps and you had 64 "
                          "kbps.\nPlease check your connection and click Try Again.\n") +
                  support_message);
    EXPECT_NE(report_line().find(facility::kv("failure_reason", "upload")), std::string::npos) << fac->describe();
    EXPECT_EQ(vs->net.in_test, 0);

    // Try Again resets every row and counter and starts over from STUN, and gives the
    // failed run's ICE stream back to the agent.
    const unsigned old_stream = static_cast<unsigned>(vs->net.stream_id[0]);
    // Shows that the stream is still alive after the failure. Without this the zero port after the
    // click would prove nothing.
    ASSERT_NE(get_selected_port(vs->agent, old_stream, nullptr, nullptr), 0);
    // The handler runs inside this call, so its resets can be checked on the next lines without
    // pumping.
    gtk_button_clicked(GTK_BUTTON(vs->g.network.btn_retry));
    EXPECT_EQ(get_selected_port(vs->agent, old_stream, nullptr, nullptr), 0) << "the stream is removed";
    EXPECT_EQ(vs->rflow, kestrin_flow_network);
    EXPECT_EQ(vs->net.vtest_received, 0);
    EXPECT_EQ(vs->net.bytes_uploaded, 0);
    EXPECT_EQ(vs->net.stun_port[0], 0);
    EXPECT_EQ(vs->net.stun_pass, 0);
    EXPECT_STREQ(vs->net.stun_ip, "");
    EXPECT_EQ(vs->g.network.logo, nullptr);
    // This pass builds a fresh page and requests the STUN step without running it, so the rows can
    // be seen in their untouched state.
    flow_step(vs);
    EXPECT_EQ(vs->rflow, kestrin_flow_stun_start);
    auto& e = vs->g.network;
    for (GtkWidget* word : {e.lbl_pass_stun, e.lbl_pass_upload, e.lbl_pass_download, e.lbl_pass_latency})
        EXPECT_EQ(label_text(word), " ");
    for (GtkWidget* pct : {e.lbl_pct_stun, e.lbl_pct_upload, e.lbl_pct_download, e.lbl_pct_latency})
        EXPECT_EQ(label_text(pct), "");
    for (GtkWidget* fig : {e.lbl_figure_stun, e.lbl_figure_upload, e.lbl_figure_download, e.lbl_figure_latency})
        EXPECT_EQ(label_text(fig), "");
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(e.progress_upload)), 0.0);
    // The button already exists here, but without a parent, which is why failed() is false on a
    // fresh page.
    EXPECT_EQ(gtk_widget_get_parent(e.btn_retry), nullptr) << "no retry button before a failure";
    vs->rflow = 0;
}

// The two values sit on either side of the limit: exactly 192 fails and 193 passes, so the
// comparison is a strict one.
INSTANTIATE_TEST_SUITE_P(Kilobytes, UploadCount, testing::Values(UploadCase{192, false}, UploadCase{193, true}),
                         [](const auto& info) { return std::to_string(info.param.counted_kb); });

TEST_F(NetworkTest, DownloadWithNothingSentFailsWithZeroKbps) {
    start(nat_facility("{\"send_kbps\":0}"));
    ASSERT_TRUE(run_network_test([&] { return failed(); })) << fac->describe();
    EXPECT_EQ(vs->net.failure_reason, test_download);
    EXPECT_EQ(vs->net.bytes_downloaded, 0);
    EXPECT_EQ(label_text(vs->g.network.lbl_retry),
              std::string("Your download speed is not fast enough.\nThe minimum requirement is 64 kbps and you had 0 "
                          "kbps.\nPlease check your connection and click Try Again.\n") +
                  support_message);
    EXPECT_EQ(row_word(vs->g.network.lbl_pass_download), "Fail");
    EXPECT_EQ(label_text(vs->g.network.lbl_figure_download), "Download 0 kbit/s: too slow for video");
    EXPECT_EQ(row_word(vs->g.network.lbl_pass_upload), "Pass");
    EXPECT_NE(report_line().find(facility::kv("failure_reason", "download")), std::string::npos);
}

TEST_F(NetworkTest, SlowEchoFailsLatencyAndClosingTheWindowStopsTheTest) {
    start(nat_facility("{\"delay_ms\":600}"));
    ASSERT_TRUE(run_network_test([&] { return failed(); })) << fac->describe();
    EXPECT_EQ(vs->net.failure_reason, test_latency) << label_text(vs->g.network.lbl_retry);
    EXPECT_GE(vs->net.latency_ms, 600);
    EXPECT_LT(vs->net.latency_ms, 1000);
    char expected[512];
    std::snprintf(expected, sizeof expected,
                  "There is too much latency on your network.\n The maximum allowed is 500 ms and you had %d "
                  "ms.\nPlease check your connection and click Try Again.\n%s",
                  vs->net.latency_ms, support_message);
    EXPECT_EQ(label_text(vs->g.network.lbl_retry), expected);
    EXPECT_EQ(label_text(vs->g.network.lbl_figure_latency),
              "Delay " + std::to_string(vs->net.latency_ms) + " ms: too slow for talking");
    EXPECT_EQ(vs->net.in_test, 1) << "the server still echoes";
    EXPECT_NE(report_line().find(facility::kv("failure_reason", "latency")), std::string::npos);

    const size_t stops = fac->count({facility::kv("action", "vtest_stop")});
    // The close handler ends the process; run it in a forked copy of this one.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(kestrin_app_close(vs->g.window.window, nullptr, vs), testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto stop = fac->wait_for({facility::kv("action", "vtest_stop"), facility::kv("id", vs->guid)}, 5000, 0);
    EXPECT_EQ(fac->count({facility::kv("action", "vtest_stop")}), stops + 1) << fac->describe();
}

// What a step may still change once it runs: its counters, flags and the server's test.
std::string counters(const network& n) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "up=%d down=%d received=%d sent=%d latency=%lld in_test=%d failed=%d passes=%d%d%d%d all=%d",
                  n.bytes_uploaded, n.bytes_downloaded, n.vtest_received, n.vtest_sent,
                  static_cast<long long>(n.latency_us), n.in_test, n.failure_reason, n.stun_pass, n.upload_pass,
                  n.download_pass, n.latency_pass, n.all_pass);
    return text;
}

struct StopCase {
    const char* name;
    std::string udp;  // the facility's test traffic
    int row;          // the row under test when the page goes
};

class StopDuringStep : public NetworkTest, public testing::WithParamInterface<StopCase> {};

// The step of `row` is under way: its row says so, and the measuring ones have counted.
bool step_running(kestrin_video_station* vs, int row) {
    const network_elements& e = vs->g.network;
    GtkWidget* words[4] = {e.lbl_pass_stun, e.lbl_pass_upload, e.lbl_pass_download, e.lbl_pass_latency};
    if (!words[row] || label_text(words[row]) != "Testing...") return false;
    if (row == test_upload) return vs->net.bytes_uploaded > 0;
    if (row == test_download) return vs->net.bytes_downloaded > 0;
    if (row == test_latency) return vs->net.in_test == 1;
    return true;
}

// The page goes in the middle of a step (Try Again, Continue and the window's close all stop
// it), from a handler on the main loop as a button's would be. Nothing of the step may run on:
// no packet counted, no request sent, no row or flag set. The clock jumps past every limit as
// the page goes, so that a step left running would act at once.
TEST_P(StopDuringStep, NothingOfTheStepRunsOnOnceThePageIsGone) {
    const StopCase c = GetParam();
    start(nat_facility(c.udp, "", c.row != test_stun));
    LoopDepthProbe depth;
    struct leave {
        kestrin_video_station* vs;
        facility* fac;
        int row;
        bool gone = false;
        std::string counted = {};
        size_t requests = 0;
        int seconds = 0;  // turns of a one-second timer since the page went
    } l{vs, fac.get(), c.row};
    g_timeout_add(5, [](gpointer p) -> gboolean {
        auto* l = static_cast<leave*>(p);
        if (!step_running(l->vs, l->row)) return G_SOURCE_CONTINUE;
        kestrin_gui_network_stop(l->vs);
        l->gone = true;
        l->counted = counters(l->vs->net);
        l->requests = l->fac->count({facility::ev("request")});
        util::clock_advance(15);
        g_timeout_add(1000, [](gpointer p) -> gboolean {
            return ++static_cast<leave*>(p)->seconds < 2 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        }, l);
        return G_SOURCE_REMOVE;
    }, &l);
    // Without coturn there is no pair: the STUN step polls until its limit.
    ASSERT_TRUE(run_network_test([&] { return l.seconds >= 2 || failed(); }, 40s)) << fac->describe();
    ASSERT_TRUE(l.gone) << "the step ended before the page could go: " << counters(vs->net);
    EXPECT_EQ(counters(vs->net), l.counted) << "the step went on after its page";
    EXPECT_EQ(fac->count({facility::ev("request")}), l.requests) << fac->describe();
    EXPECT_EQ(vs->g.network.logo, nullptr);
    EXPECT_EQ(vs->rflow, 0);
    EXPECT_EQ(depth.deepest(), 1) << "a step pumped the main loop inside a handler";
}

INSTANTIATE_TEST_SUITE_P(Steps, StopDuringStep,
                         testing::Values(StopCase{"stun", "", test_stun}, StopCase{"upload", "", test_upload},
                                         StopCase{"download", "{\"send_kbps\":40}", test_download},
                                         StopCase{"latency", "{\"delay_ms\":600}", test_latency}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a selected pair (here: no ICE agent at all) the STUN test gives up once ten whole
// seconds have passed; the clock is moved instead of waiting.
TEST_F(NetworkTest, NoStunPairFailsAfterTenSecondsWithAnEmptyAddress) {
    start(nat_facility("", "", false));
    kestrin_gui_network_start(vs);
    vs->agent = nullptr;
    static int jumps = 0;
    jumps = 0;
    g_timeout_add(300, [](gpointer) -> gboolean {
        util::clock_advance(8);  // 8 or 9 whole seconds, by where the real second stands
        jumps = 1;
        return G_SOURCE_REMOVE;
    }, nullptr);
    g_timeout_add(600, [](gpointer) -> gboolean {
        util::clock_advance(2);
        jumps = 2;
        return G_SOURCE_REMOVE;
    }, nullptr);
    kestrin_gui_network_stun_start(vs);
    int jumps_at_failure = -1;
    ASSERT_TRUE(pump_until([&] {
        if (failed() && jumps_at_failure < 0) jumps_at_failure = jumps;
        return jumps == 2 && failed();
    }, 5s)) << "the STUN test never gave up";
    EXPECT_EQ(jumps_at_failure, 2) << "eight or nine seconds are not yet the limit";
    EXPECT_EQ(vs->net.failure_reason, test_stun);
    EXPECT_EQ(label_text(vs->g.network.lbl_retry),
              "Failed to get STUN ports.\nPlease check your connection and click Try Again.");
    EXPECT_EQ(row_word(vs->g.network.lbl_pass_stun), "Fail");
    EXPECT_EQ(label_text(vs->g.network.lbl_figure_stun), "No connection to the facility") << "the row says it in words";
    std::string report = report_line();
    EXPECT_NE(report.find(facility::kv("failure_reason", "stun")), std::string::npos) << fac->describe();
    EXPECT_NE(report.find("\"ip_addr\":\"\""), std::string::npos) << report;
    EXPECT_EQ(fac->count({facility::kv("action", "vtest_receive")}), 0u) << "no further test started";
}

}  // namespace
