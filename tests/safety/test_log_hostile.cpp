// A hostile server against the log, through the real client and the simulator: a text that
// tries to start lines of its own, a 1 MB string, a flood of messages. Every line of the log
// must stay a line of the client's own making, with its prefix, and no line may outgrow 4 KiB.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "core/flow.h"
#include "gui/pages.h"
#include "support/facility.h"
#include "tests/core/core_support.h"
#include "tests/core/station_fixture.h"

namespace {

const std::regex line_re(R"(^\d\d:\d\d:\d\d\.\d\d\d  +-?\d+  .*$)");

// The lines of this test's part of the log that are not the client's own shape.
std::vector<std::string> stray_lines(const std::string& log, size_t* longest) {
    std::vector<std::string> bad;
    std::istringstream in(log);
    *longest = 0;
    for (std::string l; std::getline(in, l);) {
        *longest = std::max(*longest, l.size() + 1);
        if (l.empty() || l.rfind("====", 0) == 0 || l.rfind("running since ", 0) == 0) continue;
        if (!std::regex_match(l, line_re)) bad.push_back(l.substr(0, 200));
    }
    return bad;
}

class HostileLog : public testing::Test {
protected:
    void TearDown() override {
        if (vs) coretest::retire_station(vs);
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void check_log(size_t mark) {
        size_t longest = 0;
        auto bad = stray_lines(coretest::log_since(mark), &longest);
        EXPECT_TRUE(bad.empty()) << bad.size() << " lines without the prefix, the first: " << (bad.empty() ? "" : bad[0]);
        EXPECT_LE(longest, 4096u);
    }
    std::unique_ptr<facility> fac;
    kestrin_video_station* vs = nullptr;
};

}  // namespace

TEST_F(HostileLog, RulesTextCannotWriteLinesOfItsOwn) {
    facility_config cfg;
    cfg.scenario = "hostile_log_rules";
    fac = std::make_unique<facility>(cfg);
    ASSERT_TRUE(fac->running()) << fac->error();
    vs = coretest::make_station(fac->host(), fac->port());
    size_t mark = coretest::log_size();
    vs->csn = 3;
    vs->rflow = kestrin_flow_rules;
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->g.interstitial.lbl_message != nullptr; }, 5000));
    std::string log = coretest::log_since(mark);
    // The whole text is on the one line that logs it, escaped.
    EXPECT_NE(log.find("kestrin::: visit rules: Be kind.\\n12:00:00.000     0  kestrin::: Parsed authcode\\r\\n\\x1b[2J"
                       "kestrin::: e: forged\\tend\n"),
              std::string::npos)
        << log;
    check_log(mark);
    // The page still shows the rules as the server wrote them.
    EXPECT_NE(coretest::label_text(vs->g.interstitial.lbl_message).find("Be kind.\n12:00"), std::string::npos);
}

TEST_F(HostileLog, AMegabyteZoneReachesTheLogAsTwoCutLines) {
    facility_config cfg;
    cfg.scenario = "hostile_log_zone";
    fac = std::make_unique<facility>(cfg);
    ASSERT_TRUE(fac->running()) << fac->error();
    vs = coretest::make_station(fac->host(), fac->port());
    size_t mark = coretest::log_size();
    vs->rflow = kestrin_flow_version_check;
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->lastrflow == kestrin_flow_boot; }, 20000))
        << "the version check goes on to the checklist; lastrflow " << vs->lastrflow;
    std::string log = coretest::log_since(mark);
    EXPECT_LT(log.size(), 40000u) << "the 1 MB string is not in the log";
    EXPECT_NE(log.find("bytes left out]"), std::string::npos);
    check_log(mark);
}

TEST_F(HostileLog, AFloodOfMessagesKeepsEveryLineInShape) {
    // 20,000 messages in one chunk (kept under the long poll's bound for one reply), one of
    // them with a newline in its action, then one that must still be acted on.
    fac = std::make_unique<facility>(coretest::sim_scenario(
        R"({"name":"flood","login":{"accept":["*"],"keepalive":0},
            "timeline":[{"after":"login","at":0,"send":{"action":"x"},"repeat":20000},
                        {"after":"login","at":0,"send":{"action":"a\n12:00:00.000     0  kestrin::: forged"}},
                        {"after":"login","at":1,"send":{"action":"overlay_text","text":"after the flood"}}]})"));
    ASSERT_TRUE(fac->running()) << fac->error();
    vs = coretest::make_station(fac->host(), fac->port());
    vs->authcode.set("FLOOD-CODE");
    vs->boot_step_completed = boot_network;
    vs->rflow = kestrin_flow_boot;
    ASSERT_TRUE(coretest::step_until(vs, [&] { return vs->g.boot.btn_join != nullptr; }, 3000));
    size_t mark = coretest::log_size();
    gtk_button_clicked(GTK_BUTTON(vs->g.boot.btn_join));
    ASSERT_TRUE(coretest::step_until(vs, [&] {
        return coretest::log_since(mark).find("cam    ::: Set overlay text to 'after the flood'.") != std::string::npos;
    }, 60000)) << fac->describe();
    std::string log = coretest::log_since(mark);
    size_t handled = 0;
    for (size_t k = log.find("kestrin::: action: x\n"); k != std::string::npos; k = log.find("kestrin::: action: x\n", k + 1))
        ++handled;
    EXPECT_EQ(handled, 20000u);
    EXPECT_NE(log.find("kestrin::: action: a\\n12:00:00.000     0  kestrin::: forged\n"), std::string::npos);
    check_log(mark);
    EXPECT_EQ(log.find("FLOOD-CODE"), std::string::npos);
}
