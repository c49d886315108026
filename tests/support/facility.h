#pragma once
// A facility simulator for tests: starts `facility-sim` (and, when asked, coturn as the STUN
// server) through tools/facility.sh, gives its address, reads its journal, stops it again.
//
//   #include "support/facility.h"
//   facility fac;                                  // "normal" scenario on a loopback address
//   ASSERT_TRUE(fac.running()) << fac.error();
//   run the client with  -H fac.host() -p fac.port()   (http, since the port is not 443)
//   auto line = fac.wait_for({facility::ev("longpoll_sent"), facility::kv("actions", ...)}, 5000);
//   ASSERT_TRUE(line) << fac.describe();           // prints the journal tail on failure
//
// Address. In loopback mode every instance gets its own address in 127.0.0.0/8 (for example
// 127.83.4.1), so tests running in parallel can all have coturn on UDP 3478. Always use
// host(), never "127.0.0.1". The HTTP port is picked free by the simulator.
// With `in_namespace`, it runs inside $KESTRIN_NS_FACILITY on $KESTRIN_NS_FACILITY_ADDR
// (10.200.2.2, behind the NAT of tools/netns.sh; the client runs in $KESTRIN_NS_HOME). There
// is only one such address, so facilities there take turns across processes (tools/facility.sh
// holds a lock; the fixture waits at most `lock_wait_ms` for it); give such tests
// `set_tests_properties(NAME PROPERTIES RESOURCE_LOCK facility_ns)` as well, so that ctest
// schedules them apart instead of counting the wait against their time-out.
//
// The journal: one JSON object per line, written by the simulator as things happen. Every line
// has "t" (wall clock seconds), "mono" (seconds since start) and "event". Events:
//   listening        url, scenario, pid
//   request          method, path ("/vproxy" or "/vproxy/"), action, params{...} (auth_code "***"), peer
//   visit_login      csn, audio_host, video_host (the simulator's receive ports handed out in visit_info)
//   visit_rejected   csn, outcome (login refused: the reply sent)
//   longpoll_open    poll (1, 2, ... per visit), csn
//   longpoll_sent    poll, actions[...], framing ("brace_line", "crlf", "one_line", "raw"), bytes, text (exact bytes)
//   longpoll_keepalive poll           longpoll_closed  poll, why, open_secs (after a flood also
//                                     flood_sent, flood_left)
//   longpoll_flood   poll, bytes      (a timeline entry's "flood" began)
//   vtest_receive    id, port, rcvbuf vtest_send  id, host, kbps, from_stun_port
//   vtest_echo       id, ahost, vhost, audio_port, video_port, limit_secs, from_stun_port
//   udp_count / vtest_stop / vtest_send_done / vtest_echo_done
//                    id, received_bytes, received_packets, received_kb, sent_bytes, sent_packets,
//                    sent_kb, send_lost, echoed_audio, echoed_video, echo_lost (those that apply)
//   media_send_start csn, audio_to, video_to, from_stun_port
//   media_sent       csn, stream ("video"/"audio"), to, packets, bytes   (once a second while it grows)
//   media_received   csn, stream, port, packets, bytes, frames (decoded)  (once a second while it grows)
//   media_send_stop  csn, video_packets, audio_packets
//   download         file ("installer"/"signature"), bytes, content_length
//   request_fault    action, fault ("drop", "delay:S": from the scenario's request_faults)
//   control, signal, stun_twin, media_error, not_found, exit
// Match lines with substrings: ev("request") is "\"event\":\"request\"", kv("action", "version")
// is "\"action\":\"version\"", kv("csn", 42) is "\"csn\":42". Request parameters are strings:
// kv("csn", "42") matches params{"csn":"42"}.
//
// Control: push() writes any object on the open long poll (queued until one is open),
// stop_visit() pushes a visit_stop, signal_stop() does the same through SIGUSR1.
//
// Scenarios: tools/facility-sim/scenarios/*.json (each file says what it does in
// "description"): normal, quick (a whole visit within seconds of the ports report), only_1234,
// login_not_found (8051), login_too_early (8055), login_error (8052 + text), version_empty,
// version_not_json, version_missing_min, version_outdated(_no_length), rules_error, rules_empty,
// visit_info_bad_ports, lp_several_objects, lp_crlf, lp_no_brace, lp_close_each, lp_silent,
// lp_delay, lp_never, network_slow, network_lossy, network_far, network_silent, echo_refused,
// upload_invalid, echo_short; hostile servers: hostile_broadcast, hostile_multicast,
// hostile_link_local, hostile_unspecified, hostile_second_receiver, hostile_port,
// hostile_test_ports, hostile_log_rules, hostile_log_zone, hostile_log_flood. For anything else pass `scenario_json` (see the README in
// tools/facility-sim/ for every key). Installer files: extra_args {"--installer", FILE,
// "--installer-sig", SIGFILE}; the version reply of version_outdated points at them.
//
// Build: give your test `DEPENDS facility-sim` in kestrin_add_test so the simulator is built.
// Threads: make the facility on a thread that outlives it (the test's own thread); the
// daemons are tied to the thread that started them and stop if it ends.
#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"

// A loopback address in 127.0.0.0/8 whose UDP stun_port is free, for a test that needs to know
// the address before the facility starts (to make a TLS certificate for it, say).
std::string facility_pick_loopback(int stun_port = 3478);

struct facility_config {
    std::string scenario = "normal";   // built-in name (tools/facility-sim/scenarios/NAME.json) or a path
    std::string scenario_json;         // inline scenario text; when set it wins over `scenario`
    bool stun = false;                 // also run coturn, STUN only, on UDP stun_port of the same address
    bool in_namespace = false;         // inside $KESTRIN_NS_FACILITY on $KESTRIN_NS_FACILITY_ADDR
    std::string address;               // loopback mode: this address instead of a picked one
    bool send_from_stun = false;       // test traffic and media leave from the STUN port (for the NAT)
    int stun_port = 3478;
    std::string cert, key;             // PEM files: serve HTTPS (get() then trusts exactly `cert`)
    std::vector<std::string> extra_args;  // more facility-sim options (--installer FILE, --echo-limit S, ...)
    int start_timeout_ms = 10000;
    int lock_wait_ms = 240000;
};

class facility {
public:
    explicit facility(facility_config cfg = {});
    ~facility();
    facility(const facility&) = delete;
    facility& operator=(const facility&) = delete;

    bool running() const;                 // started and still alive
    const std::string& error() const { return error_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& scheme() const { return scheme_; }
    std::string base_url() const;         // "http://HOST:PORT"
    std::string url(const std::string& path_and_query) const { return base_url() + path_and_query; }
    const std::string& journal_path() const { return journal_path_; }
    const std::string& dir() const { return dir_; }  // logs of the simulator, coturn and the script

    std::vector<std::string> journal() const;  // every complete line so far
    // Waits (bounded) for a line containing every needle, from line `from` on; the line or nothing.
    std::optional<std::string> wait_for(std::initializer_list<std::string> needles, int timeout_ms,
                                        size_t from = 0) const;
    size_t count(std::initializer_list<std::string> needles) const;
    std::string describe(size_t last_lines = 40) const;  // journal tail and logs, for failure messages

    // True when a socket of `type` (SOCK_DGRAM, SOCK_STREAM) can bind addr:port, that is when
    // no daemon holds it.
    static bool bindable(int type, const std::string& addr, int port);

    // Numbers and strings of one journal line ("key":value at the top level or in params).
    static std::optional<double> number(const std::string& line, const std::string& key);
    static std::optional<std::string> string(const std::string& line, const std::string& key);
    static std::string ev(const std::string& event) { return kv("event", event); }
    static std::string kv(const std::string& key, const std::string& value);
    static std::string kv(const std::string& key, long value);

    // A GET through libcurl; the body, or nothing on a transport failure or after timeout_ms.
    // (A login long poll never completes: get(login, 500) just opens it, and the journal shows
    // what it was sent.)
    std::optional<std::string> get(const std::string& path_and_query, long timeout_ms = 10000) const;
    bool push(const std::string& json_object) const;
    bool stop_visit(const std::string& reason) const;
    bool signal_stop() const;
    void stop();  // what the destructor does; safe to call twice

private:
    facility_config cfg_;
    std::string error_, host_, scheme_ = "http", dir_, journal_path_;
    int port_ = 0;
    mutable kt::child script_;  // facility.sh; running() reaps it when it has ended
};
