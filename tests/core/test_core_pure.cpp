// The parts of the core that decide by their input alone: formatting, framing, versions,
// zones, request texts, file names for downloads and signature checks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "core/control.h"
#include "core/messages.h"
#include "net/http.h"
#include "core/startup.h"
#include "core/station.h"
#include "core/version_check.h"
#include "net/longpoll.h"
#include "net/requests.h"
#include "platform/platform.h"
#include "platform/upgrade.h"
#include "tests/core/core_support.h"
#include "util/json.h"

// A negative time gives a bare "00:00" and drops even the prefix, as the row with "x" shows.
// Larger units appear only once they are reached: 90061 is 86400 + 3600 + 60 + 1, hence 1d 1h 01m
// 01s, while 59 still shows its minutes as 00m.
TEST(Secs2Human, FormatsTheTimeLeft) {
    struct {
        int secs;
        const char* prefix;
        const char* want;
    } cases[] = {
        {-1, "", "00:00"},           {-15, "x", "00:00"},          {0, "", "00m 00s"},
        {59, "", "00m 59s"},         {600, "", "10m 00s"},         {1800, "", "30m 00s"},
        {3600, "", "1h 00m 00s"},    {90061, "", "1d 1h 01m 01s"}, {86400, "", "1d 0h 00m 00s"},
        {200, "Left: ", "Left: 03m 20s"},
    };
    for (const auto& c : cases) EXPECT_EQ(secs2human(c.prefix, c.secs), c.want) << c.secs;
}

// The closing brace must come directly after a newline, and only spaces and newlines may follow
// it. A carriage return counts as neither, so "\r}" and "}\r\n" both fail. With two objects in the
// text, the end of the last one decides.
TEST(ClosedJsonObject, CompleteOnlyWithTheBraceAtTheStartOfALine) {
    struct {
        const char* text;
        bool complete;
    } cases[] = {
        {"{\"a\":1\n}\n", true},
        {"{\"a\":1\n}", true},
        {"{\"a\":1\n}  \n \n", true},
        {"{\"a\":1\n}\r\n", false},
        {"{\"a\":1\r}\n", false},
        {"{\"a\":1\r\n}\n", true},
        {"{\"a\":1}", false},
        {"{\"a\":1}\n", false},
        {"{\"a\":1\n", false},
        {"{\"a\":1\n}\n{\"b\":2\n}\n", true},
        {"{\"a\":1\n}\n{\"b\":2", false},
        {"}", false},
        {"\n\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(closed_json_object(c.text), c.complete) << '"' << c.text << '"';
        // The reader's incremental check, fed a byte at a time, agrees with the whole-text one
        // from the first brace on.
        std::string t = c.text;
        // The scan carries what was learnt from earlier bytes into the next call, so each text
        // needs a fresh one.
        lp_scan scan;
        lp_frame f = lp_frame::empty;
        // Only the last verdict is kept, but the earlier calls matter, since they build up the
        // state it rests on. For the empty text the loop does not run and f stays at empty, which
        // is what is wanted.
        for (size_t n = 1; n <= t.size(); ++n) f = lp_frame_check(t.data(), n, scan);
        size_t brace = t.find('{');
        // The expected frame is derived from the whole-text check, started at the first brace.
        // Texts without an opening brace, such as "}" or two newlines, are to give no_brace.
        lp_frame want = t.empty() ? lp_frame::empty
                        : brace == std::string::npos ? lp_frame::no_brace
                        : closed_json_object(t.c_str() + brace) ? lp_frame::complete
                                                                : lp_frame::partial;
        EXPECT_EQ(int(f), int(want)) << '"' << c.text << '"';
    }
    // Text before the first brace does not count towards the reply.
    std::string t = "x\n}\n{\"a\":1}\n";
    lp_scan scan;
    // The lone brace on line two would close a reply if it counted. The real object starts at
    // index 4, after x, newline, brace and newline, and its own closing brace is not at the start
    // of a line, so the frame is partial.
    EXPECT_EQ(int(lp_frame_check(t.data(), t.size(), scan)), int(lp_frame::partial));
    EXPECT_EQ(scan.brace, 4u);
}

TEST(LongPollBuffer, AReplyIsBoundedAndAnOverflowStopsTheTransfer) {
    util::CurlEasy h;
    memblock* m = nullptr;
    curl_init(h, &m);
    h.reset();
    // A small limit keeps the sums short: four pieces of 1000 and one of 96 make 4096 exactly. No
    // transfer runs here; curl_write is called directly with the block as its user pointer.
    m->limit = 4096;
    std::string piece(1000, 'x');
    for (int i = 0; i < 4; ++i) EXPECT_EQ(curl_write(piece.data(), 1, piece.size(), m), piece.size());
    EXPECT_EQ(curl_write(piece.data(), 1, 96, m), 96u) << "exactly the limit is still taken";
    EXPECT_EQ(m->len, 4096u);
    EXPECT_FALSE(m->overflowed);
    // libcurl aborts a transfer when the write callback returns less than it was given, so
    // returning 0 is how the overflow stops the download.
    EXPECT_EQ(curl_write(piece.data(), 1, 1, m), 0u) << "one byte more stops the transfer";
    EXPECT_TRUE(m->overflowed);
    EXPECT_EQ(m->len, 4096u);
    // The terminator sits one past the last byte even when the block is full, so the buffer must
    // have room for limit + 1 bytes.
    EXPECT_EQ(m->mem[m->len], '\0');
    // A piece larger than the whole limit, and one whose size would wrap, are refused too.
    memblock_release(m);
    EXPECT_FALSE(m->overflowed);
    // 5 times 1000 is 5000, over the limit even for an empty block. The piece really holds 1000
    // bytes, so the size has to be checked before anything is copied.
    EXPECT_EQ(curl_write(piece.data(), 5, 1000, m), 0u);
    memblock_release(m);
    EXPECT_EQ(curl_write(piece.data(), 1, 10, m), 10u);
    // With 10 bytes held, adding SIZE_MAX - 4 wraps round to 5, which would look well under the
    // limit. The check must therefore not rest on the plain sum.
    EXPECT_EQ(curl_write(piece.data(), 1, SIZE_MAX - 4, m), 0u);
    memblock_release(m);
    m->limit = 0;
    delete m;
}

TEST(AuthCode, TheOneHomeIsWipedWhenTheProcessEnds) {
    // Static, because the exit hook is given its address and a local would be gone once this test
    // had returned.
    static authcode_t home;
    home.set("KEEP-ME-UNTIL-EXIT");
    authcode_wipe_at_exit(&home);
    EXPECT_EQ(home.size(), 18u) << "kept while the process runs";
    platform::run_exit_hooks();
    // The whole storage is looked at, not just the first size() bytes, so remains beyond the
    // current length would show as well.
    EXPECT_TRUE(std::all_of(home.storage(), home.storage() + authcode_t::capacity, [](char ch) { return ch == 0; }));
}

TEST(Versions, ParseAndCompare) {
    EXPECT_FALSE(parse_version(nullptr));
    EXPECT_FALSE(parse_version("9.3"));
    EXPECT_FALSE(parse_version("nine"));
    // A component that does not fit an int is unreadable, not wrapped round.
    EXPECT_FALSE(parse_version("2147483648.0.0"));
    EXPECT_FALSE(parse_version("9.99999999999999999999.0"));
    EXPECT_FALSE(parse_version("9.3.-2147483649"));
    // A space before the dot is refused, although spaces in front of a number are accepted, as "
    // 9. 4.10-beta" shows further down.
    EXPECT_FALSE(parse_version("9 .3.6"));
    // Both ends of the int range are still readable; one step beyond either of them is refused
    // above.
    auto big = parse_version("2147483647.0.-2147483648");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->major, 2147483647);
    EXPECT_EQ(big->rev, -2147483648);
    // Parsing stops after the third number, so the "-beta" behind the 10 is ignored.
    auto v = parse_version(" 9. 4.10-beta");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 9);
    EXPECT_EQ(v->minor, 4);
    EXPECT_EQ(v->rev, 10);

    struct {
        const char* own;
        const char* min;
        bool upgrade;
    } cases[] = {
        {"9.3.6", "9.3.6", false}, {"9.3.6", "9.3.7", true},  {"9.3.10", "9.4.0", true},
        {"9.9.9", "10.0.0", true}, {"9.3.0", "9.2.99", false}, {"10.0.0", "9.9.9", false},
        {"9.3.6", "9.3.5", false},
    };
    // The first component that differs decides, compared as a number: 9.3.0 needs no upgrade to
    // 9.2.99 because 3 is above 2. Compared as text, "10.0.0" would sort below "9.9.9" and the
    // answer would be wrong. Equal versions need no upgrade.
    for (const auto& c : cases)
        EXPECT_EQ(version_upgrade_needed(*parse_version(c.own), *parse_version(c.min)), c.upgrade)
            << c.own << " vs " << c.min;
}

TEST(FacilityZone, TableMatchIgnoresCaseAndUnknownZonesChangeNothing) {
    // A known starting zone, so that "changes nothing" can be checked for the names that are
    // refused.
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_FALSE(apply_facility_timezone("Europe/London"));
    EXPECT_STREQ(getenv("TZ"), "UTC0");
    EXPECT_FALSE(apply_facility_timezone(""));
    EXPECT_FALSE(apply_facility_timezone(nullptr));

    // The result is the whole "TZ=..." setting, not just the zone, and it is empty when nothing
    // was applied.
    auto set = apply_facility_timezone("america/chicago");
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, "TZ=CST6CDT");
    EXPECT_STREQ(getenv("TZ"), "CST6CDT");
    // The C runtime re-read the zone: January in Chicago is six hours behind UTC.
    std::time_t jan = 1767268800;  // 2026-01-01 12:00 UTC
    struct tm lt;
    localtime_r(&jan, &lt);
    EXPECT_EQ(lt.tm_hour, 6);

    // HST10 is ten hours behind UTC, so the same noon becomes 2 o'clock.
    EXPECT_EQ(apply_facility_timezone("Pacific/Honolulu").value_or(""), "TZ=HST10");
    localtime_r(&jan, &lt);
    EXPECT_EQ(lt.tm_hour, 2);

    // The argument 1 asks for the time alone and 0 for the date as well. Both read the current
    // clock, so only the form can be checked.
    EXPECT_TRUE(std::regex_match(kestrin_get_human_datetime(1), std::regex("(0[1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9] (AM|PM)")));
    EXPECT_TRUE(std::regex_match(kestrin_get_human_datetime(0),
                                 std::regex("[A-Z][a-z]+day, [A-Z][a-z]+ [0-3][0-9], 20[0-9][0-9] "
                                            "(0[1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9] (AM|PM)")));
    // TZ belongs to the whole process. Without this, later tests would run in Honolulu time.
    setenv("TZ", "UTC0", 1);
    tzset();
}

// GoogleTest builds a new fixture object for each test, so a station changed in one, say to port
// 8080, does not reach the next.
class Requests : public testing::Test {
protected:
    void SetUp() override {
        vs.chost = "vv.example.test";
        vs.cport = 443;
        vs.protocol = "https";
        vs.guid = "0f8e2c4a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
        vs.csn = 42;
    }
    kestrin_video_station vs;
};

TEST_F(Requests, EveryTemplate) {
    const std::string base = "https://vv.example.test:443/vproxy";
    const std::string id = vs.guid;
    EXPECT_EQ(req::version(vs), base + "?action=version");
    EXPECT_EQ(req::visit_rules(vs), base + "?action=visit_rules&csn=42");
    EXPECT_EQ(req::visit_end(vs), base + "?action=visit_end&csn=42&id=" + id);
    EXPECT_EQ(req::visit_remote_ports(vs, "198.51.100.7", 20001, "198.51.100.7", 20002),
              base + "?action=visit_remote_ports&csn=42&ahost0=198.51.100.7:20001&vhost0=198.51.100.7:20002");
    // This request has a slash between vproxy and the question mark, which the other templates do
    // not, so it is spelled out instead of using base.
    EXPECT_EQ(req::vtest_receive(vs), "https://vv.example.test:443/vproxy/?action=vtest_receive&id=" + id);
    EXPECT_EQ(req::vtest_send(vs, "198.51.100.7", 5000), base + "?action=vtest_send&id=" + id + "&host=198.51.100.7:5000");
    EXPECT_EQ(req::vtest_echo_audio(vs, "198.51.100.7", 5000),
              base + "?action=vtest_echo&id=" + id + "&ahost=198.51.100.7:5000");
    EXPECT_EQ(req::vtest_echo(vs, "198.51.100.7", 5000, 5001),
              base + "?action=vtest_echo&id=" + id + "&ahost=198.51.100.7:5000&vhost=198.51.100.7:5001");
    EXPECT_EQ(req::vtest_stop(vs), base + "?action=vtest_stop&id=" + id);

    // The byte counters are turned into whole kilobytes, rounded down: 300 * 1024 + 5 bytes give
    // 300. The vtest_ figures go out unchanged. The download pairs vtest_sent with the bytes
    // downloaded, the upload pairs the bytes uploaded with vtest_received.
    vs.net.vtest_sent = 300;
    vs.net.bytes_downloaded = 300 * 1024 + 5;
    vs.net.bytes_uploaded = 384 * 1024;
    vs.net.vtest_received = 380;
    std::snprintf(vs.net.stun_ip, sizeof vs.net.stun_ip, "198.51.100.7");
    vs.net.latency_ms = 35;
    // With -1 the failure_reason parameter is left out altogether; the two values set below each
    // add it as a word.
    vs.net.failure_reason = -1;
    EXPECT_EQ(req::visit_remote_log(vs), base +
                                             "?action=visit_remote_log&down_sent_kb=300&down_received_kb=300&up_sent_kb=384"
                                             "&up_received_kb=380&id=" + id + "&ip_addr=198.51.100.7&latency_ms=35");
    vs.net.failure_reason = test_stun;
    // An unknown address does not remove its parameter: ip_addr is sent with nothing after it.
    vs.net.stun_ip[0] = '\0';
    EXPECT_NE(req::visit_remote_log(vs).find("&ip_addr=&latency_ms=35&failure_reason=stun"), std::string::npos);
    vs.net.failure_reason = test_latency;
    EXPECT_NE(req::visit_remote_log(vs).find("&failure_reason=latency"), std::string::npos);

    // The port is written out in any case, 443 with https above just as 8080 with http here.
    vs.cport = 8080;
    vs.protocol = "http";
    EXPECT_EQ(req::version(vs), "http://vv.example.test:8080/vproxy?action=version");
}

TEST_F(Requests, OutsideValuesAreEscapedOnlyWhenNeeded) {
    EXPECT_EQ(req::escape_outside_value("AbC-123_x.y~z"), "AbC-123_x.y~z");
    EXPECT_EQ(req::escape_outside_value("a b&c=d/e"), "a%20b%26c%3Dd%2Fe");
    // Escaping works byte by byte, so a lone byte that is not valid UTF-8 is still sent, as %E9.
    EXPECT_EQ(req::escape_outside_value("\xe9"), "%E9");

    vs.authcode.set("K7Q2-99");
    EXPECT_EQ(req::visit_login_action(vs), "visit_login&id=" + vs.guid + "&auth_code=K7Q2-99");
    // Unescaped, this code would add a second action to the request. Escaped, it stays a single
    // value.
    vs.authcode.set("x&action=visit_end");
    EXPECT_EQ(req::visit_login_action(vs), "visit_login&id=" + vs.guid + "&auth_code=x%26action%3Dvisit_end");
    // An address from outside cannot add parameters either.
    EXPECT_NE(req::vtest_send(vs, "1.2.3.4&csn=1", 5).find("host=1.2.3.4%26csn%3D1:5"), std::string::npos);
}

TEST_F(Requests, LoginActionCarriesTheWholeCodeEscaped) {
    // The longest code the link allows, with characters that must be escaped all along it.
    std::string code;
    while (code.size() < 99) code += "a&b%c";
    // The loop adds five characters at a time and ends at 100, so the text is cut back to 99.
    code.resize(99);
    vs.authcode.set(code);
    std::string a = req::visit_login_action(vs);
    std::string prefix = "visit_login&id=" + vs.guid + "&auth_code=";
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the action begins with the prefix.
    ASSERT_EQ(a.rfind(prefix, 0), 0u) << a;
    std::string sent = a.substr(prefix.size());
    // Read back with libcurl's own decoder. The buffer it returns belongs to libcurl and has to be
    // released with curl_free.
    char* back = curl_unescape(sent.c_str(), int(sent.size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back), code);
    curl_free(back);
    // The code is full of ampersands, so a single bare one here would mean that part of it had
    // become a parameter.
    EXPECT_EQ(sent.find('&'), std::string::npos) << "no parameter of its own";
}

TEST_F(Requests, RelaunchLink) {
    EXPECT_EQ(req::relaunch_link(vs), "vantle://vv.example.test");
    vs.authcode.set("C0DE");
    EXPECT_EQ(req::relaunch_link(vs), "vantle://vv.example.test/visit/C0DE/");
    // The form for the log gives the host and a number of segments in place of the code.
    EXPECT_EQ(req::relaunch_link_for_log(vs), "vantle://vv.example.test, 4 segments");
}

// The code the login sends, as the server reads it back.
std::string code_the_server_reads(const kestrin_video_station& s) {
    std::string a = req::visit_login_action(s);
    // 11 is the length of "&auth_code=". Everything behind it is taken as the code, which holds
    // only while auth_code is the last parameter of the action.
    std::string sent = a.substr(a.find("&auth_code=") + 11);
    char* back = curl_unescape(sent.c_str(), int(sent.size()));
    // A failed decode gives an empty string, which then differs from the expected code and fails
    // the comparison.
    std::string out = back ? back : "";
    curl_free(back);
    return out;
}

TEST_F(Requests, TheCodeSurvivesTheRelaunchLinkAndTheLogin) {
    // Each code has characters that mean something in a link or a query: a slash, question mark or
    // hash would cut it short, and "%41" must come back as those three characters, not as "A". The
    // last one is UTF-8 beyond ASCII.
    for (std::string code : {"a&b", "C0DE", "a b/c%d?e#f=g+h", "%41", "\xc3\xa9t\xc3\xa9"}) {
        vs.authcode.set(code);
        std::string link = req::relaunch_link(vs);
        kestrin_video_station again;
        char arg0[] = "kestrin";
        // parse_proto takes writable strings like those of main, so arg0 is an array and the link
        // lends its own buffer. The list ends in a null pointer, as argv does.
        char* argv[] = {arg0, link.data(), nullptr};
        parse_proto(2, argv, &again);
        EXPECT_EQ(std::string(again.authcode.reveal_for_request()), code) << link;
        // Nothing inside a code may be read as an option of the link.
        EXPECT_EQ(again.skip_upgrade, 0) << link;
        EXPECT_EQ(code_the_server_reads(again), code) << link;
    }
}

TEST(VisitInfo, AppliesDestinationsAndTimeOrFailsWithAMessage) {
    kestrin_video_station vs;
    // The clock is set running and an old message is put in place, so the checks below can tell
    // that a good visit_info stops the one and clears the other.
    vs.start_timer = 1;
    json_ptr ok(json_parse("{\"action\":\"visit_info\",\"audio_host\":\"10.0.0.5:4000\",\"video_host\":\"10.0.0.5:4002\","
                           "\"csn\":77,\"seconds\":1800}"));
    vs.g.msg = "old";
    EXPECT_EQ(visit_info(&vs, ok.get()), 0);
    EXPECT_EQ(vs.csn, 77);
    EXPECT_EQ(vs.time_left, 1800);
    EXPECT_EQ(vs.start_timer, 0);
    EXPECT_EQ(vs.c.audio_clients.value_or(""), "10.0.0.5:4000");
    EXPECT_EQ(vs.c.video_clients.value_or(""), "10.0.0.5:4002");
    EXPECT_FALSE(vs.g.msg);

    // Destinations that are missing or not "address:port": nothing of the message is applied.
    const std::string long_host = std::string(94, 'a') + ":5000";  // 99 characters pass the form
    const char* bad[] = {
        R"("video_host":"10.0.0.5:4002")",                          // no audio_host
        R"("audio_host":"10.0.0.5:4000")",                          // no video_host
        R"("audio_host":"","video_host":"10.0.0.5:4002")",
        R"("audio_host":"10.0.0.5","video_host":"10.0.0.5:4002")",  // no port
        R"("audio_host":"10.0.0.5:","video_host":"10.0.0.5:4002")",
        R"("audio_host":":4000","video_host":"10.0.0.5:4002")",
        R"("audio_host":"10.0.0.5:0","video_host":"10.0.0.5:4002")",
        R"("audio_host":"10.0.0.5:65536","video_host":"10.0.0.5:4002")",
        R"("audio_host":"10.0.0.5:-1","video_host":"10.0.0.5:4002")",
        R"("audio_host":"10.0.0.5:4000,10.0.0.6:4000","video_host":"10.0.0.5:4002")",
        R"("audio_host":"10.0.0.5 :4000","video_host":"10.0.0.5:4002")",
        R"("audio_host":4000,"video_host":"10.0.0.5:4002")",
    };
    // The station is the same one throughout, so every row must leave the values of the good
    // message alone: csn stays 77, not 78, and the time 1800, not 60. That needs both destinations
    // to be checked before the first field is stored.
    for (const char* hosts : bad) {
        json_ptr m(json_parse((std::string("{\"action\":\"visit_info\",") + hosts + ",\"csn\":78,\"seconds\":60}").c_str()));
        ASSERT_TRUE(m) << hosts;
        EXPECT_EQ(visit_info(&vs, m.get()), -1) << hosts;
        EXPECT_EQ(vs.g.msg.value_or(""), visit_info_incomplete_text) << hosts;
        EXPECT_EQ(vs.c.video_clients.value_or(""), "10.0.0.5:4002") << hosts;
        EXPECT_EQ(vs.c.audio_clients.value_or(""), "10.0.0.5:4000") << hosts;
        EXPECT_EQ(vs.csn, 77) << hosts;
        EXPECT_EQ(vs.time_left, 1800) << hosts;
    }
    // 94 letters and ":5000" make 99 characters, the longest form accepted; one more letter is
    // refused.
    EXPECT_TRUE(media_host_form_ok(long_host.c_str()));
    EXPECT_FALSE(media_host_form_ok(("a" + long_host).c_str())) << "100 characters";
    // 65535 is the highest port there is; the row with 65536 above is refused.
    EXPECT_TRUE(media_host_form_ok("relay-2.facility.test:65535"));

    // A reply that carries an error instead of destinations fails too, and then the server's own
    // return_text becomes the message.
    json_ptr err(json_parse("{\"return_code\":8052,\"return_text\":\"Invalid PIN\"}"));
    EXPECT_EQ(visit_info(&vs, err.get()), -1);
    EXPECT_EQ(vs.g.msg.value_or(""), "Invalid PIN");
}

TEST(VisitInfo, SecondsAreClampedToWhatTheClockCanShow) {
    // Seconds are held between -15 and 10000000, and fractions are cut towards zero: -14.9 becomes
    // -14 and 600.7 becomes 600. The upper end is 115 days (9936000), 17 hours (61200), 46 minutes
    // (2760) and 40 seconds.
    struct {
        const char* seconds;
        int kept;
        const char* shown;
    } cases[] = {
        {"-1e300", -15, "00:00"},  {"-2147483649", -15, "00:00"}, {"-16", -15, "00:00"},
        {"-15", -15, "00:00"},     {"-14.9", -14, "00:00"},       {"0", 0, "00m 00s"},
        {"600.7", 600, "10m 00s"}, {"86400", 86400, "1d 0h 00m 00s"}, {"86401", 86401, "1d 0h 00m 01s"},
        {"90061", 90061, "1d 1h 01m 01s"}, {"10000000", 10000000, "115d 17h 46m 40s"},
        {"10000001", 10000000, "115d 17h 46m 40s"}, {"1e12", 10000000, "115d 17h 46m 40s"},
        {"1e300", 10000000, "115d 17h 46m 40s"},
    };
    for (const auto& c : cases) {
        kestrin_video_station vs;
        std::string info = std::string("{\"action\":\"visit_info\",\"audio_host\":\"10.0.0.5:4000\",") +
                           "\"video_host\":\"10.0.0.5:4002\",\"seconds\":" + c.seconds + "}";
        json_ptr m(json_parse(info.c_str()));
        ASSERT_TRUE(m) << c.seconds;
        ASSERT_EQ(visit_info(&vs, m.get()), 0) << c.seconds;
        // Values like 1e300 do not fit an int, and converting such a double is undefined in C++,
        // so the limits have to be applied before the conversion.
        EXPECT_EQ(vs.time_left, c.kept) << c.seconds;
        EXPECT_EQ(secs2human("", vs.time_left), c.shown) << c.seconds;
        // visit_start reads its seconds the same way.
        json_ptr start(json_parse((std::string("{\"action\":\"visit_start\",\"seconds\":") + c.seconds + "}").c_str()));
        // This goes through the general entry point, which picks the handler by the message's
        // action. Unlike visit_info, visit_start leaves the clock running.
        server_message_apply(&vs, start.get(), "");
        EXPECT_EQ(vs.time_left, c.kept) << c.seconds;
        EXPECT_EQ(vs.start_timer, 1);
    }
}

TEST(VisitInfo, RefusedDestinationsEndOnTheErrorPageAndKeepTheEarlierOnes) {
    struct row {
        const char* audio;
        const char* video;
        const char* key;  // the one the log names
        bool by_class;    // refused for where it points; otherwise its form is refused first
    };
    const row rows[] = {
        {"10.0.0.5:4000", "255.255.255.255:5002", "video_host", true},
        {"224.0.0.1:5000", "10.0.0.5:4002", "audio_host", true},
        {"10.0.0.5:4000", "169.254.7.7:5002", "video_host", true},
        {"127.0.0.1:22", "10.0.0.5:4002", "audio_host", true},  // the control host is not on loopback
        {"0.0.0.0:4000", "10.0.0.5:4002", "audio_host", true},
        {"10.0.0.5:4000", "240.1.2.3:5002", "video_host", true},
        {"10.0.0.5:4000,127.0.0.1:22", "10.0.0.5:4002", "audio_host", false},
        {"10.0.0.5:0", "10.0.0.5:4002", "audio_host", false},
        {"10.0.0.5:4000", "10.0.0.5:70000", "video_host", false},
        {"10.0.0.5:-1", "10.0.0.5:4002", "audio_host", false},
        {"10.0.0.5:4000", "10.0.0.5:4002\n", "video_host", false},
    };
    for (const row& r : rows) {
        kestrin_video_station vs;
        vs.chost = "192.0.2.77";
        // These addresses occur in no row, so a destination that was overwritten by mistake would
        // show.
        vs.c.audio_clients = "10.0.0.9:1000";
        vs.c.video_clients = "10.0.0.9:1002";
        // Set to a live state first, so that the change to lp_disconnected can be seen.
        vs.lp_state = lp_connecting;
        std::string text = std::string("{\"action\":\"visit_info\",\"audio_host\":\"") + r.audio + "\",\"video_host\":\"" +
                           r.video + "\",\"csn\":5,\"seconds\":60}";
        // The last row puts a raw newline inside the JSON string. The parser has to let it pass,
        // so that it is the check of the destination's form that refuses it.
        json_ptr j(json_parse(text.c_str()));
        ASSERT_TRUE(j) << text;
        size_t mark = coretest::log_size();
        server_message_apply(&vs, j.get(), text);
        EXPECT_EQ(vs.rflow, kestrin_flow_error) << r.audio << " " << r.video;
        EXPECT_EQ(vs.lp_state, lp_disconnected);
        // Only rows refused for where they point are held to this wording and to the log line
        // naming the key. The others fail earlier, on their form.
        if (r.by_class) {
            EXPECT_EQ(vs.g.msg.value_or(""), "The server named a media destination that is not allowed.\nThe visit cannot start.");
        }
        EXPECT_EQ(vs.c.audio_clients.value_or(""), "10.0.0.9:1000");
        EXPECT_EQ(vs.c.video_clients.value_or(""), "10.0.0.9:1002");
        std::string log = coretest::log_since(mark);
        if (r.by_class) {
            EXPECT_NE(log.find(std::string("kestrin::: e: refused the destination in \"") + r.key + "\""), std::string::npos)
                << log;
        }
        const char* bad = std::string(r.key) == "audio_host" ? r.audio : r.video;
        EXPECT_EQ(log.find(std::string(bad).substr(0, std::string(bad).find(':'))), std::string::npos) << "the value is not logged\n" << log;
    }
}

TEST(UpgradeFiles, TheServersNameIsTheLastPathComponent) {
    struct {
        const char* url;
        const char* name;
    } cases[] = {
        {"https://h.test/dl/vantle_9.4.0_amd64.deb", "vantle_9.4.0_amd64.deb"},
        {"https://h.test/dl/client.msi?session=1#x", "client.msi"},
        {"https://h.test/dl/", ""},
        {"https://h.test/dl/a%2F..%2Fb", "a%2F..%2Fb"},
    };
    // The name is what follows the last slash, without query or fragment, and may be empty.
    // Percent signs are not decoded: "a%2F..%2Fb" stays one component, where decoding would turn
    // it into a path that climbs a directory.
    for (const auto& c : cases) EXPECT_EQ(platform::upgrade_server_name(c.url), c.name) << c.url;
}

TEST(UpgradeFiles, EachDownloadIsANewPrivateFileOfOurOwnNaming) {
    std::string priv = platform::private_dir();
    ASSERT_FALSE(priv.empty());
    std::string downloads = priv + "/downloads";
    std::string first, second;
    // The file comes back already open, with its path stored through the pointer; the caller has
    // to close the descriptor.
    int fd = platform::create_download_file(&first);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(first.rfind(downloads + "/kestrin-update-", 0), 0u) << first;
    struct stat st;
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    // The mask leaves only the permission bits, since st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(downloads.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // What else lies there stays; a leftover download (even a link named like one) goes, and
    // the link's target stays.
    std::string target = coretest::scratch() + "/elsewhere", link = downloads + "/kestrin-update-AAAAAA.deb";
    coretest::write_file(target, "keep me");
    coretest::write_file(downloads + "/notes.txt", "mine");
    // This one is named like a download but lies one directory up, which shows that the clean-up
    // is limited to the downloads directory.
    coretest::write_file(priv + "/kestrin-update-BBBBBB.deb", "outside the downloads");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    fd = platform::create_download_file(&second);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_NE(second, first);
    // Creating the second file removed the first, so a path from an earlier call does not outlive
    // the next one.
    EXPECT_FALSE(g_file_test(first.c_str(), G_FILE_TEST_EXISTS));
    // The test is for the link itself. A plain existence test follows links and would report on
    // the target instead.
    EXPECT_FALSE(g_file_test(link.c_str(), G_FILE_TEST_IS_SYMLINK));
    EXPECT_EQ(coretest::read_file(target), "keep me");
    EXPECT_EQ(coretest::read_file(downloads + "/notes.txt"), "mine");
    EXPECT_EQ(coretest::read_file(priv + "/kestrin-update-BBBBBB.deb"), "outside the downloads");
    // The directory has to be emptied by hand, since the rmdir below fails on one that still holds
    // anything.
    unlink(second.c_str());
    unlink((downloads + "/notes.txt").c_str());
    unlink((priv + "/kestrin-update-BBBBBB.deb").c_str());

    // A download directory that is a link to elsewhere is not used.
    ASSERT_EQ(rmdir(downloads.c_str()), 0);
    std::string other = coretest::scratch() + "/other-dir";
    g_mkdir_with_parents(other.c_str(), 0700);
    ASSERT_EQ(symlink(other.c_str(), downloads.c_str()), 0);
    std::string third;
    // Following the link would put downloads into a directory of someone else's choosing, so
    // creation fails with -1 and the directory is reported as an empty string.
    EXPECT_EQ(platform::create_download_file(&third), -1);
    EXPECT_EQ(platform::upgrade_download_dir(), "");
    // Removes only the link, so that later downloads in this process are not refused because of
    // it.
    unlink(downloads.c_str());
}

TEST(UpgradeFiles, DetachedSignature) {
    // Two separate key pairs: a well-formed key that did not make the signature must be refused
    // just like a missing one.
    coretest::test_key key, other;
    std::string dir = coretest::scratch();
    std::string file = dir + "/pkg.deb", pub = dir + "/key.pem", other_pub = dir + "/other.pem";
    std::string data(100000, 'x');
    data += "payload";
    coretest::write_file(file, data);
    coretest::write_file(pub, key.public_pem());
    coretest::write_file(other_pub, other.public_pem());
    std::string sig = key.sign(data);
    std::string why;
    EXPECT_TRUE(platform::verify_download(file, sig, pub, &why)) << why;

    EXPECT_FALSE(platform::verify_download(file, sig, other_pub, &why));
    EXPECT_FALSE(platform::verify_download(file, sig, dir + "/missing.pem", &why));
    EXPECT_FALSE(platform::verify_download(file, "", pub, &why));
    // A signature cut to its first 63 bytes must be refused, not compared as far as it goes.
    EXPECT_FALSE(platform::verify_download(file, sig.substr(0, 63), pub, &why));
    std::string bad = sig;
    // Flips a single bit and keeps the length, so only the cryptographic check itself can notice
    // it.
    bad[10] ^= 1;
    EXPECT_FALSE(platform::verify_download(file, bad, pub, &why));
    // Now the signature is intact and the file is one byte longer than what was signed.
    coretest::write_file(file, data + "!");
    EXPECT_FALSE(platform::verify_download(file, sig, pub, &why));
    // A key of another kind is refused.
    coretest::write_file(pub, "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----\n");
    EXPECT_FALSE(platform::verify_download(file, sig, pub, &why));
}
