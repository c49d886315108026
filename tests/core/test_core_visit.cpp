// The visit control loop over the real long poll against the facility simulator: login,
// server messages, framing, reconnection rules and the unreachable server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/control.h"
#include "core/flow.h"
#include "core/messages.h"
#include "core/startup.h"
#include "gui/pages.h"
#include "net/http.h"
#include "net/longpoll.h"
#include "net/requests.h"
#include "support/facility.h"
#include "support/ui.h"
#include "tests/core/core_support.h"
#include "tests/core/station_fixture.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/wake.h"

using coretest::label_text;

namespace {

// TearDown searches the log and the simulator's journal for this exact text, so it has to be a
// string that no ordinary log line could contain.
constexpr const char* code = "VISIT-7Q2K";

// Runs a real client station against a simulator and checks both sides: the client's log and
// fields, and the simulator's journal. The client moves only while a coretest::step_* call pumps
// its loop. util::clock_advance shifts the client's clock without waiting, so the 5 and 15 second
// rules can be crossed quickly. Real seconds still pass during the stepping, which is why several
// checks allow one second of slack.
class Visit : public testing::Test {
protected:
    // The station is retired before the search, so whatever retiring it logs is searched too. The
    // search covers the whole log and not just the part after log_mark. A test that has retired
    // its own station leaves vs null.
    void TearDown() override {
        if (vs) coretest::retire_station(vs);
        // The code never reaches the log in clear.
        EXPECT_EQ(coretest::log_text().find(code), std::string::npos);
        // A test that never reaches a server has no simulator and so no journal.
        if (fac) {
            for (const std::string& line : fac->journal()) EXPECT_EQ(line.find(code), std::string::npos) << line;
        }
    }
    // Starts a simulator with this scenario and a station on the checklist, Join pressed.
    void join(const std::string& scenario_json, const std::string& auth = code) {
        // Taken before the simulator and the station exist, so log() covers their whole life. A
        // test that calls join() in a loop moves the mark each time, and lines from an earlier
        // round cannot satisfy a later one.
        log_mark = coretest::log_size();
        fac = std::make_unique<facility>(coretest::sim_scenario(scenario_json));
        // ASSERT_ macros return from the enclosing function, so join() has to return void and
        // reports a failure through the test result.
        ASSERT_TRUE(fac->running()) << fac->error();
        vs = coretest::make_station(fac->host(), fac->port());
        vs->authcode.set(auth);
        // Presets the start-up progress instead of running the steps, then asks for the checklist
        // through rflow. The page is built by a loop pass, hence the wait for its button below.
        vs->boot_step_completed = boot_network;
        vs->rflow = kestrin_flow_boot;
        coretest::step_until(vs, [&] { return vs->g.boot.btn_join != nullptr; }, 3000);
        ASSERT_TRUE(coretest::sensitive(vs->g.boot.btn_join));
        gtk_button_clicked(GTK_BUTTON(vs->g.boot.btn_join));
        // gtk_button_clicked runs the handler before it returns, so the state must have changed
        // without a further loop pass.
        ASSERT_EQ(vs->lp_state, lp_connecting);
    }
    // This test's part of the log.
    std::string log() {
        return coretest::log_since(log_mark);
    }
    // Searches everything since the mark, so a line once logged keeps matching until the mark
    // moves.
    bool logged(const std::string& s) { return log().find(s) != std::string::npos; }
    // Steps the client until the simulator's journal has a matching line.
    bool step_until_journal(std::initializer_list<std::string> needles, int ms) {
        std::vector<std::string> n(needles);
        return coretest::step_until(vs, [&] {
            for (const std::string& line : fac->journal()) {
                bool all = true;
                // All needles must be in the same journal line, in any order. An event name and a
                // field from two different records do not add up to a match.
                for (const std::string& k : n) all = all && line.find(k) != std::string::npos;
                if (all) return true;
            }
            return false;
        }, ms);
    }
    // The wait has to pump the client, because the awaited lines come from its own loop passes.
    bool step_until_logged(const std::string& s, int ms) {
        return coretest::step_until(vs, [&] { return logged(s); }, ms);
    }
    // Counts polls as the simulator saw them. An attempt that never connects is missing here and
    // shows up in polls_logged() alone.
    size_t polls_opened() { return fac->count({facility::ev("longpoll_open")}); }
    size_t logins() { return fac->count({facility::ev("request"), facility::kv("action", "visit_login")}); }
    // A simulator on this address and port: the same server coming back after a restart.
    static std::unique_ptr<facility> start_at(const std::string& host, int port, const std::string& scenario_json) {
        // Host and port are pinned because the station keeps the address it was made with. The
        // caller still has to check running().
        facility_config c = coretest::sim_scenario(scenario_json);
        c.address = host;
        c.extra_args = {"--port", std::to_string(port)};
        return std::make_unique<facility>(c);
    }
    // "get async" lines of this test's log: one per poll the client opened.
    size_t polls_logged() {
        std::string text = log();
        size_t n = 0;
        // Each search starts one character after the last hit, so every occurrence is counted once
        // and the loop ends at npos.
        for (size_t k = text.find("get async "); k != std::string::npos; k = text.find("get async ", k + 1)) ++n;
        return n;
    }
    // Resetting this pointer is also how a test takes the server down in the middle of a visit.
    std::unique_ptr<facility> fac;
    // Comes from make_station and is given back through retire_station. A test that retires it
    // early must set it to null, or TearDown would retire it again.
    kestrin_video_station* vs = nullptr;
    size_t log_mark = 0;
};

TEST_F(Visit, NormalTimelineReachesTheRulesAndKeepsTheClock) {
    join(R"({"name":"n","login":{"accept":["*"],"keepalive":0},"visit":{"csn":42,"seconds":600},
        "timeline":[{"after":"login","at":0,"send":{"action":"visit_info","seconds":600}}]})");
    // Waits for the label and not for a flow number, because the label exists once the rules page
    // has been built, and the checks below read it.
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->g.interstitial.lbl_message != nullptr; }, 8000))
        << fac->describe();
    // rflow is the request for a page and lastrflow the flow the loop has switched to, so tests
    // write the first and read the second.
    EXPECT_EQ(vs->lastrflow, kestrin_flow_rules);
    EXPECT_NE(label_text(vs->g.interstitial.lbl_message).find("Visits are recorded."), std::string::npos);
    EXPECT_FALSE(vs->g.boot.logo) << "the checklist gave way";
    EXPECT_EQ(vs->csn, 42);
    auto login = fac->wait_for({facility::ev("request"), facility::kv("action", "visit_login")}, 1000);
    ASSERT_TRUE(login);
    EXPECT_EQ(facility::string(*login, "id").value_or(""), vs->guid);
    EXPECT_EQ(facility::string(*login, "long_poll").value_or(""), "1");
    EXPECT_TRUE(fac->wait_for({facility::ev("request"), facility::kv("action", "visit_rules"), facility::kv("csn", "42")},
                              1000));
    // The expected address has an empty auth_code while the parameters around it are intact: the
    // logged form leaves out the code and nothing else.
    EXPECT_TRUE(logged("get async http://" + fac->host() + ":" + std::to_string(fac->port()) +
                       "/vproxy?action=visit_login&id=" + vs->guid + "&auth_code=&long_poll=1"));
    // Both lines say off: visit_info sets the seconds but does not start the clock.
    EXPECT_TRUE(logged("kestrin::: Timer is currently off with 0 seconds left"));
    EXPECT_TRUE(logged("kestrin::: Timer is currently off with 600 seconds left"));

    // The clock stands until visit_start.
    GtkWidget* lbl = gtk_label_new("");
    // A new label is floating and no container adopts it here. Sinking the reference makes the
    // test its owner, so it lives until the unref at the end.
    g_object_ref_sink(lbl);
    vs->g.visit.lbl_duration = lbl;
    // The label is refreshed at each new second; a real second may pass as well.
    auto shown_after = [&](int secs) {
        // Moves one second more than asked. With the clock running from 600, shown_after(9)
        // advances 10 seconds and expects 09m 50s, or 09m 49s if a real second passed meanwhile.
        util::clock_advance(secs + 1);
        coretest::step_for(vs, 50);
        return label_text(lbl);
    };
    auto one_of = [](const char* a, const char* b) { return testing::AnyOf(testing::Eq(a), testing::Eq(b)); };
    // Moves stay below the 15-second liveness rule: the scenario sends no keep-alives.
    EXPECT_EQ(shown_after(9), "10m 00s");
    ASSERT_TRUE(fac->push(R"({"action":"visit_start","seconds":600})"));
    ASSERT_TRUE(step_until_logged("Updating remaining duration to 600 seconds", 4000));
    EXPECT_EQ(vs->start_timer, 1);
    EXPECT_THAT(shown_after(9), one_of("09m 50s", "09m 49s"));
    // A visit_info re-bases the running clock without stopping it and does not bring the rules back.
    ASSERT_TRUE(fac->push(R"({"action":"visit_info","audio_host":"127.0.0.1:7000","video_host":"127.0.0.1:7002",
        "csn":42,"seconds":1800})"));
    ASSERT_TRUE(step_until_logged("kestrin::: Timer is currently running with 1800 seconds left", 4000));
    EXPECT_EQ(vs->start_timer, 1);
    // shown_after(0) still advances one second, so 1800 becomes 1799, which reads 29m 59s. The
    // next call takes off ten more and gives 29m 49s.
    EXPECT_THAT(shown_after(0), one_of("29m 59s", "29m 58s"));
    EXPECT_THAT(shown_after(9), one_of("29m 49s", "29m 48s"));
    EXPECT_EQ(vs->c.video_clients.value_or(""), "127.0.0.1:7002");
    // The loop writes to this label through vs, so the pointer has to go before the label is
    // freed.
    vs->g.visit.lbl_duration = nullptr;
    g_object_unref(lbl);
}

// Builds the station by hand because join() always passes a scenario, and this test wants the one
// a default-constructed simulator runs.
TEST_F(Visit, JoinWithTheBuiltInNormalVisitReachesTheRules) {
    fac = std::make_unique<facility>();
    ASSERT_TRUE(fac->running()) << fac->error();
    log_mark = coretest::log_size();
    vs = coretest::make_station(fac->host(), fac->port());
    vs->authcode.set(code);
    vs->boot_step_completed = boot_network;
    vs->rflow = kestrin_flow_boot;
    ASSERT_TRUE(coretest::step_until(vs, [&] { return coretest::sensitive(vs->g.boot.btn_join); }, 3000));
    gtk_button_clicked(GTK_BUTTON(vs->g.boot.btn_join));
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_rules; }, 8000))
        << fac->describe();
    EXPECT_TRUE(logged("kestrin::: action: visit_info"));
    EXPECT_TRUE(kt::find_button(vs->g.window.window, "Accept"));
}

// Each object leaves its own trace in the log, an error for the overlay without text and the
// action line for the unknown one, so the two positions show the order of handling.
TEST_F(Visit, TwoObjectsInOneChunkAreHandledInOrder) {
    join(R"({"name":"two","login":{"accept":["*"],"keepalive":0},
        "timeline":[{"after":"login","at":0,"send":[{"action":"overlay_text"},{"action":"wave_hello"}]}]})");
    ASSERT_TRUE(step_until_logged("kestrin::: action: wave_hello", 6000)) << fac->describe();
    std::string text = log();
    size_t first = text.find("e: text not found in action=overlay_text");
    size_t second = text.find("kestrin::: action: wave_hello");
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(first, second);
    // Neither changed the flow: overlay without text only logs, an unknown action is ignored.
    EXPECT_EQ(vs->lastrflow, kestrin_flow_boot);
    EXPECT_EQ(vs->lp_state, lp_connecting);
}

TEST_F(Visit, FramingDecidesWhenAReplyIsComplete) {
    // A reply ending "}\r\n" never completes; a brace-less chunk is dropped; a well-framed
    // reply after them is handled.
    join(R"({"name":"frames","login":{"accept":["*"],"keepalive":0},
        "timeline":[{"after":"login","at":0,"raw":"keep-alive text\n"},
                    {"after":"login","at":1,"send":{"action":"visit_info","audio_host":"a:1","video_host":"v:2",
                       "csn":7,"seconds":60},"framing":"crlf"}]})");
    // Waits on the simulator's journal because the client logs no action for a reply it considers
    // incomplete.
    ASSERT_TRUE(step_until_journal({facility::ev("longpoll_sent"), facility::kv("framing", "crlf")}, 6000))
        << fac->describe();
    // Gives the loop ample time to take the reply for complete, so the missing action line below
    // means something.
    coretest::step_for(vs, 2500);
    EXPECT_FALSE(logged("kestrin::: action: visit_info"));
    std::string held = memblock_peek(long_poll.async_chunk_gl);
    EXPECT_EQ(held.find("keep-alive"), std::string::npos) << "the brace-less chunk was dropped";
    EXPECT_NE(held.find("\"visit_info\""), std::string::npos) << "the incomplete reply stays collected";
    // This reply ends in the expected way, which completes the collected bytes as well: both
    // objects are then read from one buffer.
    EXPECT_TRUE(fac->push(R"({"action":"wave_hello"})"));
    ASSERT_TRUE(step_until_logged("kestrin::: action: wave_hello", 4000));
    // The incomplete reply and the new one were read together, in order.
    std::string text = log();
    EXPECT_LT(text.find("kestrin::: action: visit_info"), text.find("kestrin::: action: wave_hello"));
}

TEST_F(Visit, AClosedReplyIsReopenedAfterFiveSeconds) {
    join(R"({"name":"close","login":{"accept":["*"],"keepalive":0},
        "timeline":[{"after":"login","at":0,"send":{"action":"wave_hello"},"close":true}]})");
    ASSERT_TRUE(step_until_logged("curl connection closed... need to open a new one", 6000)) << fac->describe();
    // Whole seconds on both sides: under four seconds after the end is always inside the hold-off.
    util::clock_advance(2);
    coretest::step_for(vs, 800);
    EXPECT_EQ(polls_opened(), 1u) << fac->describe();
    // With the 2 seconds above this makes 5 on the client's clock even if no real second passed,
    // so the hold-off is over.
    util::clock_advance(3);
    ASSERT_TRUE(coretest::step_until(vs, [&] { return polls_opened() == 2; }, 3000)) << fac->describe();
}

// The simulator delays its login answer by 600 seconds, so the poll is open but has delivered
// nothing. Silence is measured from the last data, and without any data the 15-second rule does
// not apply, even after 20 seconds.
TEST_F(Visit, APollThatNeverSpokeStaysOpen) {
    join(R"({"name":"mute","login":{"accept":["*"],"keepalive":0,"delay":600}})");
    ASSERT_TRUE(coretest::step_until(vs, [&] { return polls_opened() == 1; }, 4000)) << fac->describe();
    util::clock_advance(20);
    coretest::step_for(vs, 1200);
    EXPECT_FALSE(logged("Did not receive for 15 seconds"));
    EXPECT_EQ(long_poll.curl_waiting, 1);
    EXPECT_EQ(fac->count({facility::ev("longpoll_closed")}), 0u) << fac->describe();
}

TEST_F(Visit, APollThatFallsSilentIsEndedAndReopened) {
    join(R"({"name":"silent","login":{"accept":["*"],"keepalive":0},
        "timeline":[{"after":"login","at":0,"send":{"action":"wave_hello"}}]})");
    ASSERT_TRUE(step_until_logged("kestrin::: action: wave_hello", 6000)) << fac->describe();
    // 14 seconds plus at most one real second during the stepping gives 15, which is not yet more
    // than 15. The 2 seconds added below make at least 16 and cross the limit.
    util::clock_advance(14);
    coretest::step_for(vs, 500);
    EXPECT_FALSE(logged("Did not receive for 15 seconds")) << "not yet more than 15 seconds";
    util::clock_advance(2);
    ASSERT_TRUE(step_until_logged("control::: e: Did not receive for 15 seconds.  Killing long poll.", 3000));
    EXPECT_EQ(long_poll.curl_waiting, 0);
    // Zero means that no data has been stamped, so the next poll starts with the silence rule at
    // rest.
    EXPECT_EQ(long_poll.long_poll_t, 0);
    util::clock_advance(5);
    ASSERT_TRUE(coretest::step_until(vs, [&] { return polls_opened() == 2; }, 4000)) << fac->describe();
}

// Guards the reset of the data stamp when a poll is opened. If the first poll's stamp survived,
// the second poll would be ended for a silence that was not its own.
TEST_F(Visit, AReopenedPollCountsItsSilenceFromItsOwnData) {
    join(R"({"name":"reopen","login":{"accept":["*"],"keepalive":0},
        "timeline":[{"after":"login","at":0,"send":{"action":"wave_hello"},"close":true}]})");
    ASSERT_TRUE(step_until_logged("curl connection closed... need to open a new one", 6000)) << fac->describe();
    // The reply may end in the same pump that brought it; the message is read on the next pass.
    ASSERT_TRUE(step_until_logged("kestrin::: action: wave_hello", 2000));
    util::clock_advance(5);
    // The journal shows the server's side of the open and curl_waiting the client's. Both must
    // hold before the stamp is read.
    ASSERT_TRUE(coretest::step_until(vs, [&] { return polls_opened() == 2 && long_poll.curl_waiting == 1; }, 4000))
        << fac->describe();
    EXPECT_EQ(long_poll.long_poll_t, 0) << "the open cleared the previous poll's stamp";
    // Sixteen seconds after the first poll's data, the new poll has delivered nothing yet.
    util::clock_advance(11);
    // 5 and 11 seconds make 16 since the first poll's data, so a stamp left over from it would
    // trip the 15-second rule during these steps.
    coretest::step_for(vs, 1200);
    EXPECT_FALSE(logged("Did not receive for 15 seconds"));
    EXPECT_EQ(long_poll.curl_waiting, 1);
    EXPECT_EQ(fac->count({facility::ev("longpoll_closed"), facility::kv("poll", 2)}), 0u) << fac->describe();
}

TEST_F(Visit, RefusedLoginsEndThePolling) {
    struct {
        const char* outcome;
        // Selects the page to expect: true for the end-reason page, whose text is in the
        // interstitial label, false for the error page, whose text is in g.error.
        bool end_reason;
        // The first two outcomes carry no return_text, so their wording comes from the client. The
        // third shows the server's own text.
        const char* text;
    } cases[] = {
        {R"({"return_code":8051})", true, "Visit not found."},
        {R"({"return_code":8055})", true, "You are too early.\nPlease try again closer to\nyour scheduled visit."},
        {R"({"return_code":8052,"return_text":"Invalid PIN"})", false, "Invalid PIN"},
    };
    for (const auto& c : cases) {
        join(std::string(R"({"name":"refused","login":{"accept":["*"],"outcome":)") + c.outcome + "}}");
        ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->lp_state == lp_disconnected; }, 6000))
            << c.outcome << fac->describe();
        // The poll is switched off before the page is necessarily up, so a few more passes run
        // before the labels are read.
        coretest::step_for(vs, 300);
        if (c.end_reason) {
            EXPECT_EQ(vs->lastrflow, kestrin_flow_end_reason);
            EXPECT_EQ(label_text(vs->g.interstitial.lbl_message), c.text);
        } else {
            EXPECT_EQ(vs->lastrflow, kestrin_flow_error);
            EXPECT_EQ(label_text(vs->g.error), c.text);
            EXPECT_TRUE(logged("kestrin::: vser return error code(8052): 'Invalid PIN'"));
        }
        size_t logins = fac->count({facility::ev("request"), facility::kv("action", "visit_login")});
        // Ten seconds is twice the hold-off after which an ended poll would be opened again, so a
        // client still polling would log in during these steps.
        util::clock_advance(10);
        coretest::step_for(vs, 2200);
        EXPECT_EQ(fac->count({facility::ev("request"), facility::kv("action", "visit_login")}), logins)
            << "no polling after a refusal";
        // Does TearDown's work for this round, as TearDown would see the last simulator alone. The
        // journal has to be searched before fac is reset, and vs is cleared so that it is not
        // retired twice.
        coretest::retire_station(vs);
        for (const std::string& line : fac->journal()) EXPECT_EQ(line.find(code), std::string::npos) << line;
        fac.reset();
        vs = nullptr;
    }
}

TEST_F(Visit, AnUnreachableServerShowsTheErrorAndKeepsTheCodeForTheNextJoin) {
    log_mark = coretest::log_size();
    // The .invalid top-level domain is reserved and does not resolve, so the failure is in the
    // name lookup and no connection is tried.
    vs = coretest::make_station("no-such-facility.invalid", 8080);
    vs->skip_upgrade = 1;
    vs->ver.reset();
    vs->authcode.set(code);
    vs->rflow = kestrin_flow_boot;
    coretest::step_until(vs, [&] { return vs->g.boot.btn_join != nullptr; }, 3000);
    gtk_button_clicked(GTK_BUTTON(vs->g.boot.btn_join));
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_error; }, 15000))
        << coretest::log_text();
    EXPECT_EQ(label_text(vs->g.error), "no-such-facility.invalid:8080\nCouldn't resolve host name");
    EXPECT_EQ(vs->lp_state, lp_disconnected);
    // Compares lengths, which shows that the code was kept without revealing it.
    EXPECT_EQ(vs->authcode.size(), std::strlen(code)) << "the code stays for the next Join";
    EXPECT_TRUE(logged("f: Unrecoverable failure. cURL error: Couldn't resolve host name"));
    // Before any visit_info a failed poll is not retried by itself: there is one attempt per Join.
    EXPECT_EQ(polls_logged(), 1u);
    // Five seconds later the checklist; Join there tries again.
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_boot; }, 7000));
    ASSERT_TRUE(coretest::sensitive(vs->g.boot.btn_join));
    gtk_button_clicked(GTK_BUTTON(vs->g.boot.btn_join));
    EXPECT_EQ(vs->lp_state, lp_connecting);
    // Attempts are counted in the client's log because there is no simulator to record them.
    ASSERT_TRUE(coretest::step_until(vs, [&] { return polls_logged() == 2; }, 4000)) << log();
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_error; }, 15000));
}

// The first Join meets a closed port and the second a simulator started on that same port. This
// shows that neither the error page nor the return to the checklist loses the code or the address.
TEST_F(Visit, RefusedAtJoinThenReachableAtTheSecondJoin) {
    // A free port on a private loopback address: nothing listens there yet.
    std::string host = facility_pick_loopback();
    int port = 0;
    {
        int sock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
        // The port in sa is still zero, so the system picks a free one and getsockname below reads
        // back which.
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        // With the socket closed nobody listens on the port, so the first Join is refused, and the
        // simulator can bind it later.
        close(sock);
    }
    log_mark = coretest::log_size();
    vs = coretest::make_station(host, port);
    vs->authcode.set(code);
    vs->boot_step_completed = boot_network;
    vs->rflow = kestrin_flow_boot;
    coretest::step_until(vs, [&] { return vs->g.boot.btn_join != nullptr; }, 3000);
    gtk_button_clicked(GTK_BUTTON(vs->g.boot.btn_join));
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_error; }, 8000)) << log();
    EXPECT_EQ(label_text(vs->g.error), host + ":" + std::to_string(port) + "\nCouldn't connect to server");

    // Started while the error page is still up, so the server is ready before the checklist
    // returns and Join is pressed again.
    fac = start_at(host, port, R"({"name":"back","login":{"accept":["*"],"keepalive":0}})");
    ASSERT_TRUE(fac->running()) << fac->error();
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_boot; }, 7000));
    ASSERT_TRUE(coretest::sensitive(vs->g.boot.btn_join));
    gtk_button_clicked(GTK_BUTTON(vs->g.boot.btn_join));
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_rules; }, 8000))
        << fac->describe() << log();
    auto login = fac->wait_for({facility::ev("request"), facility::kv("action", "visit_login")}, 1000);
    ASSERT_TRUE(login);
    EXPECT_EQ(facility::string(*login, "id").value_or(""), vs->guid);
    EXPECT_EQ(fac->count({facility::ev("visit_login")}), 1u) << "the code was still there";
}

// Once a visit_info has been seen, losing the server no longer leads to the error page: the client
// keeps the visit and its code and retries with waits of 5, 10, 20 and then 30 seconds. A
// successful reconnection sets the wait back to 5.
TEST_F(Visit, AfterVisitInfoARestartingServerIsReconnectedWithAGrowingHoldOff) {
    join(R"({"name":"r1","login":{"accept":["*"],"keepalive":0},
        "timeline":[{"after":"login","at":0,"send":{"action":"visit_info","seconds":600}}]})");
    // The rule for lost connections changes with this flag, so the server must not go down before
    // it is set.
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->visit_info_seen == 1; }, 8000)) << fac->describe();
    // Saved now because fac is destroyed below and its successor has to use the same address.
    std::string host = fac->host();
    int port = fac->port();

    // Down: each failed attempt waits longer. Client time moves a second per step, so the
    // gaps are counted in client seconds.
    auto attempts_while_down = [&](int seconds) {
        std::vector<int32_t> at;
        size_t seen = polls_logged();
        int32_t t0 = util::now_secs();
        for (int i = 0; i < seconds; ++i) {
            // 40 ms of real stepping stand for one client second, so 80 seconds of waiting take a
            // little over three.
            coretest::step_for(vs, 40);
            // A longer count means that a poll was opened in this step. Its time is noted relative
            // to the start, and the differences between entries are the waits.
            if (size_t n = polls_logged(); n > seen) {
                at.push_back(util::now_secs() - t0);
                seen = n;
            }
            util::clock_advance(1);
        }
        return at;
    };
    fac.reset();
    ASSERT_TRUE(step_until_logged("control::: w: Lost the facility's long poll", 4000)) << log();
    EXPECT_EQ(vs->lp_reconnecting, 1);
    // Attempts are due near 5, 15, 35 and 65 seconds, and the next near 95 is outside the window.
    // That gives at least the four entries needed for the gaps of 10, 20 and 30.
    std::vector<int32_t> at = attempts_while_down(80);
    ASSERT_GE(at.size(), 4u) << log();
    std::vector<int32_t> gaps;
    for (size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
    // 10, 20, 30, 30 after the 5 that came before the first attempt counted here.
    const int want[] = {10, 20, 30, 30};
    // The second bound keeps the index inside want if more attempts were seen. One second of
    // tolerance covers real time passing during the stepping.
    for (size_t i = 0; i < gaps.size() && i < 4; ++i) EXPECT_NEAR(gaps[i], want[i], 1) << "gap " << i;
    EXPECT_EQ(vs->lp_state, lp_connecting) << "still trying";
    EXPECT_NE(vs->lastrflow, kestrin_flow_error);
    EXPECT_EQ(vs->authcode.size(), std::strlen(code));
    EXPECT_FALSE(logged("kestrin::: New flow 1016")) << "no error page during the visit";

    // Back: the next attempt logs in again and the notice goes.
    fac = start_at(host, port, R"({"name":"r2","login":{"accept":["*"],"keepalive":0},
        "timeline":[{"after":"login","at":1,"send":{"action":"wave_hello"}}]})");
    ASSERT_TRUE(fac->running()) << fac->error();
    // Up to 40 client seconds go by, more than the longest wait of 30, so at least one attempt
    // falls inside the loop whatever the hold-off had grown to.
    for (int i = 0; i < 40 && vs->lp_reconnecting; ++i) {
        coretest::step_for(vs, 100);
        util::clock_advance(1);
    }
    EXPECT_EQ(vs->lp_reconnecting, 0) << log();
    ASSERT_TRUE(step_until_logged("kestrin::: action: wave_hello", 5000)) << fac->describe();
    EXPECT_TRUE(logged("control::: Reconnected to the facility."));

    // A second restart starts the count again: the first wait is the plain five seconds.
    fac.reset();
    ASSERT_TRUE(step_until_logged("control::: w: Lost the facility's long poll; reconnecting in 5 seconds.", 4000));
    size_t lost_at = log().rfind("control::: w: Lost the facility's long poll; reconnecting in 5 seconds.");
    ASSERT_NE(lost_at, std::string::npos);
    // Attempts near 5 and 15 seconds fit into 20. Had the wait stayed at 30, none would be due in
    // this window and the size check would fail.
    at = attempts_while_down(20);
    ASSERT_GE(at.size(), 2u) << log();
    EXPECT_NEAR(at[1] - at[0], 10, 1);
    EXPECT_LE(at[0], 6) << "the first attempt after the second loss came after the plain hold-off";
}

// The reply opens an object and a string and never closes either, followed by a flood of 2097152
// bytes, twice the limit of 1048576. The client has to cut it off by size, because no end of reply
// will ever come.
TEST_F(Visit, AReplyThatNeverEndsIsDroppedAtItsBoundAndTheLoginFollows) {
    join(R"({"name":"flood","login":{"accept":["*"],"keepalive":0},
        "timeline":[{"after":"login","at":0,"raw":"{\"action\":\"visit_info\",\"text\":\"","flood":2097152}]})");
    size_t most = 0;
    ASSERT_TRUE(coretest::step_until(vs, [&] {
        // Samples the buffer between passes and keeps the largest size seen, to be held against
        // the limit afterwards.
        most = std::max(most, memblock_len(long_poll.async_chunk_gl));
        return logged("control::: e: Long-poll reply passed 1048576 bytes without completing.");
    }, 15000)) << fac->describe();
    // libcurl may hand over the whole bound within one pump, so the reader may never see it.
    EXPECT_LE(most, long_poll_reply_limit);
    EXPECT_EQ(memblock_len(long_poll.async_chunk_gl), 0u) << "the partial reply is gone";
    EXPECT_EQ(long_poll.curl_waiting, 0);
    // The partial text contains the word visit_info, yet it must not be parsed or acted upon.
    EXPECT_FALSE(logged("kestrin::: action:"));
    // Confirms from the server's side that the client really closed the connection and did not
    // merely empty its buffer.
    EXPECT_TRUE(fac->wait_for({facility::ev("longpoll_closed"), facility::kv("poll", 1)}, 3000)) << fac->describe();
    // After the hold-off the client logs in again and its poll stays open.
    util::clock_advance(5);
    ASSERT_TRUE(coretest::step_until(vs, [&] { return polls_opened() == 2; }, 4000)) << fac->describe();
    EXPECT_EQ(vs->lp_state, lp_connecting);
    EXPECT_EQ(vs->lastrflow, kestrin_flow_boot);
}

TEST_F(Visit, AWholeCodeOf99CharactersReachesTheServer) {
    // The pattern contains & and %, which have a meaning of their own in a query string.
    // Unescaped, the first would end the parameter and the second would begin an escape.
    std::string longcode;
    while (longcode.size() < 99) longcode += "Q7&%z";
    // Twenty repeats of five characters make 100, so this cuts one off and the code ends in a bare
    // %, the hardest place for an escape.
    longcode.resize(99);
    // Only the exact code has a visit: a cut or mangled one gets "Visit not found."
    join(std::string(R"({"name":"long","login":{"accept":[")") + longcode + R"("],"keepalive":0}})", longcode);
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_rules; }, 8000))
        << fac->describe();
    // The two events separate logins by outcome, so one visit_login and no visit_rejected mean
    // that the code matched at the first attempt.
    EXPECT_EQ(fac->count({facility::ev("visit_login")}), 1u);
    EXPECT_EQ(fac->count({facility::ev("visit_rejected")}), 0u) << fac->describe();
    // TearDown looks for the fixture's own code, so this one has to be checked here.
    EXPECT_EQ(log().find(longcode), std::string::npos);
    // Searches for one repeat of the pattern and not the whole code, so that a shortened copy
    // would be noticed too.
    for (const std::string& line : fac->journal()) EXPECT_EQ(line.find("Q7&%z"), std::string::npos) << line;
}

TEST_F(Visit, ACodeFromALaunchLinkReachesTheServerAsItWasMeant) {
    // The relaunch after an upgrade escapes the code into its link; a browser may have escaped
    // a link itself. Either way the server gets the code once unescaped, and only that one has
    // a visit.
    const std::string meant = "a&b c/d%e";
    // Used only as input for relaunch_link: it carries the host and the code that go into the
    // link.
    kestrin_video_station before_upgrade;
    before_upgrade.chost = "vv.example.test";
    before_upgrade.authcode.set(meant);
    for (std::string link : {req::relaunch_link(before_upgrade), std::string("vantle://vv.example.test/visit/a%26b%20c%2Fd%25e")}) {
        kestrin_video_station parsed;
        // parse_proto takes its arguments in the form main gets them, so the strings are writable
        // and the array ends with a null pointer. link is a copy made by the loop, so its data may
        // be handed over.
        char arg0[] = "kestrin";
        char* argv[] = {arg0, link.data(), nullptr};
        parse_proto(2, argv, &parsed);
        // The simulator accepts the plain code alone. The escaped form a%26b%20c%2Fd%25e passes
        // only if it was unescaped once and then escaped correctly for the request.
        join(R"({"name":"escaped","login":{"accept":["a&b c/d%e"],"keepalive":0}})",
             std::string(parsed.authcode.reveal_for_request()));
        ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_rules; }, 8000))
            << link << "\n" << fac->describe();
        EXPECT_EQ(fac->count({facility::ev("visit_rejected")}), 0u) << link;
        coretest::retire_station(vs);
        vs = nullptr;
    }
}

// Scenarios that send visit_info without any hosts still reach the rules, so audio_host has to be
// left out explicitly here. The message is taken whole or not at all: the video host it does carry
// is not stored either.
TEST_F(Visit, VisitInfoWithoutAudioHostEndsOnTheErrorPage) {
    join(R"({"name":"noaudio","login":{"accept":["*"],"keepalive":0},
        "timeline":[{"after":"login","at":0,"send":{"action":"visit_info","audio_host":"${omit}"}},
                    {"after":"login","at":1,"send":{"action":"visit_start","seconds":600}}]})");
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_error; }, 8000))
        << fac->describe();
    EXPECT_EQ(label_text(vs->g.error), visit_info_incomplete_text);
    EXPECT_EQ(vs->lp_state, lp_disconnected);
    EXPECT_FALSE(vs->c.audio_clients);
    EXPECT_FALSE(vs->c.video_clients) << "nothing of the message was applied";
    EXPECT_TRUE(logged("kestrin::: f: invalid ports returned from server."));
    size_t before = logins();
    // Well past the 5-second hold-off, so a poll that was merely waiting to reopen would show up
    // as another login.
    util::clock_advance(10);
    coretest::step_for(vs, 1500);
    EXPECT_EQ(logins(), before) << "the poll stopped";
}

TEST_F(Visit, SecondsOutOfRangeAreClamped) {
    join(R"({"name":"secs","login":{"accept":["*"],"keepalive":0},
        "timeline":[{"after":"login","at":0,"send":{"action":"visit_info","seconds":1e12}}]})");
    // 1e12 is cut to 10000000 before it is stored, and the clock is still off because visit_start
    // has not come.
    ASSERT_TRUE(step_until_logged("kestrin::: Timer is currently off with 10000000 seconds left", 8000))
        << fac->describe();
    GtkWidget* lbl = gtk_label_new("");
    g_object_ref_sink(lbl);
    vs->g.visit.lbl_duration = lbl;
    util::clock_advance(1);
    coretest::step_for(vs, 50);
    // 115 days are 9936000 seconds. The remaining 64000 are 17 hours, 46 minutes and 40 seconds.
    // The second added above refreshes the label but is not deducted while the clock stands.
    EXPECT_EQ(label_text(lbl), "115d 17h 46m 40s") << "10^7 seconds at most";
    // So far below zero that the old arithmetic wrapped round: the clock ends the visit.
    ASSERT_TRUE(fac->push(R"({"action":"visit_start","seconds":-1e300})"));
    // The result is kept and asserted further down, because a failing ASSERT here would leave the
    // test with the label still attached to the station.
    bool ended = coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_end_call; }, 5000);
    // The stand-in label is not the visit page's: removing the page would have cleared it.
    vs->g.visit.lbl_duration = nullptr;
    g_object_unref(lbl);
    ASSERT_TRUE(ended) << log();
    // -1e300 is raised to the lower bound of -15. That is already below zero, so starting the
    // clock with it ends the visit at once.
    EXPECT_TRUE(logged("Updating remaining duration to -15 seconds"));
    EXPECT_TRUE(fac->wait_for({facility::ev("request"), facility::kv("action", "visit_end")}, 3000))
        << fac->describe();
}

}  // namespace

namespace {

// Server messages handed to the loop the way libcurl hands them over: through the write
// callback into the long poll's buffer.
class Messages : public testing::Test {
protected:
    // The station has no code, so no poll is opened and the port is never contacted. With lp_state
    // at connecting the loop still reads the buffer that deliver() fills.
    void SetUp() override {
        vs = coretest::make_station("127.0.0.1", 9);
        vs->lp_state = lp_connecting;  // no code: nothing is pumped
        // The buffer is global and may be left from an earlier test. curl_init creates it along
        // with setting up a handle. The handle is dropped again and the buffer stays.
        if (!long_poll.async_chunk_gl) {
            util::CurlEasy h;
            curl_init(h, &long_poll.async_chunk_gl);
            h.reset();
        }
        mark = coretest::log_size();
    }
    void TearDown() override { coretest::retire_station(vs); }
    void deliver(const std::string& text) {
        // Passes the text as one block of size 1 times its length, the way libcurl calls a write
        // callback. The single pass that follows must then handle it.
        curl_write(const_cast<char*>(text.data()), 1, text.size(), long_poll.async_chunk_gl);
        main_step(vs);
    }
    std::string log() { return coretest::log_since(mark); }
    kestrin_video_station* vs = nullptr;
    size_t mark = 0;
};

// verify_start and visit_start may bring an existing stun_deadline closer. They do not create one
// where it is 0, and they leave one that has already passed.
TEST_F(Messages, DeadlinesArePulledInButNeverSet) {
    deliver("{\"action\":\"verify_start\"\n}\n");
    EXPECT_EQ(vs->v.stun_deadline, 0);
    int32_t now = util::now_secs();
    vs->v.stun_deadline = now + 100;
    deliver("{\"action\":\"verify_start\"\n}\n");
    // The loop reads the clock itself, perhaps a second after now was taken, so the new deadline
    // may be one or two seconds ahead of it.
    EXPECT_GE(vs->v.stun_deadline, now + 1);
    EXPECT_LE(vs->v.stun_deadline, now + 2);
    vs->v.stun_deadline = now - 3;  // already due: left alone
    deliver("{\"action\":\"verify_start\"\n}\n");
    EXPECT_EQ(vs->v.stun_deadline, now - 3);

    vs->v.stun_deadline = now + 100;
    deliver("{\"action\":\"visit_start\",\"seconds\":600\n}\n");
    EXPECT_EQ(vs->time_left, 600);
    EXPECT_EQ(vs->start_timer, 1);
    // Compared with the time the loop itself recorded for the new seconds, so no tolerance is
    // needed.
    EXPECT_EQ(vs->v.stun_deadline, vs->time_left_at + 1);
    deliver("{\"action\":\"visit_start\"\n}\n");
    EXPECT_EQ(vs->time_left, 0) << "a missing seconds counts as 0";
    vs->v.stun_deadline = 0;
}

TEST_F(Messages, VisitInfoBringsTheRulesOnlyOutsideTheVisitScreens) {
    const std::string info =
        "{\"action\":\"visit_info\",\"audio_host\":\"10.9.0.1:5000\",\"video_host\":\"10.9.0.1:5002\",\"csn\":9,"
        "\"seconds\":120\n}\n";
    // In these three flows a repeated visit_info updates the destinations without asking for a
    // page, so rflow stays 0.
    for (int last : {int(kestrin_flow_video_lobby), int(kestrin_flow_video_room), int(kestrin_flow_error)}) {
        vs->lastrflow = last;
        vs->rflow = 0;
        curl_write(const_cast<char*>(info.data()), 1, info.size(), long_poll.async_chunk_gl);
        main_step(vs);
        EXPECT_EQ(vs->rflow, 0) << last;
        EXPECT_EQ(vs->c.video_clients.value_or(""), "10.9.0.1:5002");
        // The flow was only claimed by hand and its page never built, so the claim is taken back
        // before the next round.
        vs->lastrflow = 0;
    }
    // Once the visit has destinations, a half answer is logged and ignored: the visit goes on.
    vs->lastrflow = kestrin_flow_video_lobby;
    deliver("{\"action\":\"visit_info\",\"video_host\":\"10.9.0.1:5003\",\"csn\":9\n}\n");
    // The same half message at the start of a visit leads to the error page. Here the station
    // already has destinations, so no page is requested and polling goes on.
    EXPECT_EQ(vs->rflow, 0);
    EXPECT_EQ(vs->lp_state, lp_connecting);
    // Still port 5002: the 5003 in the incomplete message was not taken over.
    EXPECT_EQ(vs->c.video_clients.value_or(""), "10.9.0.1:5002");
    EXPECT_NE(log().find("kestrin::: f: invalid ports returned from server."), std::string::npos);
    EXPECT_NE(log().find("kestrin::: e: visit_info ignored; the visit keeps its destinations."), std::string::npos);
    vs->lastrflow = 0;
}

TEST_F(Messages, TextWithoutABraceIsDroppedAndAnObjectWithoutActionOnlyLogged) {
    curl_write(const_cast<char*>("ping\n\n"), 1, 6, long_poll.async_chunk_gl);
    main_step(vs);
    // Text without a brace cannot be part of an object, so it is removed and does not pile up in
    // front of the next reply.
    EXPECT_EQ(memblock_len(long_poll.async_chunk_gl), 0);
    EXPECT_EQ(get_data_waiting(), 0);
    deliver("{\"return_code\":0\n}\n");
    EXPECT_NE(log().find("kestrin::: no action returned"), std::string::npos);
    EXPECT_EQ(vs->rflow, 0);
}

// An empty reason and a missing one both fall back to the same default text.
TEST_F(Messages, VisitStopShowsTheReason) {
    struct {
        const char* message;
        const char* shown;
    } cases[] = {
        {"{\"action\":\"visit_stop\",\"reason\":\"The facility ended the visit.\"\n}\n", "The facility ended the visit."},
        {"{\"action\":\"visit_stop\",\"reason\":\"\"\n}\n", "Shutting down."},
        {"{\"action\":\"visit_stop\"\n}\n", "Shutting down."},
    };
    for (const auto& c : cases) {
        // Set by hand so that the check after delivery shows visit_stop stopping the clock.
        vs->start_timer = 1;
        deliver(c.message);
        EXPECT_EQ(vs->start_timer, 0);
        EXPECT_EQ(vs->lastrflow, kestrin_flow_end_reason);
        EXPECT_EQ(label_text(vs->g.interstitial.lbl_message), c.shown);
        EXPECT_EQ(vs->lp_state, lp_connecting) << "visit_stop does not switch the poll off";
        // Ends the reason page, so the next case has to build its own label and cannot pass on the
        // old text.
        kestrin_gui_video_reason_stop(vs, 1);
        vs->lastrflow = 0;
    }
}

}  // namespace

namespace {

// The main loop sleeps between passes until something wakes it. Each case runs in a fresh
// child process, where no earlier test's timers can wake the loop in its place, and a
// watchdog ends any pass that nothing else woke.
class Sleep : public testing::Test {
protected:
    // One main_step; true when it ended before the watchdog fired.
    static bool step_woken(kestrin_video_station* vs, int watchdog_ms) {
        // The timer writes to this local variable, so it must not outlive the function.
        bool fired = false;
        guint id = g_timeout_add(
            watchdog_ms, [](gpointer p) -> gboolean { return *static_cast<bool*>(p) = true, G_SOURCE_REMOVE; }, &fired);
        main_step(vs);
        // A timer that has fired has already removed itself, and removing it again would make GLib
        // complain. One that has not fired must go, or it would later write through a pointer to a
        // dead variable and wake another pass.
        if (!fired) g_source_remove(id);
        return !fired;
    }
    // Starts this test again in a new process with WHICH naming the case. A failed check in the
    // child reaches the parent through its exit code.
    static void run_in_child(const char* which) {
        kt::process child = coretest::run_child({std::string("WHICH=") + which});
        ASSERT_TRUE(child.wait(60000)) << child.describe();
        EXPECT_TRUE(child.exited() && child.exit_code() == 0) << child.describe();
    }
};

TEST_F(Sleep, WhatWakesASleepingPass) {
    // The same body serves both sides: the parent starts one child per case and returns, and the
    // child goes on below to run the case that WHICH names.
    if (!coretest::is_child()) {
        for (const char* which : {"thread", "chunk", "holdoff"}) run_in_child(which);
        return;
    }
    const std::string which = getenv("WHICH");
    if (which == "thread") {
        // A streaming thread's wake, whether it comes before the pass sleeps or while it does.
        kestrin_video_station* vs = coretest::make_station("127.0.0.1", 9, false);
        for (int i = 0; i < 3; ++i) {
            // Holds the thread back until just before the pass begins. Its wake then lands shortly
            // before the sleep or during it, and the rounds give both orders a chance.
            std::atomic<bool> stepping{false};
            std::thread t([&] {
                while (!stepping) std::this_thread::yield();
                kestrin_wake_main();
            });
            stepping = true;
            EXPECT_TRUE(step_woken(vs, 5000)) << "round " << i;
            // A std::thread must be joined before it is destroyed, and the thread also uses this
            // round's flag.
            t.join();
        }
    } else if (which == "chunk") {
        // The second reply of a chunk does not wait for the next event.
        kestrin_video_station* vs = coretest::make_station("127.0.0.1", 9, false);
        vs->lp_state = lp_connecting;  // no code: nothing is pumped
        // Needed only to have the global buffer created. The replies are written into it directly,
        // without a connection.
        util::CurlEasy h;
        curl_init(h, &long_poll.async_chunk_gl);
        h.reset();
        size_t mark = coretest::log_size();
        // Both replies arrive in one write, so nothing from outside announces the second. The loop
        // itself has to notice that more is waiting.
        std::string two = "{\"action\":\"first_one\"\n}\n{\"action\":\"second_one\"\n}\n";
        curl_write(two.data(), 1, two.size(), long_poll.async_chunk_gl);
        // After the last reply the pass sleeps, so the watchdog ends it; the second reply must
        // have been handled before that.
        g_timeout_add(2000, [](gpointer) -> gboolean { return dbg("test   ::: watchdog"), G_SOURCE_REMOVE; }, nullptr);
        while (coretest::log_since(mark).find("test   ::: watchdog") == std::string::npos) main_step(vs);
        std::string text = coretest::log_since(mark);
        // If the second action was never logged, find returns npos, the largest value, and the
        // comparison fails as it should.
        EXPECT_LT(text.find("kestrin::: action: second_one"), text.find("test   ::: watchdog")) << text;
        vs->lp_state = lp_disconnected;
    } else if (which == "holdoff") {
        // A poll the server ended is reopened when the hold-off is over, with nothing else
        // to wake the loop: the pass's own timer does.
        facility fac(coretest::sim_scenario(R"({"name":"close","login":{"accept":["*"],"keepalive":0},
            "timeline":[{"after":"login","at":0,"send":{"action":"wave_hello"},"close":true}]})"));
        ASSERT_TRUE(fac.running()) << fac.error();
        kestrin_video_station* vs = coretest::make_station(fac.host(), fac.port(), false);
        // Unlike the other two cases this one needs a code, because a real poll has to be opened.
        vs->authcode.set(code);
        vs->lp_state = lp_connecting;
        // This case waits out the hold-off in real time, so its limit uses the steady clock and
        // not the client's adjustable one. Each pass gets a watchdog of 8 seconds, longer than the
        // 5-second hold-off, so a pass ended by the watchdog means the loop's own timer was
        // missing.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (fac.count({facility::ev("longpoll_open")}) < 2 && std::chrono::steady_clock::now() < deadline)
            ASSERT_TRUE(step_woken(vs, 8000)) << fac.describe();
        EXPECT_EQ(fac.count({facility::ev("longpoll_open")}), 2u) << fac.describe();
        EXPECT_NE(coretest::log_text().find("curl connection closed... need to open a new one"), std::string::npos);
        // Ends the client's poll while the simulator still exists, as fac is destroyed at the end
        // of this block.
        stop_curl_poll();
        vs->lp_state = lp_disconnected;
    }
}

}  // namespace
