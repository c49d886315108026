// A visit through the trouble a home meets: the only network link drops for a few seconds,
// and the sound server dies and comes back. The real lobby runs in a home namespace of the
// test's own behind the NAT (tools/netns.sh), with the simulator and coturn in the facility
// namespace sending the remote party's media, the test camera, and a PulseAudio daemon of
// the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "core/flow.h"
#include "gui/pages.h"
#include "gui/window.h"
#include "media/capture.h"
#include "media_send/send_support.h"
#include "support/child.h"
#include "support/facility.h"
#include "support/netns.h"
#include "support/ui.h"
#include "tests/core/core_support.h"
#include "tests/core/station_fixture.h"

using namespace std::chrono_literals;
using coretest::step_until;

namespace {

using steady = std::chrono::steady_clock;

std::string tool() { return std::string(KESTRIN_TOOLS_DIR) + "/netns.sh"; }

std::string run(const std::string& cmd) {
    gchar* out = nullptr;
    g_spawn_command_line_sync(cmd.c_str(), &out, nullptr, nullptr, nullptr);
    std::string s = out ? out : "";
    g_free(out);
    return s;
}

bool visible(GtkWidget* w) { return w && gtk_widget_get_visible(w) && gtk_widget_get_mapped(w); }

// The packets of one stream that the facility has received from the client so far.
long facility_received(const facility& fac, const char* stream) {
    long n = 0;
    for (const std::string& l : fac.journal())
        if (l.find("\"event\":\"media_received\"") != std::string::npos &&
            l.find(std::string("\"stream\":\"") + stream + "\"") != std::string::npos)
            n = long(facility::number(l, "packets").value_or(0));
    return n;
}

// Root mean square (of full scale 1) of what a speaker's monitor records over most of a
// second.
double speaker_level(const std::string& sink) {
    std::string cmd = "timeout -s INT 0.8 parec --latency-msec=50 -d " + sink +
                      ".monitor --raw --format=s16le --rate=8000 --channels=1";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return 0;
    double sum = 0;
    long n = 0;
    int16_t buf[512];
    size_t got;
    while ((got = fread(buf, sizeof buf[0], 512, f)) > 0)
        for (size_t i = 0; i < got; ++i, ++n) sum += double(buf[i]) * buf[i];
    pclose(f);
    return n ? std::sqrt(sum / n) / 32768.0 : 0;
}

// Whether the sound server has a playback stream of this process.
bool plays_to_server() { return run("pactl list short sink-inputs").find_first_not_of(" \n") != std::string::npos; }

// The home machine's sound server: PulseAudio, or PipeWire with its pulse server, either of
// the test's own.
struct home_sound {
    std::string kind;
    send_test::private_pulse pulse;
    send_test::private_pipewire pipewire;
    bool pw() const { return kind == "pipewire"; }
    bool start(std::string& err) { return pw() ? pipewire.start(err) : pulse.start(1, 1, err); }
    std::string server() const { return pw() ? pipewire.server() : pulse.server(); }
    std::string dir() const { return pw() ? pipewire.dir() : pulse.dir(); }
    bool kill() { return pw() ? pipewire.kill_daemons() : pulse.kill_daemon(); }
    bool restart(std::string& err) { return pw() ? pipewire.restart(err) : pulse.restart(err); }
    void stop() { pw() ? pipewire.stop() : pulse.stop(); }
};

class VisitTrouble : public testing::Test {
protected:
    virtual const char* sound_kind() const { return "pulseaudio"; }
    void SetUp() override {
        static int n = 0;
        id_ = "vt" + std::to_string(getpid() % 100000) + "x" + std::to_string(n++);
        std::system((tool() + " down " + id_ + " >/dev/null 2>&1").c_str());
        ASSERT_EQ(std::system((tool() + " up " + id_).c_str()), 0) << "namespaces (needs root)";
        up_ = true;
        home_ = "home-" + id_;
        setenv("KESTRIN_NS_HOME", home_.c_str(), 1);
        setenv("KESTRIN_NS_FACILITY", ("fac-" + id_).c_str(), 1);
        setenv("KESTRIN_NS_FACILITY_ADDR", "10.200.2.2", 1);
        // The test thread, and every thread and process it starts from now on, is the home
        // machine.
        ASSERT_TRUE(kt::enter_netns(home_));

        std::string err;
        sound_.kind = sound_kind();
        ASSERT_TRUE(sound_.start(err)) << sound_.kind << ": " << err;
        setenv("PULSE_SERVER", sound_.server().c_str(), 1);

        // However this process ends (the fatal dialog's exit, a crash), the namespaces and the
        // sound server's files go: a shell of the test's own removes them once the pipe it
        // reads from closes, which only this process holds open.
        int guard[2];
        ASSERT_EQ(pipe2(guard, O_CLOEXEC), 0);
        kt::child_spec g = kt::child_spec::of(
            {"sh", "-c", "read _; " + tool() + " down " + id_ + " >/dev/null 2>&1; rm -rf '" + sound_.dir() + "'"});
        g.in_fd = guard[0];
        guard_ = kt::child(g);
        close(guard[0]);
        guard_fd_ = guard[1];
        ASSERT_TRUE(guard_.started());

        facility_config cfg;
        cfg.in_namespace = true;
        cfg.stun = true;
        cfg.send_from_stun = true;
        cfg.scenario_json = R"({"name":"trouble","login":{"accept":["*"],"keepalive":2},
            "replies":{"visit_rules":{"return_code":0,"visit_rules":""}},"visit":{"csn":42,"seconds":600}})";
        fac_ = std::make_unique<facility>(cfg);
        ASSERT_TRUE(fac_->running()) << fac_->error();

        mark_ = coretest::log_size();
        vs = coretest::make_station(fac_->host(), fac_->port());
        vs->authcode.set("TROUBLE-7Q");
        vs->boot_step_completed = boot_network;
        vs->rflow = kestrin_flow_boot;
        ASSERT_TRUE(step_until(vs, [&] { return coretest::sensitive(vs->g.boot.btn_join); }, 3000));
        gtk_button_clicked(GTK_BUTTON(vs->g.boot.btn_join));
        ASSERT_TRUE(step_until(vs, [&] { return vs->lastrflow == kestrin_flow_video_lobby; }, 15000))
            << fac_->describe() << log();
        // The visit is under way: the remote party is seen and heard, the facility gets both
        // of the client's streams.
        ASSERT_TRUE(step_until(vs, [&] {
            return vs->v.s2.state == stream_state::running && facility_received(*fac_, "video") > 60 &&
                   facility_received(*fac_, "audio") > 30;
        }, 20000)) << fac_->describe() << log();
    }

    void TearDown() override {
        if (vs) {
            if (vs->g.window.window) kestrin_gui_video_stop(vs);
            cam_delete(&vs->c);
            coretest::retire_station(vs);
        }
        fac_.reset();
        sound_.stop();
        unsetenv("PULSE_SERVER");
        if (up_) std::system((tool() + " down " + id_).c_str());
        if (guard_fd_ >= 0) {
            close(guard_fd_);  // the guard finds nothing left to remove, and ends
            guard_.wait(std::chrono::seconds(10));
        }
    }

    std::string log() const { return coretest::log_since(mark_); }

    // Outgoing packets to the facility's address, as the home machine's firewall counts them.
    void count_outgoing() {
        std::string ns = "ip netns exec " + home_ + " ";
        ASSERT_EQ(std::system((ns + "nft add table inet kt").c_str()), 0);
        ASSERT_EQ(std::system((ns + "nft add chain inet kt out '{ type filter hook output priority 0; }'").c_str()), 0);
        ASSERT_EQ(std::system((ns + "nft add rule inet kt out ip daddr 10.200.2.2 counter").c_str()), 0);
    }
    long outgoing() const {
        std::smatch m;
        std::string t = run("ip netns exec " + home_ + " nft list table inet kt");
        return std::regex_search(t, m, std::regex("packets ([0-9]+)")) ? std::stol(m[1].str()) : -1;
    }

    std::string id_, home_;
    bool up_ = false;
    home_sound sound_;
    kt::child guard_;
    int guard_fd_ = -1;
    std::unique_ptr<facility> fac_;
    size_t mark_ = 0;
    kestrin_video_station* vs = nullptr;
};

// What a message dialog met: its text, and whether the camera still sent behind it.
struct dialog_watch {
    const kestrin_video_station* vs = nullptr;
    const facility* fac = nullptr;
    std::function<long()> outgoing;
    std::function<void()> bring_link_back;
    int64_t link_back_ms = 0;
    int64_t first_seen_ms = 0;
    long out_at_dialog = 0, video_at_dialog = 0;
    std::string text;
};

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now().time_since_epoch()).count();
}

// A dialog ends the process once answered. The link comes back while it shows, and three
// seconds later what went out meanwhile is written to standard error before it is answered.
gboolean watch_dialogs(gpointer data) {
    auto* w = static_cast<dialog_watch*>(data);
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        if (!w->first_seen_ms) {
            gchar* text = nullptr;
            g_object_get(l->data, "text", &text, nullptr);
            w->text = text ? text : "";
            g_free(text);
            w->first_seen_ms = now_ms();
            w->out_at_dialog = w->outgoing();
            w->video_at_dialog = facility_received(*w->fac, "video");
            std::fprintf(stderr, "dialog: %s (capture %s)\n", w->text.c_str(),
                         w->vs->c.campipe ? "still running" : "stopped");
            if (!w->link_back_ms) w->bring_link_back();
        }
        if (now_ms() > w->link_back_ms + 3000) {
            std::fprintf(stderr,
                         "behind the dialog: outgoing packets %ld -> %ld; facility video packets %ld -> %ld\n",
                         w->out_at_dialog, w->outgoing(), w->video_at_dialog, facility_received(*w->fac, "video"));
            gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
        }
        break;
    }
    g_list_free(tops);
    return G_SOURCE_CONTINUE;
}

TEST_F(VisitTrouble, ALinkThatDropsMidVisitIsAnOutageNotTheEnd) {
    count_outgoing();
    const std::string ns = "ip -n " + home_ + " ";
    dialog_watch w;
    w.vs = vs;
    w.fac = fac_.get();
    w.outgoing = [this] { return outgoing(); };
    // The interface comes back with its default route, as the machine's network service
    // brings it back.
    w.bring_link_back = [&] {
        EXPECT_EQ(std::system((ns + "link set h0 up && " + ns + "route add default via 10.200.1.1").c_str()), 0);
        w.link_back_ms = now_ms();
    };
    guint watch = g_timeout_add(20, watch_dialogs, &w);
    ASSERT_TRUE(vs->g.visit.lbl_notice);
    EXPECT_FALSE(visible(vs->g.visit.lbl_notice));

    // The home's only interface goes down, and stays down until the media's retries have
    // backed off past their first hold-off.
    const long out_before = outgoing();
    ASSERT_EQ(std::system((ns + "link set h0 down").c_str()), 0);
    const auto down_at = steady::now();
    EXPECT_TRUE(step_until(vs, [&] { return visible(vs->g.visit.lbl_notice); }, 6000))
        << "the visit page says it is reconnecting\n" << log();
    EXPECT_EQ(coretest::label_text(vs->g.visit.lbl_notice), "Reconnecting to the facility\u2026");
    EXPECT_TRUE(step_until(vs, [&] { return log().find("ICE tried again in 10 seconds") != std::string::npos; }, 10000))
        << log();
    const long out_during = outgoing() - out_before;
    if (!w.link_back_ms) w.bring_link_back();
    const auto back_at = steady::now();
    const long video_at_back = facility_received(*fac_, "video");

    // Back: the media does not wait out the hold-off. New ICE streams, a new report, and the
    // media flows both ways again.
    EXPECT_TRUE(step_until(vs, [&] {
        return vs->v.s2.state == stream_state::running && facility_received(*fac_, "video") > video_at_back + 60;
    }, 8000)) << "the remote party is seen again and the facility gets the camera\n"
              << fac_->describe() << log();
    const auto resumed_at = steady::now();
    EXPECT_TRUE(step_until(vs, [&] { return !visible(vs->g.visit.lbl_notice); }, 20000))
        << "the notice goes once both the media and the control channel are back\n" << log();
    EXPECT_EQ(vs->lastrflow, kestrin_flow_video_lobby) << "still the visit page";
    EXPECT_EQ(w.first_seen_ms, 0) << "a dialog showed: " << w.text;
    g_source_remove(watch);

    auto ms = [](steady::duration d) { return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    std::printf("link outage: down %ld ms; media back %ld ms after the link; outgoing packets to the facility "
                "%ld during the outage, %ld since; facility video packets %ld at the return, %ld now\n",
                ms(back_at - down_at), ms(resumed_at - back_at), out_during, outgoing() - out_before - out_during,
                video_at_back, facility_received(*fac_, "video"));
    EXPECT_EQ(log().find("New flow 1016"), std::string::npos) << "no error page";
}

class SoundServer : public VisitTrouble, public testing::WithParamInterface<const char*> {
protected:
    const char* sound_kind() const override { return GetParam(); }
};

TEST_P(SoundServer, MicrophoneAndSpeakerComeBackAfterItRestarts) {
    ASSERT_TRUE(step_until(vs, [&] { return plays_to_server() && speaker_level("spk1") > 0.02; }, 10000))
        << "the remote party's tone plays on the speaker";
    const long audio_before = facility_received(*fac_, "audio");

    // The sound server dies and is started again a second later, on the same socket, with the
    // same devices.
    ASSERT_TRUE(sound_.kill());
    coretest::step_for(vs, 1000);
    std::string err;
    ASSERT_TRUE(sound_.restart(err)) << err;
    const auto restarted_at = steady::now();
    const long audio_at_restart = facility_received(*fac_, "audio");
    const long video_at_restart = facility_received(*fac_, "video");

    // Both come back; each is timed from the restart.
    steady::time_point mic_back_at{}, spk_back_at{};
    step_until(vs, [&] {
        if (mic_back_at == steady::time_point{} && facility_received(*fac_, "audio") > audio_at_restart + 100)
            mic_back_at = steady::now();
        if (spk_back_at == steady::time_point{} && plays_to_server() && speaker_level("spk1") > 0.02)
            spk_back_at = steady::now();
        return mic_back_at != steady::time_point{} && spk_back_at != steady::time_point{};
    }, 20000);
    EXPECT_NE(mic_back_at, steady::time_point{}) << "the facility hears the microphone again\n" << log();
    EXPECT_NE(spk_back_at, steady::time_point{})
        << "the remote party is heard again\n" << run("pactl list short sink-inputs") << log();
    EXPECT_GT(facility_received(*fac_, "video"), video_at_restart + 30) << "the picture went on";
    EXPECT_EQ(log().find("remote audio timeout"), std::string::npos)
        << "the remote party's picture stayed: no renegotiation for a sound server\n" << log();
    EXPECT_EQ(vs->lastrflow, kestrin_flow_video_lobby) << "still the visit page";

    auto ms = [](steady::duration d) { return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    std::printf("%s restart: facility audio packets %ld before the kill, %ld at the restart, %ld now; "
                "microphone back %ld ms, speaker back %ld ms after the restart\n",
                GetParam(), audio_before, audio_at_restart, facility_received(*fac_, "audio"),
                mic_back_at == steady::time_point{} ? -1L : ms(mic_back_at - restarted_at),
                spk_back_at == steady::time_point{} ? -1L : ms(spk_back_at - restarted_at));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SoundServer, testing::Values("pulseaudio", "pipewire"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// A UDP socket on 127.0.0.1 that counts what arrives.
struct counting_socket {
    int fd = -1;
    int port = 0;
    explicit counting_socket(int p) : port(p) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) port = 0;
    }
    ~counting_socket() { close(fd); }
    long drain() {
        char buf[2048];
        long n = 0;
        while (recv(fd, buf, sizeof buf, 0) >= 0) ++n;
        return n;
    }
};

counting_socket* behind_dialog = nullptr;

// Half a second after a dialog shows, says how much the camera sent behind it, and answers.
gboolean count_behind_dialog(gpointer) {
    static int64_t seen_at = 0;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        if (!seen_at) {
            seen_at = now_ms();
            behind_dialog->drain();  // what was on its way before the dialog
        } else if (now_ms() > seen_at + 500) {
            std::fprintf(stderr, "sent behind the dialog: %ld packets\n", behind_dialog->drain());
            gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
        }
        break;
    }
    g_list_free(tops);
    return G_SOURCE_CONTINUE;
}

// Whatever ends the client through the fatal dialog, the camera is stopped before it shows.
TEST(FatalDialogDeathTest, TheCameraStopsBeforeTheDialogShows) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh copy of the binary, its own display connection
    EXPECT_EXIT(
        {
            if (!kt::gtk_ready()) std::_Exit(5);
            const int port = send_test::free_port_pair();
            counting_socket video(port);
            if (!video.port) std::_Exit(6);
            behind_dialog = &video;
            kestrin_video_station* vs = coretest::make_station("127.0.0.1", 9);
            vs->c.localport = port;
            vs->c.testmic = 1;
            if (cam_setup(&vs->c, 1) != 1) std::_Exit(7);
            long sent = 0;
            if (!step_until(vs, [&] { return (sent += video.drain()) > 10; }, 10000)) std::_Exit(8);
            g_timeout_add(20, count_behind_dialog, nullptr);
            kestrin_gui_fatal(vs, 1, "The test's fatal error.");
        },
        testing::ExitedWithCode(1), "sent behind the dialog: 0 packets");
}

}  // namespace
