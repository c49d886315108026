// facility-sim: a stand-in for the facility's control server, test services and remote party.
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "sim.h"

namespace {

using namespace sim;

// Loopback, or the test namespaces' private subnet: the simulator never listens anywhere else.
bool allowed_address(const std::string& addr) {
    // Only a numeric address parses, so a host name such as "localhost" gives null and is refused.
    GInetAddress* ia = g_inet_address_new_from_string(addr.c_str());
    if (!ia) return false;
    bool ok = g_inet_address_get_is_loopback(ia);
    if (!ok && g_inet_address_get_family(ia) == G_SOCKET_FAMILY_IPV4) {
        const guint8* b = g_inet_address_to_bytes(ia);
        ok = b[0] == 10 && b[1] == 200;
    }
    g_object_unref(ia);
    return ok;
}

// Follows the /proc/self/exe link, so the result does not depend on the working directory. If the
// link cannot be read, it falls back to ".".
std::string exe_dir() {
    char buf[4096];
    // readlink writes no terminating zero. One byte of the buffer is held back so that buf[n]
    // stays inside it even when the path fills the rest.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    gchar* d = g_path_get_dirname(buf);
    std::string r = d;
    g_free(d);
    return r;
}

// The tick handlers keep returning G_SOURCE_CONTINUE because main removes them by id at shutdown,
// and an id whose source had already gone would no longer be valid there.
gboolean on_fast_tick(gpointer data) {
    visits_tick(*static_cast<sim_app*>(data));
    return G_SOURCE_CONTINUE;
}

gboolean on_slow_tick(gpointer data) {
    auto& app = *static_cast<sim_app*>(data);
    vtests_tick(app);
    media_tick(app);
    return G_SOURCE_CONTINUE;
}

// Only asks the loop to return; the teardown itself runs in main after g_main_loop_run. The source
// stays installed, so a second signal during the loop's last round is harmless and main can still
// remove it by id.
gboolean on_quit(gpointer data) {
    g_main_loop_quit(static_cast<sim_app*>(data)->loop);
    return G_SOURCE_CONTINUE;
}

// GLib dispatches this from the main loop and not in signal context, so it may allocate, write the
// journal and push messages. The signal is journaled before the visit_stop message goes out, which
// keeps cause ahead of effect in the journal.
gboolean on_usr1(gpointer data) {
    auto& app = *static_cast<sim_app*>(data);
    jvalue m = jvalue::object();
    m.set("action", "visit_stop");
    m.set("reason", "Visit ended by the facility.");
    jvalue f = jvalue::object();
    f.set("signal", "USR1");
    journal_write(app.jr, "signal", std::move(f));
    visit_push(app, m, app.sc.frame);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    // Runs before the option parser because it takes GStreamer's own options out of argv; left in,
    // they would be rejected below as unknown.
    gst_init(&argc, &argv);
    sim_app app;
    gchar *listen = nullptr, *port_file = nullptr, *scenario_name = nullptr, *journal_path = nullptr, *cert = nullptr,
          *key = nullptr, *installer = nullptr, *installer_sig = nullptr, *redirect_scheme = nullptr,
          *remote_scene = nullptr, *remote_voice = nullptr, *keep_audio = nullptr;
    gint redirects = 0, sig_redirects = 0;
    // -1 marks "not given" for these two and for echo_limit, since 0 is a value a user could mean.
    // It is passed on to app.opt unchanged.
    gint64 claim_length = -1, stall_after = -1;
    gint port = 8080, stun_port = 3478;
    gboolean from_stun = FALSE, no_length = FALSE, with_length = FALSE, no_media = FALSE;
    gdouble echo_limit = -1;
    GOptionEntry entries[] = {
        {"listen", 'l', 0, G_OPTION_ARG_STRING, &listen, "Address to listen on (loopback or 10.200.x.x; default 127.0.0.1)", "ADDR"},
        {"port", 'p', 0, G_OPTION_ARG_INT, &port, "HTTP(S) port; 0 picks a free one (default 8080)", "PORT"},
        {"port-file", 0, 0, G_OPTION_ARG_FILENAME, &port_file, "Write the port to this file once listening", "FILE"},
        {"scenario", 's', 0, G_OPTION_ARG_STRING, &scenario_name, "Built-in scenario name or a scenario file (default normal)", "NAME|PATH"},
        {"journal", 'j', 0, G_OPTION_ARG_FILENAME, &journal_path, "Journal file (default: standard output)", "FILE"},
        {"cert", 0, 0, G_OPTION_ARG_FILENAME, &cert, "TLS certificate (PEM): serve HTTPS", "FILE"},
        {"key", 0, 0, G_OPTION_ARG_FILENAME, &key, "TLS private key (PEM)", "FILE"},
        {"installer", 0, 0, G_OPTION_ARG_FILENAME, &installer, "Installer file to serve", "FILE"},
        {"installer-sig", 0, 0, G_OPTION_ARG_FILENAME, &installer_sig, "Detached signature served beside it", "FILE"},
        {"no-content-length", 0, 0, G_OPTION_ARG_NONE, &no_length, "Serve downloads without a Content-Length", nullptr},
        {"content-length", 0, 0, G_OPTION_ARG_NONE, &with_length, "Serve downloads with a Content-Length", nullptr},
        {"installer-redirects", 0, 0, G_OPTION_ARG_INT, &redirects, "Redirect hops before the installer (0..20)", "N"},
        {"signature-redirects", 0, 0, G_OPTION_ARG_INT, &sig_redirects, "Redirect hops before the installer's signature (0..20)", "N"},
        {"installer-redirect-scheme", 0, 0, G_OPTION_ARG_STRING, &redirect_scheme, "Scheme of the redirect locations (default: the server's)", "http|https"},
        {"installer-claim-length", 0, 0, G_OPTION_ARG_INT64, &claim_length, "Content-Length sent for the installer instead of its size", "BYTES"},
        {"installer-stall-after", 0, 0, G_OPTION_ARG_INT64, &stall_after, "Stop sending the installer after this many bytes, keeping the connection", "BYTES"},
        {"remote-scene", 0, 0, G_OPTION_ARG_STRING, &remote_scene, "Remote party picture: ball (default) or facility", "NAME"},
        {"stun-port", 0, 0, G_OPTION_ARG_INT, &stun_port, "The STUN server's UDP port on the same address (3478)", "PORT"},
        {"send-from-stun", 0, 0, G_OPTION_ARG_NONE, &from_stun, "Send test traffic and media from the STUN port (SO_REUSEPORT)", nullptr},
        {"echo-limit", 0, 0, G_OPTION_ARG_DOUBLE, &echo_limit, "Seconds an echo runs without vtest_stop", "SECS"},
        {"no-media", 0, 0, G_OPTION_ARG_NONE, &no_media, "Do not send the remote party's media", nullptr},
        {"remote-voice", 0, 0, G_OPTION_ARG_FILENAME, &remote_voice, "The remote party's voice: a WAV file played once, then silence", "FILE"},
        {"keep-audio", 0, 0, G_OPTION_ARG_FILENAME, &keep_audio, "Keep the decoded sound from the client as DIR/audio-CSN.s16", "DIR"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    GOptionContext* ctx = g_option_context_new("- facility simulator");
    g_option_context_add_main_entries(ctx, entries, nullptr);
    GError* err = nullptr;
    if (!g_option_context_parse(ctx, &argc, &argv, &err)) {
        std::fprintf(stderr, "facility-sim: %s\n", err->message);
        return 2;
    }
    g_option_context_free(ctx);
    // Moves one parsed string into app.opt. An option that was not given is null and leaves the
    // default in place, and g_free accepts null. An option given as an empty string does replace
    // the default.
    auto take = [](gchar* s, std::string& dst) {
        if (s) dst = s;
        g_free(s);
    };
    take(listen, app.opt.listen);
    take(port_file, app.opt.port_file);
    take(scenario_name, app.opt.scenario);
    take(journal_path, app.opt.journal);
    take(cert, app.opt.cert);
    take(key, app.opt.key);
    take(installer, app.opt.installer);
    take(installer_sig, app.opt.installer_sig);
    take(redirect_scheme, app.opt.installer_redirect_scheme);
    take(remote_scene, app.opt.remote_scene);
    take(remote_voice, app.opt.remote_voice);
    take(keep_audio, app.opt.keep_audio);
    // An empty redirect scheme is accepted because it means the option was not used. The remote
    // scene has no such case: it must be one of the two names, whether it comes from the command
    // line or from the default.
    if (redirects < 0 || redirects > 20 || sig_redirects < 0 || sig_redirects > 20 ||
        (!app.opt.installer_redirect_scheme.empty() && app.opt.installer_redirect_scheme != "http" &&
         app.opt.installer_redirect_scheme != "https") ||
        (app.opt.remote_scene != "ball" && app.opt.remote_scene != "facility")) {
        std::fprintf(stderr, "facility-sim: bad --installer-redirects, --signature-redirects, --installer-redirect-scheme or --remote-scene\n");
        return 2;
    }
    app.opt.installer_redirects = redirects;
    app.opt.signature_redirects = sig_redirects;
    app.opt.installer_claim_length = claim_length;
    app.opt.installer_stall_after = stall_after;
    app.opt.port = port;
    app.opt.stun_port = stun_port;
    if (from_stun) app.opt.send_from_stun = 1;
    // installer_length has three outcomes: 0 for no length, 1 for a length, and its default when
    // neither flag is given. With both flags, the later line wins and the result is 1.
    if (no_length) app.opt.installer_length = 0;
    if (with_length) app.opt.installer_length = 1;
    app.opt.echo_limit = echo_limit;
    app.opt.no_media = no_media;

    // Checked before the scenario, journal and server are touched, so a refused address leaves
    // nothing opened or created.
    if (!allowed_address(app.opt.listen)) {
        std::fprintf(stderr, "facility-sim: refusing to listen on %s (loopback or 10.200.x.x only)\n", app.opt.listen.c_str());
        return 2;
    }
    // Port 0 is valid for HTTP, where it asks for a free port, but not for STUN, which needs a
    // fixed number from 1 to 65535.
    if (port < 0 || port > 65535 || stun_port <= 0 || stun_port > 65535) {
        std::fprintf(stderr, "facility-sim: bad port\n");
        return 2;
    }
    std::string error;
    if (!scenario_load(app.opt.scenario, exe_dir(), app.sc, error)) {
        std::fprintf(stderr, "facility-sim: %s\n", error.c_str());
        return 2;
    }
    if (!journal_open(app.jr, app.opt.journal)) {
        std::fprintf(stderr, "facility-sim: cannot open journal %s\n", app.opt.journal.c_str());
        return 2;
    }
    // Needs the loaded scenario and the open journal in app, so it comes after both. Its failure
    // exits with 1, whereas bad options, scenario or journal exit with 2, so a calling script can
    // tell them apart.
    if (!server_start(app, error)) {
        std::fprintf(stderr, "facility-sim: %s\n", error.c_str());
        return 1;
    }
    jvalue f = jvalue::object();
    f.set("url", app.base_url);
    f.set("scenario", app.sc.name);
    f.set("pid", long(getpid()));
    journal_write(app.jr, "listening", std::move(f));
    // Comes after server_start, so the appearance of the file also tells a waiting process that
    // the server has started.
    if (!app.opt.port_file.empty()) {
        // Written whole under a temporary name, then renamed: a reader never sees a partial port.
        std::string tmp = app.opt.port_file + ".tmp";
        {
            // The enclosing block closes the stream, which flushes the number to disk before the
            // rename puts it under the final name. The temporary file sits in the same directory,
            // so the rename stays on one file system.
            std::ofstream pf(tmp);
            pf << app.opt.port << "\n";
        }
        std::rename(tmp.c_str(), app.opt.port_file.c_str());
    }
    std::fprintf(stderr, "facility-sim: %s scenario '%s'\n", app.base_url.c_str(), app.sc.name.c_str());

    // Created before the signal sources because on_quit uses app.loop. Until those sources are
    // added, SIGINT and SIGTERM keep their default action and end the process without the teardown
    // below.
    app.loop = g_main_loop_new(nullptr, FALSE);
    guint fast = g_timeout_add(100, on_fast_tick, &app);
    guint slow = g_timeout_add(1000, on_slow_tick, &app);
    guint s_int = g_unix_signal_add(SIGINT, on_quit, &app);
    guint s_term = g_unix_signal_add(SIGTERM, on_quit, &app);
    guint s_usr1 = g_unix_signal_add(SIGUSR1, on_usr1, &app);
    g_main_loop_run(app.loop);

    // The timers and signals go first, so no handler can run against state that the following
    // lines take apart.
    g_source_remove(s_usr1);
    g_source_remove(s_term);
    g_source_remove(s_int);
    g_source_remove(slow);
    g_source_remove(fast);
    // Writes the counts gathered since the last one-second tick while the senders still exist;
    // media_stop_all erases them, and its stop entries carry packets but no bytes.
    media_tick(app);
    vtests_clear(app);
    media_stop_all(app);
    server_stop(app);
    // Released only after media_stop_all has shut down the pipelines, since a send pipeline may be
    // working on a socket lent by the simulator.
    app.stun_sock.reset();
    // Written after the teardown, whose steps add journal entries of their own, and just before
    // the journal closes.
    journal_write(app.jr, "exit", jvalue::object());
    journal_close(app.jr);
    g_main_loop_unref(app.loop);
    return 0;
}
