/*
 * Builds a private desktop for a test run: a work tree, an installed client, a certificate, an X
 * server, the buses, a window manager and the facility. set_up() runs the steps in order of need;
 * a step returns an empty string on success and otherwise a message, usually with the end of a
 * log, which stops the chain. Steps hand results on through members: start_x() sets display and
 * start_buses() sets bus_address, and the environments built later read both. Take client_env()
 * and driver_env() after set_up(), and again after use_screen(), which may end up on another
 * display number.
 */
#include "journey/desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace journey {

namespace {

// True for any kind of file, sockets included; a dangling symbolic link counts as absent.
bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// Polls `ok` every 50 ms for up to `limit`.
template <class F>
bool poll_for(std::chrono::milliseconds limit, F&& ok) {
    // The condition is tested before the clock, so it runs at least once even with a zero limit. A
    // slow condition is not interrupted and can overrun the limit by its own duration.
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ok()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(50ms);
    }
}

std::string tail(const std::string& path, std::size_t lines = 15) {
    auto all = read_lines(path);
    std::string out;
    // With 40 lines and the default of 15 this starts at index 25; the size check keeps the
    // unsigned subtraction from wrapping on a shorter file.
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += "  | " + all[i] + "\n";
    return out;
}

// A variable that is set but empty counts as unset.
std::string env_or(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return v && *v ? v : fallback;
}

}  // namespace

std::string Desktop::set_up(const std::string& scenario) {
    work = KESTRIN_JOURNEY_WORK;
    std::error_code ec;
    // Leftovers must go first: later steps take the mere existence of files such as the bus socket
    // and the ready file as a sign that a process is up.
    fs::remove_all(work, ec);
    home = work + "/home";
    rundir = work + "/run";
    cache = home + "/.cache";
    config = home + "/.config";
    desk_prefix = work + "/inst/desktop";
    data_home = desk_prefix + "/share";
    app_dir = work + "/inst/vantle";
    shots = work + "/screenshots";
    logs = work + "/logs";
    for (const auto& d : {home, rundir, cache, config, shots, logs}) fs::create_directories(d, ec);
    // The XDG base directory rules require a runtime directory that only its owner can access.
    chmod(rundir.c_str(), 0700);
    chmod(home.c_str(), 0700);
    ice_file = logs + "/ice-credentials.txt";
    shim = KESTRIN_JOURNEY_SHIM;

    ns_home = env_or("KESTRIN_NS_HOME", "");
    ns_facility = env_or("KESTRIN_NS_FACILITY", "");
    facility_addr = env_or("KESTRIN_NS_FACILITY_ADDR", "10.200.2.2");
    // Checked before anything is started, so a wrong launch leaves no processes behind. The
    // facility's address is not tested because it has a default.
    if (ns_home.empty() || ns_facility.empty() || !getenv("PULSE_SERVER"))
        return "the journey needs the test command's NAT namespaces and PulseAudio "
               "(KESTRIN_NS_HOME, KESTRIN_NS_FACILITY, PULSE_SERVER): run it through scripts/test.sh";

    // The order is fixed by what each step uses: the certificate step copies a file into the
    // installed app_dir, the buses and window manager need display, and the facility needs the
    // server certificate.
    if (auto e = install(); !e.empty()) return e;
    if (auto e = make_certificate(); !e.empty()) return e;
    if (auto e = start_x(); !e.empty()) return e;
    if (auto e = start_buses(); !e.empty()) return e;
    return start_facility(scenario, "1");
}

std::string Desktop::install() {
    // The same install a user gets, into private prefixes, with the scheme handler
    // registered in a private XDG data home and config.
    Env env = current_env();
    env["HOME"] = home;
    env["XDG_CONFIG_HOME"] = config;
    env["XDG_DATA_HOME"] = data_home;
    env["XDG_DATA_DIRS"] = "/usr/share";
    std::string log = logs + "/install.log";
    std::string script = std::string(KESTRIN_BUILD_ROOT) + "/cmake_install.cmake";
    // CMake wants the -D definitions before -P, or the script does not see them.
    int rc = run({KESTRIN_CMAKE, "-DCMAKE_INSTALL_PREFIX=" + app_dir, "-DKESTRIN_DESKTOP_PREFIX=" + desk_prefix, "-P",
                  script},
                 env, log, 120s);
    if (rc != 0) return "cmake install into " + app_dir + " failed (" + std::to_string(rc) + "):\n" + tail(log);
    // The test camera is a component of its own, so the same script runs a second time for it
    // alone, into the same prefix.
    rc = run({KESTRIN_CMAKE, "-DCMAKE_INSTALL_PREFIX=" + app_dir, "-DCMAKE_INSTALL_COMPONENT=testcam", "-P", script},
             env, log, 60s);
    if (rc != 0) return "install of the test camera failed:\n" + tail(log);
    // A zero exit code does not prove that the needed files were installed, so they are looked up
    // one by one, the camera plugin from the second run among them.
    for (const char* f : {"/kestrin", "/header.png", "/kestrin.css", "/libgstkestrintestcam.so"})
        if (!exists(app_dir + f)) return "the install lacks " + app_dir + f + ":\n" + tail(log);
    std::string entry = data_home + "/applications/vantle.desktop";
    if (!exists(entry)) return "no desktop entry installed:\n" + tail(log);
    if (run({"desktop-file-validate", entry}, env, logs + "/desktop-file-validate.log", 20s) != 0)
        return "the desktop entry does not validate:\n" + tail(logs + "/desktop-file-validate.log");
    return "";
}

std::string Desktop::make_certificate() {
    // A throw-away authority, trusted only by this install (ca-bundle.pem beside the
    // executable), signs the facility's certificate; its key is deleted at once.
    std::string d = work + "/tls";
    fs::create_directories(d);
    chmod(d.c_str(), 0700);
    std::string log = logs + "/tls.log";
    Env env = current_env();
    auto ok = [&](std::vector<std::string> argv) { return run(argv, env, log, 30s) == 0; };
    // Signing a request with "openssl x509" takes the extensions from this file. The address has
    // to be a subjectAltName of type IP, because TLS clients match an IP address against that and
    // not against the common name.
    write_file(d + "/server.ext", "subjectAltName=IP:" + facility_addr +
                                      "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // Three commands chained by &&, each using the files of the one before: the authority, the
    // server's key and request, then the signed certificate. -nodes leaves the keys unencrypted,
    // so nothing stops to ask for a passphrase.
    bool done = ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Journey Test Authority",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
                ok({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=" + facility_addr}) &&
                ok({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                    "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/server.ext"});
    // Comes before the check of `done`, so the authority's key is removed after a failure as well.
    fs::remove(d + "/ca.key");
    if (!done) return "making the test certificate failed:\n" + tail(log);
    // Needs app_dir from install(). Without overwrite_existing, a bundle already there would make
    // the copy fail.
    fs::copy_file(d + "/ca.pem", app_dir + "/ca-bundle.pem", fs::copy_options::overwrite_existing);
    return "";
}

std::string Desktop::start_x() {
    Env env = current_env();
    // The server takes /tmp/.X<n>-lock atomically and exits when another one holds it, so a
    // run started beside this one that picked the same number moves on to the next.
    // -noreset: by default the server resets whenever its last client leaves, and drops a
    // client that is connecting meanwhile; the probes and tools here come and go all the time.
    for (int n = 150; n < 200; ++n) {
        const std::string num = std::to_string(n), sock = "/tmp/.X11-unix/X" + num, lock = "/tmp/.X" + num + "-lock";
        // Only a quick way past numbers in use. Another server can still take the number after
        // this test, which is why ours() checks the owner below.
        if (exists(sock) || exists(lock)) continue;
        const std::string size = std::to_string(screen_w) + "x" + std::to_string(screen_h) + "x24";
        xvfb = start_child({"Xvfb", ":" + num, "-screen", "0", size, "-nolisten", "tcp", "-noreset"}, env,
                           logs + "/xvfb.log", logs + "/xvfb.log");
        // The X lock file holds the server's process id padded with spaces and ended by a newline,
        // so "      4242\n" becomes "4242". Comparing it with our child's id shows that the socket
        // is not that of another run's server.
        auto ours = [&] {
            std::string holder = read_file(lock);
            std::erase_if(holder, [](char ch) { return ch == ' ' || ch == '\n'; });
            return exists(sock) && holder == std::to_string(xvfb.pid());
        };
        // The wait also ends when the server exits, so a lost race moves on at once and not after
        // 10 s. The second running() tells the two outcomes apart.
        if (poll_for(10s, [&] { return !xvfb.running() || ours(); }) && xvfb.running()) {
            display = ":" + num;
            return "";
        }
        xvfb.stop();
    }
    return "Xvfb did not start:\n" + tail(logs + "/xvfb.log");
}

std::string Desktop::start_buses() {
    // A path socket, not an abstract one: the client runs in another network namespace,
    // and abstract sockets do not cross namespaces.
    std::string bus = rundir + "/bus";
    bus_address = "unix:path=" + bus;
    Env env = current_env();
    env["HOME"] = home;
    env["XDG_RUNTIME_DIR"] = rundir;
    env["DISPLAY"] = display;
    // --nofork keeps the daemon as our direct child; if it went to the background, running() would
    // report it gone and stop() could not reach it.
    dbus = start_child({"dbus-daemon", "--session", "--nofork", "--address=" + bus_address}, env,
                       logs + "/dbus.log", logs + "/dbus.log");
    // Either event ends the wait, so a daemon that dies early is reported without the full 10 s;
    // running() then decides.
    if (!poll_for(10s, [&] { return exists(bus) || !dbus.running(); }) || !dbus.running())
        return "the session bus did not start:\n" + tail(logs + "/dbus.log");
    return start_desktop_on_x();
}

// Replaces only what depends on the display. The session bus and the facility keep running and
// bus_address stays valid, but programs connected to the old X server lose their display, so start
// them again with a fresh environment.
std::string Desktop::use_screen(int w, int h) {
    wm.stop();
    a11y.stop();
    xvfb.stop();
    screen_w = w;
    screen_h = h;
    if (auto e = start_x(); !e.empty()) return e;
    return start_desktop_on_x();
}

// The accessibility bus and the window manager of the current display.
std::string Desktop::start_desktop_on_x() {
    Env env = current_env();
    env["HOME"] = home;
    env["XDG_RUNTIME_DIR"] = rundir;
    env["DISPLAY"] = display;
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
    a11y = start_child({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, env,
                       logs + "/at-spi.log", logs + "/at-spi.log");
    std::string log = logs + "/at-spi.log";
    // A reply to GetAddress shows that the bus can be used, which a running process alone would
    // not. Each probe gets 5 s, so three that hang use up the 15 s.
    bool up = poll_for(15s, [&] {
        return run({"dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus",
                    "org.a11y.Bus.GetAddress"},
                   env, logs + "/at-spi-probe.log", 5s) == 0;
    });
    if (!up) return "the accessibility bus did not start:\n" + tail(log);
    // A light window manager, so that dialogs are placed and focused as on a desktop.
    wm = start_child({"openbox", "--sm-disable"}, env, logs + "/openbox.log", logs + "/openbox.log");
    // Waits until a window of class openbox can be found, since the process exists before it
    // manages anything. An early exit ends the wait too.
    bool wm_up = poll_for(10s, [&] {
        return !wm.running() ||
               run({"xdotool", "search", "--class", "openbox"}, env, logs + "/openbox-probe.log", 5s) == 0;
    });
    if (!wm_up || !wm.running()) return "openbox did not start:\n" + tail(logs + "/openbox.log");
    return "";
}

// The tag names the directory, the journal and the ready file. A restart under a new tag thus
// keeps the earlier records, and its wait cannot be met by the earlier ready file.
std::string Desktop::start_facility(const std::string& scenario, const std::string& tag) {
    // The simulator and coturn in the facility namespace, HTTPS on 443 as a launch link
    // implies, behind the NAT from the client's namespace.
    std::string dir = work + "/facility-" + tag;
    fs::create_directories(dir);
    // These members follow the current facility: after a restart with another tag they point to
    // new places, so read them again.
    journal = logs + "/journal-" + tag + ".jsonl";
    kept_audio = dir + "/kept-audio";
    fs::create_directories(kept_audio);
    std::string ready = dir + "/ready";
    // FACILITY_SIM picks another simulator binary, as it does for facility.sh.
    std::string sim = env_or("FACILITY_SIM", KESTRIN_BUILD_ROOT "/bin/facility-sim");
    Env env = current_env();
    facility = start_child({std::string(KESTRIN_SOURCE_ROOT) + "/tools/facility.sh", "--netns", ns_facility,
                            "--address", facility_addr, "--sim", sim, "--dir", dir, "--ready-file", ready, "--",
                            "--scenario", scenario, "--journal", journal, "--port", "443", "--cert",
                            work + "/tls/server.pem", "--key", work + "/tls/server.key",
                            // The test NAT lets replies in only from the STUN server's own
                            // address and port.
                            "--send-from-stun", "--keep-audio", kept_audio},
                           env, dir + "/facility.out", dir + "/facility.err");
    // Shows both error logs, as either the wrapper script or the simulator may be what failed.
    if (!poll_for(30s, [&] { return exists(ready) || !facility.running(); }) || !facility.running())
        return "the facility did not start:\n" + tail(dir + "/facility.err") + tail(dir + "/sim.stderr");
    return "";
}

std::string Desktop::restart_facility(const std::string& scenario, const std::string& tag) {
    // The old one must end first, since both use the same address and port 443.
    facility.stop();
    return start_facility(scenario, tag);
}

void Desktop::tear_down() {
    // Reverse order of start.
    facility.stop();
    // Clients go before the servers they are connected to. The work tree stays, so logs and
    // screenshots can be read until the next set_up() clears it.
    wm.stop();
    a11y.stop();
    dbus.stop();
    xvfb.stop();
}

Env Desktop::client_env() const {
    // Starts empty and not from current_env(), so settings of the tester's shell cannot change how
    // the client behaves; anything it needs has to be added here.
    Env env;
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    env["HOME"] = home;
    env["LANG"] = "C.UTF-8";
    env["DISPLAY"] = display;
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
    env["XDG_RUNTIME_DIR"] = rundir;
    env["XDG_CACHE_HOME"] = cache;
    env["XDG_CONFIG_HOME"] = config;
    env["XDG_DATA_HOME"] = data_home;
    env["XDG_DATA_DIRS"] = "/usr/share";
    env["PULSE_SERVER"] = env_or("PULSE_SERVER", "");
    env["GTK_MODULES"] = "gail:atk-bridge";
    // These three are passed only when a test has set them; otherwise the variable is absent and
    // GTK or gettext uses its default.
    if (!dpi_scale.empty()) env["GDK_DPI_SCALE"] = dpi_scale;
    if (!language.empty()) env["LANGUAGE"] = language;
    if (!gtk_theme.empty()) env["GTK_THEME"] = gtk_theme;
    // The loader puts this library into each dynamically linked program started with this
    // environment, helpers of the client included. So use it for the client and not for the test's
    // own tools.
    env["LD_PRELOAD"] = shim;
    env["KESTRIN_JOURNEY_ICE_FILE"] = ice_file;
    return env;
}

// Unlike client_env(), this builds on the test's own environment and adds neither the preloaded
// library nor the GTK settings; it only points the driver at the same display and session bus as
// the client.
Env Desktop::driver_env() const {
    Env env = current_env();
    env["DISPLAY"] = display;
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
    env["XDG_RUNTIME_DIR"] = rundir;
    env["HOME"] = home;
    return env;
}

}  // namespace journey
