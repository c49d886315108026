// The echo test behind the test NAT: the user's own picture and sound through the
// simulator's echo service and back onto the two ICE sockets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/flow.h"
#include "gui/config.h"
#include "gui/echo.h"
#include "gui/pages.h"
#include "media/capture.h"
#include "media/ice.h"
#include "media/receive.h"
#include "pages/nat.h"
#include "pages/pages_env.h"
#include "pages/picture.h"
#include "support/proc.h"
#include "util/log.h"

using namespace std::chrono_literals;
using namespace pages_test;

namespace {

// Runs the echo test's pages against a simulated facility and checks both the station's own state
// and the facility's journal of requests and packets. The fixture owns one facility and one
// station; a test calls start first, then show_interstitial, then accept_interstitial, since each
// step relies on the state the previous one left. Time advances in two ways: pump_until runs the
// main loop alone, while flow_until also makes flow passes, so the choice decides whether the page
// may update itself. The tests differ in what the facility is told to do: echo, drop everything,
// refuse, or name a bad destination.
constexpr const char* instructions =
    "\n \n \n \nIf you can see and hear yourself clearly, click \"Continue\" to complete the test.\n \nIf you cannot "
    "see or hear yourself clearly, click \"Help\".";
// The same, as words under the video.
constexpr const char* instruction_words =
    "If you can see and hear yourself clearly, click \"Continue\" to complete the test. If you cannot see or hear "
    "yourself clearly, click \"Help\".";

// A file that does not exist yet reads as an empty string, so a caller can take its size before
// the first link has ever been recorded.
std::string read_all(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The temporary stream is closed at the end of its statement, so the text is on file before the
// mode changes. The explicit chmod makes the mode exact whatever the umask; the recorder script
// needs 0755 to be started at all.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// The desktop's default handler for https links, in a private data directory: a desktop
// entry whose program records the address it was given. Set up before GIO reads any of it.
const std::string& recorded_uris_file() {
    // The lambda runs once per process, so the tests in one run share a single record file. That
    // is why they compare its growth and never its whole content.
    static const std::string file = [] {
        char tmpl[] = "/tmp/kestrin-pages-uri.XXXXXX";
        // mkdtemp writes the chosen name back into its argument, hence a writable array and not a
        // string literal.
        std::string dir = mkdtemp(tmpl);
        // Being static, this removes the directory at normal process exit and not when the lambda
        // returns; the handler files must outlast the tests that use them.
        static struct Remove {
            std::string dir;
            ~Remove() { std::filesystem::remove_all(dir); }
        } remove{dir};
        std::string apps = dir + "/data/applications";
        g_mkdir_with_parents(apps.c_str(), 0700);
        g_mkdir_with_parents((dir + "/config").c_str(), 0700);
        std::string out = dir + "/opened.txt";
        // Appends one line per opened address, so earlier records stay and a test can read just
        // what follows its own starting size.
        write_file(dir + "/record.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + out + "\n", 0755);
        // The %u hands the address to the script as its first argument, the $1 that it prints.
        write_file(apps + "/kestrin-recorder.desktop",
                   "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + dir +
                       "/record.sh %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n");
        // The name here must equal the desktop entry's file name written above, or the association
        // points at nothing.
        std::string assoc =
            "[Default Applications]\nx-scheme-handler/https=kestrin-recorder.desktop\n"
            "x-scheme-handler/http=kestrin-recorder.desktop\n";
        write_file(dir + "/config/mimeapps.list", assoc);
        write_file(apps + "/mimeapps.list", assoc);
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        // The system directories stay: they hold the MIME database that image loading needs.
        setenv("XDG_DATA_DIRS", (dir + "/data:/usr/local/share:/usr/share").c_str(), 1);
        // Pointing both config variables at the private directory keeps the machine's own browser
        // choice from winning over the recorder.
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (dir + "/config").c_str(), 1);
        return out;
    }();
    return file;
}

class EchoTest : public testing::Test {
protected:
    void start(const facility_config& cfg) {
        // Called for its side effect alone. It must come before init_toolkits, because GLib looks
        // up the XDG directories once and keeps the result; later changes to the environment would
        // be ignored.
        recorded_uris_file();
        if (!init_toolkits()) GTEST_SKIP() << "no display";
        if (!behind_test_nat()) GTEST_SKIP() << "needs the test NAT namespaces";
        fac = std::make_unique<facility>(cfg);
        ASSERT_TRUE(fac->running()) << fac->error();
        vs = new_station(fac->host(), fac->port());
        vs->ver = version{9, 3, 6};
        // As "--echo" does: the agent exists before the first pass.
        vs->agent = get_agent(vs);
        ASSERT_NE(vs->agent, nullptr);
    }
    // vs is still null if start ended early, hence the guard. The pipelines go before the pages
    // are stopped, and fac, a member, is destroyed only after this returns, so the simulator still
    // runs while the station closes.
    void TearDown() override {
        if (vs) {
            cam_delete(&vs->c);
            video_kill_pipeline(&vs->v);
            kestrin_gui_echo_stop(vs);
            kestrin_gui_config_stop(vs);
            kestrin_gui_boot_stop(vs);
        }
        close_station(vs);
    }
    // Forces the flow state and makes a single pass, so it can be called again in the same test,
    // as the refusal test does for its second try.
    void show_interstitial() {
        vs->rflow = kestrin_flow_echo_start;
        flow_step(vs);
        ASSERT_TRUE(on_page(vs, vs->g.config.interstitial));
        ASSERT_EQ(label_text(vs->g.config.interstitial), config_text_echo);
        ASSERT_TRUE(vs->v.custom_msg.has_value());
        EXPECT_EQ(*vs->v.custom_msg, "Please wait.");
    }
    // Accepts the interstitial; the start then waits on the main loop for the streams' pairs
    // (each for at most 10 seconds) and goes on by itself. Only the main loop runs meanwhile,
    // no flow pass.
    void accept_interstitial() {
        gtk_button_clicked(GTK_BUTTON(vs->g.config.btn_ok));
        // port_wait drops to 0 once the waiting source has ended, whether the start succeeded or
        // not; callers check the outcome themselves. Two streams at 10 seconds each make 20, and
        // 25 leaves a margin.
        ASSERT_TRUE(pump_until([&] { return vs->g.echo.port_wait.get() == 0; }, 25s)) << "the pairs are awaited";
    }

    // Accepts the interstitial and waits for both echoed streams to run.
    void run_until_buttons() {
        show_interstitial();
        accept_interstitial();
        auto& e = vs->g.echo;
        ASSERT_TRUE(on_page(vs, e.btn_continue)) << fac->describe();
        EXPECT_FALSE(sensitive(e.btn_continue));
        EXPECT_TRUE(sensitive(e.btn_help)) << "Help does not wait for the echo";
        EXPECT_EQ(vs->net.in_test, 1);
        // Until the echo arrives, its waiting tile says what to look for, and draws it: no
        // flow pass runs here, so the tile stays in its waiting form.
        ASSERT_NE(vs->v.s2.text, nullptr) << "the echo's tile waits";
        gchar* text = nullptr;
        // g_object_get returns a copy of the string that the caller must free; it may be null, so
        // it is tested before the conversion.
        g_object_get(vs->v.s2.text.get(), "text", &text, nullptr);
        std::string waiting = text ? text : "";
        g_free(text);
        // rfind with position 0 can match only at the very start, so this is a "starts with" test.
        EXPECT_EQ(waiting.rfind("Please wait.", 0), 0u) << waiting;
        EXPECT_NE(waiting.find("If you can see and hear yourself clearly, click \"Continue\""), std::string::npos)
            << waiting;
        // ...and under it, in words that stay once the echo covers the tile.
        ASSERT_TRUE(on_page(vs, e.lbl_words));
        EXPECT_EQ(label_text(e.lbl_words), std::string("Please wait. ") + instruction_words);
        // Declared outside the lambda so that the failure message can report the last measurement.
        Extent drawn;
        bool shown = pump_until(
            [&] {
                drawn = picture_extent(vs->v.dis.sink.get(), 200, 140, 640, 480);
                return drawn.rows > 60;  // "Please wait." alone is one line: about 20
            },
            5s);
        EXPECT_TRUE(shown) << "the instructions are not drawn on the waiting tile: " << drawn.rows << " rows";
        // From here flow passes run, and they are what lets the page notice the echo and enable
        // its buttons.
        bool ready = flow_until(vs, [&] { return sensitive(e.btn_continue) && sensitive(e.btn_help); }, 25s);
        ASSERT_TRUE(ready) << "local " << stream_state_name(vs->v.s1.state)
            << " echo " << stream_state_name(vs->v.s2.state) << "\n" << fac->describe();
        EXPECT_EQ(vs->v.s2.state, stream_state::running)
            << "the buttons wait for the echo as well as the local preview";
    }

    std::unique_ptr<facility> fac;
    kestrin_video_station* vs = nullptr;
};

// The full successful path: the echo is confirmed by the page, by the request the server received
// and by its packet count, and then Continue must undo everything the test set up.
TEST_F(EchoTest, EchoedPictureArrivesAndContinueCompletesTheNetworkStep) {
    start(nat_facility());
    run_until_buttons();
    // The buttons waited for the echoed stream; it still runs.
    bool echoed = flow_until(vs, [&] { return vs->v.s2.state == stream_state::running; }, 20s);
    EXPECT_TRUE(echoed) << "the echoed stream never ran\n" << fac->describe();
    EXPECT_TRUE(sensitive(vs->g.echo.btn_continue));
    ASSERT_TRUE(vs->v.custom_msg.has_value());
    // Once the echo runs, both the message and the label below have lost their "Please wait."
    // prefix.
    EXPECT_EQ(*vs->v.custom_msg, instructions);
    EXPECT_EQ(label_text(vs->g.echo.lbl_words), instruction_words);
    auto echo = fac->wait_for({facility::ev("vtest_echo")}, 1000);
    ASSERT_TRUE(echo) << fac->describe();
    // Both echoes were asked for at the client's public mapping of its two ICE sockets.
    EXPECT_NE(echo->find("10.200.2.1:" + std::to_string(vs->net.stun_port[0])), std::string::npos) << *echo;
    EXPECT_NE(echo->find("10.200.2.1:" + std::to_string(vs->net.stun_port[1])), std::string::npos) << *echo;
    // Without this, two equal ports would let the same piece of the request satisfy both searches
    // above.
    EXPECT_NE(vs->net.stun_port[0], vs->net.stun_port[1]);
    // Matches only a packet count that carries the echoed_video field; the check below then needs
    // a value above zero, as a missing number counts as 0.
    auto counts = fac->wait_for({facility::ev("udp_count"), "\"echoed_video\":"}, 5000);
    ASSERT_TRUE(counts) << fac->describe();
    EXPECT_GT(facility::number(*counts, "echoed_video").value_or(0), 0);

    // Counted before the click, so the check holds whatever stops came earlier. There is no wait
    // afterwards: the request must be in the journal by the time the click handler returns.
    const size_t stops = fac->count({facility::kv("action", "vtest_stop")});
    gtk_button_clicked(GTK_BUTTON(vs->g.echo.btn_continue));
    EXPECT_EQ(fac->count({facility::kv("action", "vtest_stop")}), stops + 1);
    EXPECT_EQ(vs->net.in_test, 0);
    EXPECT_EQ(vs->boot_step_completed, boot_network);
    EXPECT_EQ(vs->rflow, kestrin_flow_boot);
    // All of this is checked before the next flow pass, so the click itself must have closed the
    // page and released both pipelines.
    EXPECT_EQ(vs->g.echo.logo, nullptr);
    EXPECT_EQ(vs->v.pipe.get(), nullptr);
    EXPECT_EQ(vs->c.campipe.get(), nullptr);
    flow_step(vs);
    ASSERT_TRUE(on_page(vs, vs->g.boot.img_network)) << "back on the checklist";
}

// Help completes the same step as Continue but differs towards the server: the test stays marked
// as running and no stop request goes out.
TEST_F(EchoTest, HelpOpensTheHelpPageAndCompletesTheStep) {
    start(nat_facility());
    run_until_buttons();
    const std::string opened = recorded_uris_file();
    const size_t before = read_all(opened).size();
    const size_t stops = fac->count({facility::kv("action", "vtest_stop")});
    gtk_button_clicked(GTK_BUTTON(vs->g.echo.btn_help));
    EXPECT_EQ(vs->boot_step_completed, boot_network);
    EXPECT_EQ(vs->rflow, kestrin_flow_boot);
    EXPECT_EQ(vs->net.in_test, 1) << "no stop is sent; closing the window sends it";
    // The recorder is a separate process, so its line appears some time after the click.
    bool recorded = pump_until([&] { return read_all(opened).size() > before; }, 5s);
    ASSERT_TRUE(recorded) << "the default handler was not started";
    // Comparing everything after the old size also fails if a second address had been recorded by
    // then.
    EXPECT_EQ(read_all(opened).substr(before), kestrin_echo_help_uri() + "\n");
    EXPECT_EQ(kestrin_echo_help_uri().rfind("https://", 0), 0u);
    EXPECT_NE(kestrin_echo_help_uri().find("/index.php/kestrin-visitation"), std::string::npos);
    EXPECT_EQ(fac->count({facility::kv("action", "vtest_stop")}), stops);
    flow_step(vs);
    ASSERT_TRUE(on_page(vs, vs->g.boot.btn_network));
    // The result is dropped on purpose; the check below looks at the same condition and carries
    // the message.
    flow_until(vs, [&] { return gtk_widget_get_mapped(vs->g.boot.btn_network); }, 3s);
    EXPECT_TRUE(gtk_widget_get_mapped(vs->g.boot.btn_network)) << "the checklist is drawn while the server still echoes";
}

// The echo service takes the media but sends nothing back: Continue stays greyed, as the
// test never confirmed anything, and Help still leads on.
TEST_F(EchoTest, NoEchoArrivesAndHelpStillLeadsOn) {
    start(nat_facility("{\"loss\":1}"));
    show_interstitial();
    accept_interstitial();
    auto& e = vs->g.echo;
    ASSERT_TRUE(on_page(vs, e.btn_help)) << fac->describe();
    bool own_picture = flow_until(vs, [&] { return vs->v.s1.state == stream_state::running; }, 20s);
    ASSERT_TRUE(own_picture) << "the local preview never ran";
    std::string counts;
    bool dropped = pump_until(
        [&] {
            // Each match overwrites the last, so counts ends as the newest entry with losses. A
            // loss above zero proves that media reached the service, so the missing echo is not
            // just a sender that never started.
            for (const auto& l : fac->journal())
                if (l.find("\"udp_count\"") != std::string::npos && facility::number(l, "echo_lost").value_or(0) > 0)
                    counts = l;
            return !counts.empty();
        },
        10s);
    ASSERT_TRUE(dropped) << "the echo service received nothing to drop\n" << fac->describe();
    // The fallback of -1 makes a missing field fail here; a fallback of 0 would pass unnoticed.
    EXPECT_EQ(facility::number(counts, "echoed_video").value_or(-1), 0) << counts;
    // Gives the page one more pass after the losses, so a button wrongly enabled by them would
    // show.
    flow_step(vs);
    EXPECT_NE(vs->v.s2.state, stream_state::running);
    EXPECT_FALSE(sensitive(e.btn_continue)) << "Continue confirms an echo that never came";
    ASSERT_TRUE(sensitive(e.btn_help));
    EXPECT_EQ(label_text(e.lbl_words), std::string("Please wait. ") + instruction_words);

    const std::string opened = recorded_uris_file();
    const size_t before = read_all(opened).size();
    gtk_button_clicked(GTK_BUTTON(e.btn_help));
    EXPECT_EQ(vs->boot_step_completed, boot_network);
    EXPECT_EQ(vs->rflow, kestrin_flow_boot);
    EXPECT_EQ(vs->c.campipe.get(), nullptr);
    EXPECT_TRUE(pump_until([&] { return read_all(opened).size() > before; }, 5s)) << "the help page was not opened";
    flow_step(vs);
    EXPECT_TRUE(on_page(vs, vs->g.boot.btn_network)) << "back on the checklist";
}

TEST_F(EchoTest, RefusalBringsTheInterstitialBack) {
    start(nat_facility("", "{\"vtest_echo\":{\"return_code\":1}}"));
    show_interstitial();
    accept_interstitial();
    // Copied now because the second run overwrites the station's stream ids.
    const int first_streams[2] = {vs->net.stream_id[0], vs->net.stream_id[1]};
    // The flow stays at the start of the echo test, so the user can simply accept the interstitial
    // again.
    EXPECT_EQ(vs->rflow, kestrin_flow_echo_start);
    EXPECT_EQ(vs->g.echo.logo, nullptr) << "no echo page on a refusal";
    EXPECT_EQ(vs->net.in_test, 0);
    show_interstitial();
    accept_interstitial();
    EXPECT_EQ(vs->rflow, kestrin_flow_echo_start);
    // Ids grow with each new stream: if the first run had 1 and 2, the second must have at least 3
    // and 4. Being above the first run's higher id shows that neither stream was reused.
    EXPECT_GT(vs->net.stream_id[0], first_streams[1]) << "two more ICE streams";
    EXPECT_GT(vs->net.stream_id[1], vs->net.stream_id[0]);
    for (int id : first_streams)
        EXPECT_EQ(get_selected_port(vs->agent, static_cast<unsigned>(id), nullptr, nullptr), 0)
            << "the refused run's streams are given back";
    // Exactly one request per acceptance: a refusal must not be retried without the user.
    EXPECT_EQ(fac->count({facility::kv("action", "vtest_echo")}), 2u) << fac->describe();
}

// The server accepts the request here (return code 0) and the video port is valid, so the audio
// port alone makes the client refuse.
TEST_F(EchoTest, ARefusedEchoDestinationSendsNothingAndEndsOnTheErrorPage) {
    // 70000 would wrap to port 4464 in a 16-bit field; the test ends before any sender exists.
    start(nat_facility("", "{\"vtest_echo\":{\"return_code\":0,\"audio_port\":70000,\"video_port\":5000}}"));
    show_interstitial();
    accept_interstitial();
    EXPECT_EQ(vs->rflow, kestrin_flow_error);
    EXPECT_EQ(vs->g.echo.logo, nullptr) << "no echo page";
    EXPECT_FALSE(vs->c.campipe) << "no capture pipeline, so nothing is sent";
    EXPECT_EQ(vs->net.in_test, 0);
    EXPECT_EQ(vs->g.msg.value_or(""), "The echo test cannot run: the server named a destination that is not allowed.");
    // The server believes the test is running, since it accepted, so the client must still send a
    // stop.
    EXPECT_TRUE(fac->wait_for({facility::kv("action", "vtest_stop")}, 2000)) << fac->describe();
    std::string log = kt::read_file(dbg_log_path());
    // The log line names the offending field, which ties the error page to the port check and not
    // to some other failure.
    EXPECT_NE(log.find("echo   ::: e: refused the destination in \"audio_port\": port out of range"), std::string::npos);
}

}  // namespace
