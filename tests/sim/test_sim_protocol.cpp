// The simulator answers the control protocol: a table of requests and their replies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/facility.h"

namespace {

// Sends control requests to a running simulator and checks both its replies and its journal. The
// first test runs a table of these query and substring pairs against a single facility, then
// matches the journal's request count to the table. The second starts coturn as well, reads a
// pushed visit_info from the journal, and probes the ports once the facility is destroyed.
struct request_case {
    const char* query;
    const char* expect;  // substring of the reply
};

TEST(SimProtocol, RequestTable) {
    facility fac;
    ASSERT_TRUE(fac.running()) << fac.error();
    // Order matters: the rows share one facility, and vtest_receive for abc has to come before the
    // vtest_stop that expects an upload of 0 KB.
    const request_case cases[] = {
        {"/vproxy?action=version", "\"kestrin_client_min\": \"9.3.6\""},
        {"/vproxy?action=bogus", "\"return_code\": 8053"},
        {"/vproxy", "\"return_code\": 8057"},
        {"/vproxy?action=visit_rules", "\"return_code\": 8058"},
        {"/vproxy?action=visit_rules&csn=42", "\"visit_rules\":"},
        {"/vproxy?action=visit_login&id=x&long_poll=1", "\"return_code\": 8059"},
        {"/vproxy?action=visit_login&auth_code=1&long_poll=1", "\"return_code\": 8062"},
        {"/vproxy?action=visit_remote_ports&csn=42", "\"return_code\": 8060"},
        {"/vproxy?action=visit_remote_ports&ahost0=1.2.3.4:5&vhost0=1.2.3.4:6", "\"return_code\": 8058"},
        {"/vproxy?action=vtest_send&id=abc", "\"return_code\": 8060"},
        {"/vproxy?action=vtest_echo&id=abc", "\"return_code\": 8060"},
        {"/vproxy?action=vtest_stop", "\"return_code\": 8062"},
        {"/vproxy/?action=vtest_receive&id=abc", "\"port\":"},
        {"/vproxy?action=vtest_stop&id=abc", "\"vtest_received_kb\": 0"},
        {"/vproxy?action=visit_end&csn=42&id=abc", "\"return_code\": 0"},
        {"/vproxy?action=visit_remote_log&down_sent_kb=1&down_received_kb=2&up_sent_kb=3&up_received_kb=4&id=abc&ip_addr=1.2.3.4&latency_ms=5",
         "\"return_code\": 0"},
    };
    for (auto& c : cases) {
        auto body = fac.get(c.query);
        ASSERT_TRUE(body) << c.query << "\n" << fac.describe();
        EXPECT_NE(body->find(c.expect), std::string::npos) << c.query << " answered:\n" << *body;
    }
    // The journal names each request and masks the code.
    auto line = fac.wait_for({facility::ev("request"), facility::kv("action", "visit_login"),
                              facility::kv("auth_code", "***")}, 2000);
    EXPECT_TRUE(line) << fac.describe();
    // This holds only while each row makes exactly one request and nothing else queries this
    // facility earlier in the test.
    EXPECT_EQ(fac.count({facility::ev("request")}), std::size(cases));
}

// The one-command start: the normal scenario with coturn; a login gets its visit_info framed
// with the brace on its own line; stopping leaves neither daemon behind.
TEST(SimProtocol, NormalVisitWithCoturnStartsAndStopsWhole) {
    // Host and port are kept outside the block because they are needed after fac is gone.
    std::string host;
    int port = 0;
    {
        facility_config cfg;
        cfg.stun = true;
        facility fac(cfg);
        ASSERT_TRUE(fac.running()) << fac.error();
        host = fac.host();
        port = fac.port();
        EXPECT_FALSE(facility::bindable(SOCK_DGRAM, host, 3478)) << "coturn is not on UDP 3478";
        // The returned body is ignored; what the login was sent is taken from the longpoll_sent
        // journal line instead.
        fac.get("/vproxy?action=visit_login&id=abc&auth_code=4321&long_poll=1", 800);
        auto sent = fac.wait_for({facility::ev("longpoll_sent"), "\"actions\":[\"visit_info\"]"}, 3000);
        ASSERT_TRUE(sent) << fac.describe();
        auto text = facility::string(*sent, "text");
        ASSERT_TRUE(text);
        EXPECT_EQ(text->substr(text->size() - 3), "\n}\n") << *text;
    }
    // The facility's destructor has run by now, so a port that still cannot be bound means
    // something is holding it: UDP for coturn, TCP for the simulator.
    EXPECT_TRUE(facility::bindable(SOCK_DGRAM, host, 3478)) << "coturn outlived the facility";
    EXPECT_TRUE(facility::bindable(SOCK_STREAM, host, port)) << "facility-sim outlived the facility";
}

}  // namespace
