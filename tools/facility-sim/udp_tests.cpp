// UDP test services of the network and echo tests: an upload counter, a download stream
// and an echo, each per station id, ended by vtest_stop or by its own time limit.
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "sim.h"

namespace sim {

namespace {

std::mt19937& rng() {
    static std::mt19937 r(std::random_device{}());
    return r;
}

// Draws anew on each call, so ask once per datagram. A loss of 0.25 drops about one in four; zero
// or less drops none and skips the draw.
bool lost(const sim_app& app) {
    if (app.sc.loss <= 0) return false;
    return std::uniform_real_distribution<double>(0, 1)(rng()) < app.sc.loss;
}

constexpr gint upload_rcvbuf = 1 << 20;  // doubled by the kernel for its bookkeeping

double echo_limit(const sim_app& app) { return app.opt.echo_limit >= 0 ? app.opt.echo_limit : app.sc.echo_limit; }

// Finds or creates the session for an id. Each session is allocated separately from the map, so
// the raw addresses given to readers, timers and queue entries stay valid until it is erased.
vtest& session(sim_app& app, const std::string& id) {
    auto& t = app.vtests[id];
    if (!t) {
        t = std::make_unique<vtest>();
        t->app = &app;
        t->id = id;
    }
    return *t;
}

// Prefers the shared STUN socket when outgoing_socket provides one, otherwise the test's own, so
// download and echo pick their source port in one place. Returns false without a socket or on a
// failed send; the echo counters rely on that.
bool send_to(sim_app& app, GSocket* own, GSocketAddress* to, const char* data, size_t len) {
    GSocket* s = outgoing_socket(app);
    if (!s) s = own;
    if (!s) return false;
    return g_socket_send_to(s, to, data, len, nullptr, nullptr) >= 0;
}

// Call it before clear_session: a group is written when its flag is set or its socket or address
// is still held, so a test that was just stopped still gets its numbers. Kilobytes are whole
// units: 1536 bytes show as 1.
void journal_counts(sim_app& app, vtest& t, const char* event) {
    jvalue f = jvalue::object();
    f.set("id", t.id);
    if (t.receiving || t.recv_sock) {
        f.set("received_bytes", long(t.received_bytes));
        f.set("received_packets", long(t.received_packets));
        f.set("received_kb", long(t.received_bytes / 1024));
    }
    if (t.sending || t.send_to) {
        f.set("sent_bytes", long(t.sent_bytes));
        f.set("sent_packets", long(t.sent_packets));
        f.set("sent_kb", long(t.sent_bytes / 1024));
        f.set("send_lost", long(t.send_lost));
    }
    if (t.echoing || t.echo_audio) {
        f.set("echoed_audio", long(t.echoed_audio));
        f.set("echoed_video", long(t.echoed_video));
        f.set("echo_lost", long(t.echo_lost));
    }
    journal_write(app.jr, event, std::move(f));
    // Remembers the total just written, so vtests_tick stays quiet until a counter moves. Keep
    // this sum equal to the one there.
    t.reported = t.received_bytes + t.sent_bytes + t.echoed_audio + t.echoed_video + t.echo_lost + t.dropped;
}

// ---- vtest_receive ---------------------------------------------------------------------

void on_upload(void* user, const char*, size_t len, GSocketAddress*) {
    auto& t = *static_cast<vtest*>(user);
    sim_app& app = *t.app;
    if (!t.receiving) return;
    if (lost(app)) {
        ++t.dropped;
        return;
    }
    if (app.sc.receive_kbps > 0) {
        // A slow line: no more than the rate allows since the start is counted.
        double allowed = (mono_now() - t.recv_started) * app.sc.receive_kbps * 1024 + 2048;
        // With receive_kbps at 100, half a second allows 51200 + 2048 = 53248 bytes; a datagram
        // that would pass that counts as dropped. The constant 2048 lets the first datagrams in
        // when almost no time has passed.
        if (double(t.received_bytes + len) > allowed) {
            ++t.dropped;
            return;
        }
    }
    t.received_bytes += len;
    ++t.received_packets;
}

// ---- vtest_send ------------------------------------------------------------------------

gboolean on_send_tick(gpointer data) {
    auto& t = *static_cast<vtest*>(data);
    sim_app& app = *t.app;
    double now = mono_now();
    if (!t.sending) return G_SOURCE_REMOVE;
    // The window runs from the start request, so the initial delay uses up part of it. The timer
    // id is zeroed because G_SOURCE_REMOVE ends the source, and stop_send must not remove an id
    // that is gone.
    if (now - t.send_started > app.sc.send_window) {
        t.sending = false;
        t.send_timer = 0;
        journal_counts(app, t, "vtest_send_done");
        return G_SOURCE_REMOVE;
    }
    if (now < t.send_begin) return G_SOURCE_CONTINUE;  // the line's extra delay
    // The amount due is computed from the beginning, not per tick, so a late tick catches up, by
    // at most 64 datagrams at a time. With send_kbps at 100, 10 ms make 1024 bytes due: 1000-byte
    // datagrams go out at 0 and 1000 bytes sent, and the loop stops at 2000.
    double due_bytes = (now - t.send_begin) * app.sc.send_kbps * 1024;
    std::string payload(size_t(app.sc.datagram), '\0');
    for (int n = 0; n < 64 && double(t.sent_bytes) < due_bytes; ++n) {
        payload[0] = char('A' + (t.sent_packets % 26));
        // Counted before the loss draw, so a lost datagram still uses its share of the rate and is
        // not made up for.
        t.sent_bytes += payload.size();
        ++t.sent_packets;
        if (lost(app)) {
            ++t.send_lost;
            continue;
        }
        send_to(app, t.send_sock.get(), t.send_to.get(), payload.data(), payload.size());
    }
    return G_SOURCE_CONTINUE;
}

// ---- vtest_echo ------------------------------------------------------------------------

gboolean on_echo_queue(gpointer data);

// Sends a received datagram to the address registered for its kind, not back to its sender.
// Without a delay it leaves at once; otherwise a copy waits in the queue shared by the sessions.
void echo_one(vtest& t, bool video, const char* data, size_t len) {
    sim_app& app = *t.app;
    if (!t.echoing) return;
    if (lost(app)) {
        ++t.echo_lost;
        return;
    }
    GSocketAddress* to = video ? t.echo_vhost.get() : t.echo_ahost.get();
    GSocket* own = video ? t.echo_video.get() : t.echo_audio.get();
    if (!to) return;
    if (app.sc.delay_ms <= 0) {
        if (send_to(app, own, to, data, len)) ++(video ? t.echoed_video : t.echoed_audio);
        return;
    }
    if (app.echo_queue.size() >= max_echo_queue) {
        ++t.echo_lost;  // a full line drops
        return;
    }
    app.echo_queue.push_back({mono_now() + app.sc.delay_ms / 1000, std::string(data, len),
                              gobj<GSocketAddress>(G_SOCKET_ADDRESS(g_object_ref(to))), video, &t});
    if (!app.echo_timer) app.echo_timer = g_timeout_add(1, on_echo_queue, &app);
}

void on_echo_audio(void* user, const char* data, size_t len, GSocketAddress*) {
    echo_one(*static_cast<vtest*>(user), false, data, len);
}

void on_echo_video(void* user, const char* data, size_t len, GSocketAddress*) {
    echo_one(*static_cast<vtest*>(user), true, data, len);
}

// Drains in arrival order and looks only at the front, so an entry not yet due holds back those
// behind it. A tick that finds the queue empty ends the timer and zeroes its id, which lets
// echo_one start a new one.
gboolean on_echo_queue(gpointer data) {
    auto& app = *static_cast<sim_app*>(data);
    if (app.echo_queue.empty()) {
        app.echo_timer = 0;
        return G_SOURCE_REMOVE;
    }
    double now = mono_now();
    int n = 0;
    while (!app.echo_queue.empty() && app.echo_queue.front().due <= now && n++ < 1024) {
        pending_echo& e = app.echo_queue.front();
        vtest& t = *e.t;
        GSocket* own = e.video ? t.echo_video.get() : t.echo_audio.get();
        if (t.echoing && send_to(app, own, e.to.get(), e.data.data(), e.data.size()))
            ++(e.video ? t.echoed_video : t.echoed_audio);
        app.echo_queue.pop_front();
    }
    return G_SOURCE_CONTINUE;
}

void stop_receive(vtest& t) {
    t.receiving = false;
    udp_reader_stop(t.recv_reader);
}

void stop_send(vtest& t) {
    t.sending = false;
    if (t.send_timer) g_source_remove(t.send_timer);
    t.send_timer = 0;
}

// Queued entries point to the session without owning it, so they are dropped here; left behind,
// they would have on_echo_queue follow a dangling pointer once the session is erased.
void stop_echo(sim_app& app, vtest& t) {
    t.echoing = false;
    udp_reader_stop(t.echo_audio_reader);
    udp_reader_stop(t.echo_video_reader);
    std::erase_if(app.echo_queue, [&](const pending_echo& e) { return e.t == &t; });
}

// Returns a session to its blank state. The start functions call it first, so a new test replaces
// an earlier one under the same id, whatever its kind. Readers and the timer stop before their
// sockets are released; counters are lost, so journal them beforehand.
void clear_session(sim_app& app, vtest& t) {
    stop_receive(t);
    stop_send(t);
    stop_echo(app, t);
    t.recv_sock.reset();
    t.send_to.reset();
    t.send_sock.reset();
    t.echo_audio.reset();
    t.echo_video.reset();
    t.echo_ahost.reset();
    t.echo_vhost.reset();
    t.received_bytes = t.received_packets = t.dropped = 0;
    t.sent_bytes = t.sent_packets = t.send_lost = 0;
    t.echoed_audio = t.echoed_video = t.echo_lost = 0;
    t.reported = 0;
}

jvalue error_reply(int code, const char* text) {
    jvalue r = jvalue::object();
    r.set("return_code", code);
    r.set("return_text", text);
    return r;
}

// A known id passes even when the table is full, because its session is reused and adds no entry.
bool room_for(sim_app& app, const std::string& id) {
    return app.vtests.count(id) || app.vtests.size() < size_t(max_vtests);
}

}  // namespace

// A negative option defers to the scenario, 0 forces the shared socket off and a positive value
// on. The socket is bound on first need and kept by the app, so callers must not release it. On
// null, send_to falls back to the test's own socket.
GSocket* outgoing_socket(sim_app& app) {
    bool from_stun = app.opt.send_from_stun >= 0 ? app.opt.send_from_stun != 0 : app.sc.send_from_stun;
    if (!from_stun) return nullptr;
    if (!app.stun_sock) {
        std::string err;
        app.stun_sock.reset(udp_bind(app.opt.listen, app.opt.stun_port, true, err));
        jvalue f = jvalue::object();
        f.set("port", app.opt.stun_port);
        if (!app.stun_sock) f.set("error", err);
        journal_write(app.jr, "stun_twin", std::move(f));
    }
    return app.stun_sock.get();
}

jvalue vtest_receive_start(sim_app& app, const std::string& id) {
    if (!room_for(app, id)) return error_reply(8063, "too many tests running");
    vtest& t = session(app, id);
    clear_session(app, t);
    std::string err;
    t.recv_sock.reset(udp_bind(app.opt.listen, 0, false, err));
    if (!t.recv_sock) return error_reply(8001, "cannot open a test port");
    // An upload comes in bursts while the main loop may be busy elsewhere; the default
    // buffer holds only about a hundred datagrams. A server taking a speed test sizes it
    // for the burst (the kernel caps the request at net.core.rmem_max).
    g_socket_set_option(t.recv_sock.get(), SOL_SOCKET, SO_RCVBUF, upload_rcvbuf, nullptr);
    // Read back because the kernel decides: the 1048576 bytes asked for show as 2097152 when
    // granted in full, and as less when capped.
    gint rcvbuf = 0;
    g_socket_get_option(t.recv_sock.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, nullptr);
    t.receiving = true;
    t.recv_started = mono_now();
    udp_reader_start(t.recv_reader, t.recv_sock.get(), on_upload, &t);
    int port = udp_local_port(t.recv_sock.get());
    jvalue f = jvalue::object();
    f.set("id", id);
    f.set("port", port);
    f.set("rcvbuf", rcvbuf);
    journal_write(app.jr, "vtest_receive", std::move(f));
    jvalue r = jvalue::object();
    r.set("return_code", 0);
    r.set("port", port);
    return r;
}

jvalue vtest_send_start(sim_app& app, const std::string& id, const std::string& host) {
    if (!room_for(app, id)) return error_reply(8063, "too many tests running");
    // Parsed before the session is touched, so a bad address leaves a test already running under
    // this id undisturbed.
    GSocketAddress* to = parse_host_port(host);
    if (!to) return error_reply(8060, "host is not address:port");
    vtest& t = session(app, id);
    clear_session(app, t);
    t.send_to.reset(to);
    std::string err;
    t.send_sock.reset(udp_bind(app.opt.listen, 0, false, err));
    if (!t.send_sock) {
        clear_session(app, t);
        return error_reply(8001, "cannot open a test port");
    }
    t.sending = true;
    t.send_started = mono_now();
    t.send_begin = t.send_started + app.sc.delay_ms / 1000;
    t.send_timer = g_timeout_add(10, on_send_tick, &t);
    jvalue f = jvalue::object();
    f.set("id", id);
    f.set("host", host);
    f.set("kbps", app.sc.send_kbps);
    f.set("from_stun_port", outgoing_socket(app) != nullptr);
    journal_write(app.jr, "vtest_send", std::move(f));
    jvalue r = jvalue::object();
    r.set("return_code", 0);
    return r;
}

jvalue vtest_echo_start(sim_app& app, const std::string& id, const std::string& ahost,
                        const std::string& vhost) {
    if (!room_for(app, id)) return error_reply(8063, "too many tests running");
    GSocketAddress* a = parse_host_port(ahost);
    if (!a) return error_reply(8060, "ahost is not address:port");
    GSocketAddress* v = nullptr;
    if (!vhost.empty() && !(v = parse_host_port(vhost))) {
        g_object_unref(a);
        return error_reply(8060, "vhost is not address:port");
    }
    vtest& t = session(app, id);
    clear_session(app, t);
    t.echo_ahost.reset(a);
    t.echo_vhost.reset(v);
    std::string err;
    t.echo_audio.reset(udp_bind(app.opt.listen, 0, false, err));
    if (v) t.echo_video.reset(udp_bind(app.opt.listen, 0, false, err));
    // The echo starts with all the ports it needs or not at all: if one bind fails, clear_session
    // closes the other socket.
    if (!t.echo_audio || (v && !t.echo_video)) {
        clear_session(app, t);
        return error_reply(8001, "cannot open echo ports");
    }
    t.echoing = true;
    t.echo_started = mono_now();
    udp_reader_start(t.echo_audio_reader, t.echo_audio.get(), on_echo_audio, &t);
    if (t.echo_video) udp_reader_start(t.echo_video_reader, t.echo_video.get(), on_echo_video, &t);
    int ap = udp_local_port(t.echo_audio.get());
    int vp = t.echo_video ? udp_local_port(t.echo_video.get()) : 0;
    jvalue f = jvalue::object();
    f.set("id", id);
    f.set("ahost", ahost);
    if (v) f.set("vhost", vhost);
    f.set("audio_port", ap);
    f.set("video_port", vp);
    f.set("limit_secs", echo_limit(app));
    f.set("from_stun_port", outgoing_socket(app) != nullptr);
    journal_write(app.jr, "vtest_echo", std::move(f));
    jvalue r = jvalue::object();
    r.set("return_code", 0);
    r.set("audio_port", ap);
    r.set("video_port", vp);
    return r;
}

// An unknown id is journaled as not running but still answered with return code 0, so a repeated
// stop succeeds.
jvalue vtest_stop(sim_app& app, const std::string& id) {
    jvalue r = jvalue::object();
    r.set("return_code", 0);
    auto it = app.vtests.find(id);
    if (it == app.vtests.end()) {
        jvalue f = jvalue::object();
        f.set("id", id);
        f.set("running", false);
        journal_write(app.jr, "vtest_stop", std::move(f));
        return r;
    }
    vtest& t = *it->second;
    if (t.recv_sock) r.set("vtest_received_kb", long(t.received_bytes / 1024));
    if (t.send_to) r.set("vtest_sent_kb", long(t.sent_bytes / 1024));
    // The order matters: traffic stops so that the counts are final, they are journaled while the
    // held sockets still show which groups apply, and only then is the session cleared and erased.
    stop_receive(t);
    stop_send(t);
    stop_echo(app, t);
    journal_counts(app, t, "vtest_stop");
    clear_session(app, t);
    app.vtests.erase(it);
    return r;
}

void vtests_tick(sim_app& app) {
    double now = mono_now();
    for (auto& [id, tp] : app.vtests) {
        vtest& t = *tp;
        // An expired echo keeps its counts and sockets until it is stopped, restarted or cleared.
        // Its flag is now false, so it expires only once.
        if (t.echoing && now - t.echo_started > echo_limit(app)) {
            stop_echo(app, t);
            journal_counts(app, t, "vtest_echo_done");
            continue;
        }
        uint64_t sum = t.received_bytes + t.sent_bytes + t.echoed_audio + t.echoed_video + t.echo_lost + t.dropped;
        if (sum != t.reported) journal_counts(app, t, "udp_count");
    }
}

void vtests_clear(sim_app& app) {
    // Sessions are cleared while they still exist, since readers and send timers hold their
    // addresses; emptying the map first would leave those pointers dangling.
    for (auto& [id, t] : app.vtests) clear_session(app, *t);
    app.vtests.clear();
    app.echo_queue.clear();
    if (app.echo_timer) g_source_remove(app.echo_timer);
    app.echo_timer = 0;
}

}  // namespace sim
