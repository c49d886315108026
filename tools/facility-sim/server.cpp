// The control server: "/vproxy" requests, the login long poll and its timeline, the installer
// download and the "/sim/" control requests used by tests and the demo.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim.h"

namespace sim {

namespace {

// Checked by read_whole() before it allocates, as the whole file is held in memory while it is
// served.
constexpr size_t max_installer = 256u * 1024 * 1024;
// In bytes, applied to names and values after unescaping; longer ones are cut, not refused.
constexpr size_t max_param = 4096;
constexpr size_t max_push_events = 1024;

// Events made at run time (login outcomes, control pushes); a deque keeps them in place, so
// outboxes can point at them.
std::deque<timeline_event> g_made_events;

// Wraps run-time messages in the same type as scenario entries, so deliver() treats both alike.
// One event may sit in several visits' outboxes, so it must hold nothing that belongs to one
// visit; complete_message() fills that in at sending time.
const timeline_event* make_event(std::vector<jvalue> send, framing f, bool close) {
    if (g_made_events.size() >= max_push_events) g_made_events.pop_front();
    timeline_event ev;
    ev.send = std::move(send);
    ev.frame = f;
    ev.close = close;
    g_made_events.push_back(std::move(ev));
    return &g_made_events.back();
}

using params = std::vector<std::pair<std::string, std::string>>;

// "action=version&x" gives {"action","version"} and {"x",""}. Splitting happens before unescaping,
// so an escaped "&" or "=" inside a value survives as part of it. A null query gives an empty
// list.
params parse_query(const char* query) {
    params out;
    if (!query) return out;
    gchar** parts = g_strsplit(query, "&", 64);  // at most 64 parameters are looked at
    for (gchar** p = parts; *p; ++p) {
        if (!**p) continue;
        // The split is at the first "=", so later ones stay in the value: "a=b=c" gives "a" and
        // "b=c".
        const char* eq = std::strchr(*p, '=');
        std::string k = eq ? std::string(*p, size_t(eq - *p)) : std::string(*p);
        std::string v = eq ? std::string(eq + 1) : std::string();
        // Null comes back for a malformed escape, in which case the text is kept as it was sent.
        gchar* dk = g_uri_unescape_string(k.c_str(), nullptr);
        gchar* dv = g_uri_unescape_string(v.c_str(), nullptr);
        k = dk ? dk : k;
        v = dv ? dv : v;
        g_free(dk);
        g_free(dv);
        if (k.size() > max_param) k.resize(max_param);
        if (v.size() > max_param) v.resize(max_param);
        out.emplace_back(std::move(k), std::move(v));
    }
    g_strfreev(parts);
    return out;
}

// The first of several equal names wins. Null means absent, which callers can tell from present
// but empty. The pointer leads into `ps` and lasts no longer than it does.
const std::string* param(const params& ps, std::string_view key) {
    for (auto& [k, v] : ps)
        if (k == key) return &v;
    return nullptr;
}

// Service errors travel inside a normal HTTP 200 reply; the client is told of them by a non-zero
// return_code.
jvalue error_reply(int code, const char* text) {
    jvalue r = jvalue::object();
    r.set("return_code", code);
    r.set("return_text", text);
    return r;
}

jvalue ok_reply() {
    jvalue r = jvalue::object();
    r.set("return_code", 0);
    return r;
}

std::string substitute(std::string s, const sim_app& app) {
    const std::string key = "${base}";
    for (size_t pos = 0; (pos = s.find(key, pos)) != std::string::npos;) {
        s.replace(pos, key.size(), app.base_url);
        // Searching resumes behind the inserted text, so a replacement is not scanned again and
        // the loop ends.
        pos += app.base_url.size();
    }
    // "${repeat:COUNT:TEXT}": TEXT (up to the closing brace) COUNT times, for hostile sizes
    // that no scenario file should have to spell out.
    const std::string rep = "${repeat:";
    // "${repeat:3:ab}" has its count after the prefix, then a colon, then the unit up to the
    // brace, and becomes "ababab". A marker without its colon or closing brace ends the search and
    // stays as written.
    for (size_t pos = 0; (pos = s.find(rep, pos)) != std::string::npos;) {
        size_t colon = s.find(':', pos + rep.size());
        size_t close = colon == std::string::npos ? colon : s.find('}', colon);
        if (close == std::string::npos) break;
        // strtoull stops at the colon by itself. A count without digits reads as 0, which removes
        // the marker.
        unsigned long long count = std::strtoull(s.c_str() + pos + rep.size(), nullptr, 10);
        std::string unit = s.substr(colon + 1, close - colon - 1);
        // Dividing the limit avoids an overflow that multiplying could cause, and max() avoids
        // dividing by zero for an empty unit. A two-byte unit may be repeated up to 50000000
        // times; beyond that the marker is replaced by nothing.
        if (count > 100000000ULL / std::max<size_t>(unit.size(), 1)) count = 0;  // at most 100 MB
        std::string out;
        out.reserve(size_t(count) * unit.size());
        for (unsigned long long i = 0; i < count; i++) out += unit;
        s.replace(pos, close + 1 - pos, out);
        pos += out.size();
    }
    return s;
}

// Walks strings, array items and object values; member names are left alone. It works on its own
// copy, so the scenario keeps its markers for the next use.
jvalue substitute_all(jvalue v, const sim_app& app) {
    if (v.is_string()) v.str = substitute(v.str, app);
    for (auto& m : v.items) m = substitute_all(std::move(m), app);
    for (auto& [k, m] : v.members) m = substitute_all(std::move(m), app);
    return v;
}

void respond_text(SoupServerMessage* msg, const std::string& body, const char* type = "application/json") {
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    // Copied because callers pass temporaries that are gone before the server writes the body.
    soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

void respond_json(SoupServerMessage* msg, const jvalue& v) { respond_text(msg, to_block(v) + "\n"); }

// A scenario reply is an object (sent as JSON) or a string (sent as the raw body).
void respond_scenario(SoupServerMessage* msg, const jvalue& v, sim_app& app) {
    if (v.is_string()) respond_text(msg, substitute(v.str, app), "text/plain");
    else respond_json(msg, substitute_all(v, app));
}

// ---- long poll -------------------------------------------------------------------------

// visit_info without hosts, csn or seconds gets this visit's own values.
jvalue complete_message(const jvalue& in, const sim_app& app, const visit& v) {
    jvalue obj = substitute_all(in, app);
    // These two markers work in messages with any action, but only where they are the entire
    // value, not a part of a longer string.
    for (auto& [k, m] : obj.members)
        if (m.is_string() && m.str == "${audio_host}") m.str = v.audio_host;
        else if (m.is_string() && m.str == "${video_host}") m.str = v.video_host;
    if (obj.get_string("action") == "visit_info") {
        // Defaults fill gaps and do not overwrite, so a scenario can state a host, csn or duration
        // of its own.
        if (!obj.has("audio_host")) obj.set("audio_host", v.audio_host);
        if (!obj.has("video_host")) obj.set("video_host", v.video_host);
        if (!obj.has("csn")) obj.set("csn", v.csn);
        if (!obj.has("seconds")) obj.set("seconds", app.sc.seconds);
    }
    // "${omit}" leaves a member out, where the simulator would otherwise fill it in.
    std::vector<std::string> omitted;
    // The marker counts as present in the has() checks above, which is what keeps the default out.
    // Names are collected first, because erasing members while walking them would break the loop.
    for (auto& [k, m] : obj.members)
        if (m.is_string() && m.str == "${omit}") omitted.push_back(k);
    for (auto& k : omitted) obj.erase(k);
    return obj;
}

std::string frame_once(const timeline_event& ev, const sim_app& app, const visit& v);

// Builds the text once and copies it: 10 bytes with repeat 3 become 30 bytes in one write. A
// repeat of 0 or less still sends it once.
std::string frame_text(const timeline_event& ev, const sim_app& app, const visit& v) {
    std::string one = frame_once(ev, app, v);
    if (ev.repeat <= 1) return one;
    std::string text;
    text.reserve(one.size() * size_t(ev.repeat));
    for (long i = 0; i < ev.repeat; i++) text += one;
    return text;
}

std::string frame_once(const timeline_event& ev, const sim_app& app, const visit& v) {
    // An entry without messages sends its raw text exactly as written apart from the markers, with
    // no line ending added.
    if (ev.send.empty()) return substitute(ev.raw, app);
    std::string text;
    // The messages of one entry are joined into a single text, each with its own ending, so they
    // leave in one write.
    for (auto& in : ev.send) {
        jvalue obj = complete_message(in, app, v);
        switch (ev.frame) {
        case framing::brace_line: text += to_block(obj) + "\n"; break;
        case framing::crlf: text += to_line(obj) + "\r\n"; break;
        case framing::one_line: text += to_line(obj) + "\n"; break;
        }
    }
    return text;
}

const char* framing_name(framing f) {
    switch (f) {
    case framing::brace_line: return "brace_line";
    case framing::crlf: return "crlf";
    case framing::one_line: return "one_line";
    }
    return "?";
}

// Cuts the ties between a poll and its message. The signal handlers and the socket watch hold a
// raw pointer to `pc`, so this must run before a poll_conn is freed. It clears what it releases
// and may be called again.
void poll_detach(poll_conn& pc) {
    if (pc.hangup_watch) {
        g_source_destroy(pc.hangup_watch);
        g_source_unref(pc.hangup_watch);
        pc.hangup_watch = nullptr;
    }
    if (!pc.msg) return;
    // An id of 0 means that the handler was not connected.
    if (pc.finished_id) g_signal_handler_disconnect(pc.msg, pc.finished_id);
    if (pc.disconnected_id) g_signal_handler_disconnect(pc.msg, pc.disconnected_id);
    if (pc.wrote_chunk_id) g_signal_handler_disconnect(pc.msg, pc.wrote_chunk_id);
    pc.finished_id = pc.disconnected_id = pc.wrote_chunk_id = 0;
    // Gives back the reference taken in handle_login().
    g_object_unref(pc.msg);
    pc.msg = nullptr;
}

// Common end of a poll, whichever event reports it first. The `done` flag makes later reports do
// nothing, so one closing entry is written. The object stays in v.polls, so a callback may still
// hold it.
void poll_gone(poll_conn& pc, const char* why) {
    if (pc.done) return;
    pc.done = true;
    jvalue f = jvalue::object();
    f.set("poll", pc.number);
    f.set("why", why);
    // Rounded to milliseconds: 12.34567 is written as 12.346.
    f.set("open_secs", std::round((mono_now() - pc.opened) * 1000) / 1000);
    // Polls that carried no flood are journalled without these two fields.
    if (pc.flood_sent || pc.flood_left) {
        f.set("flood_sent", double(pc.flood_sent));
        f.set("flood_left", double(pc.flood_left));
    }
    journal_write(pc.app->jr, "longpoll_closed", std::move(f));
    poll_detach(pc);
}

void on_poll_finished(SoupServerMessage*, gpointer data) {
    poll_gone(*static_cast<poll_conn*>(data), "finished");
}

void on_poll_disconnected(SoupServerMessage*, gpointer data) {
    // The client went away mid-poll: forget the message, keep the visit and its outbox.
    poll_gone(*static_cast<poll_conn*>(data), "client disconnected");
}

void poll_finish(poll_conn& pc);

// While a poll is paused nobody reads its socket, so a client that hangs up would only be
// noticed at the next write, and that message would be lost. Watching for end-of-file finds
// it at once, and the message waits for the next poll instead.
gboolean on_poll_socket(GSocket* s, GIOCondition cond, gpointer data) {
    auto& pc = *static_cast<poll_conn*>(data);
    char c;
    // MSG_PEEK leaves the byte in the queue for the server to read later, and MSG_DONTWAIT keeps
    // the main loop from blocking. A result of 0 is the orderly end of the connection.
    ssize_t n = recv(g_socket_get_fd(s), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 && !(cond & (G_IO_HUP | G_IO_ERR))) {
        // Bytes from the client (TLS records, a pipelined request): not ours to read.
        g_source_unref(pc.hangup_watch);
        // Unread bytes keep the socket readable, so a watch left in place would fire over and
        // over. From here on a hang-up is noticed through the message's own signals.
        pc.hangup_watch = nullptr;
        return G_SOURCE_REMOVE;
    }
    // A wake-up with nothing to read and no hang-up; keep watching.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !(cond & (G_IO_HUP | G_IO_ERR)))
        return G_SOURCE_CONTINUE;
    // The extra reference keeps the message alive, as poll_gone() drops the poll's own. A poll
    // that is already closing has had its body completed and needs no second completion.
    SoupServerMessage* msg = pc.msg && !pc.closing ? SOUP_SERVER_MESSAGE(g_object_ref(pc.msg)) : nullptr;
    g_source_unref(pc.hangup_watch);
    // Cleared before poll_gone(), so that poll_detach() does not destroy the source whose callback
    // is running. Returning G_SOURCE_REMOVE ends it instead.
    pc.hangup_watch = nullptr;
    poll_gone(pc, "client disconnected");
    if (msg) {
        // Let the server finish the message, which fails on the closed socket and frees it.
        soup_message_body_complete(soup_server_message_get_response_body(msg));
        soup_server_message_unpause(msg);
        g_object_unref(msg);
    }
    return G_SOURCE_REMOVE;
}

// Without a socket no watch is made, and the message's signals are left to report the end.
void watch_hangup(poll_conn& pc) {
    GSocket* s = soup_server_message_get_socket(pc.msg);
    if (!s) return;
    // G_IO_IN is needed besides the hang-up flag, because an orderly close by the client shows up
    // as a readable socket that yields zero bytes.
    pc.hangup_watch = g_socket_create_source(s, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
    g_source_set_callback(pc.hangup_watch, G_SOURCE_FUNC(on_poll_socket), &pc, nullptr);
    g_source_attach(pc.hangup_watch, nullptr);
}

// Needs a poll that still has its message, as live_poll() returns.
void poll_write(poll_conn& pc, const std::string& text) {
    SoupMessageBody* body = soup_server_message_get_response_body(pc.msg);
    soup_message_body_append(body, SOUP_MEMORY_COPY, text.data(), text.size());
    // The server stops writing once it runs out of chunks, so appending alone would send nothing;
    // it has to be woken after each append.
    soup_server_message_unpause(pc.msg);
    // Restarts the keepalive interval, so a blank line is sent just after a quiet spell.
    pc.last_write = mono_now();
}

// Flood pieces: filler without a closing brace, written only as fast as the client reads,
// so the simulator itself stays small whatever the size.
constexpr size_t flood_piece = 64 * 1024;

void on_poll_wrote_chunk(SoupServerMessage*, gpointer data) {
    auto& pc = *static_cast<poll_conn*>(data);
    // The signal fires for ordinary text chunks as well as flood pieces, hence the check before
    // counting down.
    if (pc.flood_pending > 0) --pc.flood_pending;
}

// Queues pieces until max_flood_pending are waiting, then leaves the rest to later ticks, which
// find room as on_poll_wrote_chunk() counts down.
void flood_top_up(poll_conn& pc) {
    static const std::string filler(flood_piece, 'x');
    if (pc.done || pc.closing || !pc.msg) return;
    while (pc.flood_left > 0 && pc.flood_pending < max_flood_pending) {
        // The last piece is whatever remains: 150000 bytes go out as 65536, 65536 and 18928.
        size_t n = size_t(std::min<uint64_t>(pc.flood_left, flood_piece));
        SoupMessageBody* body = soup_server_message_get_response_body(pc.msg);
        // Passed without copying, which works because the filler is a static string that outlives
        // the message.
        soup_message_body_append(body, SOUP_MEMORY_STATIC, filler.data(), n);
        pc.flood_left -= n;
        pc.flood_sent += n;
        ++pc.flood_pending;
    }
    soup_server_message_unpause(pc.msg);
    pc.last_write = mono_now();
}

// Connects the chunk counter on a poll's first flood and writes the first pieces at once. Later
// ones come from visit_tick().
void flood_start(poll_conn& pc, double bytes) {
    pc.flood_left = uint64_t(bytes);
    if (!pc.wrote_chunk_id)
        pc.wrote_chunk_id = g_signal_connect(pc.msg, "wrote-chunk", G_CALLBACK(on_poll_wrote_chunk), &pc);
    flood_top_up(pc);
}

void poll_finish(poll_conn& pc) {
    if (pc.done || pc.closing || !pc.msg) return;
    // Set before the body is completed: live_poll() then passes this poll over, so nothing is
    // appended behind the end. It also turns repeated calls into no-ops.
    pc.closing = true;
    SoupMessageBody* body = soup_server_message_get_response_body(pc.msg);
    soup_message_body_complete(body);
    soup_server_message_unpause(pc.msg);
    // "finished" follows once the last chunk is out and marks the poll done.
}

// Searches from the newest poll back. One qualifies once its headers were released and until it
// starts closing; null means that messages have to wait.
poll_conn* live_poll(visit& v) {
    for (auto it = v.polls.rbegin(); it != v.polls.rend(); ++it)
        if (!(*it)->done && !(*it)->closing && (*it)->answering) return it->get();
    return nullptr;
}

void deliver(sim_app& app, visit& v, double now) {
    // At most the whole outbox per tick, which is itself bounded.
    while (!v.outbox.empty() && now >= v.silent_until) {
        poll_conn* pc = live_poll(v);
        // Checked before the event is taken out, so without a live poll the outbox is kept in
        // order for the next one.
        if (!pc) return;
        const timeline_event* ev = v.outbox.front();
        v.outbox.pop_front();
        std::string text = frame_text(*ev, app, v);
        // An entry may have no text and still act. One with just a silence of 5 writes nothing and
        // stops this loop for five seconds, while later entries wait in the outbox.
        if (!text.empty()) {
            poll_write(*pc, text);
            jvalue f = jvalue::object();
            f.set("poll", pc->number);
            jvalue actions = jvalue::array();
            for (auto& o : ev->send) actions.push(o.get_string("action", ""));
            f.set("actions", std::move(actions));
            // An entry without messages was sent from its raw text, so its framing setting played
            // no part.
            f.set("framing", ev->send.empty() ? "raw" : framing_name(ev->frame));
            f.set("bytes", long(text.size()));
            if (ev->repeat > 1) f.set("repeat", ev->repeat);
            // A flood or a huge text is journalled by its start only.
            constexpr size_t journal_text_max = 65536;
            f.set("text", text.size() > journal_text_max ? text.substr(0, journal_text_max) : text);
            if (text.size() > journal_text_max) f.set("text_cut", true);
            journal_write(app.jr, "longpoll_sent", std::move(f));
        }
        if (ev->flood > 0) {
            flood_start(*pc, ev->flood);
            jvalue fl = jvalue::object();
            fl.set("poll", pc->number);
            fl.set("bytes", ev->flood);
            journal_write(app.jr, "longpoll_flood", std::move(fl));
        }
        if (ev->silence > 0) v.silent_until = now + ev->silence;
        // Comes last, as nothing can be added to a closed poll. The loop then looks for another
        // live poll for the next entry. close_after_each counts real text, so an entry that wrote
        // nothing does not trigger it.
        if (ev->close || (app.sc.close_after_each && !text.empty())) poll_finish(*pc);
    }
}

// Moves one visit forward: due entries are queued, polls are started or aged, the outbox is sent,
// then keepalive and cleanup follow. Besides the periodic call it runs right after a login, a port
// report or a push, so these take effect without waiting.
void visit_tick(sim_app& app, visit& v, double now) {
    // Timeline entries whose anchor has passed go to the outbox, in scenario order.
    for (size_t i = 0; i < app.sc.timeline.size() && !v.outcome_only; ++i) {
        // Holds one flag per timeline entry, so an entry is queued once per visit however many
        // polls come and go.
        if (v.queued[i]) continue;
        const timeline_event& ev = app.sc.timeline[i];
        double anchor = ev.after == "remote_ports" ? v.ports_at : v.login_at;
        // An anchor of 0 means that it has not happened yet. With a login at 100 and `at` 5, the
        // entry is due from 105; entries tied to remote_ports wait until the client reports its
        // ports.
        if (anchor <= 0 || now < anchor + ev.at) continue;
        // Stops instead of skipping, which keeps scenario order. The entry is not flagged yet, so
        // the next tick tries it again.
        if (v.outbox.size() >= max_outbox) break;
        v.queued[i] = true;
        // Points into the scenario's timeline, which must therefore not be changed while visits
        // exist.
        v.outbox.push_back(&ev);
    }
    for (auto& p : v.polls) {
        poll_conn& pc = *p;
        if (pc.done) continue;
        if (pc.flood_left > 0) flood_top_up(pc);
        // Until this point the message is paused and the client has not even received headers.
        // With a login_delay of 2 and a poll opened at 10, the first tick at 12 or later answers.
        // With never_answer set it stays unanswered.
        if (!pc.answering && !app.sc.never_answer && now >= pc.opened + app.sc.login_delay) {
            pc.answering = true;
            // Keepalive is counted from the headers, not from the time the poll was opened.
            pc.last_write = now;
            soup_server_message_unpause(pc.msg);  // status line and headers go out now
        }
        if (now - pc.opened > max_poll_lifetime) poll_finish(pc);
    }
    // Placed after the loop so that a poll which began answering in this very tick can already
    // carry messages.
    deliver(app, v, now);
    // The blank line obeys a scripted silence too, since it would otherwise break it.
    if (app.sc.keepalive > 0 && now >= v.silent_until)
        if (poll_conn* pc = live_poll(v); pc && now - pc->last_write >= app.sc.keepalive) {
            poll_write(*pc, "\n");
            jvalue f = jvalue::object();
            f.set("poll", pc->number);
            journal_write(app.jr, "longpoll_keepalive", std::move(f));
        }
    // Polls that ended are dropped; the visit itself stays for the next poll.
    v.polls.erase(std::remove_if(v.polls.begin(), v.polls.end(), [](auto& p) { return p->done; }),
                  v.polls.end());
}

// A csn written into a scripted visit_info wins, because the client will use that number in later
// requests and visit_by_csn() must find it. Otherwise numbers count up from the scenario's: with
// 5000, index 2 gives 5002.
long visit_csn(const sim_app& app, size_t index) {
    for (auto& ev : app.sc.timeline)
        for (auto& o : ev.send)
            if (o.get_string("action") == "visit_info" && o.has("csn")) return o.get_int("csn");
    return app.sc.csn + long(index);
}

// Call it after media_recv_start(), as the ports are read from the sockets bound there.
void fill_visit_hosts(sim_app& app, visit& v) {
    v.audio_host = app.opt.listen + ":" + std::to_string(udp_local_port(v.recv.asock.get()));
    v.video_host = app.opt.listen + ":" + std::to_string(udp_local_port(v.recv.vsock.get()));
}

// Opens a long poll and leaves its message paused; later ticks write to it. A new auth_code makes
// a visit first. A known one just adds a poll, and keeps its csn, login time and waiting messages.
void handle_login(sim_app& app, SoupServerMessage* msg, const params& ps) {
    const std::string* code = param(ps, "auth_code");
    const std::string* id = param(ps, "id");
    if (!id || id->empty()) return respond_json(msg, error_reply(8062, "no uuid provided"));
    if (!code || code->empty()) return respond_json(msg, error_reply(8059, "no auth_code provided"));
    bool accepted = false;
    // "*" in the list accepts whatever code the client sends.
    for (auto& c : app.sc.accept)
        if (c == "*" || c == *code) accepted = true;

    auto it = app.visits.find(*code);
    if (it == app.visits.end()) {
        if (app.visits.size() >= size_t(max_visits))
            return respond_json(msg, error_reply(8001, "too many visits"));
        auto v = std::make_unique<visit>();
        v->auth_code = *code;
        v->id = *id;
        v->login_at = mono_now();
        v->queued.assign(app.sc.timeline.size(), false);
        // Refused logins also sit in the map but are left out of this count, so they use up no csn
        // numbers.
        size_t real_visits = 0;
        for (auto& [c, other] : app.visits) real_visits += other->outcome_only ? 0 : 1;
        v->csn = visit_csn(app, real_visits);
        jvalue f = jvalue::object();
        f.set("csn", v->csn);
        // A refused code, or a scenario that scripts a login outcome, makes a visit that does
        // nothing but deliver that one message. It opens no media ports and takes no part in the
        // timeline.
        if (!accepted || !app.sc.login_outcome.is_null()) {
            v->outcome_only = true;
            jvalue reply = accepted ? app.sc.login_outcome : app.sc.login_reject;
            // The last argument closes the poll once the outcome has been sent.
            v->outbox.push_back(make_event({substitute_all(reply, app)}, app.sc.frame, true));
            f.set("outcome", to_line(reply));
        } else {
            std::string err;
            // On failure the visit has not been added to the map yet, so the client's next attempt
            // starts afresh.
            if (!media_recv_start(app, *v, err)) {
                jvalue e = jvalue::object();
                e.set("error", err);
                journal_write(app.jr, "media_error", std::move(e));
                return respond_json(msg, error_reply(8001, "media ports unavailable"));
            }
            fill_visit_hosts(app, *v);
            f.set("audio_host", v->audio_host);
            f.set("video_host", v->video_host);
        }
        journal_write(app.jr, accepted ? "visit_login" : "visit_rejected", std::move(f));
        // `it` now points at the new visit, and from here new and known codes share the same path.
        it = app.visits.emplace(*code, std::move(v)).first;
    } else if (it->second->outcome_only && it->second->outbox.empty()) {
        // A refused code keeps getting its refusal on every new poll.
        jvalue reply = accepted ? app.sc.login_outcome : app.sc.login_reject;
        // Added just when none is waiting, so polls that come and go do not pile up refusals.
        it->second->outbox.push_back(make_event({substitute_all(reply, app)}, app.sc.frame, true));
    }
    visit& v = *it->second;
    if (v.polls.size() >= size_t(max_polls_per_visit)) {
        // The oldest poll gives way: a client only ever reads its newest one.
        poll_finish(*v.polls.front());
        // poll_finish() completes the reply for the client; poll_gone() then disconnects the
        // handlers, so the message's later signals cannot reach the poll erased on the next line.
        poll_gone(*v.polls.front(), "replaced");
        v.polls.erase(v.polls.begin());
    }
    auto pc = std::make_unique<poll_conn>();
    pc->app = &app;
    pc->v = &v;
    // The poll keeps its own reference until poll_detach(), as it writes to the message long after
    // this handler has returned.
    pc->msg = SOUP_SERVER_MESSAGE(g_object_ref(msg));
    pc->opened = mono_now();
    pc->number = ++v.polls_opened;
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    // The total length is unknown while messages are still to come, so the reply has to be
    // chunked. This must be set before the headers are released.
    soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
    soup_message_headers_set_content_type(h, "application/json", nullptr);
    // Written chunks are released at once, so a long visit does not grow the body.
    soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
    // Holds back even the status line until visit_tick() decides to answer.
    soup_server_message_pause(msg);
    // The handlers get the raw address of the poll_conn. It stays the same when the unique_ptr is
    // moved into v.polls below.
    pc->finished_id = g_signal_connect(msg, "finished", G_CALLBACK(on_poll_finished), pc.get());
    pc->disconnected_id = g_signal_connect(msg, "disconnected", G_CALLBACK(on_poll_disconnected), pc.get());
    jvalue f = jvalue::object();
    f.set("poll", pc->number);
    f.set("csn", v.csn);
    journal_write(app.jr, "longpoll_open", std::move(f));
    watch_hangup(*pc);
    v.polls.push_back(std::move(pc));
    // With no login_delay this answers at once instead of at the next periodic tick.
    visit_tick(app, v, mono_now());
}

visit* visit_by_csn(sim_app& app, long csn) {
    // Refused visits are skipped because their csn can equal that of a real one: a refusal takes
    // the next free number without using it up.
    for (auto& [code, v] : app.visits)
        if (!v->outcome_only && v->csn == csn) return v.get();
    return nullptr;
}

jvalue handle_remote_ports(sim_app& app, const params& ps) {
    const std::string* csn = param(ps, "csn");
    const std::string* a = param(ps, "ahost0");
    const std::string* vh = param(ps, "vhost0");
    if (!csn || csn->empty()) return error_reply(8058, "no csn provided");
    if (!a || !vh || a->empty() || vh->empty()) return error_reply(8060, "no ports provided");
    long n = std::strtol(csn->c_str(), nullptr, 10);
    visit* v = visit_by_csn(app, n);
    // The first report sets the anchor for "remote_ports" entries. Later reports restart the
    // stream below but do not shift the timeline.
    if (v && v->ports_at <= 0) v->ports_at = mono_now();
    // Does not depend on a visit being found: media is sent for whatever csn the client gave.
    if (app.sc.media && !app.opt.no_media) {
        std::string err;
        // A stream that cannot start is journalled, and the client still gets a normal reply.
        if (!media_send_start(app, n, *a, *vh, err)) {
            jvalue e = jvalue::object();
            e.set("error", err);
            journal_write(app.jr, "media_error", std::move(e));
        }
    }
    // Lets entries that are due right after the port report go out now.
    if (v) visit_tick(app, *v, mono_now());
    return ok_reply();
}

// Ends the media in both directions but keeps the visit, its polls and its outbox. A csn that
// matches nothing still gets a normal reply.
jvalue handle_visit_end(sim_app& app, const params& ps) {
    const std::string* csn = param(ps, "csn");
    if (!csn || csn->empty()) return error_reply(8058, "no csn provided");
    const std::string* id = param(ps, "id");
    if (!id || id->empty()) return error_reply(8062, "no uuid provided");
    long n = std::strtol(csn->c_str(), nullptr, 10);
    media_tick(app);  // last counts before the streams go
    media_send_stop(app, n);
    if (visit* v = visit_by_csn(app, n)) media_recv_stop(app, *v);
    return ok_reply();
}

bool read_whole(const std::string& path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    f.seekg(0, std::ios::end);
    auto size = f.tellg();
    // tellg() gives -1 on failure. The size is checked before resize(), so an oversized file costs
    // no memory.
    if (size < 0 || size_t(size) > max_installer) return false;
    f.seekg(0);
    out.resize(size_t(size));
    f.read(out.data(), size);
    // False when fewer bytes arrived than the size promised; an empty file counts as success.
    return bool(f);
}

void serve_file(sim_app& app, SoupServerMessage* msg, const std::string& path, const char* what) {
    std::string data;
    if (path.empty() || !read_whole(path, data)) {
        soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
        soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "not found\n", 10);
        return;
    }
    // A negative option leaves the choice to the scenario; 0 forces a chunked reply and a positive
    // value forces a Content-Length.
    bool with_length = app.opt.installer_length >= 0 ? app.opt.installer_length != 0 : app.sc.installer_length;
    bool installer = std::strcmp(what, "installer") == 0;
    // Both settings apply to the installer alone, so the signature is sent whole.
    long claim = installer ? app.opt.installer_claim_length : -1;
    long stall = installer ? app.opt.installer_stall_after : -1;
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_set_content_type(h, "application/octet-stream", nullptr);
    if (claim >= 0 || stall >= 0) {
        // A body that is never completed: the server writes what it has and then keeps the
        // connection open without sending more, until the client gives up.
        size_t n = stall >= 0 ? std::min(data.size(), size_t(stall)) : data.size();
        // For a 1000-byte file, a stall at 300 announces 1000 and sends 300, while a claim of 5000
        // announces 5000 and sends the 1000 there are. With both set, 300 bytes go out under an
        // announced 5000.
        soup_message_headers_set_content_length(h, claim >= 0 ? goffset(claim) : goffset(data.size()));
        SoupMessageBody* body = soup_server_message_get_response_body(msg);
        if (n) soup_message_body_append(body, SOUP_MEMORY_COPY, data.data(), n);
        jvalue f = jvalue::object();
        f.set("file", what);
        f.set("bytes", long(n));
        f.set("content_length", claim >= 0 ? claim : long(data.size()));
        f.set("incomplete", true);
        journal_write(app.jr, "download", std::move(f));
        return;
    }
    if (with_length) {
        soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY, data.data(), data.size());
    } else {
        // Chunked: the client learns no total size in advance.
        soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
        SoupMessageBody* body = soup_server_message_get_response_body(msg);
        // 100000 bytes become two chunks of 65536 and 34464; an empty file gives none and is
        // simply completed.
        for (size_t off = 0; off < data.size(); off += 65536)
            soup_message_body_append(body, SOUP_MEMORY_COPY, data.data() + off, std::min<size_t>(65536, data.size() - off));
        soup_message_body_complete(body);
    }
    jvalue f = jvalue::object();
    f.set("file", what);
    f.set("bytes", long(data.size()));
    // Here the field is a flag that tells whether a length was announced; the incomplete case
    // above records the announced number instead.
    f.set("content_length", with_length);
    journal_write(app.jr, "download", std::move(f));
}

// The redirect hops of a download: its path answers with a redirect to path/hop/1, hop k to
// hop k+1, and the last hop serves the file. False when `p` is not one of them.
bool serve_redirected(sim_app& app, SoupServerMessage* msg, const std::string& p, const std::string& base, int hops,
                      const std::string& file, const char* what) {
    int hop = -1;
    if (p == base) {
        hop = 0;
    } else if (p.rfind(base + "/hop/", 0) == 0) {
        std::string k = p.substr(base.size() + 5);
        if (k.empty() || k.size() > 3 || k.find_first_not_of("0123456789") != std::string::npos) return false;
        hop = std::atoi(k.c_str());
        if (hop < 1 || hop > hops) return false;
    } else {
        return false;
    }
    if (hop == hops) {
        serve_file(app, msg, file, what);
        return true;
    }
    std::string scheme = app.opt.installer_redirect_scheme.empty() ? app.scheme : app.opt.installer_redirect_scheme;
    std::string to = scheme + "://" + app.opt.listen + ":" + std::to_string(app.opt.port) + base + "/hop/" +
                     std::to_string(hop + 1);
    soup_server_message_set_redirect(msg, SOUP_STATUS_FOUND, to.c_str());
    jvalue f = jvalue::object();
    f.set("file", what);
    f.set("hop", hop);
    f.set("to", to);
    journal_write(app.jr, "redirect", std::move(f));
    return true;
}

jvalue journal_params(const params& ps) {
    jvalue o = jvalue::object();
    for (auto& [k, v] : ps) {
        // handle_vproxy() journals the action as a field of its own.
        if (k == "action") continue;
        // The login code is masked, so the journal shows that one was sent but not which.
        o.set(k, k == "auth_code" ? jvalue("***") : jvalue(v));
    }
    return o;
}

// A reply held back by a "delay:" request fault. A client that gives up meanwhile finishes the
// message, which cancels the timer.
struct held_reply {
    SoupServerMessage* msg;
    // 0 means that no timer is pending.
    guint timer = 0;
    gulong finished_id = 0;
};

// The single way out for both endings, timer or client gone. It disconnects the handler and
// removes a pending timer before the struct is deleted, so the other ending cannot run on freed
// memory.
void held_release(held_reply* h, bool send) {
    if (h->timer) g_source_remove(h->timer);
    g_signal_handler_disconnect(h->msg, h->finished_id);
    if (send) soup_server_message_unpause(h->msg);
    g_object_unref(h->msg);
    delete h;
}

// The response must already be set when this is called: it just postpones sending, and nothing
// fills in the body later.
void hold_reply(SoupServerMessage* msg, double secs) {
    auto* h = new held_reply{SOUP_SERVER_MESSAGE(g_object_ref(msg))};
    soup_server_message_pause(msg);
    h->finished_id = g_signal_connect_swapped(msg, "finished", G_CALLBACK(+[](gpointer p) {
        held_release(static_cast<held_reply*>(p), false);
    }), h);
    // Converted to whole milliseconds: "delay:1.5" waits 1500.
    h->timer = g_timeout_add(guint(secs * 1000), [](gpointer p) -> gboolean {
        auto* hr = static_cast<held_reply*>(p);
        // This timer ends through its return value, so held_release() must not remove it as well.
        hr->timer = 0;
        held_release(hr, true);
        return G_SOURCE_REMOVE;
    }, h);
}

// A reply cut off by a "cut:" request fault: the status line and headers announce the whole
// body, only its first `bytes` go out, and the connection then stays open and silent until
// the client gives up (or a minute passes), as a stalled or truncating server would behave.
void cut_reply(SoupServerMessage* msg, size_t bytes) {
    SoupMessageBody* rb = soup_server_message_get_response_body(msg);
    // Joins the body that the action produced, to learn its full length for the header.
    GBytes* flat = soup_message_body_flatten(rb);
    gsize whole = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(flat, &whole));
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(whole) + "\r\n\r\n";
    // Taking the connection keeps the server from writing its own reply, which is why the header
    // is written by hand above.
    GIOStream* io = soup_server_message_steal_connection(msg);
    if (io) {
        GOutputStream* out = g_io_stream_get_output_stream(io);
        g_output_stream_write_all(out, head.data(), head.size(), nullptr, nullptr, nullptr);
        // With "cut:20" and a body of 100 bytes, the header announces 100 and 20 follow. A cut
        // beyond the end sends the whole body.
        g_output_stream_write_all(out, data, std::min<gsize>(bytes, whole), nullptr, nullptr, nullptr);
        g_output_stream_flush(out, nullptr, nullptr);
        // The stolen stream now belongs to this code; the timer holds the reference and gives it
        // up after closing.
        g_timeout_add_seconds(60, [](gpointer p) -> gboolean {
            auto* s = static_cast<GIOStream*>(p);
            g_io_stream_close(s, nullptr, nullptr);
            g_object_unref(s);
            return G_SOURCE_REMOVE;
        }, io);
    }
    // `data` points into these bytes, so they are released after the writes.
    g_bytes_unref(flat);
}

// The fault for this request of `action`, counting requests per action.
std::string request_fault(sim_app& app, const std::string& action) {
    auto it = app.sc.request_faults.find(action);
    // The first request gets index 0. With the list "drop", "ok", "delay:2", the first is dropped,
    // the second is normal, the third is delayed, and from the fourth on requests are normal
    // again.
    int n = app.action_counts[action]++;
    if (it == app.sc.request_faults.end() || n >= int(it->second.size())) return "ok";
    return it->second[size_t(n)];
}

void handle_action(sim_app& app, SoupServerMessage* msg, const std::string& action, const params& ps);

void handle_vproxy(sim_app& app, SoupServerMessage* msg, const std::string& path, const params& ps) {
    const std::string* action_p = param(ps, "action");
    std::string action = action_p ? *action_p : "";
    jvalue f = jvalue::object();
    f.set("method", soup_server_message_get_method(msg));
    f.set("path", path);
    f.set("action", action);
    f.set("params", journal_params(ps));
    f.set("peer", soup_server_message_get_remote_host(msg) ? soup_server_message_get_remote_host(msg) : "");
    // Written before faults are looked at, so a dropped request still appears in the journal.
    journal_write(app.jr, "request", std::move(f));
    ++app.requests;

    if (action.empty()) return respond_json(msg, error_reply(8057, "no action provided"));
    // Logins branch off before request_fault(), so they are neither counted there nor given a
    // fault; their delays come from the scenario's login settings.
    if (action == "visit_login") return handle_login(app, msg, ps);
    std::string fault = request_fault(app, action);
    if (fault != "ok") {
        jvalue f2 = jvalue::object();
        f2.set("action", action);
        f2.set("fault", fault);
        journal_write(app.jr, "request_fault", std::move(f2));
    }
    if (fault == "drop") {
        // No reply at all: the connection is taken from the server and closed.
        GIOStream* io = soup_server_message_steal_connection(msg);
        if (io) {
            g_io_stream_close(io, nullptr, nullptr);
            g_object_unref(io);
        }
        // Returns before handle_action(), so a dropped request changes nothing in the simulator.
        return;
    }
    handle_action(app, msg, action, ps);
    // The action has already run, so its effects stand even if the client gives up before it sees
    // the reply. The offsets 6 and 4 skip the prefixes "delay:" and "cut:".
    if (fault.rfind("delay:", 0) == 0) hold_reply(msg, std::strtod(fault.c_str() + 6, nullptr));
    if (fault.rfind("cut:", 0) == 0) cut_reply(msg, size_t(std::strtoull(fault.c_str() + 4, nullptr, 10)));
}

void handle_action(sim_app& app, SoupServerMessage* msg, const std::string& action, const params& ps) {
    // This replaces the effects as well as the answer: a scripted visit_end reply, for instance,
    // leaves the media running.
    if (auto it = app.sc.replies.find(action); it != app.sc.replies.end())
        return respond_scenario(msg, it->second, app);  // a scenario reply replaces the service

    const std::string* id = param(ps, "id");
    // An empty id counts as missing. The branches below that dereference `id` check this first.
    auto need_id = [&]() { return !id || id->empty(); };
    if (action == "version") {
        if (app.sc.version.is_null()) {
            jvalue v = jvalue::object();
            v.set("kestrin_client_min", "9.3.6");
            v.set("kestrin_client_url", app.base_url + app.sc.installer_url_path);
            v.set("time_zone", "America/Chicago");
            return respond_json(msg, v);
        }
        return respond_scenario(msg, app.sc.version, app);
    }
    if (action == "visit_rules") {
        if (!param(ps, "csn")) return respond_json(msg, error_reply(8058, "no csn provided"));
        jvalue r = ok_reply();
        r.set("visit_rules", "Visits are recorded.\nBe respectful.\nNo third parties may join.");
        return respond_json(msg, r);
    }
    if (action == "visit_end") return respond_json(msg, handle_visit_end(app, ps));
    if (action == "visit_remote_ports") return respond_json(msg, handle_remote_ports(app, ps));
    if (action == "visit_remote_log") {
        if (need_id()) return respond_json(msg, error_reply(8062, "no uuid provided"));
        // The log text needs no handling here, as handle_vproxy() has journalled the parameters.
        return respond_json(msg, ok_reply());
    }
    if (action == "vtest_receive") {
        if (need_id()) return respond_json(msg, error_reply(8062, "no uuid provided"));
        return respond_json(msg, vtest_receive_start(app, *id));
    }
    if (action == "vtest_send") {
        if (need_id()) return respond_json(msg, error_reply(8062, "no uuid provided"));
        const std::string* host = param(ps, "host");
        if (!host || host->empty()) return respond_json(msg, error_reply(8060, "no ports provided"));
        return respond_json(msg, vtest_send_start(app, *id, *host));
    }
    if (action == "vtest_echo") {
        if (need_id()) return respond_json(msg, error_reply(8062, "no uuid provided"));
        const std::string* a = param(ps, "ahost");
        const std::string* vh = param(ps, "vhost");
        if (!a || a->empty()) return respond_json(msg, error_reply(8060, "no ports provided"));
        // The video address is optional here, and an absent one is passed on as an empty string.
        return respond_json(msg, vtest_echo_start(app, *id, *a, vh ? *vh : std::string()));
    }
    if (action == "vtest_stop") {
        if (need_id()) return respond_json(msg, error_reply(8062, "no uuid provided"));
        return respond_json(msg, vtest_stop(app, *id));
    }
    respond_json(msg, error_reply(8053, "invalid action"));
}

jvalue state_json(sim_app& app) {
    jvalue s = jvalue::object();
    s.set("scenario", app.sc.name);
    s.set("requests", long(app.requests));
    jvalue vs = jvalue::array();
    for (auto& [code, v] : app.visits) {
        jvalue o = jvalue::object();
        o.set("csn", v->csn);
        // Counts the polls still held, which can include one that has ended but was not yet
        // removed by visit_tick().
        o.set("polls_open", long(v->polls.size()));
        o.set("polls_opened", v->polls_opened);
        o.set("outbox", long(v->outbox.size()));
        o.set("remote_ports", v->ports_at > 0);
        o.set("audio_host", v->audio_host);
        o.set("video_host", v->video_host);
        vs.push(std::move(o));
    }
    s.set("visits", std::move(vs));
    return s;
}

void handle_sim(sim_app& app, SoupServerMessage* msg, const std::string& path, const params& ps) {
    jvalue f = jvalue::object();
    f.set("path", path);
    f.set("params", journal_params(ps));
    journal_write(app.jr, "control", std::move(f));
    if (path == "/sim/state") return respond_json(msg, state_json(app));
    if (path == "/sim/push") {
        const std::string* text = param(ps, "json");
        jvalue obj;
        std::string err;
        // The null check comes first because the text is dereferenced right after it. Arrays and
        // plain values are refused, since the message has to carry members.
        if (!text || !parse(*text, obj, &err) || !obj.is_object())
            return respond_json(msg, error_reply(8001, "json= must hold one JSON object"));
        framing fr = app.sc.frame;
        // Names other than these two leave the scenario's framing in force.
        if (const std::string* fs = param(ps, "framing")) {
            if (*fs == "crlf") fr = framing::crlf;
            else if (*fs == "one_line") fr = framing::one_line;
        }
        visit_push(app, obj, fr);
        return respond_json(msg, ok_reply());
    }
    if (path == "/sim/stop") {
        // A shortcut for a push of visit_stop; like other pushes, it goes to the visits that were
        // not refused.
        jvalue obj = jvalue::object();
        obj.set("action", "visit_stop");
        const std::string* reason = param(ps, "reason");
        obj.set("reason", reason ? *reason : std::string("Visit ended by the facility."));
        visit_push(app, obj, app.sc.frame);
        return respond_json(msg, ok_reply());
    }
    if (path == "/sim/quit") {
        respond_json(msg, ok_reply());
        g_main_loop_quit(app.loop);
        return;
    }
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
}

void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto& app = *static_cast<sim_app*>(data);
    std::string p = path ? path : "";
    if (std::strcmp(soup_server_message_get_method(msg), "GET") != 0) {
        soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
        return;
    }
    GUri* uri = soup_server_message_get_uri(msg);
    params ps = parse_query(g_uri_get_query(uri));
    if (p == "/vproxy" || p == "/vproxy/") return handle_vproxy(app, msg, p, ps);
    if (p.rfind("/sim/", 0) == 0) return handle_sim(app, msg, p, ps);
    std::string inst = app.opt.installer.empty() ? app.sc.installer_path : app.opt.installer;
    std::string sig = app.opt.installer_sig.empty() ? app.sc.installer_sig_path : app.opt.installer_sig;
    const std::string& base = app.sc.installer_url_path;
    if (serve_redirected(app, msg, p, base, app.opt.installer_redirects, inst, "installer")) return;
    if (serve_redirected(app, msg, p, base + ".sig", app.opt.signature_redirects, sig, "signature")) return;
    jvalue f = jvalue::object();
    f.set("path", p);
    journal_write(app.jr, "not_found", std::move(f));
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "not found\n", 10);
}

}  // namespace

void visit_push(sim_app& app, jvalue msg, framing f) {
    const timeline_event* ev = make_event({std::move(msg)}, f, false);
    for (auto& [code, v] : app.visits) {
        // Refused visits get no pushes, and a visit with a full outbox misses this one, as nothing
        // queues it again later.
        if (v->outcome_only || v->outbox.size() >= max_outbox) continue;
        v->outbox.push_back(ev);
        // Sends at once where a poll is live; otherwise the message waits in the outbox for the
        // next poll.
        visit_tick(app, *v, mono_now());
    }
}

void visits_tick(sim_app& app) {
    // One clock reading serves the whole round, so visits are compared against the same moment.
    double now = mono_now();
    for (auto& [code, v] : app.visits) visit_tick(app, *v, now);
}

bool server_start(sim_app& app, std::string& error) {
    GError* err = nullptr;
    // Either option alone selects HTTPS, and a pair that cannot be loaded is reported as an error,
    // not replaced by plain HTTP.
    if (!app.opt.cert.empty() || !app.opt.key.empty()) {
        GTlsCertificate* cert = g_tls_certificate_new_from_files(app.opt.cert.c_str(), app.opt.key.c_str(), &err);
        if (!cert) {
            error = std::string("certificate: ") + err->message;
            g_error_free(err);
            return false;
        }
        // The trailing space in the header value makes libsoup append its own name and version.
        app.server = soup_server_new("server-header", "facility-sim ", "tls-certificate", cert, nullptr);
        g_object_unref(cert);
        app.scheme = "https";
    } else {
        app.server = soup_server_new("server-header", "facility-sim ", nullptr);
        app.scheme = "http";
    }
    if (!app.server) {
        error = "cannot create the HTTP server (TLS backend missing?)";
        return false;
    }
    // No path is given, so this one handler receives the requests for the whole server and does
    // the routing itself.
    soup_server_add_handler(app.server, nullptr, on_request, &app, nullptr);
    GInetAddress* ia = g_inet_address_new_from_string(app.opt.listen.c_str());
    GSocketAddress* sa = g_inet_socket_address_new(ia, guint16(app.opt.port));
    g_object_unref(ia);
    SoupServerListenOptions lo = app.scheme == "https" ? SOUP_SERVER_LISTEN_HTTPS : SoupServerListenOptions(0);
    gboolean ok = soup_server_listen(app.server, sa, lo, &err);
    g_object_unref(sa);
    if (!ok) {
        error = std::string("listen: ") + err->message;
        g_error_free(err);
        return false;
    }
    // The port is read back because a configured 0 lets the system pick one. base_url, the
    // installer redirects and the "${base}" marker depend on the real number.
    GSList* uris = soup_server_get_uris(app.server);
    int port = app.opt.port;
    if (uris) port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    app.opt.port = port;
    app.base_url = app.scheme + "://" + app.opt.listen + ":" + std::to_string(port);
    return true;
}

void server_stop(sim_app& app) {
    for (auto& [code, v] : app.visits)
        for (auto& p : v->polls) {
            // The polls are completed and detached before the server disconnects, so signals
            // raised while it closes do not reach objects about to be freed.
            poll_finish(*p);
            poll_detach(*p);
            p->done = true;
        }
    if (app.server) {
        soup_server_disconnect(app.server);
        g_object_unref(app.server);
        app.server = nullptr;
    }
    // The receive pipelines must stop before the visits are cleared, because their probes count
    // into the visits. Senders are not touched here; media_stop_all() ends those.
    for (auto& [code, v] : app.visits) media_recv_stop(app, *v);
    app.visits.clear();
}

}  // namespace sim
