// The flow state machine with the real window against the facility simulator: version
// check, boot checklist, visit rules, the error page, the time-left label and the exits.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/flow.h"
#include "core/version_check.h"
#include "gui/boot.h"
#include "gui/pages.h"
#include "gui/window.h"
#include "net/http.h"
#include "support/facility.h"
#include "support/ui.h"
#include "tests/core/core_support.h"
#include "tests/core/station_fixture.h"
#include "util/clock.h"
#include "util/log.h"

using coretest::label_text;
using coretest::sensitive;

namespace {

// Each test makes its own station, because host, port and simulator differ. Most bodies request a
// flow by setting rflow and then read lastrflow, the flow that was entered last; an rflow of 0
// means that nothing is requested.
class Flows : public testing::Test {
protected:
    // The version check changes TZ for the whole process, so it is put back for the tests that
    // follow; tzset makes the C library take up the new value.
    void TearDown() override {
        if (vs) coretest::retire_station(vs);
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    // Runs the version check from the first flow, as start-up does, until it chose the next.
    void run_version_check() {
        // The two outcomes are seen at different moments: the checklist once it was entered
        // (lastrflow), the upgrade while it is still only requested (rflow), so the wait ends
        // before the upgrade flow runs. A failed assertion here only leaves this helper, which is
        // why callers check the flow again.
        vs->rflow = kestrin_flow_version_check;
        ASSERT_TRUE(coretest::step_until(
            vs, [&] { return vs->lastrflow == kestrin_flow_boot || vs->rflow == kestrin_flow_upgrade; }, 15000))
            << "lastrflow " << vs->lastrflow << " rflow " << vs->rflow;
    }
    // Stays null when a test fails before it makes its station; TearDown then has nothing to
    // retire.
    kestrin_video_station* vs = nullptr;
};

// The simulator's minimum, 9.3.6, equals the version make_station sets, so this also covers the
// boundary: an equal version needs no upgrade.
TEST_F(Flows, UpToDateClientAppliesTheZoneAndOffersConfigureOnly) {
    facility fac;
    ASSERT_TRUE(fac.running()) << fac.error();
    // A known zone at the start shows that the CST6CDT found later was set by the version check.
    setenv("TZ", "UTC0", 1);
    vs = coretest::make_station(fac.host(), fac.port());
    run_version_check();
    ASSERT_EQ(vs->lastrflow, kestrin_flow_boot);
    EXPECT_EQ(vs->boot_step_completed, boot_version);
    EXPECT_STREQ(getenv("TZ"), "CST6CDT");
    EXPECT_FALSE(vs->g.upgrade.logo) << "the version notice is removed";

    const boot_elements& b = vs->g.boot;
    EXPECT_FALSE(sensitive(b.btn_version));
    EXPECT_TRUE(sensitive(b.btn_config));
    EXPECT_FALSE(sensitive(b.btn_network));
    EXPECT_FALSE(sensitive(b.btn_join));
    // The paragraph is markup: "TM" is a superscript, not literal tags.
    EXPECT_TRUE(gtk_label_get_use_markup(GTK_LABEL(b.msg_lbl)));
    // The displayed text has lost its tags and reads "VantleTM", while the label's source still
    // holds the sup element.
    EXPECT_NE(label_text(b.msg_lbl).find("VantleTM software"), std::string::npos) << label_text(b.msg_lbl);
    EXPECT_NE(std::string(gtk_label_get_label(GTK_LABEL(b.msg_lbl))).find("Vantle<sup>TM</sup>"), std::string::npos);

    std::string log = coretest::log_text();
    // Only the presence of these lines is checked, not their order.
    for (const char* line : {"kestrin::: New flow 1018", "upgrade::: Version start", "kestrin::: New flow 1019",
                             "kestrin::: Checking version", "kestrin::: Minimum version required is 9.3.6",
                             "kestrin::: Version is up to date.", "kestrin::: Setting zone to TZ=CST6CDT",
                             "kestrin::: New flow 1002", "boot   ::: Boot start."})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    // The status bar's clock shows the facility's time.
    GtkWidget* clock = vs->g.window.station_label;
    ASSERT_TRUE(coretest::step_until(vs, [&] { return label_text(clock).rfind("Facility Time: ", 0) == 0; }, 3000))
        << label_text(clock);
    // The prefix "Facility Time: " is 15 characters long, so the time starts at index 15.
    std::string shown = label_text(clock).substr(15);
    std::string now = kestrin_get_human_datetime(1);
    // The label was filled a little earlier than `now`, so indexes 2 to 8, which can change from
    // one second to the next, are left out of the comparison.
    EXPECT_EQ(shown.substr(0, 2), now.substr(0, 2)) << shown << " vs " << now;  // the hour, in the facility's zone
    EXPECT_EQ(shown.substr(9), now.substr(9));

    // Configure requests the wizard; the checklist is removed on the next change.
    gtk_button_clicked(GTK_BUTTON(b.btn_config));
    // The click only requests the flow. No step follows, so the wizard itself is not entered here.
    EXPECT_EQ(vs->rflow, kestrin_flow_config);
    vs->rflow = 0;
}

// The counterpart of the test above: when an upgrade is due, neither the facility's zone is
// applied nor the version step marked as completed.
TEST_F(Flows, OutdatedClientGoesToTheUpgradeWithoutTheZone) {
    facility fac;
    ASSERT_TRUE(fac.running()) << fac.error();
    setenv("TZ", "UTC0", 1);
    vs = coretest::make_station(fac.host(), fac.port());
    // One revision below the simulator's minimum of 9.3.6 is enough to require the upgrade.
    vs->ver = version{9, 3, 5};
    run_version_check();
    EXPECT_EQ(vs->rflow, kestrin_flow_upgrade);
    EXPECT_STREQ(getenv("TZ"), "UTC0");
    EXPECT_EQ(vs->boot_step_completed, 0);
    EXPECT_NE(coretest::log_text().find("kestrin::: w: Version upgrade required."), std::string::npos);
    vs->rflow = 0;
}

// The minimum of 99.0.0 would call for an upgrade, but skip_upgrade leads to the checklist all the
// same. The zone of the reply is still applied, AMERICA/PHOENIX becoming MST7, and all four
// buttons can be pressed whatever step was completed.
TEST_F(Flows, SkipUpgradeShowsTheDebugChecklistWithTheCodeMasked) {
    facility fac(coretest::sim_scenario(R"({"name":"old","version":{"kestrin_client_min":"99.0.0",
        "kestrin_client_url":"http://x.test/a.deb","time_zone":"AMERICA/PHOENIX"}})"));
    ASSERT_TRUE(fac.running()) << fac.error();
    vs = coretest::make_station(fac.host(), fac.port());
    vs->skip_upgrade = 1;
    // The station has no version at all here, and the check must still get through to the
    // checklist.
    vs->ver.reset();
    vs->authcode.set("S3CRETCODE");
    run_version_check();
    ASSERT_EQ(vs->lastrflow, kestrin_flow_boot);
    EXPECT_STREQ(getenv("TZ"), "MST7");
    const boot_elements& b = vs->g.boot;
    for (GtkWidget* btn : {b.btn_version, b.btn_config, b.btn_network, b.btn_join}) EXPECT_TRUE(sensitive(btn));
    // The code has ten characters and is shown as ten asterisks.
    EXPECT_EQ(label_text(b.msg_lbl), "DEBUG MODE\nAuth Code: **********");
    // Update has no handler.
    gtk_button_clicked(GTK_BUTTON(b.btn_version));
    EXPECT_EQ(vs->rflow, 0);
    // Join switches the long poll on and cannot be pressed twice.
    vs->authcode.wipe();  // no login in this test
    gtk_button_clicked(GTK_BUTTON(b.btn_join));
    // The click handler changes the long-poll state directly, so this holds without a step of the
    // loop.
    EXPECT_EQ(vs->lp_state, lp_connecting);
    EXPECT_FALSE(sensitive(b.btn_join));

    kestrin_gui_boot_stop(vs);
    EXPECT_FALSE(vs->g.boot.logo);
    kestrin_gui_boot_stop(vs);  // stopping twice is harmless
    // The checklist reads the code when it is built, so it is started again to show the text for
    // an empty one.
    vs->authcode.wipe();
    vs->boot_step_completed = 0;
    kestrin_gui_boot_start(vs);
    EXPECT_EQ(label_text(vs->g.boot.msg_lbl), "DEBUG MODE\nAuth Code: not specified");
    // Searches the whole log, so the code may not appear in a line of any flow that ran above.
    EXPECT_EQ(coretest::log_text().find("S3CRETCODE"), std::string::npos);
}

// No simulator is needed: the checklist is built directly from boot_step_completed and the code,
// without a pass of the flow loop. A completed step enables the button of the next one only, so
// finishing the configuration opens Network and nothing else.
TEST_F(Flows, ChecklistRowsFollowTheCompletedStep) {
    vs = coretest::make_station("127.0.0.1", 9);
    vs->authcode.set("ABC");
    struct {
        int step;
        bool config, network, join;
        const char* para_start;
    } cases[] = {
        {0, false, false, false, ""},
        {boot_config, false, true, false, "Your webcam, speakers and microphone"},
        {boot_network, false, false, true, "Your equipment and system configurations"},
    };
    for (const auto& c : cases) {
        vs->boot_step_completed = c.step;
        kestrin_gui_boot_start(vs);
        const boot_elements& b = vs->g.boot;
        EXPECT_FALSE(sensitive(b.btn_version)) << c.step;
        EXPECT_EQ(sensitive(b.btn_config), c.config) << c.step;
        EXPECT_EQ(sensitive(b.btn_network), c.network) << c.step;
        EXPECT_EQ(sensitive(b.btn_join), c.join) << c.step;
        // A search from position 0 backwards is a prefix test. The empty prefix of the first row
        // matches any text, so that row checks the buttons only.
        EXPECT_EQ(label_text(b.msg_lbl).rfind(c.para_start, 0), 0u) << label_text(b.msg_lbl);
        kestrin_gui_boot_stop(vs);
    }
    // Without a code Join stays insensitive, though the paragraph invites to join.
    vs->authcode.wipe();
    // The same step enabled Join in the table's last row, where a code was set; the missing code
    // is the only difference.
    vs->boot_step_completed = boot_network;
    kestrin_gui_boot_start(vs);
    EXPECT_FALSE(sensitive(vs->g.boot.btn_join));
    EXPECT_NE(label_text(vs->g.boot.msg_lbl).find("login to your account at "), std::string::npos);
    kestrin_gui_boot_stop(vs);
}

// The simulator drops the first version request and answers the second, so exactly two requests
// must arrive and the flow must still reach the checklist.
TEST_F(Flows, AFailedFirstVersionRequestIsRetriedOnce) {
    facility fac(coretest::sim_scenario(R"({"name":"retry","request_faults":{"version":["drop","ok"]}})"));
    ASSERT_TRUE(fac.running()) << fac.error();
    // The log is shared by the tests of this binary, and others write the same "up to date" line;
    // the mark limits the search to what this test logs.
    size_t mark = coretest::log_size();
    vs = coretest::make_station(fac.host(), fac.port());
    run_version_check();
    EXPECT_EQ(vs->lastrflow, kestrin_flow_boot);
    EXPECT_EQ(fac.count({facility::ev("request"), facility::kv("action", "version")}), 2u) << fac.describe();
    std::string log = coretest::log_since(mark);
    size_t warn = log.find("kestrin::: w: Version check failed, trying one more time.");
    ASSERT_NE(warn, std::string::npos) << log;
    EXPECT_LT(warn, log.find("kestrin::: Version is up to date."));
}

// The version check's fatal paths end the process through the dialog; each runs in a child
// that presses OK like a user.
TEST_F(Flows, VersionCheckFailuresAreFatal) {
    // The simulator runs in the parent, which passes its address through the environment. The
    // child only has to reach the dialog and end.
    if (coretest::is_child()) {
        vs = coretest::make_station(getenv("SIM_HOST"), atoi(getenv("SIM_PORT")));
        // Arranged before the flow starts, because the process is expected to end inside step_for
        // and nothing after it would run.
        kt::click_button_later("OK", 15000);
        vs->rflow = kestrin_flow_version_check;
        // The 20 seconds are shorter than the parent's wait of 30, so a child that does not end
        // can still report its own failure.
        coretest::step_for(vs, 20000);
        FAIL() << "the version check did not end the process";
    }
    // Each reply is raw JSON, so a row can hold an object, a string with a web page or an empty
    // string. The last one asks for 1572864 characters, one and a half times the limit of 1048576
    // bytes.
    struct {
        const char* version_reply;
        const char* log_line;
    } cases[] = {
        {R"({"kestrin_client_min":"9.3","kestrin_client_url":"http://x.test/a.deb"})",
         "kestrin::: e: Couldn't parse version string '9.3'"},
        {R"({"kestrin_client_url":"http://x.test/a.deb"})", "kestrin::: e: Couldn't parse version string"},
        // A component past the int range is unreadable, not a wrapped-round "no upgrade".
        {R"({"kestrin_client_min":"2147483648.0.0","kestrin_client_url":"http://x.test/a.deb"})",
         "kestrin::: e: Couldn't parse version string '2147483648.0.0'"},
        {R"("<html>Service unavailable</html>")", "kestrin::: e: could not parse json server response."},
        {R"("")", "kestrin::: w: Version check failed, trying one more time."},
        // A well-formed reply that is too big to be one is a failed request, twice.
        {R"({"kestrin_client_min":"9.3.6","time_zone":"${repeat:1572864:Z}"})",
         "e: the reply is larger than 1048576 bytes and was refused\n"},
    };
    for (const auto& c : cases) {
        // The reply is pasted in without added quotes, as the value of "version": the empty string
        // gives {"name":"v","version":""}.
        facility fac(coretest::sim_scenario(std::string(R"({"name":"v","version":)") + c.version_reply + "}"));
        ASSERT_TRUE(fac.running()) << fac.error();
        kt::process child = coretest::run_child({"SIM_HOST=" + fac.host(), "SIM_PORT=" + std::to_string(fac.port())});
        ASSERT_TRUE(child.wait(30000)) << child.describe();
        EXPECT_TRUE(child.exited());
        EXPECT_EQ(child.exit_code(), 1) << child.describe();
        std::string log = child.log_text();
        EXPECT_NE(log.find(c.log_line), std::string::npos) << c.version_reply << "\n" << log;
        EXPECT_NE(log.find("gui    ::: f: exiting with code 1.  Version check failed."), std::string::npos) << log;
        // Flow 1002 is the checklist, which a failed check must not reach.
        EXPECT_EQ(log.find("kestrin::: New flow 1002"), std::string::npos);
    }
}

// Covers two answers to the same request: a refusal, which shows no page and requests no further
// flow, and a rules text, which opens a page with an Accept button.
TEST_F(Flows, VisitRulesDecideThePage) {
    facility fac(coretest::sim_scenario(R"({"name":"r","replies":{"visit_rules":{"return_code":8051}}})"));
    ASSERT_TRUE(fac.running()) << fac.error();
    vs = coretest::make_station(fac.host(), fac.port());
    vs->csn = 42;
    vs->rflow = kestrin_flow_rules;
    coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_rules; }, 5000);
    ASSERT_EQ(vs->lastrflow, kestrin_flow_rules);
    // The refusal leaves the station idle; no other flow is requested in its place.
    EXPECT_EQ(vs->rflow, 0);
    EXPECT_FALSE(vs->g.interstitial.lbl_message) << "no page for a refused rules request";
    EXPECT_TRUE(fac.wait_for({facility::ev("request"), facility::kv("action", "visit_rules"), facility::kv("csn", "42")},
                             2000))
        << fac.describe();
    EXPECT_NE(coretest::log_text().find("kestrin::: return code 8051 on visit rules"), std::string::npos);
    vs->lastrflow = 0;

    facility with_rules;  // the normal scenario has a rules text
    ASSERT_TRUE(with_rules.running()) << with_rules.error();
    // The same station is turned to the second simulator; the rules request takes its address from
    // these fields, so no new station is needed.
    vs->chost = with_rules.host();
    vs->cport = with_rules.port();
    vs->rflow = kestrin_flow_rules;
    coretest::step_until(vs, [&] { return vs->g.interstitial.lbl_message != nullptr; }, 5000);
    ASSERT_TRUE(vs->g.interstitial.lbl_message);
    EXPECT_NE(label_text(vs->g.interstitial.lbl_message).find("Visits are recorded."), std::string::npos);
    EXPECT_TRUE(kt::find_button(vs->g.window.window, "Accept"));
}

// An empty text with return code 0 is not a refusal: the page is skipped and the flow goes on by
// itself, starting the camera before it enters the lobby.
TEST_F(Flows, EmptyRulesGoStraightToTheCameraAndTheLobby) {
    facility fac(coretest::sim_scenario(R"({"name":"norules","replies":{"visit_rules":{"return_code":0,"visit_rules":""}}})"));
    ASSERT_TRUE(fac.running()) << fac.error();
    size_t mark = coretest::log_size();
    vs = coretest::make_station(fac.host(), fac.port());
    vs->csn = 42;
    vs->c.audio_clients = "127.0.0.1:9";
    vs->c.video_clients = "127.0.0.1:9";
    vs->rflow = kestrin_flow_rules;
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_video_lobby; }, 10000))
        << coretest::log_since(mark);
    EXPECT_FALSE(vs->g.interstitial.lbl_message) << "no rules page";
    // The same number that make_station put into c.localport.
    EXPECT_EQ(vs->v.s1.vport, 9999);
    EXPECT_EQ(vs->v.cam_running, 1);
    EXPECT_EQ(vs->c.running, 1);
    EXPECT_TRUE(vs->c.campipe.get());
    EXPECT_TRUE(vs->v.agent) << "the lobby creates the ICE agent";
    EXPECT_EQ(vs->v.agent, vs->agent) << "one agent for the process";
    EXPECT_TRUE(vs->g.visit.lbl_duration) << "the visit page is up";
    std::string log = coretest::log_since(mark);
    size_t rules = log.find("kestrin::: New flow 1015"), cam = log.find("kestrin::: cam started up."),
           lobby = log.find("kestrin::: New flow 1012");
    // A missing line gives npos, the largest value, and would pass as "later". The last check
    // rules that out for the lobby line, and the two comparisons then prove that the other two
    // lines exist as well.
    EXPECT_LT(rules, cam);
    EXPECT_LT(cam, lobby);
    EXPECT_NE(lobby, std::string::npos);

    // End Call tears it down and tells the server.
    vs->g.interstitial.msg = "Call ended.";
    // Entered from a running visit, this flow has to release the camera pipeline, remove the visit
    // page and show the message. The server is told with the station's guid, by which the request
    // is recognised.
    vs->rflow = kestrin_flow_end_call;
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->g.interstitial.lbl_message != nullptr; }, 8000));
    EXPECT_FALSE(vs->c.campipe.get());
    EXPECT_FALSE(vs->g.visit.lbl_duration);
    EXPECT_TRUE(fac.wait_for({facility::ev("request"), facility::kv("action", "visit_end"), facility::kv("id", vs->guid)},
                             2000))
        << fac.describe();
}

// No simulator runs, since neither the error page nor the checklist that follows needs a reply.
TEST_F(Flows, ErrorPageGivesWayToTheChecklistAfterFiveSeconds) {
    vs = coretest::make_station("127.0.0.1", 9);
    vs->boot_step_completed = boot_version;
    vs->g.msg = "Something went wrong.";
    vs->rflow = kestrin_flow_error;
    // The result is not used: if the page never came up, the assertion on g.error ends the test.
    coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_error; }, 2000);
    ASSERT_TRUE(vs->g.error);
    EXPECT_EQ(label_text(vs->g.error), "Something went wrong.");
    EXPECT_FALSE(vs->g.msg) << "released once the page is built";
    auto shown = std::chrono::steady_clock::now();
    // The page's timer is real time.
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_boot; }, 7000));
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - shown);
    // The timer started when the page was built, slightly before `shown` was taken, so the
    // measured time can fall a little short of five seconds; 200 ms are allowed for that.
    EXPECT_GE(waited.count(), 4800);
    EXPECT_FALSE(vs->g.error);
    EXPECT_TRUE(vs->g.boot.logo);
}

// Calls flow_step directly, so each pass of the loop handles exactly one request and its log lines
// can be told apart.
TEST_F(Flows, AtVerboseLevelEachNewFlowIsAlsoNamed) {
    vs = coretest::make_station("127.0.0.1", 9);
    vs->boot_step_completed = boot_version;
    for (int verbose : {0, 1}) {
        verbose_mode = verbose;
        // Taken anew in each pass, so that the lines of one level are not found when the other is
        // checked.
        size_t mark = coretest::log_size();
        vs->rflow = kestrin_flow_boot;
        flow_step(vs);
        // The level is a global of the process, so it is put back before the checks and does not
        // leak into other tests.
        verbose_mode = 0;
        std::string log = coretest::log_since(mark);
        size_t number = log.find("kestrin::: New flow 1002"), name = log.find("kestrin::: New flow is kestrin_flow_boot");
        EXPECT_NE(number, std::string::npos) << "the number line is always there\n" << log;
        if (verbose)
            EXPECT_TRUE(name != std::string::npos && name > number) << "verbose: the name follows the number\n" << log;
        else
            EXPECT_EQ(name, std::string::npos) << "not verbose: the name stays out of the log\n" << log;
    }
}

// During a visit an error must not replace the screen. A single step logs the message, releases it
// and clears both flow fields, and no error page is built.
TEST_F(Flows, ErrorDuringAVisitScreenIsLoggedAndDropped) {
    vs = coretest::make_station("127.0.0.1", 9);
    // Set by hand: for this rule it is enough that the last flow was the lobby, so no visit has to
    // be started.
    vs->lastrflow = kestrin_flow_video_lobby;
    vs->g.msg = "Late failure";
    vs->rflow = kestrin_flow_error;
    flow_step(vs);
    EXPECT_EQ(vs->rflow, 0);
    EXPECT_EQ(vs->lastrflow, 0);
    EXPECT_FALSE(vs->g.error);
    EXPECT_FALSE(vs->g.msg);
    EXPECT_NE(coretest::log_text().find("kestrin::: e: error message during video.  Error is: Late failure"),
              std::string::npos);
}

// Drives the label with a movable clock instead of waiting. The simulator is there for the end of
// the test, where the expired visit sends its visit_end request.
TEST_F(Flows, TimeLeftLabelTextAndColour) {
    facility fac;
    ASSERT_TRUE(fac.running()) << fac.error();
    vs = coretest::make_station(fac.host(), fac.port());
    vs->csn = 42;
    GtkWidget* lbl = gtk_label_new("");
    // A new label has only a floating reference. The test takes it over, because it still reads
    // the label after the call has ended.
    g_object_ref_sink(lbl);
    vs->g.visit.lbl_duration = lbl;
    auto pass = [&] {
        util::clock_advance(1);  // the label is refreshed once per wall-clock second
        flow_step(vs);
        return label_text(lbl);
    };
    // Reports the first of the three classes that is set, or "none".
    auto colour = [&]() -> std::string {
        for (const char* c : {"lbl_black", "lbl_orange", "lbl_darkred"})
            if (coretest::has_class(lbl, c)) return c;
        return "none";
    };

    // The clock stands: the same text from second to second.
    vs->start_timer = 0;
    // With start_timer at 0 the seconds are shown as they are, and 1800 stays at 30 minutes
    // however far the clock moves.
    vs->time_left = 1800;
    EXPECT_EQ(pass(), "30m 00s");
    EXPECT_EQ(pass(), "30m 00s");
    EXPECT_EQ(colour(), "lbl_black");

    // The time left is left_at_start minus elapsed. The rows sit on both sides of each limit: 300
    // - 119 = 181 is still black, 180 turns orange, 61 is still orange and 60 turns dark red. At
    // exactly 0 the text is "00m 00s"; one second later it becomes "00:00". The last row splits
    // 90061 into 86400 + 3600 + 60 + 1, which adds the days and hours.
    struct {
        int left_at_start;
        int elapsed;
        const char* text;
        const char* cls;
    } cases[] = {
        {300, 100, "03m 20s", "lbl_black"}, {300, 119, "03m 01s", "lbl_black"}, {300, 120, "03m 00s", "lbl_orange"},
        {300, 239, "01m 01s", "lbl_orange"}, {300, 240, "01m 00s", "lbl_darkred"}, {300, 300, "00m 00s", "lbl_darkred"},
        {300, 301, "00:00", "lbl_darkred"}, {300, 314, "00:00", "lbl_darkred"}, {90061, 0, "1d 1h 01m 01s", "lbl_black"},
    };
    vs->start_timer = 1;
    for (const auto& c : cases) {
        vs->time_left = c.left_at_start;
        // For an elapsed time of 120 the start is put 119 seconds back; pass() adds the last
        // second, so the label is computed with 120 gone and 180 left.
        vs->time_left_at = util::now_secs() + 1 - c.elapsed;  // pass() moves one second on
        EXPECT_EQ(pass(), c.text) << c.elapsed;
        EXPECT_EQ(colour(), c.cls) << c.elapsed;
        // Up to 14 seconds past the end (the row with 314) the label changes, but the call is not
        // ended.
        EXPECT_EQ(vs->rflow, 0);
    }

    // From 15 seconds past the end: no colour, the call is ended once and the reason shown.
    vs->time_left = 300;
    // 315 seconds gone out of 300 is 15 past the end, the first second at which the call is ended.
    vs->time_left_at = util::now_secs() + 1 - 315;
    vs->g.interstitial.msg = "Your visit has ended.";
    pass();
    EXPECT_EQ(colour(), "none");
    // One pass is enough: the step that finds the time used up also enters the end-call flow.
    EXPECT_EQ(vs->lastrflow, kestrin_flow_end_call);
    EXPECT_TRUE(fac.wait_for({facility::ev("request"), facility::kv("action", "visit_end"), facility::kv("csn", "42")},
                             3000))
        << fac.describe();
    EXPECT_TRUE(vs->g.interstitial.lbl_message);
    EXPECT_EQ(label_text(vs->g.interstitial.lbl_message), "Your visit has ended.");
    // The test gives up its reference, and the station's pointer is cleared before the next pass,
    // so that no later step can write to a label that is gone.
    g_object_unref(lbl);
    vs->g.visit.lbl_duration = nullptr;
    pass();
    pass();
    // The two passes after the end must not send the request again. The simulator belongs to this
    // test, so its count covers this visit only.
    EXPECT_EQ(fac.count({facility::ev("request"), facility::kv("action", "visit_end")}), 1u);
}

// The deferred flow waits for the local stream, and with flow_on_state_room_kestrin for the
// remote (looped-back or echoed) stream as well.
TEST_F(Flows, DeferredFlowWaitsForTheStreamsItNames) {
    vs = coretest::make_station("127.0.0.1", 9);
    constexpr stream_state idle = stream_state::not_started, waiting = stream_state::waiting,
                           running = stream_state::running;
    struct row {
        int kestrin;
        stream_state s1, s2;
        bool fires;
    };
    // With kestrin at 0 the remote state has no influence, so a local stream that runs is enough
    // even while the remote one waits. With 1 both must be running, and either one alone leaves
    // the flow pending.
    const row rows[] = {
        {0, waiting, idle, false},    {0, running, idle, true},     {0, running, waiting, true},
        {1, waiting, running, false}, {1, running, idle, false},    {1, running, waiting, false},
        {1, running, running, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("kestrin " + std::to_string(r.kestrin) + " local " + stream_state_name(r.s1) + " remote " +
                     stream_state_name(r.s2));
        // Being in the checklist flow is the sign that the deferred flow fired, so the value left
        // by an earlier row has to go first.
        vs->lastrflow = 0;
        vs->flow_on_state_room = kestrin_flow_boot;
        vs->flow_on_state_room_local = 1;
        vs->flow_on_state_room_kestrin = r.kestrin;
        // The states are written by hand; no media runs, and the step only looks at these fields.
        vs->v.s1.state = r.s1;
        vs->v.s2.state = r.s2;
        flow_step(vs);
        if (r.fires) {
            EXPECT_EQ(vs->lastrflow, kestrin_flow_boot);
            // Firing uses up the request: all three fields are cleared, so a later step does not
            // enter the flow again.
            EXPECT_EQ(vs->flow_on_state_room, 0);
            EXPECT_EQ(vs->flow_on_state_room_local, 0);
            EXPECT_EQ(vs->flow_on_state_room_kestrin, 0);
        } else {
            EXPECT_EQ(vs->lastrflow, 0);
            // A flow that did not fire stays armed, and a later step can still start it when the
            // streams are running.
            EXPECT_EQ(vs->flow_on_state_room, kestrin_flow_boot);
        }
        // Removes the checklist of a row that fired; for the other rows there is nothing to stop,
        // which the call accepts.
        kestrin_gui_boot_stop(vs);
    }
    // retire_station does not set these fields itself, and the station is not freed, so they are
    // put back here.
    vs->flow_on_state_room = 0;
    vs->v.s1.state = stream_state::not_started;
    vs->v.s2.state = stream_state::not_started;
}

// The flows that end the process: an unhandled one (-1), and any request once the
// end-reason page was entered as its own flow (0).
TEST_F(Flows, ProcessEnds) {
    // The child takes its case from WHICH and must not return from the last flow_step; getting as
    // far as FAIL means that the process survived.
    if (coretest::is_child()) {
        vs = coretest::make_station("127.0.0.1", 9);
        std::string which = getenv("WHICH");
        if (which == "unhandled") {
            vs->rflow = kestrin_flow_close;
        } else {
            vs->g.interstitial.msg = "Bye";
            vs->rflow = kestrin_flow_end_reason;
            // The first step only enters the end-reason page, and the process goes on. The request
            // set after it is what makes the next step end the process.
            flow_step(vs);
            vs->rflow = kestrin_flow_boot;
        }
        flow_step(vs);
        FAIL() << "still running";
    }
    struct {
        const char* which;
        int code;
        const char* log_line;
    } cases[] = {{"unhandled", 255, "kestrin::: f: unhandled flow"}, {"end_reason", 0, "kestrin::: New flow 1014"}};
    // The parent sees only the low eight bits of an exit status, so the -1 of the unhandled flow
    // arrives as 255.
    for (const auto& c : cases) {
        kt::process child = coretest::run_child({std::string("WHICH=") + c.which});
        ASSERT_TRUE(child.wait(20000)) << child.describe();
        EXPECT_TRUE(child.exited());
        EXPECT_EQ(child.exit_code(), c.code) << child.describe();
        EXPECT_NE(child.log_text().find(c.log_line), std::string::npos) << child.describe();
    }
}

}  // namespace
