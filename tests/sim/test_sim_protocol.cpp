// The simulator answers the control protocol: a table of requests and their replies.
#include <gtest/gtest.h>

#include "support/facility.h"

namespace {

struct request_case {
    const char* query;
    const char* expect;  // substring of the reply
};

TEST(SimProtocol, RequestTable) {
    facility fac;
    ASSERT_TRUE(fac.running()) << fac.error();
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
    EXPECT_EQ(fac.count({facility::ev("request")}), std::size(cases));
}

}  // namespace
