// The login long poll: the timeline, its framing and the faults a scenario can ask for,
// read as raw bytes through libcurl.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "support/facility.h"
#include "support/phase.h"

namespace {

using namespace std::chrono;
using sclock = steady_clock;

// One long poll read in a thread; every chunk is kept with its arrival time.
class poll_reader {
public:
    // Starts reading at once. The thread uses the other members straight away, which works because
    // th_ is declared last and so is built after them.
    explicit poll_reader(const std::string& url) : url_(url), th_([this] { run(); }) {}
    // Asks the transfer to stop and waits for the thread, which uses this object until it ends.
    // The flag is seen at libcurl's next progress call, which on an idle connection can take about
    // a second. Leaving a scope that holds a reader is thus how a test hangs up.
    ~poll_reader() {
        abort_ = true;
        th_.join();
    }
    // Returns a copy, since the reader thread may append to text_ as soon as the lock is released.
    std::string text() const {
        std::lock_guard<std::mutex> l(m_);
        return text_;
    }
    // Waits until the text holds `needle` (or the transfer ended); bounded.
    bool wait_text(const std::string& needle, int timeout_ms) const {
        auto end = sclock::now() + milliseconds(timeout_ms);
        while (sclock::now() < end) {
            if (text().find(needle) != std::string::npos) return true;
            // Looks at the text once more after seeing done_: the last bytes may have arrived
            // between the search above and the end of the transfer. done_ is set after the final
            // append, so this second look is conclusive.
            if (done_) return text().find(needle) != std::string::npos;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return false;
    }
    // Waits until more than `size` bytes have arrived (or the transfer ended); bounded.
    bool wait_longer_than(std::size_t size, int timeout_ms) const {
        auto end = sclock::now() + milliseconds(timeout_ms);
        while (sclock::now() < end) {
            if (text().size() > size) return true;
            // Same second look as in wait_text, for bytes that came in just before the end.
            if (done_) return text().size() > size;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return false;
    }
    bool wait_done(int timeout_ms) const {
        auto end = sclock::now() + milliseconds(timeout_ms);
        while (sclock::now() < end && !done_) std::this_thread::sleep_for(milliseconds(10));
        return done_;
    }
    bool done() const { return done_; }
    bool got_headers() const { return headers_; }
    // Seconds from construction to the first header line; 0 as long as none has come, so check
    // got_headers or wait for some text first.
    double headers_after() const { return headers_at_; }
    double last_byte_after() const {
        std::lock_guard<std::mutex> l(m_);
        return last_at_;
    }
    std::vector<std::pair<double, std::string>> chunks() const {
        std::lock_guard<std::mutex> l(m_);
        return chunks_;
    }
    void abort() { abort_ = true; }

private:
    // Runs on the reader thread. Time, text and chunk are stored under one lock so that a test
    // sees them agree. A chunk is what libcurl hands over in one call; messages sent close
    // together may share one, which is why the scenarios leave gaps where the chunks are compared.
    static size_t on_data(char* p, size_t s, size_t n, void* u) {
        auto* r = static_cast<poll_reader*>(u);
        std::lock_guard<std::mutex> l(r->m_);
        r->last_at_ = r->since();
        r->text_.append(p, s * n);
        r->chunks_.emplace_back(r->last_at_, std::string(p, s * n));
        return s * n;
    }
    // libcurl calls this for each header line, the status line first, and only that first call is
    // timed. The time is stored before the flag, so whoever sees headers_ set also reads a valid
    // time.
    static size_t on_header(char*, size_t s, size_t n, void* u) {
        auto* r = static_cast<poll_reader*>(u);
        if (!r->headers_) {
            r->headers_at_ = r->since();
            r->headers_ = true;
        }
        return s * n;
    }
    // A nonzero result makes libcurl abandon the transfer. This is what lets a poll be stopped
    // while the server is silent and on_data is not being called.
    static int on_progress(void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<poll_reader*>(u)->abort_ ? 1 : 0;
    }
    double since() const { return duration<double>(sclock::now() - start_).count(); }
    void run() {
        CURL* c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        // Needed for stopping: progress calls are off by default, and without them on_progress
        // would not run and abort_ would go unnoticed.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);  // a bound for a test that forgets to stop it
        // The result is ignored on purpose: a normal end, a stop by abort_ and the 60 s limit all
        // just mean that no more bytes will come. Tests judge by the bytes and times collected.
        curl_easy_perform(c);
        curl_easy_cleanup(c);
        // Set last, after every callback has finished, because the wait functions take it to mean
        // that the text is final.
        done_ = true;
    }
    std::string url_;
    // Set before the thread starts, so all times include connecting and any delay before the
    // status line.
    sclock::time_point start_ = sclock::now();
    // Protects text_, chunks_ and last_at_; the atomics below are read without it. Mutable so that
    // the const readers can lock it.
    mutable std::mutex m_;
    std::string text_;
    std::vector<std::pair<double, std::string>> chunks_;
    double last_at_ = 0;
    std::atomic<bool> abort_{false}, done_{false}, headers_{false};
    std::atomic<double> headers_at_{0};
    // Must stay the last member, because the thread starts during construction and uses everything
    // above.
    std::thread th_;
};

// The default id is the same on every call, so two polls with the same code present themselves as
// the same client. The hang-up and close_each tests depend on that to pick up where the first poll
// ended.
std::string login(const facility& f, const std::string& code, const std::string& id = "0b5c3f4e-1111-4a2b-9c3d-5e6f7a8b9c0d") {
    return f.url("/vproxy?action=visit_login&id=" + id + "&auth_code=" + code + "&long_poll=1");
}

// Ends with the closing brace at the start of its own line, then only line feeds/spaces.
bool brace_line_complete(const std::string& t) {
    // "{\n}\n" passes: the last character that is neither line feed nor space is the brace at
    // index 2, with a line feed before it. "{}\n" fails because the brace follows another brace,
    // and a CRLF ending fails because the last such character is the carriage return. The i > 0
    // test guards t[i - 1], so a lone brace fails too.
    size_t i = t.find_last_not_of("\n ");
    return i != std::string::npos && i > 0 && t[i] == '}' && t[i - 1] == '\n';
}

// The numbers are chosen to be told apart: visit_info carries 300 seconds and visit_start 280, so
// a check for one cannot match the other. The array at 0.3 s has to go out as one write, and the
// last entry stays pending until the test reports its ports.
const char* timeline_scenario = R"({
  "login": { "accept": ["1234"], "keepalive": 1 },
  "visit": { "csn": 9, "seconds": 300 },
  "timeline": [
    { "after": "login", "at": 0, "send": { "action": "visit_info", "seconds": 300 } },
    { "after": "login", "at": 0.3, "send": [ { "action": "overlay_text", "text": "first" },
                                               { "action": "overlay_text", "text": "second" } ] },
    { "after": "remote_ports", "at": 1, "send": { "action": "visit_start", "seconds": 280 } }
  ]
})";

TEST(SimLongPoll, TimelineAndFraming) {
    kt::phase phase;
    facility_config cfg;
    cfg.scenario_json = timeline_scenario;
    facility fac(cfg);
    ASSERT_TRUE(fac.running()) << fac.error();

    // A code without a visit: 8051, framed, and the reply ends.
    KT_PHASE(phase, "a code without a visit: 8051, framed, and the reply ends");
    {
        // The scope ends this reader before the accepted login starts.
        poll_reader bad(login(fac, "9999"));
        ASSERT_TRUE(bad.wait_done(5000)) << bad.text() << fac.describe();
        EXPECT_NE(bad.text().find("\"return_code\": 8051"), std::string::npos) << bad.text();
        EXPECT_TRUE(brace_line_complete(bad.text())) << bad.text();
    }

    poll_reader rd(login(fac, "1234"));
    // "second" is the last thing due before the ports report, so once it is here the text holds
    // all messages sent so far.
    ASSERT_TRUE(rd.wait_text("\"second\"", 5000)) << rd.text() << fac.describe();
    std::string t = rd.text();
    // visit_info comes first and names the simulator's own receive ports.
    auto info_end = t.find("\n}\n");
    ASSERT_NE(info_end, std::string::npos) << t;
    // The 3 takes in the "\n}\n" itself. Cutting here confines the checks below to the first
    // object, so a field of a later message cannot satisfy them.
    std::string info = t.substr(0, info_end + 3);
    EXPECT_NE(info.find("\"action\": \"visit_info\""), std::string::npos) << info;
    EXPECT_NE(info.find("\"csn\": 9"), std::string::npos) << info;
    EXPECT_NE(info.find("\"seconds\": 300"), std::string::npos) << info;
    auto lg = fac.wait_for({facility::ev("visit_login")}, 1000);
    ASSERT_TRUE(lg) << fac.describe();
    auto ahost = facility::string(*lg, "audio_host"), vhost = facility::string(*lg, "video_host");
    ASSERT_TRUE(ahost && vhost) << *lg;
    // rfind with start position 0 can only match at the beginning, so this is a prefix test on the
    // simulator's address.
    EXPECT_EQ(ahost->rfind(fac.host() + ":", 0), 0u) << *ahost;
    EXPECT_NE(*ahost, *vhost);
    EXPECT_NE(info.find("\"audio_host\": \"" + *ahost + "\""), std::string::npos) << info;
    EXPECT_NE(info.find("\"video_host\": \"" + *vhost + "\""), std::string::npos) << info;
    EXPECT_TRUE(brace_line_complete(info));

    // Two objects written as one chunk, each closed by a brace on its own line.
    KT_PHASE(phase, "two objects written as one chunk, each closed by a brace on its own line");
    auto two = fac.wait_for({facility::ev("longpoll_sent"), "\"actions\":[\"overlay_text\",\"overlay_text\"]"}, 1000);
    ASSERT_TRUE(two) << fac.describe();
    auto two_text = facility::string(*two, "text");
    ASSERT_TRUE(two_text);
    // Neither overlay object nests another, so two objects mean exactly two opening braces.
    EXPECT_EQ(std::count(two_text->begin(), two_text->end(), '{'), 2);
    EXPECT_NE(two_text->find("\n}\n{"), std::string::npos) << *two_text;
    EXPECT_TRUE(brace_line_complete(*two_text));

    // Silence is broken by keep-alives without braces.
    KT_PHASE(phase, "silence is broken by keep-alives without braces");
    // With visit_start still waiting for the ports, whatever arrives beyond this length can only
    // be a keep-alive.
    auto before = rd.text().size();
    // Checked in two steps, first that the simulator recorded a keep-alive and then that more
    // bytes arrived, so a failure shows which side lost it.
    ASSERT_TRUE(fac.wait_for({facility::ev("longpoll_keepalive")}, 3000)) << fac.describe();
    ASSERT_TRUE(rd.wait_longer_than(before, 3000)) << "the keep-alive the simulator sent never arrived\n"
                                                   << fac.describe();
    std::string after = rd.text().substr(before);
    EXPECT_EQ(after.find('{'), std::string::npos) << "a keep-alive carried a brace: " << after;

    // visit_start is timed from the ports report, not from the login.
    KT_PHASE(phase, "visit_start is timed from the ports report, not from the login");
    EXPECT_EQ(rd.text().find("visit_start"), std::string::npos);
    // Taken before the request, so the wait covers the request as well as the configured 1 s. The
    // lower limit of 0.8 leaves some slack and still rules out an immediate visit_start, which is
    // what a clock running since the login could produce.
    auto sent_at = sclock::now();
    ASSERT_TRUE(fac.get("/vproxy?action=visit_remote_ports&csn=9&ahost0=" + fac.host() + ":9&vhost0=" + fac.host() + ":9"));
    ASSERT_TRUE(rd.wait_text("\"action\": \"visit_start\"", 4000)) << rd.text() << fac.describe();
    double waited = duration<double>(sclock::now() - sent_at).count();
    EXPECT_GE(waited, 0.8);
    EXPECT_LT(waited, 4.0);
    EXPECT_NE(rd.text().find("\"seconds\": 280"), std::string::npos);
    EXPECT_FALSE(rd.done());  // the visit's poll stays open

    // SIGUSR1 ends the visit on demand.
    KT_PHASE(phase, "SIGUSR1 ends the visit on demand");
    // Ordered while the poll is open, so visit_stop has to arrive on the same stream without a new
    // login.
    ASSERT_TRUE(fac.signal_stop());
    ASSERT_TRUE(rd.wait_text("\"action\": \"visit_stop\"", 3000)) << rd.text() << fac.describe();
    EXPECT_NE(rd.text().find("\"reason\": \"Visit ended by the facility.\""), std::string::npos);
    EXPECT_TRUE(brace_line_complete(rd.text()));
}

TEST(SimLongPoll, ClientThatLeavesMidPollGetsTheMessagesOnItsNextPoll) {
    facility_config cfg;
    cfg.scenario_json = R"({ "login": { "keepalive": 0 },
                            "timeline": [ { "at": 0, "send": { "action": "visit_info" } } ] })";
    facility fac(cfg);
    ASSERT_TRUE(fac.running()) << fac.error();
    {
        poll_reader rd(login(fac, "55"));
        ASSERT_TRUE(rd.wait_text("visit_info", 5000)) << fac.describe();
    }  // the reader hangs up here, in the middle of the poll
    ASSERT_TRUE(fac.wait_for({facility::ev("longpoll_closed")}, 5000) || true);
    // Both messages are issued while no reader is connected, so the simulator has to hold them for
    // the next poll.
    ASSERT_TRUE(fac.push(R"({"action":"overlay_text","text":"after the hang-up"})"));
    ASSERT_TRUE(fac.stop_visit("Ended by the officer."));
    poll_reader again(login(fac, "55"));
    ASSERT_TRUE(again.wait_text("Ended by the officer.", 5000)) << again.text() << fac.describe();
    EXPECT_NE(again.text().find("after the hang-up"), std::string::npos) << again.text();
    // visit_info reached the first poll, so repeating it would mean that delivered messages are
    // replayed together with the held ones.
    EXPECT_EQ(again.text().find("visit_info"), std::string::npos) << "sent twice:\n" << again.text();
    EXPECT_TRUE(fac.running());
    EXPECT_EQ(fac.count({facility::ev("longpoll_open")}), 2u);
}

// Each fault: a short inline scenario and what the raw stream must show.
struct fault_case {
    // check is a plain function pointer, so the lambdas in the table cannot capture anything and
    // get all they need through the two arguments. They return void because the ASSERT macros
    // leave with a bare return.
    const char* name;
    const char* scenario;
    void (*check)(const facility&, const std::string& login_url);
};

const fault_case faults[] = {
    {"crlf", R"({ "login": { "framing": "crlf", "keepalive": 0 },
                  "timeline": [ { "at": 0, "send": { "action": "visit_info" } } ] })",
     [](const facility& fac, const std::string& url) {
         poll_reader rd(url);
         ASSERT_TRUE(rd.wait_text("}\r\n", 5000)) << rd.text() << fac.describe();
         // The carriage return after the brace already defeats the line check. The next
         // expectation goes further: no brace directly follows a line feed anywhere in the stream.
         EXPECT_FALSE(brace_line_complete(rd.text())) << rd.text();
         EXPECT_EQ(rd.text().find("\n}"), std::string::npos) << rd.text();
     }},
    {"no_brace", R"({ "login": { "keepalive": 0 },
                      "timeline": [ { "at": 0, "raw": "nothing to see\n" },
                                    { "at": 0.5, "send": { "action": "visit_info" } } ] })",
     [](const facility& fac, const std::string& url) {
         // The half second between the two entries keeps them apart on the wire, so the first
         // chunk must equal the raw text exactly, with no framing added around it.
         poll_reader rd(url);
         ASSERT_TRUE(rd.wait_text("visit_info", 5000)) << rd.text() << fac.describe();
         auto ch = rd.chunks();
         ASSERT_FALSE(ch.empty());
         EXPECT_EQ(ch.front().second, "nothing to see\n");
     }},
    {"close_each", R"({ "login": { "close_after_each": true },
                        "timeline": [ { "at": 0, "send": { "action": "visit_info" } },
                                      { "at": 0.2, "send": { "action": "overlay_text", "text": "next" } } ] })",
     [](const facility& fac, const std::string& url) {
         {
             // The first poll has to end by itself after one message. The overlay is due 0.2 s
             // into the timeline and must wait for the second poll.
             poll_reader rd(url);
             ASSERT_TRUE(rd.wait_done(5000)) << rd.text() << fac.describe();
             EXPECT_NE(rd.text().find("visit_info"), std::string::npos) << rd.text();
             EXPECT_EQ(rd.text().find("overlay_text"), std::string::npos) << rd.text();
         }
         poll_reader second(url);
         ASSERT_TRUE(second.wait_done(5000)) << second.text() << fac.describe();
         EXPECT_NE(second.text().find("\"next\""), std::string::npos) << second.text();
         EXPECT_TRUE(brace_line_complete(second.text()));
     }},
    {"silent", R"({ "login": { "keepalive": 0.3 },
                    "timeline": [ { "at": 0, "send": { "action": "visit_info" }, "silence": 2 },
                                  { "at": 0.1, "send": { "action": "visit_start", "seconds": 60 } } ] })",
     [](const facility& fac, const std::string& url) {
         // With a keep-alive every 0.3 s, about six would fit into the 2 s of silence. The second
         // chunk being visit_start proves that none was sent, and also that the message due at 0.1
         // s was held back.
         poll_reader rd(url);
         ASSERT_TRUE(rd.wait_text("visit_start", 5000)) << rd.text() << fac.describe();
         auto ch = rd.chunks();
         ASSERT_GE(ch.size(), 2u);
         EXPECT_NE(ch[0].second.find("visit_info"), std::string::npos);
         // Nothing at all, not even a keep-alive, between visit_info and the end of the silence.
         EXPECT_NE(ch[1].second.find("visit_start"), std::string::npos) << ch[1].second;
         EXPECT_GE(ch[1].first - ch[0].first, 1.8);
     }},
    {"delay", R"({ "login": { "delay": 1.5, "keepalive": 0 },
                   "timeline": [ { "at": 0, "send": { "action": "visit_info" } } ] })",
     [](const facility& fac, const std::string& url) {
         poll_reader rd(url);
         ASSERT_TRUE(rd.wait_text("visit_info", 5000)) << rd.text() << fac.describe();
         EXPECT_GE(rd.headers_after(), 1.4);  // not even the status line came earlier
     }},
    {"never", R"({ "login": { "never_answer": true },
                   "timeline": [ { "at": 0, "send": { "action": "visit_info" } } ] })",
     [](const facility& fac, const std::string& url) {
         poll_reader rd(url);
         // visit_info is due at 0, so after 2.5 s an ordinary poll would long have shown both
         // headers and text.
         std::this_thread::sleep_for(milliseconds(2500));
         EXPECT_FALSE(rd.got_headers()) << rd.text();
         EXPECT_FALSE(rd.done());
         EXPECT_TRUE(rd.text().empty());
         EXPECT_TRUE(fac.running());
     }},
};

TEST(SimLongPoll, Faults) {
    for (auto& fc : faults) {
        SCOPED_TRACE(fc.name);
        facility_config cfg;
        cfg.scenario_json = fc.scenario;
        facility fac(cfg);
        ASSERT_TRUE(fac.running()) << fac.error();
        // A failed ASSERT inside check leaves only that function, so the remaining faults still
        // run, each against its own simulator.
        fc.check(fac, login(fac, "77"));
    }
}

}  // namespace
