// A visit whose control server goes away and comes back: the real lobby with the test camera
// sending to relay sockets of this test, the simulator killed and started again on the same
// address and port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/flow.h"
#include "gui/pages.h"
#include "net/longpoll.h"
#include "support/facility.h"
#include "tests/core/core_support.h"
#include "tests/core/station_fixture.h"

using coretest::label_text;

namespace {

using steady = std::chrono::steady_clock;

// A UDP socket standing in for a media relay; counts what arrives.
class relay {
public:
    // A failed socket or bind does not throw. It leaves port_ at 0, so the test has to check ok()
    // before it hands addr() to the simulator.
    explicit relay(const std::string& host) {
        // Non-blocking is what lets count() end: on a blocking socket its recv would hang as soon
        // as the queue was empty.
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
        // sin_port is still 0 here, so the kernel picks a free port, and getsockname reads back
        // which one it was. Two relays on one host therefore never collide.
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            socklen_t len = sizeof sa;
            getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
            port_ = ntohs(sa.sin_port);
        }
        addr_ = host + ":" + std::to_string(port_);
    }
    ~relay() {
        if (fd_ >= 0) close(fd_);
    }
    // The destructor closes fd_, so a copy would close the same descriptor twice.
    relay(const relay&) = delete;
    relay& operator=(const relay&) = delete;
    const std::string& addr() const { return addr_; }
    bool ok() const { return port_ > 0; }
    // Reads what waits and returns the datagrams counted so far.
    size_t count() {
        // A longer datagram is cut to the buffer and still counts as one, since only the number
        // matters. The loop ends on the -1 that an empty queue gives. What the kernel dropped from
        // a full queue is not counted, so the result is a lower bound.
        char buf[2048];
        while (recv(fd_, buf, sizeof buf, 0) >= 0) ++n_;
        return n_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    size_t n_ = 0;
    std::string addr_;
};

// With port 0 no --port is passed and the simulator settles its own port. The restart passes the
// first run's port, so that the station finds the server where it left it.
std::unique_ptr<facility> start_at(const std::string& host, int port, const std::string& scenario_json) {
    facility_config c = coretest::sim_scenario(scenario_json);
    c.address = host;
    if (port) c.extra_args = {"--port", std::to_string(port)};
    return std::make_unique<facility>(c);
}

// Visible alone is not enough: the flag can be set on a widget whose parent is not shown. Mapped
// rules that out. A null widget counts as not visible.
bool visible(GtkWidget* w) { return w && gtk_widget_get_visible(w) && gtk_widget_get_mapped(w); }

constexpr const char* code = "OUTAGE-5K";
constexpr const char* reason = "The facility ended this visit.";

TEST(Outage, AVisitSurvivesTenSecondsWithoutItsServer) {
    // One address serves the relays, the first simulator and its successor.
    std::string host = facility_pick_loopback();
    relay video(host), audio(host);
    ASSERT_TRUE(video.ok() && audio.ok());
    // The login is answered at once with the two relay addresses, and visit_start follows at 1, so
    // the camera has a destination before the clock is started.
    std::string first = R"({"name":"before","login":{"accept":["*"],"keepalive":2},
        "replies":{"visit_rules":{"return_code":0,"visit_rules":""}},
        "timeline":[{"after":"login","at":0,"send":{"action":"visit_info","audio_host":")" + audio.addr() +
                        R"(","video_host":")" + video.addr() + R"(","csn":42,"seconds":600}},
                    {"after":"login","at":1,"send":{"action":"visit_start","seconds":600}}]})";
    std::unique_ptr<facility> fac = start_at(host, 0, first);
    ASSERT_TRUE(fac->running()) << fac->error();
    // Kept now, because the facility object is gone by the time the second one needs the port.
    int port = fac->port();

    size_t mark = coretest::log_size();
    kestrin_video_station* vs = coretest::make_station(host, port);
    // A failed ASSERT returns from the middle of the test, so the station is retired by a
    // destructor. It is declared after the facility and the relays and is thus retired before they
    // go.
    struct retire {
        kestrin_video_station* vs;
        ~retire() { coretest::retire_station(vs); }
    } retire_at_end{vs};
    vs->authcode.set(code);
    // The station starts on the boot page with the network step already marked as done, and the
    // join button becoming sensitive is the sign that it can be clicked.
    vs->boot_step_completed = boot_network;
    vs->rflow = kestrin_flow_boot;
    ASSERT_TRUE(coretest::step_until(vs, [&] { return coretest::sensitive(vs->g.boot.btn_join); }, 3000));
    gtk_button_clicked(GTK_BUTTON(vs->g.boot.btn_join));
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_video_lobby; }, 15000))
        << fac->describe() << coretest::log_since(mark);
    // Each look at the condition also drains the relay, and count() adds up over calls. Both
    // halves must hold before the server is taken away, or the outage would hit a visit that had
    // not fully begun.
    ASSERT_TRUE(coretest::step_until(vs, [&] { return video.count() > 20 && vs->start_timer == 1; }, 10000))
        << "the camera reaches the relay; the clock runs";
    ASSERT_TRUE(vs->g.visit.lbl_notice);
    EXPECT_FALSE(visible(vs->g.visit.lbl_notice)) << "no notice while the poll is open";
    // What a screen reader is told: each change once, in words.
    std::vector<std::string> said;
    g_signal_connect(gtk_widget_get_accessible(vs->g.visit.lbl_notice), "announcement",
                     G_CALLBACK(+[](AtkObject*, const char* text, gpointer out) {
                         // The handler captures nothing, so the plus sign can turn it into a plain
                         // function pointer. The vector reaches it through the user data.
                         static_cast<std::vector<std::string>*>(out)->push_back(text);
                     }),
                     &said);
    EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(vs->g.visit.lbl_notice)), ATK_ROLE_ALERT);

    // The server goes away.
    fac.reset();
    // Taken after the reset, so the time it takes to stop the simulator does not count as outage.
    auto down_at = steady::now();
    ASSERT_TRUE(coretest::step_until(vs, [&] { return visible(vs->g.visit.lbl_notice); }, 4000))
        << coretest::log_since(mark);
    EXPECT_EQ(label_text(vs->g.visit.lbl_notice), "Reconnecting to the facility\u2026");
    EXPECT_EQ(said, std::vector<std::string>{"Reconnecting to the facility\u2026"});
    // The waiting picture says the same, not "connect at the scheduled time".
    EXPECT_EQ(vs->v.custom_msg.value_or(""), "Reconnecting to the facility\u2026");
    // So do the words under it, which the notice alone shows meanwhile.
    ASSERT_TRUE(vs->g.visit.lbl_waiting);
    EXPECT_EQ(label_text(vs->g.visit.lbl_waiting), "Reconnecting to the facility\u2026");
    EXPECT_FALSE(visible(vs->g.visit.lbl_waiting));
    // This call also empties the queue, so the later difference holds only datagrams that came
    // after the notice appeared.
    size_t video_at_loss = video.count();
    // The condition is never true, so this runs for its full time: what is left of ten seconds
    // since the loss. If the notice took 1500 ms, that is 8500 ms.
    coretest::step_until(vs, [] { return false; }, 10000 - int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                    steady::now() - down_at)
                                                                    .count()));
    size_t video_during = video.count() - video_at_loss;
    EXPECT_GT(video_during, 50u) << "media kept flowing while the control server was away";
    EXPECT_EQ(vs->lastrflow, kestrin_flow_video_lobby) << "still the visit page";
    EXPECT_TRUE(visible(vs->g.visit.lbl_notice));
    // Still trying, not given up: lp_disconnected would mean the visit had ended.
    EXPECT_EQ(vs->lp_state, lp_connecting);

    // Back after ten seconds, on the same address and port, as a restarted server would be.
    std::string second = R"({"name":"after","login":{"accept":["*"],"keepalive":2},
        "timeline":[{"after":"login","at":2,"send":{"action":"visit_stop","reason":")" + std::string(reason) +
                         R"("}}]})";
    // The visit_stop is counted from a login, so it arrives only if the station logs in again by
    // itself. Its delay leaves time to see the notice go while the visit page is still up.
    fac = start_at(host, port, second);
    ASSERT_TRUE(fac->running()) << fac->error();
    auto up_at = steady::now();
    // The hold-off has grown to ten seconds by now, so the next attempt comes within that.
    ASSERT_TRUE(coretest::step_until(vs, [&] { return !visible(vs->g.visit.lbl_notice); }, 14000))
        << fac->describe() << coretest::log_since(mark);
    auto back_at = steady::now();
    // Exactly two entries: the failed attempts in between must not be announced again.
    EXPECT_EQ(said, (std::vector<std::string>{"Reconnecting to the facility\u2026", "Reconnected to the facility."}));
    EXPECT_FALSE(vs->v.custom_msg) << "the waiting picture's own text is back";
    EXPECT_EQ(label_text(vs->g.visit.lbl_waiting),
              "Please wait. Your visit will connect automatically at the scheduled time.");
    EXPECT_EQ(vs->lastrflow, kestrin_flow_video_lobby) << "the notice went while the visit page stayed";
    // Asked of the second facility object, so the login made before the outage cannot satisfy it.
    auto login = fac->wait_for({facility::ev("request"), facility::kv("action", "visit_login")}, 2000);
    ASSERT_TRUE(login);
    // The same guid shows that the station resumed its visit and did not start as a new one.
    EXPECT_EQ(facility::string(*login, "id").value_or(""), vs->guid);

    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->g.interstitial.lbl_message != nullptr; }, 8000))
        << fac->describe() << coretest::log_since(mark);
    EXPECT_EQ(label_text(vs->g.interstitial.lbl_message), reason);
    EXPECT_EQ(vs->lastrflow, kestrin_flow_end_reason);
    auto ms = [](steady::duration d) { return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    std::printf("outage: server down %ld ms, client back %ld ms after the server, %zu video datagrams meanwhile\n",
                ms(up_at - down_at), ms(back_at - up_at), video_during);
    // The mark was set before the station was made, so this stretch covers both logins, and the
    // code may appear in neither.
    std::string log = coretest::log_since(mark);
    EXPECT_EQ(log.find(code), std::string::npos);
    EXPECT_EQ(log.find("kestrin::: New flow 1016"), std::string::npos) << "no error page";
}

}  // namespace
