// Journal, scenario files and the UDP socket helpers shared by the services.
#include <sys/socket.h>
#include <linux/filter.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim.h"

namespace sim {

// Monotonic microseconds as seconds. Use this clock for intervals, because the system clock can be
// stepped while a run is in progress. wall_now is for timestamps that must match other logs.
double mono_now() { return double(g_get_monotonic_time()) / 1e6; }
double wall_now() { return double(g_get_real_time()) / 1e6; }

// ---- journal ---------------------------------------------------------------------------

bool journal_open(journal& j, const std::string& path) {
    // The zero point for the "mono" field of each journal line. It is set before the path is
    // examined, so it holds for standard output and files alike.
    j.t0 = mono_now();
    if (path.empty() || path == "-") {
        j.out = stdout;
        // Standard output is borrowed, not owned: journal_close must leave it open for the rest of
        // the process.
        j.own = false;
        return true;
    }
    // Append mode, so a second run with the same path adds to the earlier lines instead of erasing
    // them.
    j.out = std::fopen(path.c_str(), "a");
    j.own = j.out != nullptr;
    return j.out != nullptr;
}

void journal_close(journal& j) {
    // Closes only a file that journal_open opened itself. Clearing out afterwards turns later
    // journal_write calls into no-ops and makes a second close harmless.
    if (j.own && j.out) std::fclose(j.out);
    j.out = nullptr;
}

void journal_write(journal& j, const char* event, jvalue fields) {
    // A journal that is closed or failed to open drops events silently, so callers need no check
    // of their own.
    if (!j.out) return;
    jvalue line = jvalue::object();
    // Both times are rounded to milliseconds: 12.34567 becomes 12345.67, rounds to 12346 and is
    // stored as 12.346.
    line.set("t", std::round(wall_now() * 1000) / 1000);
    line.set("mono", std::round((mono_now() - j.t0) * 1000) / 1000);
    line.set("event", event);
    // Extra fields are merged into the top level of the line, after t, mono and event. Anything
    // that is not an object is ignored. fields is taken by value, so its members can be moved out.
    if (fields.is_object())
        for (auto& [k, v] : fields.members) line.set(k, std::move(v));
    std::string text = to_line(line);
    text += '\n';
    // One write per line, flushed at once, so a reader never sees half a line for long.
    std::fwrite(text.data(), 1, text.size(), j.out);
    std::fflush(j.out);
}

// ---- scenario --------------------------------------------------------------------------

namespace {

// Reads the whole file as bytes. False means it could not be opened; an empty file still returns
// true with empty text, and it is then up to the JSON parser to judge it.
bool read_file(const std::string& path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    out = ss.str();
    return true;
}

bool parse_framing(const jvalue* v, framing& f, std::string& error) {
    // An absent key leaves f as the caller set it, which is how a timeline entry inherits the
    // scenario's framing. A value that is present but not a string becomes "" and is rejected
    // below as unknown.
    if (!v) return true;
    std::string s = v->is_string() ? v->str : "";
    if (s == "brace_line") f = framing::brace_line;
    else if (s == "crlf") f = framing::crlf;
    else if (s == "one_line") f = framing::one_line;
    else {
        error = "unknown framing '" + s + "' (brace_line, crlf, one_line)";
        return false;
    }
    return true;
}

}  // namespace

namespace {

// Builds an event that carries one message. The at value is in seconds, counted from the moment
// named by after, either "login" or "remote_ports".
timeline_event message_at(const char* after, double at, jvalue msg, framing f) {
    timeline_event ev;
    ev.after = after;
    ev.at = at;
    ev.frame = f;
    ev.send.push_back(std::move(msg));
    return ev;
}

// The course of an ordinary visit, for scenarios that only change something else.
void default_timeline(scenario& sc) {
    // Visit info goes out at login. The remaining three messages count from the remote_ports
    // moment: verify at 1 s, start at 2 s, stop at the end. This reads sc.seconds and sc.frame, so
    // both must be final before the call.
    jvalue info = jvalue::object();
    info.set("action", "visit_info");
    jvalue verify = jvalue::object();
    verify.set("action", "verify_start");
    jvalue start = jvalue::object();
    start.set("action", "visit_start");
    start.set("seconds", sc.seconds);
    jvalue stop = jvalue::object();
    stop.set("action", "visit_stop");
    stop.set("reason", "Your visit has ended.");
    sc.timeline.push_back(message_at("login", 0, std::move(info), sc.frame));
    sc.timeline.push_back(message_at("remote_ports", 1, std::move(verify), sc.frame));
    sc.timeline.push_back(message_at("remote_ports", 2, std::move(start), sc.frame));
    // The 2 added here is the offset of visit_start, so the stop comes a full visit length after
    // the start. With seconds = 60, start is sent at 2 and stop at 62.
    sc.timeline.push_back(message_at("remote_ports", double(sc.seconds) + 2, std::move(stop), sc.frame));
}

}  // namespace

// Lays a JSON document over sc: a key that is missing keeps the value sc already had. Sections are
// applied as they are read, so after a false return sc may be partly changed and should be
// discarded. The order matters too: login framing and visit seconds have to be read before the
// timeline is built.
bool scenario_from_json(const jvalue& doc, scenario& sc, std::string& error) {
    if (!doc.is_object()) {
        error = "a scenario is a JSON object";
        return false;
    }
    // Supplies a default rejection before the document is read, so login.reject below can still
    // replace it as a whole.
    if (sc.login_reject.is_null()) {
        sc.login_reject = jvalue::object();
        sc.login_reject.set("return_code", 8051);
        sc.login_reject.set("return_text", "no visit found");
    }
    sc.name = doc.get_string("name", sc.name);
    if (const jvalue* v = doc.get("version")) sc.version = *v;
    if (const jvalue* r = doc.get("replies"); r && r->is_object())
        for (auto& [k, v] : r->members) sc.replies[k] = v;
    if (const jvalue* r = doc.get("request_faults"); r && r->is_object())
        for (auto& [k, v] : r->members) {
            std::vector<std::string> steps;
            for (auto& st : v.items) {
                // A step that is not a string becomes "", which matches none of the accepted forms
                // and so fails the load.
                std::string x = st.is_string() ? st.str : "";
                // rfind(prefix, 0) can match only at position 0, so it is a starts-with test.
                // "delay:0.5" passes while "delay:0" and "delay:" fail, since both read as 0.
                // "cut:12" passes; "cut:" has no digits and "cut:1a" has a stray letter, so both
                // fail.
                bool ok = x == "ok" || x == "drop" ||
                          (x.rfind("delay:", 0) == 0 && std::strtod(x.c_str() + 6, nullptr) > 0) ||
                          (x.rfind("cut:", 0) == 0 && x.size() > 4 &&
                           x.find_first_not_of("0123456789", 4) == std::string::npos);
                if (!ok) {
                    error = "request_faults." + k + ": \"ok\", \"drop\", \"delay:SECONDS\" or \"cut:BYTES\", not '" + x + "'";
                    return false;
                }
                steps.push_back(x);
            }
            // Stored once the full list for this key has passed, replacing any earlier list under
            // the same key. The steps keep their order from the file.
            sc.request_faults[k] = std::move(steps);
        }
    if (const jvalue* l = doc.get("login"); l && l->is_object()) {
        if (const jvalue* a = l->get("accept")) {
            // Giving accept replaces the default list instead of adding to it. It may be one
            // string or an array of strings; array entries of other types are skipped, and an
            // empty array leaves nothing in the list.
            sc.accept.clear();
            if (a->is_string()) sc.accept.push_back(a->str);
            for (auto& c : a->items)
                if (c.is_string()) sc.accept.push_back(c.str);
        }
        if (const jvalue* o = l->get("outcome")) {
            // An object becomes the login outcome itself. The string "visit" leaves login_outcome
            // as it was, and any other value is an error.
            if (o->is_object()) sc.login_outcome = *o;
            else if (!(o->is_string() && o->str == "visit")) {
                error = "login.outcome is \"visit\" or a reply object";
                return false;
            }
        }
        if (const jvalue* o = l->get("reject"); o && o->is_object()) sc.login_reject = *o;
        sc.login_delay = l->get_number("delay", sc.login_delay);
        sc.never_answer = l->get_bool("never_answer", sc.never_answer);
        sc.close_after_each = l->get_bool("close_after_each", sc.close_after_each);
        sc.keepalive = l->get_number("keepalive", sc.keepalive);
        // Has to run before the timeline section, where each event starts from sc.frame.
        if (!parse_framing(l->get("framing"), sc.frame, error)) return false;
    }
    if (const jvalue* v = doc.get("visit"); v && v->is_object()) {
        sc.csn = v->get_int("csn", sc.csn);
        sc.seconds = v->get_int("seconds", sc.seconds);
    }
    if (const jvalue* t = doc.get("timeline")) {
        if (!t->is_array()) {
            error = "timeline is an array";
            return false;
        }
        // Clears whatever sc held, so the document's timeline stands alone. An empty array
        // therefore gives a scenario with no events, which differs from leaving the key out.
        sc.timeline.clear();
        for (auto& e : t->items) {
            if (!e.is_object()) {
                error = "timeline entries are objects";
                return false;
            }
            timeline_event ev;
            // The scenario's framing is the starting value; an entry's own "framing" key overrides
            // it below for that entry alone.
            ev.frame = sc.frame;
            ev.after = e.get_string("after", "login");
            if (ev.after != "login" && ev.after != "remote_ports") {
                error = "timeline 'after' is \"login\" or \"remote_ports\"";
                return false;
            }
            ev.at = e.get_number("at", 0);
            if (const jvalue* s = e.get("send")) {
                // "send" takes a single message object or an array of messages, and array order is
                // kept.
                if (s->is_object()) ev.send.push_back(*s);
                for (auto& m : s->items) ev.send.push_back(m);
            }
            if (const jvalue* r = e.get("raw"); r && r->is_string()) {
                ev.raw = r->str;
                // Kept apart from the text so that an empty raw string can be told from no raw
                // string.
                ev.has_raw = true;
            }
            if (!parse_framing(e.get("framing"), ev.frame, error)) return false;
            ev.silence = e.get_number("silence", 0);
            ev.close = e.get_bool("close", false);
            ev.flood = e.get_number("flood", 0);
            if (ev.flood < 0 || ev.flood > max_flood) {
                error = "timeline 'flood' is 0 to 4 GiB";
                return false;
            }
            // The cast cuts off fractions before the range test: 2.9 becomes 2, while 0.5 becomes
            // 0 and is refused.
            ev.repeat = long(e.get_number("repeat", 1));
            if (ev.repeat < 1 || ev.repeat > 10000000) {
                error = "timeline 'repeat' is 1 to 10000000";
                return false;
            }
            sc.timeline.push_back(std::move(ev));
        }
    }
    // Tests for the key, not for an empty list, so "timeline": [] stays empty and does not get the
    // ordinary visit. Placed after the visit section because the stop time depends on sc.seconds.
    if (!doc.has("timeline")) default_timeline(sc);
    if (const jvalue* u = doc.get("udp"); u && u->is_object()) {
        sc.send_kbps = u->get_number("send_kbps", sc.send_kbps);
        sc.receive_kbps = u->get_number("receive_kbps", sc.receive_kbps);
        // Out-of-range network values here are pulled to the nearest limit instead of failing the
        // load: a loss of 1.5 becomes 1.0, and a datagram of 9000 becomes 1400.
        sc.loss = std::clamp(u->get_number("loss", sc.loss), 0.0, 1.0);
        sc.delay_ms = std::clamp(u->get_number("delay_ms", sc.delay_ms), 0.0, 10000.0);
        sc.echo_limit = u->get_number("echo_limit", sc.echo_limit);
        sc.send_window = std::clamp(u->get_number("send_window", sc.send_window), 0.0, max_send_window);
        sc.datagram = int(std::clamp(u->get_number("datagram", sc.datagram), 2.0, 1400.0));
        sc.send_from_stun = u->get_bool("send_from_stun", sc.send_from_stun);
    }
    if (const jvalue* m = doc.get("media"); m && m->is_object()) sc.media = m->get_bool("send", sc.media);
    if (const jvalue* i = doc.get("installer"); i && i->is_object()) {
        sc.installer_path = i->get_string("path", sc.installer_path);
        sc.installer_sig_path = i->get_string("sig", sc.installer_sig_path);
        sc.installer_url_path = i->get_string("url_path", sc.installer_url_path);
        sc.installer_length = i->get_bool("content_length", sc.installer_length);
        // The empty test comes first so that [0] is read only from a non-empty path. The two
        // prefixes differ: "/vproxy" also refuses longer names such as "/vproxy2", while "/sim/"
        // needs its slash, so "/simple" is accepted.
        if (sc.installer_url_path.empty() || sc.installer_url_path[0] != '/' ||
            sc.installer_url_path.rfind("/vproxy", 0) == 0 || sc.installer_url_path.rfind("/sim/", 0) == 0) {
            error = "installer.url_path must start with '/' and not be under /vproxy or /sim";
            return false;
        }
    }
    return true;
}

// Turns a name or path into candidate files and loads the first one that opens. Once a file opens,
// its errors are final: a broken scenario is reported with its path instead of being passed over
// for a later candidate.
bool scenario_load(const std::string& name_or_path, const std::string& exe_dir, scenario& sc,
                   std::string& error) {
    std::vector<std::string> candidates;
    // Anything with a slash or a .json ending is a path, used exactly as given. "normal" is a bare
    // name; "normal.json" is a file in the current directory.
    bool is_path = name_or_path.find('/') != std::string::npos ||
                   (name_or_path.size() > 5 && name_or_path.compare(name_or_path.size() - 5, 5, ".json") == 0);
    if (is_path) {
        candidates.push_back(name_or_path);
    } else {
        // A bare name: letters, digits, '-' and '_' only, so a name never walks the file system.
        for (char c : name_or_path)
            if (!g_ascii_isalnum(c) && c != '-' && c != '_') {
                error = "scenario name '" + name_or_path + "' is not a plain name";
                return false;
            }
        // The directory beside the executable is tried before the one compiled in, so a copy
        // shipped with the binary wins.
        candidates.push_back(exe_dir + "/scenarios/" + name_or_path + ".json");
        candidates.push_back(std::string(SIM_SCENARIO_DIR) + "/" + name_or_path + ".json");
    }
    for (auto& path : candidates) {
        std::string text;
        if (!read_file(path, text)) continue;
        jvalue doc;
        std::string perr;
        if (!parse(text, doc, &perr)) {
            error = path + ": " + perr;
            return false;
        }
        if (!scenario_from_json(doc, sc, error)) {
            error = path + ": " + error;
            return false;
        }
        // A scenario that does not name itself is shown under the name or path it was asked for
        // by.
        if (sc.name.empty()) sc.name = name_or_path;
        // Installer files named in a scenario are found beside the scenario file.
        gchar* dir = g_path_get_dirname(path.c_str());
        // Relative names are joined to the scenario's directory: setup.bin in /tmp/a/x.json
        // becomes /tmp/a/setup.bin. Absolute and empty names are left alone.
        for (std::string* p : {&sc.installer_path, &sc.installer_sig_path})
            if (!p->empty() && !g_path_is_absolute(p->c_str())) *p = std::string(dir) + "/" + *p;
        g_free(dir);
        return true;
    }
    error = "scenario '" + name_or_path + "' not found";
    return false;
}

// ---- UDP helpers -----------------------------------------------------------------------

GSocket* udp_bind(const std::string& addr, int port, bool reuseport, std::string& error) {
    // Returns a bound, non-blocking socket that the caller owns, or null with error filled in.
    // Each failure path releases what was created before it.
    GError* err = nullptr;
    GInetAddress* ia = g_inet_address_new_from_string(addr.c_str());
    if (!ia) {
        error = "bad address " + addr;
        return nullptr;
    }
    GSocket* s = g_socket_new(g_inet_address_get_family(ia), G_SOCKET_TYPE_DATAGRAM,
                              G_SOCKET_PROTOCOL_UDP, &err);
    if (!s) {
        error = err->message;
        g_error_free(err);
        g_object_unref(ia);
        return nullptr;
    }
    // The socket address keeps its own reference to ia, so ours can be dropped at once.
    GSocketAddress* sa = g_inet_socket_address_new(ia, guint16(port));
    g_object_unref(ia);
        // GLib sets SO_REUSEPORT itself from allow_reuse (clearing it when false).
    gboolean ok = g_socket_bind(s, sa, reuseport, &err);
    g_object_unref(sa);
    if (!ok) {
        error = err->message;
        g_error_free(err);
        g_object_unref(s);
        return nullptr;
    }
    if (reuseport) {
        // Datagrams arriving at the shared port belong to the STUN server. A classic BPF
        // program that always picks the group's first socket (the STUN server's, bound first)
        // steers every arrival there, so this twin only sends. It must be attached after the
        // bind: attached before, it makes a group of its own and the bind fails.
        sock_filter code[] = {{BPF_RET | BPF_K, 0, 0, 0}};
        // One instruction, returning 0: the index of the first socket in the reuseport group.
        sock_fprog prog{1, code};
        if (setsockopt(g_socket_get_fd(s), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) != 0) {
            error = std::string("steering program: ") + std::strerror(errno);
            g_object_unref(s);
            return nullptr;
        }
    }
    // udp_reader drains the socket until a receive would block. On a blocking socket that last
    // receive would hang the main loop.
    g_socket_set_blocking(s, FALSE);
    return s;
}

// Useful after binding to port 0, when the kernel has picked the number. Returns 0 if the address
// cannot be read.
int udp_local_port(GSocket* s) {
    GSocketAddress* a = g_socket_get_local_address(s, nullptr);
    if (!a) return 0;
    int p = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(a));
    g_object_unref(a);
    return p;
}

GSocketAddress* parse_host_port(const std::string& hp) {
    // Splits at the last colon, so an unbracketed IPv6 host works: "::1:5000" gives host "::1" and
    // port 5000. This is the same form addr_text writes. A missing host or port gives null.
    auto colon = hp.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= hp.size()) return nullptr;
    std::string host = hp.substr(0, colon), port = hp.substr(colon + 1);
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    // *end is non-zero when text follows the digits, so "5000x" is refused, as are 0 and anything
    // above 65535.
    if (!end || *end || p <= 0 || p > 65535) return nullptr;
    GInetAddress* ia = g_inet_address_new_from_string(host.c_str());
    if (!ia) return nullptr;  // addresses only: the simulator never resolves names
    GSocketAddress* sa = g_inet_socket_address_new(ia, guint16(p));
    g_object_unref(ia);
    return sa;
}

std::string addr_text(GSocketAddress* a) {
    // Null and non-IP addresses give an empty string, so the result can go straight into a log
    // line.
    if (!a || !G_IS_INET_SOCKET_ADDRESS(a)) return {};
    auto* isa = G_INET_SOCKET_ADDRESS(a);
    gchar* host = g_inet_address_to_string(g_inet_socket_address_get_address(isa));
    std::string r = std::string(host) + ":" + std::to_string(g_inet_socket_address_get_port(isa));
    g_free(host);
    return r;
}

namespace {

struct reader_ctx {
    datagram_fn fn;
    void* user;
};

gboolean on_readable(GSocket* s, GIOCondition, gpointer data) {
    auto* ctx = static_cast<reader_ctx*>(data);
    // Shared by all readers, and overwritten by the next receive. A callback must copy any bytes
    // it wants to keep past its return.
    static char buf[max_datagram];
    // The cap keeps one busy socket from starving the timers and other sources on the main loop.
    // Datagrams left over keep the socket readable, so the next loop pass picks them up.
    for (int n = 0; n < max_datagrams_per_wakeup; ++n) {
        GSocketAddress* from = nullptr;
        gssize got = g_socket_receive_from(s, &from, buf, sizeof buf, nullptr, nullptr);
        if (got < 0) break;  // would block (or an ICMP error): wait for the next wakeup
        // from is lent for the duration of the call and released right after, so a callback that
        // stores it must take its own reference.
        ctx->fn(ctx->user, buf, size_t(got), from);
        if (from) g_object_unref(from);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

void udp_reader_start(udp_reader& r, GSocket* s, datagram_fn fn, void* user) {
    // Stops any earlier source first, so restarting a reader cannot leave two sources on the loop
    // delivering to callbacks.
    udp_reader_stop(r);
    r.source = g_socket_create_source(s, G_IO_IN, nullptr);
    // The source owns the context: GLib runs the lambda to delete it when the source is destroyed.
    // user is only borrowed and must outlive the reader.
    g_source_set_callback(r.source, G_SOURCE_FUNC(on_readable), new reader_ctx{fn, user},
                          [](gpointer p) { delete static_cast<reader_ctx*>(p); });
    g_source_attach(r.source, nullptr);
}

void udp_reader_stop(udp_reader& r) {
    if (r.source) {
        // Destroy detaches the source from the main loop; unref then gives up the reference held
        // in r. Clearing the pointer makes a repeated stop do nothing.
        g_source_destroy(r.source);
        g_source_unref(r.source);
        r.source = nullptr;
    }
}

}  // namespace sim
