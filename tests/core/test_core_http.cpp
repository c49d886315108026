// Synchronous requests through libcurl: bodies whatever the status, the time-out, the
// long poll's waiting flag, and TLS trust from the bundle beside the executable.
#include <glib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/http.h"
#include "net/longpoll.h"
#include "support/facility.h"
#include "tests/core/core_support.h"
#include "tests/core/station_fixture.h"
#include "util/log.h"

namespace {

// The value_or text turns a missing body into a plain mismatch, so a get that dropped the body of
// an error page fails here by comparison.
TEST(Get, ReturnsTheBodyWhateverTheStatus) {
    facility fac;
    ASSERT_TRUE(fac.running()) << fac.error();
    EXPECT_EQ(http::get(fac.url("/no/such/page")).value_or("(nothing)"), "not found\n");
    auto v = http::get(fac.url("/vproxy?action=version"));
    ASSERT_TRUE(v);
    EXPECT_NE(v->find("\"kestrin_client_min\""), std::string::npos);
    // Looks on the simulator's side as well: the request must have arrived there with this action,
    // within 2000 ms.
    auto req = fac.wait_for({facility::ev("request"), facility::kv("action", "version")}, 2000);
    ASSERT_TRUE(req) << fac.describe();

    // The bytes of a synchronous request are not taken for long-poll data.
    set_data_waiting(0);
    // The flag is tried from 0 and from 1, since a request that set it would show in the first
    // case and one that cleared it in the second.
    http::get(fac.url("/vproxy?action=version"));
    EXPECT_EQ(get_data_waiting(), 0);
    set_data_waiting(1);
    http::get(fac.url("/vproxy?action=version"));
    EXPECT_EQ(get_data_waiting(), 1);
    set_data_waiting(0);
}

TEST(Get, AServerThatHoldsItsReplyTimesOutAfterFiveSeconds) {
    facility fac(coretest::sim_scenario(R"({"name":"slow","request_faults":{"version":["delay:8"]}})"));
    ASSERT_TRUE(fac.running()) << fac.error();
    // Marks the end of the log before the request, so the error looked for below cannot come from
    // an earlier test.
    size_t mark = coretest::log_size();
    auto start = std::chrono::steady_clock::now();
    auto body = http::get(fac.url("/vproxy?action=version"));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_FALSE(body);
    // The lower bound leaves 200 ms of slack under five seconds. The upper one lies below the
    // delay of 8, so a request that sat out the delay and then gave up would fail too.
    EXPECT_GE(took.count(), 4800);
    EXPECT_LT(took.count(), 7500);
    EXPECT_NE(coretest::log_since(mark).find("e: curl error 28: "), std::string::npos);
}

TEST(Get, AReplyCutOffByTheTimeOutYieldsNoBody) {
    // A 900 kB version reply: whole it comes back whole; cut off, nothing of it is taken.
    const size_t zone = 900 * 1000;
    facility fac(coretest::sim_scenario(
        R"({"name":"cut","version":{"kestrin_client_min":"9.3.6","time_zone":"${repeat:900000:Z}"},
            "request_faults":{"version":["ok","cut:40","cut:600000"]}})"));
    ASSERT_TRUE(fac.running()) << fac.error();
    auto whole = http::get(fac.url("/vproxy?action=version"));
    ASSERT_TRUE(whole);
    EXPECT_GT(whole->size(), zone);
    EXPECT_EQ(whole->substr(whole->size() - 2), "}\n");
    for (int cut : {40, 600000}) {
        size_t mark = coretest::log_size();
        auto body = http::get(fac.url("/vproxy?action=version"));
        EXPECT_FALSE(body) << "cut at " << cut << ": " << (body ? body->size() : 0) << " bytes taken for a reply";
        std::string log = coretest::log_since(mark);
        EXPECT_NE(log.find("e: curl error 28: "), std::string::npos) << log.substr(0, 2000);
        EXPECT_TRUE(fac.wait_for({facility::ev("request_fault"), facility::kv("fault", "cut:" + std::to_string(cut))}, 1000));
        // The log holds no kilobytes of it either.
        EXPECT_LT(log.size(), 20000u);
    }
}

TEST(Get, AReplyOverOneMebibyteIsAFailedRequest) {
    // Just under the cap is taken; over it, with or without a Content-Length, nothing is.
    const size_t cap = http::max_reply_bytes;
    std::string dir = coretest::scratch() + "/big-replies";
    g_mkdir_with_parents(dir.c_str(), 0700);
    struct {
        const char* what;
        std::string scenario;      // a version reply of this size...
        size_t file_size;          // ...or a file served at the download path
        bool with_length;
        bool taken;
        const char* curl_error;
    } cases[] = {
        {"a version reply just under the cap", R"(${repeat:)" + std::to_string(cap - 200) + R"(:Z})", 0, true, true, nullptr},
        {"a version reply of 1.5 MiB", R"(${repeat:)" + std::to_string(cap * 3 / 2) + R"(:Z})", 0, true, false,
         "e: curl error 63: "},
        {"a body of exactly the cap", "", cap, true, true, nullptr},
        {"a body one byte over, with its length", "", cap + 1, true, false, "e: curl error 63: "},
        {"a body one byte over, without a length", "", cap + 1, false, false, "e: curl error 23: "},
        {"a 3 MiB body without a length", "", 3 * cap, false, false, "e: curl error 23: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args;
        std::string path = "/vproxy?action=version";
        facility_config cfg;
        if (c.file_size) {
            std::string file = dir + "/body";
            coretest::write_file(file, std::string(c.file_size, 'x'));
            args = {"--installer", file, c.with_length ? "--content-length" : "--no-content-length"};
            cfg = coretest::sim_args(args);
            path = "/download/vantle-setup.msi";
        } else {
            cfg = coretest::sim_scenario(R"({"name":"big","version":{"kestrin_client_min":"9.3.6","time_zone":")" +
                                         c.scenario + R"("}})");
        }
        facility fac(cfg);
        ASSERT_TRUE(fac.running()) << fac.error();
        size_t mark = coretest::log_size();
        auto body = http::get(fac.url(path));
        std::string log = coretest::log_since(mark);
        EXPECT_EQ(bool(body), c.taken) << (body ? body->size() : 0) << " bytes\n" << log.substr(0, 2000);
        if (c.taken) {
            ASSERT_TRUE(body);
            EXPECT_LE(body->size(), cap);
            EXPECT_EQ(log.find(" e: "), std::string::npos) << log.substr(0, 2000);
        } else {
            EXPECT_NE(log.find(c.curl_error), std::string::npos) << log.substr(0, 2000);
            EXPECT_NE(log.find("e: the reply is larger than 1048576 bytes and was refused"), std::string::npos)
                << log.substr(0, 2000);
        }
    }
}

// Every address the simulator's fixture may give this process.
std::vector<std::string> fixture_addresses() {
    unsigned pid = unsigned(getpid());
    std::string prefix = "127." + std::to_string(1 + pid % 250) + "." + std::to_string(1 + (pid / 250) % 250) + ".";
    std::vector<std::string> ips = {"127.0.0.1"};
    for (int n = 1; n <= 250; ++n) ips.push_back(prefix + std::to_string(n));
    return ips;
}

TEST(Get, TlsTrustsTheBundleBesideTheExecutableOnly) {
    coretest::test_pki pki;
    // The certificate is made before the simulator has picked its address, so it has to name each
    // candidate. Otherwise the last get could fail on the host name although the authority is
    // trusted.
    ASSERT_TRUE(coretest::make_test_pki(coretest::scratch() + "/pki", fixture_addresses(), &pki));
    facility fac(coretest::sim_tls(pki.cert, pki.key));
    ASSERT_TRUE(fac.running()) << fac.error();
    ASSERT_EQ(fac.scheme(), "https");
    std::string url = fac.url("/vproxy?action=version");
    std::string saved = bindir;
    std::string exe_dir = coretest::scratch() + "/exe";
    g_mkdir_with_parents(exe_dir.c_str(), 0700);
    // From here the same address is fetched three times while just the bundle in this directory
    // changes, so a bundle read once and kept for the process would fail the test.
    bindir = exe_dir;

    // No bundle: the system store does not know the test authority.
    EXPECT_FALSE(http::get(url));
    // A bundle that holds a different authority must not help: the file being there is not enough.
    coretest::write_file(exe_dir + "/ca-bundle.pem", coretest::read_file(pki.other_ca));
    EXPECT_FALSE(http::get(url));
    coretest::write_file(exe_dir + "/ca-bundle.pem", coretest::read_file(pki.ca));
    auto body = http::get(url);
    ASSERT_TRUE(body);
    EXPECT_NE(body->find("kestrin_client_min"), std::string::npos);
    EXPECT_NE(coretest::log_text().find("e: curl error 60: "), std::string::npos);

    bindir = saved;
}

TEST(LongPoll, SchemeFollowsThePortAndTheCodeIsLeftOutOfTheLog) {
    // Ports 443 and 8443 are needed as they are, and something on this machine may listen on
    // them (the demo does): the body runs in a child that has a network namespace of its own,
    // where nothing listens anywhere.
    if (!coretest::is_child()) {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
        kt::process child = coretest::run_child({});
        ASSERT_TRUE(child.wait(60000)) << child.describe();
        EXPECT_TRUE(child.exited() && child.exit_code() == 0) << child.describe();
        return;
    }
    // The thread that runs the polls moves; libcurl connects from it.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    // Nothing listens on these ports: each pump ends with "could not connect".
    for (int port : {443, 8443}) {
        long_poll_reset();
        int rc = 0;
        for (int i = 0; i < 300 && rc == 0; ++i)
            rc = curl_poll("127.0.0.1", port, "/vproxy", "visit_login&id=abc&auth_code=SECRET99");
        EXPECT_EQ(rc, CURLE_COULDNT_CONNECT);
        EXPECT_EQ(long_poll.curl_waiting, 0);
        std::string scheme = port == 443 ? "https" : "http";
        EXPECT_NE(coretest::log_text().find("get async " + scheme + "://127.0.0.1:" + std::to_string(port) +
                                            "/vproxy?action=visit_login&id=abc&auth_code=&long_poll=1"),
                  std::string::npos);
    }
    EXPECT_EQ(coretest::log_text().find("SECRET99"), std::string::npos);
    long_poll_reset();
}

}  // namespace
