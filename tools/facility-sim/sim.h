#pragma once
// The facility simulator: one process, one GLib main loop, every piece of state in `sim_app`.
// GStreamer streaming threads (media counters) only touch atomics; everything else runs on the
// main thread.
#include <gio/gio.h>
#include <gst/gst.h>
#include <libsoup/soup.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim_json.h"

namespace sim {

// ---- limits that keep the tool bounded -------------------------------------------------
constexpr int max_datagrams_per_wakeup = 256;
constexpr size_t max_datagram = 65536;
constexpr size_t max_echo_queue = 4096;      // delayed echo datagrams waiting
constexpr size_t max_outbox = 256;           // long-poll messages waiting for a poll
constexpr int max_polls_per_visit = 8;       // concurrent long polls of one visit
constexpr double max_poll_lifetime = 3600;   // a poll that never answers ends after this
constexpr int max_visits = 64;
constexpr int max_vtests = 64;
constexpr size_t max_senders = 8;          // remote parties streaming at once (one per csn)
constexpr double max_send_window = 120;      // seconds of download stream at most
constexpr double max_flood = 4.0 * 1024 * 1024 * 1024;  // filler bytes of one timeline entry
constexpr int max_flood_pending = 16;        // flood pieces queued but not yet written

double mono_now();  // seconds, monotonic
double wall_now();  // seconds since 1970

// ---- journal ---------------------------------------------------------------------------
struct journal {
    FILE* out = nullptr;
    bool own = false;
    double t0 = 0;
};
bool journal_open(journal& j, const std::string& path);  // "" or "-": standard output
void journal_close(journal& j);
// Adds "t" (wall seconds), "mono" (seconds since start) and "event" in front of the fields.
void journal_write(journal& j, const char* event, jvalue fields);

// ---- scenario --------------------------------------------------------------------------
enum class framing { brace_line, crlf, one_line };

struct timeline_event {
    std::string after = "login";  // "login" or "remote_ports"
    double at = 0;
    std::vector<jvalue> send;     // objects written together in one chunk
    std::string raw;              // raw chunk (when send is empty)
    bool has_raw = false;
    framing frame = framing::brace_line;
    double silence = 0;           // no output at all for this many seconds from `at`
    bool close = false;           // end the reply after this chunk
    double flood = 0;             // then this many filler bytes without a closing brace
    long repeat = 1;              // the chunk written this many times in a row (a flood)
};

struct scenario {
    std::string name;
    jvalue version;               // object reply, or string (raw body)
    std::map<std::string, jvalue> replies;  // per action: object reply or raw string
    // Per action, what happens to its 1st, 2nd, ... request: "ok", "drop" (the connection is
    // closed without a reply), "delay:SECONDS" (the reply waits) or "cut:BYTES" (only the first
    // BYTES of the reply, then silence); later requests are "ok".
    std::map<std::string, std::vector<std::string>> request_faults;
    // login
    std::vector<std::string> accept{"*"};  // accepted codes; "*" accepts any
    jvalue login_outcome;             // null: a visit; object: one reply then the poll ends
    jvalue login_reject;              // reply for codes not accepted (default 8051)
    double login_delay = 0;           // nothing at all is written for this long
    bool never_answer = false;
    bool close_after_each = false;
    double keepalive = 10;            // seconds between "\n" keep-alives; 0: none
    framing frame = framing::brace_line;
    // visit
    long csn = 42;
    long seconds = 1800;
    std::vector<timeline_event> timeline;  // without one in the file: info, verify, start, stop
    // UDP test services
    double send_kbps = 800;           // download stream rate, kilobytes per second
    double receive_kbps = 0;          // upload counting cap; 0: no cap
    double loss = 0;                  // fraction 0..1 dropped in every direction
    double delay_ms = 0;              // added to echoes and to the start of the stream
    double echo_limit = 60;           // seconds an echo runs without vtest_stop
    double send_window = 10;          // seconds a download stream runs without vtest_stop
    int datagram = 1000;              // bytes per download datagram
    bool send_from_stun = false;
    // remote party
    bool media = true;
    // installer
    std::string installer_path, installer_sig_path;
    std::string installer_url_path = "/download/vantle-setup.msi";
    bool installer_length = true;
};

// Resolves a name to scenarios/<name>.json beside the sources or the executable, or reads a
// path. Returns false with a message on failure.
bool scenario_load(const std::string& name_or_path, const std::string& exe_dir, scenario& sc,
                   std::string& error);
bool scenario_from_json(const jvalue& doc, scenario& sc, std::string& error);

// ---- UDP helpers -----------------------------------------------------------------------
struct gobj_deleter {
    void operator()(gpointer p) const { if (p) g_object_unref(p); }
};
template <class T> using gobj = std::unique_ptr<T, gobj_deleter>;

GSocket* udp_bind(const std::string& addr, int port, bool reuseport, std::string& error);
int udp_local_port(GSocket* s);
GSocketAddress* parse_host_port(const std::string& hp);  // "a.b.c.d:port", null when malformed
std::string addr_text(GSocketAddress* a);

struct udp_reader {
    GSource* source = nullptr;
};
// Reads at most max_datagrams_per_wakeup datagrams per wakeup and hands each to fn.
using datagram_fn = void (*)(void* user, const char* data, size_t len, GSocketAddress* from);
void udp_reader_start(udp_reader& r, GSocket* s, datagram_fn fn, void* user);
void udp_reader_stop(udp_reader& r);

// ---- media (remote party) --------------------------------------------------------------
struct media_counter {
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> frames{0};
    uint64_t reported_packets = 0, reported_frames = 0;
};

struct media_send {
    GstElement* pipeline = nullptr;
    std::string video_to, audio_to;
    media_counter video, audio;
};

struct media_recv {
    GstElement* pipeline = nullptr;
    gobj<GSocket> vsock, asock;
    media_counter video, audio;
};

// ---- long poll and visits --------------------------------------------------------------
struct sim_app;
struct visit;

struct poll_conn {
    sim_app* app = nullptr;
    visit* v = nullptr;
    SoupServerMessage* msg = nullptr;  // a reference is held while the poll is open
    double opened = 0;
    double last_write = 0;
    bool answering = false;            // headers may go out (delay over)
    bool done = false;
    bool closing = false;              // its body is complete; nothing more may be written
    int number = 0;
    gulong finished_id = 0, disconnected_id = 0;
    GSource* hangup_watch = nullptr;   // notices a client that closed while nothing is written
    // A flood in progress: filler bytes still to write, written so far, pieces not yet on the wire.
    uint64_t flood_left = 0, flood_sent = 0;
    int flood_pending = 0;
    gulong wrote_chunk_id = 0;
};

struct visit {
    std::string auth_code;
    std::string id;
    long csn = 0;
    std::string audio_host, video_host;  // this visit's receive ports, as handed out
    double login_at = 0;
    double ports_at = 0;  // first visit_remote_ports report; 0 while none
    std::vector<bool> queued;  // per timeline entry: handed to the outbox already
    std::deque<const timeline_event*> outbox;
    std::vector<std::unique_ptr<poll_conn>> polls;
    double silent_until = 0;
    int polls_opened = 0;
    media_recv recv;
    bool outcome_only = false;  // the login's reply is a single object, not a visit
};

// ---- UDP test sessions -----------------------------------------------------------------
struct vtest {
    sim_app* app = nullptr;
    std::string id;
    // vtest_receive
    gobj<GSocket> recv_sock;
    udp_reader recv_reader;
    uint64_t received_bytes = 0, received_packets = 0, dropped = 0;
    double recv_started = 0;
    bool receiving = false;
    // vtest_send
    gobj<GSocketAddress> send_to;
    gobj<GSocket> send_sock;  // the stream's own source port, unless it leaves from the STUN port
    guint send_timer = 0;
    uint64_t sent_bytes = 0, sent_packets = 0, send_lost = 0;
    double send_started = 0, send_begin = 0;
    bool sending = false;
    // vtest_echo
    gobj<GSocket> echo_audio, echo_video;
    udp_reader echo_audio_reader, echo_video_reader;
    gobj<GSocketAddress> echo_ahost, echo_vhost;
    uint64_t echoed_audio = 0, echoed_video = 0, echo_lost = 0;
    double echo_started = 0;
    bool echoing = false;
    uint64_t reported = 0;  // sum of counters at the last journal line
};

struct pending_echo {
    double due;
    std::string data;
    gobj<GSocketAddress> to;
    bool video;
    vtest* t;
};

struct options {
    std::string listen = "127.0.0.1";
    int port = 8080;
    std::string port_file;
    std::string scenario = "normal";
    std::string journal;  // "" = stdout
    std::string cert, key;
    std::string installer, installer_sig;
    int installer_length = -1;   // -1: scenario decides
    // Download faults for the client's limits: redirect hops before the installer, the scheme
    // of their Location, a Content-Length claimed instead of the real one, and a download that
    // stops sending after this many bytes while the connection stays open.
    int installer_redirects = 0;
    int signature_redirects = 0;
    std::string installer_redirect_scheme;  // "": the server's own
    long installer_claim_length = -1;
    long installer_stall_after = -1;
    int stun_port = 3478;
    int send_from_stun = -1;     // -1: scenario decides
    double echo_limit = -1;
    bool no_media = false;
    // Remote party picture: "ball" (default) or "facility", a labelled scene with a clock.
    std::string remote_scene = "ball";
    // The remote party's voice: a WAV file played once from the start of its media (then
    // silence), instead of the test tone.
    std::string remote_voice;
    // Where to keep the sound received from the client, decoded as the facility hears it:
    // DIR/audio-CSN.s16 (signed 16-bit, 8000 Hz, mono, written as it arrives).
    std::string keep_audio;
};

struct sim_app {
    options opt;
    scenario sc;
    journal jr;
    GMainLoop* loop = nullptr;
    SoupServer* server = nullptr;
    std::string scheme, base_url;
    std::map<std::string, std::unique_ptr<visit>> visits;  // by auth code
    std::map<std::string, std::unique_ptr<vtest>> vtests;  // by station id
    std::map<long, std::unique_ptr<media_send>> senders;   // remote party, by csn
    gobj<GSocket> stun_sock;  // bound beside coturn, send-only
    std::deque<pending_echo> echo_queue;
    guint echo_timer = 0;
    guint tick_timer = 0;
    uint64_t requests = 0;
    std::map<std::string, int> action_counts;
};

// server.cpp
bool server_start(sim_app& app, std::string& error);
void server_stop(sim_app& app);
void visits_tick(sim_app& app);
void visit_push(sim_app& app, jvalue msg, framing f);

// udp_tests.cpp
jvalue vtest_receive_start(sim_app& app, const std::string& id);
jvalue vtest_send_start(sim_app& app, const std::string& id, const std::string& host);
jvalue vtest_echo_start(sim_app& app, const std::string& id, const std::string& ahost,
                        const std::string& vhost);
jvalue vtest_stop(sim_app& app, const std::string& id);
void vtests_tick(sim_app& app);
void vtests_clear(sim_app& app);
// The socket through which test traffic and media leave: the STUN port's twin or null.
GSocket* outgoing_socket(sim_app& app);

// media.cpp
bool media_recv_start(sim_app& app, visit& v, std::string& error);
void media_recv_stop(sim_app& app, visit& v);
// (Re)starts the remote party of visit `csn` towards the reported addresses.
bool media_send_start(sim_app& app, long csn, const std::string& ahost, const std::string& vhost,
                      std::string& error);
void media_send_stop(sim_app& app, long csn);
void media_stop_all(sim_app& app);
void media_tick(sim_app& app);  // journal lines for counters that moved

}  // namespace sim
