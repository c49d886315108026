// The simulator's HTTP side beyond the protocol table: built-in scenarios, installer downloads
// with and without a length, HTTPS, scenario replies that replace a service, and the refusal to
// listen on a public address.
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "support/facility.h"

namespace {

// The outcome of one fetch. The defaults are what a failed transfer leaves behind: status stays 0
// when no reply line was received, so a test can tell "no answer" from an HTTP error such as 404.
struct fetched {
    bool ok = false;
    long status = 0;
    curl_off_t length = -1;  // -1: the reply named no length
    std::string body;
};

// libcurl may call this several times for one body, so it appends. It must return the full byte
// count, because any other value makes libcurl abort the transfer. Passing the length to append
// keeps zero bytes, which the binary installer payload contains.
size_t collect(char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
}

// One blocking GET on a fresh handle. With an empty ca libcurl keeps its own default trust store;
// otherwise the named file becomes the set of trusted certificates for this request.
fetched fetch(const std::string& url, const std::string& ca = {}) {
    fetched f;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    // Keeps libcurl from using signals for its timeouts, which do not mix with a process that runs
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    // ok means that the transfer completed, not that the server was content: CURLOPT_FAILONERROR
    // is not set, so a 404 still gives ok = true with status 404.
    f.ok = curl_easy_perform(c) == CURLE_OK;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
    // The _T variant needs a curl_off_t and writes -1 for an unknown length. Both values belong to
    // the handle, so they have to be read before the cleanup below.
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &f.length);
    curl_easy_cleanup(c);
    return f;
}

std::string temp_dir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char t[] = "/tmp/sim-http.XXXXXX";
    return mkdtemp(t) ? t : "/tmp";
}

struct scenario_case {
    const char* name;
    const char* query;
    const char* expect;  // substring of the body; "" means the body is empty
    const char* absent;  // must not occur in the body (or null)
};

TEST(SimHttp, BuiltInScenariosStartAndAnswerAsNamed) {
    // Where a scenario breaks a reply, the absent column proves that the break is real:
    // version_missing_min must still carry time_zone but not kestrin_client_min, and
    // version_not_json must hold no brace at all.
    const scenario_case cases[] = {
        {"normal", "/vproxy?action=version", "\"kestrin_client_min\": \"9.3.6\"", nullptr},
        {"version_empty", "/vproxy?action=version", "", nullptr},
        {"version_not_json", "/vproxy?action=version", "<html>", "{"},
        {"version_missing_min", "/vproxy?action=version", "\"time_zone\"", "kestrin_client_min"},
        {"version_outdated", "/vproxy?action=version", "\"kestrin_client_min\": \"99.0.0\"", nullptr},
        {"rules_error", "/vproxy?action=visit_rules&csn=42", "\"return_code\": 8002", nullptr},
        {"rules_empty", "/vproxy?action=visit_rules&csn=42", "\"visit_rules\": \"\"", nullptr},
        {"echo_refused", "/vproxy?action=vtest_echo&id=a&ahost=127.0.0.1:9", "\"return_code\": 1", "audio_port"},
        {"upload_invalid", "/vproxy/?action=vtest_receive&id=a", "Internal Server Error", "{"},
    };
    std::vector<std::string> tested;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        facility_config cfg;
        cfg.scenario = c.name;
        // A new simulator for each row, so no state passes from one scenario to the next. It goes
        // away at the end of the loop body.
        facility fac(cfg);
        ASSERT_TRUE(fac.running()) << fac.error();
        auto body = fac.get(c.query);
        ASSERT_TRUE(body) << fac.describe();
        // The empty expectation needs its own branch: find("") succeeds at position 0 in any
        // string, so the substring check below would pass for every body.
        if (!*c.expect) {
            EXPECT_TRUE(body->empty()) << *body;
        } else {
            EXPECT_NE(body->find(c.expect), std::string::npos) << *body;
        }
        if (c.absent) {
            EXPECT_EQ(body->find(c.absent), std::string::npos) << *body;
        }
        tested.push_back(c.name);
    }
    // Every other built-in scenario at least loads and serves.
    DIR* d = opendir(KESTRIN_BIN_DIR "/scenarios");
    ASSERT_TRUE(d);
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Strips the extension: "normal.json" has 11 characters and yields "normal". Requiring
        // more than 5 skips a file called just ".json", and the size test also keeps the
        // subtraction from wrapping on short entries such as "..".
        if (n.size() > 5 && n.substr(n.size() - 5) == ".json") names.push_back(n.substr(0, n.size() - 5));
    }
    closedir(d);
    // Guards the loop below against passing on an empty or wrong directory, where it would have
    // nothing to run.
    EXPECT_GE(names.size(), tested.size());
    for (auto& n : names) {
        if (std::find(tested.begin(), tested.end(), n) != tested.end()) continue;
        SCOPED_TRACE(n);
        facility_config cfg;
        cfg.scenario = n;
        facility fac(cfg);
        ASSERT_TRUE(fac.running()) << fac.error();
        EXPECT_TRUE(fac.get("/vproxy?action=version")) << fac.describe();
    }
}

TEST(SimHttp, InstallerAndSignatureWithAndWithoutLength) {
    std::string dir = temp_dir();
    std::string payload(300000, '\0');
    // 7 is odd, so the pattern runs through all 256 byte values before it repeats: index 0 gives
    // 3, index 1 gives 10, index 219 gives 1536, which is 0 as a byte. Text handling or a cut at a
    // zero byte would therefore show up in the comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7 + 3);
    // The temporary stream closes at the end of the statement, so the file is fully on disk before
    // a simulator is started with it.
    std::ofstream(dir + "/setup.msi", std::ios::binary) << payload;
    std::ofstream(dir + "/setup.msi.sig", std::ios::binary) << "detached signature bytes";
    for (bool with_length : {true, false}) {
        SCOPED_TRACE(with_length ? "with length" : "without length");
        facility_config cfg;
        cfg.scenario = "version_outdated";
        cfg.extra_args = {"--installer", dir + "/setup.msi", "--installer-sig", dir + "/setup.msi.sig",
                          with_length ? "--content-length" : "--no-content-length"};
        facility fac(cfg);
        ASSERT_TRUE(fac.running()) << fac.error();
        // The version reply names the download address on this very server.
        auto version = fac.get("/vproxy?action=version");
        ASSERT_TRUE(version);
        std::string url = fac.base_url() + "/download/vantle-setup.msi";
        EXPECT_NE(version->find("\"kestrin_client_url\": \"" + url + "\""), std::string::npos) << *version;
        auto f = fetch(url);
        ASSERT_TRUE(f.ok) << fac.describe();
        EXPECT_EQ(f.status, 200);
        // Compared with == inside EXPECT_TRUE so that a mismatch prints only the size and not
        // 300000 raw bytes.
        EXPECT_TRUE(f.body == payload) << "body of " << f.body.size() << " bytes differs";
        EXPECT_EQ(f.length, with_length ? curl_off_t(payload.size()) : curl_off_t(-1));
        auto sig = fetch(url + ".sig");
        EXPECT_EQ(sig.body, "detached signature bytes");
        EXPECT_TRUE(fac.wait_for({facility::ev("download"), facility::kv("file", "installer"),
                                  with_length ? "\"content_length\":true" : "\"content_length\":false"}, 2000))
            << fac.describe();
    }
    facility plain;  // no installer configured: a plain 404
    ASSERT_TRUE(plain.running()) << plain.error();
    EXPECT_EQ(fetch(plain.base_url() + "/download/vantle-setup.msi").status, 404);
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(SimHttp, ServesHttpsWithTheGivenCertificate) {
    std::string dir = temp_dir();
    // The address is chosen before the certificate is made, because the certificate has to name
    // the address the server will listen on. The subjectAltName entry matters here: the URL holds
    // an IP address, which the common name "facility" would not match.
    std::string host = facility_pick_loopback();
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + dir + "/key.pem' -out '" + dir +
                      "/cert.pem' -days 1 -subj /CN=facility -addext subjectAltName=IP:" + host + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    facility_config cfg;
    cfg.address = host;
    cfg.cert = dir + "/cert.pem";
    cfg.key = dir + "/key.pem";
    facility fac(cfg);
    ASSERT_TRUE(fac.running()) << fac.error();
    EXPECT_EQ(fac.base_url().rfind("https://", 0), 0u);
    // The certificate is self-signed, so the same file also serves as the trust anchor for the
    // client.
    auto f = fetch(fac.url("/vproxy?action=version"), cfg.cert);
    ASSERT_TRUE(f.ok) << fac.describe();
    EXPECT_NE(f.body.find("kestrin_client_min"), std::string::npos);
    // Verification is real: without trusting the certificate the request fails.
    EXPECT_FALSE(fetch(fac.url("/vproxy?action=version"), "/etc/ssl/certs/ca-certificates.crt").ok);
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(SimHttp, RequestFaultsDropThenDelayThenAnswer) {
    facility_config cfg;
    cfg.scenario_json = R"({ "request_faults": { "version": ["drop", "delay:1.5"] } })";
    facility fac(cfg);
    ASSERT_TRUE(fac.running()) << fac.error();
    using namespace std::chrono;
    // Measures the whole request, including connecting. The 5000 ms limit lies well above the 1.5
    // s delay, so the delayed reply is received and not cut off by the client.
    auto timed = [&](std::optional<std::string>& out) {
        auto t0 = steady_clock::now();
        out = fac.get("/vproxy?action=version", 5000);
        return duration<double>(steady_clock::now() - t0).count();
    };
    std::optional<std::string> first, second, third;
    // The declarators are evaluated from left to right, which matters since each request uses up
    // one entry of the fault list: the first is dropped, the second delayed, and the third finds
    // the list spent.
    double t1 = timed(first), t2 = timed(second), t3 = timed(third);
    EXPECT_FALSE(first) << *first;  // closed without a reply
    EXPECT_LT(t1, 1.0);
    ASSERT_TRUE(second) << fac.describe();
    EXPECT_NE(second->find("kestrin_client_min"), std::string::npos);
    // Slightly below the configured 1.5 s, to leave room for timing differences between the two
    // processes.
    EXPECT_GE(t2, 1.4);
    ASSERT_TRUE(third);
    EXPECT_LT(t3, 1.0);
    // Other actions are untouched, and the server survives a client that gives up on a held reply.
    EXPECT_TRUE(fac.get("/vproxy?action=visit_rules&csn=1"));
    facility_config cfg2;
    cfg2.scenario_json = R"({ "request_faults": { "version": ["delay:1"] } })";
    facility slow(cfg2);
    ASSERT_TRUE(slow.running()) << slow.error();
    // The client gives up after 300 ms while the server holds the reply for 1 s.
    EXPECT_FALSE(slow.get("/vproxy?action=version", 300));
    // 300 ms plus 1200 ms passes the 1 s mark, so the held reply has come due for a client that is
    // gone before the server's health is checked.
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_TRUE(slow.running());
    EXPECT_TRUE(slow.get("/vproxy?action=version"));
}

TEST(SimHttp, RefusesToListenOutsideLoopbackAndTheTestNamespaces) {
    // The wildcard address, a private one and a public one. A refusal has to end the process by
    // itself, since system() waits for the command to finish.
    for (const char* addr : {"0.0.0.0", "192.168.1.10", "8.8.8.8"}) {
        std::string cmd = std::string(KESTRIN_BIN_DIR "/facility-sim --port 0 --listen ") + addr + " >/dev/null 2>&1";
        int rc = std::system(cmd.c_str());
        // system() returns a wait status, not the exit code, so WIFEXITED has to hold before
        // WEXITSTATUS means anything.
        ASSERT_TRUE(WIFEXITED(rc)) << addr;
        EXPECT_EQ(WEXITSTATUS(rc), 2) << addr;
    }
}

}  // namespace
