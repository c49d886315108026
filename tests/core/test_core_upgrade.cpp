// The upgrade page: download through the simulator with a progress bar and its limits, the
// signature check against a key made here, and the install command, which must have ended
// well before the visit is reopened. Each download runs in a child copy of this binary,
// since the page ends the process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/flow.h"
#include "gui/pages.h"
#include "gui/upgrade.h"
#include "platform/platform.h"
#include "platform/upgrade.h"
#include "support/facility.h"
#include "support/ui.h"
#include "tests/core/core_support.h"
#include "tests/core/station_fixture.h"
#include "util/log.h"

using coretest::label_text;

namespace {

// The authentication code of the child's station. The launch link must carry it, while the
// client's log and standard output must not: the first test searches both for it.
constexpr const char* code = "UPG-C0DE-77";

// An unset variable gives the fallback, a set but empty one gives an empty string. The callers
// that test for empty use the empty fallback, so both cases mean "keep the default" to them.
std::string env_or(const char* name, const char* fallback = "") {
    const char* v = getenv(name);
    return v ? v : fallback;
}

// What the child sees of its page, for the parent to read: every status text and fraction, how
// deeply the main loop was nested when its timer ran, and whether it ran at all while the flow
// pass that entered the page was still under way (a page that pumps the loop itself).
struct child_view {
    // Set before the timer that reads this struct starts. The timer gets the station from here,
    // since a GLib callback takes a single pointer.
    kestrin_video_station* vs = nullptr;
    bool in_flow_pass = false;
    // Starts at 0, so the first turn of the timer reports its depth, and later turns report again
    // only when they run deeper than before.
    int deepest = 0;
    std::string stop_at;  // "download" or "install": the page is stopped once it shows that step
    bool stopped = false;
    // From the monotonic clock in microseconds. The child adds the stall time to it to know how
    // long it must keep running after the stop.
    int64_t stopped_at = 0;
};

// Stops the page once its status shows the step named in stop_at, and returns whether it did so on
// this call. With an empty stop_at neither comparison can hold and the page runs to its end.
bool stop_when(child_view* c, const std::string& status) {
    // The download's text carries a percentage, such as "Downloading 8%", so its beginning is
    // compared; the install's text is fixed and compared whole.
    const bool now = (c->stop_at == "download" && status.rfind("Downloading", 0) == 0) ||
                     (c->stop_at == "install" && status == "Installing update\u2026");
    if (!now) return false;
    kestrin_gui_upgrade_stop(c->vs);
    c->stopped = true;
    c->stopped_at = g_get_monotonic_time();
    std::fprintf(stderr, "page: stopped at %s\n", c->stop_at.c_str());
    return true;
}

// Runs as a timer on the child's main loop and writes what it sees to standard error, where the
// parent finds it through child.err(). It removes itself when a dialog shows or, unless the page
// was stopped, when the install begins; otherwise it goes on.
gboolean observe_page(gpointer data) {
    // The last line written. A turn that finds the same status and fraction writes nothing, so the
    // output has a line for each change and not one for every 5 ms.
    static std::string last;
    auto* c = static_cast<child_view*>(data);
    kestrin_video_station* vs = c->vs;
    // Gives way once a dialog is up: its modal loop is the toolkit's, not the page's.
    bool dialog = false;
    // The caller owns the list but not the windows in it, so the list alone is freed below.
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
        dialog = dialog || (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)));
    g_list_free(tops);
    if (dialog) return G_SOURCE_REMOVE;
    // g_main_depth() is 1 in a callback that the outermost loop dispatches, and 2 when a handler
    // runs a loop of its own inside that. The parent can therefore require "loop depth 1" and
    // forbid "loop depth 2".
    if (g_main_depth() > c->deepest) {
        c->deepest = g_main_depth();
        std::fprintf(stderr, "page: loop depth %d\n", c->deepest);
    }
    if (c->in_flow_pass) std::fputs("page: ran inside the flow pass\n", stderr);
    // Until the page has built its status label there is nothing to read, so the timer waits for a
    // later turn.
    if (!vs->g.upgrade.lbl_status) return G_SOURCE_CONTINUE;
    const std::string status = label_text(vs->g.upgrade.lbl_status);
    char now[200];
    // Two decimals are kept: a fraction of 0.504 is written as 0.50. The tests that search for
    // "fraction=0.00" depend on this format.
    std::snprintf(now, sizeof now, "page: status=%s fraction=%.2f\n", status.c_str(),
                  gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(vs->g.upgrade.progress)));
    if (last != now) {
        std::fputs(now, stderr);
        last = now;
    }
    // Comes before the install branch, so a page stopped at "install" gets no second timer. Once
    // stopped is set, the check is skipped and the page is not stopped twice.
    if (!c->stopped && stop_when(c, status)) return G_SOURCE_CONTINUE;
    if (status == "Installing update\u2026") {
        // The page keeps running while the install command works: count a timer's turns.
        g_timeout_add(50, +[](gpointer data) -> gboolean {
            auto* vs = static_cast<kestrin_video_station*>(data);
            static int turns = 0;
            // Ten turns at 50 ms take at least half a second, which fits in the 1.5 seconds that
            // the first test makes the install last. If the status changes sooner, the count stays
            // short of ten and the line the test looks for is never written.
            if (label_text(vs->g.upgrade.lbl_status) == "Installing update\u2026" && ++turns == 10) {
                std::fputs("page: 10 timer turns while installing\n", stderr);
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        }, vs);
        // The observer ends here, because another turn with the same status would add another
        // counting timer.
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// A directory that cannot be opened counts as empty too. GLib leaves out "." and "..", so a single
// name read means that a file is there.
bool downloads_empty() {
    bool empty = true;
    if (GDir* d = g_dir_open(platform::upgrade_download_dir().c_str(), 0, nullptr)) {
        empty = g_dir_read_name(d) == nullptr;
        g_dir_close(d);
    }
    return empty;
}

// The child's side of a test. It takes its settings from the environment that run() filled, enters
// the page through the flow, and ends the process itself: 7 after a requested stop, 9 if the page
// never ended. The page's own ends give 0 after an install and 1 through the fatal dialog, so the
// parent can tell all four apart.
void run_upgrade_child() {
    kestrin_video_station* vs = coretest::make_station(env_or("SIM_HOST"), atoi(env_or("SIM_PORT", "0").c_str()));
    // Older than the server's 9.4.0 on the next line, as for a client that has to upgrade.
    vs->ver = version{9, 3, 5};
    vs->server_ver = version{9, 4, 0};
    // The station gets a bare pointer to these characters, so the string must outlive each use of
    // it. Static storage keeps it in place while the page runs from the loop.
    static std::string url = env_or("UPGRADE_URL");
    vs->upgrade_url = url.c_str();
    vs->authcode.set(code);
    platform::upgrade_config().key_file = env_or("UPGRADE_KEY");
    // The recorder stands in for pkexec, and is handed the helper and its arguments.
    platform::upgrade_config().elevate_cmd = {env_or("INSTALL_RECORDER")};
    platform::upgrade_config().helper = env_or("UPGRADE_HELPER");
    // Left alone when the variable is not set, so the built-in limit applies. The test of a
    // claimed 600 MiB relies on that: it sets no limit and expects the message about 512 MiB.
    if (!env_or("UPGRADE_MAX_BYTES").empty()) platform::upgrade_config().max_bytes = atoll(env_or("UPGRADE_MAX_BYTES").c_str());
    if (!env_or("UPGRADE_STALL_SECONDS").empty()) platform::upgrade_config().stall_seconds = atol(env_or("UPGRADE_STALL_SECONDS").c_str());
    if (!env_or("UPGRADE_BINDIR").empty()) bindir = env_or("UPGRADE_BINDIR");
    // The timer below keeps a pointer to this for as long as it runs, hence static.
    static child_view view;
    view.vs = vs;
    view.stop_at = env_or("UPGRADE_STOP_AT");
    // Started before the flow enters the page. If the page pumped the loop during that pass, this
    // timer would run with in_flow_pass set and report it.
    g_timeout_add(5, observe_page, &view);
    // The fatal dialog waits for an answer; this gives it, so that a failed download or install
    // ends the child with code 1.
    kt::click_button_later("OK", 20000);
    // As the flow enters the page: that pass returns, and the download runs from the loop.
    vs->rflow = kestrin_flow_upgrade;
    // Set around this one flow_step() call and nothing else, so a timer turn that finds it set can
    // only have run inside that pass.
    view.in_flow_pass = true;
    flow_step(vs);
    view.in_flow_pass = false;
    std::fprintf(stderr, "page: the flow went on with flow %d\n", vs->rflow);
    // Every way out but the page's stop ends the process. Once stopped: a live download would
    // have stalled out by the limit and a second, and a live install's end would have acted
    // when the copy it is handed is removed.
    const int64_t stall_us = int64_t(platform::upgrade_config().stall_seconds + 1) * G_USEC_PER_SEC;
    // Keeps the loop turning after the stop, so that whatever the page left behind would get its
    // chance to act and be logged. The predicate is false until the stop, so a page that does
    // neither is given up after 60 seconds.
    coretest::step_until(vs, [&] {
        if (!view.stopped) return false;
        // For the install the wait is for the download's removal, for the download it is for time:
        // with a stall limit of 1 second, the child runs 2 seconds past the stop.
        return view.stop_at == "install" ? downloads_empty() : g_get_monotonic_time() > view.stopped_at + stall_us;
    }, 60000);
    std::fputs(view.stopped ? "page: still here after its stop\n" : "page: never ended\n", stderr);
    platform::exit_process(view.stopped ? 7 : 9);
}

// Most tests here run their body in two processes. The parent prepares files, starts a simulator
// and a child through run(), then judges the child by its exit code, its log, its standard error
// and the files that the recorder scripts leave. The child enters the same test, finds is_child()
// true and goes to the page instead.
class Upgrade : public testing::Test {
protected:
    void SetUp() override {
        // The parent alone prepares files. The child's fixture has a key of its own, and a key.pem
        // written from it would not match the signature that the parent serves.
        if (coretest::is_child()) return;
        // Named after the test, so the records of one test cannot be taken for those of another.
        dir = coretest::scratch() + "/upgrade-" + testing::UnitTest::GetInstance()->current_test_info()->name();
        g_mkdir_with_parents((dir + "/apps").c_str(), 0700);
        g_mkdir_with_parents((dir + "/config").c_str(), 0700);
        g_mkdir_with_parents((dir + "/nodata").c_str(), 0700);
        // 3 MiB, which is more than the 262144 bytes after which some cases stall and more than
        // the 1 MiB cap of another, so both are reached in the middle of the body.
        installer = std::string(3 << 20, '\0');
        // A varied but repeatable pattern: byte 0 is 0, byte 1 is 7919 >> 5 = 247. A truncated or
        // shifted copy does not compare equal.
        for (size_t i = 0; i < installer.size(); ++i) installer[i] = char((i * 7919) >> 5);
        coretest::write_file(dir + "/pkg.deb", installer);
        coretest::write_file(dir + "/key.pem", key.public_pem());
        // Whether this file exists tells the tests if the install command ran to its end.
        record = dir + "/install-args";
        // Nothing exists at this path until use_real_helper() puts the helper there. In the other
        // tests the recorder merely gets the path as its first argument, followed by "install",
        // the downloaded file as $3 and the signature in hex.
        helper = dir + "/helper/kestrin-install-helper";
        link_record = dir + "/link-args";
        // The install command records its arguments and a copy of the file it was given, works
        // for INSTALL_SLEEP seconds and ends with INSTALL_STATUS; its record appears only as it
        // ends.
        write_exec(dir + "/install-recorder",
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + record + ".tmp\n[ -f \"$3\" ] && cp \"$3\" " +
                       record + ".file\nsleep \"${INSTALL_SLEEP:-0}\"\nmv " + record + ".tmp " +
                       record + "\nexit \"${INSTALL_STATUS:-0}\"\n");
        // The launch link's handler notes whether the install had ended when it was opened.
        write_exec(dir + "/link-recorder", "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; if [ -e " + record +
                                               " ]; then echo 'install had ended'; else echo 'install still running'; "
                                               "fi; } > " + link_record + ".tmp\nmv " + link_record + ".tmp " +
                                               link_record + "\n");
        // A private default handler for the launch link, which records it.
        g_mkdir_with_parents((dir + "/apps/applications").c_str(), 0700);
        // The child finds this entry because run() points XDG_DATA_HOME at the "apps" directory.
        // %u hands the link to the recorder as one argument.
        coretest::write_file(dir + "/apps/applications/vantle-test.desktop",
                             "[Desktop Entry]\nType=Application\nName=Vantle test\nExec=" + dir +
                                 "/link-recorder %u\nMimeType=x-scheme-handler/vantle;\n");
        // Makes the entry above the default for the scheme; run() points XDG_CONFIG_HOME here, so
        // the settings of the user who runs the tests do not decide which handler opens.
        coretest::write_file(dir + "/config/mimeapps.list",
                             "[Default Applications]\nx-scheme-handler/vantle=vantle-test.desktop\n");
    }
    // Writes a shell script and makes it executable. The mode is set by chmod after the write, so
    // the process's umask does not affect it.
    static void write_exec(const std::string& path, const std::string& body) {
        coretest::write_file(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
    }
    // Serves pkg.deb and `sig` from a simulator and runs the upgrade page in a child.
    // With `tls`, the simulator serves https with a certificate that only this run's
    // authority signed, and the child trusts that authority through a bundle in its bindir.
    kt::process run(const std::string& sig, std::vector<std::string> sim_args = {}, std::vector<std::string> env = {},
                    bool tls = false) {
        // Written anew on each call, as the cases of one test serve different signatures. An empty
        // `sig` leaves an empty file.
        coretest::write_file(dir + "/pkg.deb.sig", sig);
        sim_args.insert(sim_args.end(), {"--installer", dir + "/pkg.deb", "--installer-sig", dir + "/pkg.deb.sig"});
        facility_config cfg = coretest::sim_args(sim_args);
        // The simulator needs a scenario only when a test has changed url_path; the literal must
        // stay equal to the default of that member.
        if (url_path != "/download/vantle-setup.msi")
            cfg.scenario_json = "{\"name\":\"upgrade\",\"installer\":{\"url_path\":\"" + url_path + "\"}}";
        if (tls) {
            coretest::test_pki pki;
            // Picked before the certificate is made, because the certificate has to name the
            // address that the simulator will listen on.
            cfg.address = facility_pick_loopback();
            if (!coretest::make_test_pki(dir + "/pki", {cfg.address}, &pki)) ADD_FAILURE() << "no test certificate";
            cfg.cert = pki.cert;
            cfg.key = pki.key;
            g_mkdir_with_parents((dir + "/bin").c_str(), 0700);
            // The child looks for its authorities in its bindir, which UPGRADE_BINDIR moves to
            // this directory. Without the bundle there, it would have no reason to accept this
            // run's certificate.
            coretest::write_file(dir + "/bin/ca-bundle.pem", coretest::read_file(pki.ca));
            env.push_back("UPGRADE_BINDIR=" + dir + "/bin");
        }
        // Kept in the fixture and not in this function: the child downloads after run() has
        // returned, and tests ask the simulator for its events later. The next call replaces it.
        fac = std::make_unique<facility>(cfg);
        // ADD_FAILURE and not ASSERT, since a function that returns a value cannot use the ASSERT
        // macros.
        if (!fac->running()) ADD_FAILURE() << fac->error();
        // The names here are the ones that run_upgrade_child() reads. The caller's own entries,
        // such as UPGRADE_MAX_BYTES or INSTALL_SLEEP, are already in the list and stay.
        env.insert(env.end(), {"SIM_HOST=" + fac->host(), "SIM_PORT=" + std::to_string(fac->port()),
                               "UPGRADE_URL=" + fac->url(url_path) + url_query,
                               "UPGRADE_KEY=" + dir + "/key.pem", "INSTALL_RECORDER=" + dir + "/install-recorder",
                               "UPGRADE_HELPER=" + helper,
                               "XDG_DATA_HOME=" + dir + "/apps", "XDG_DATA_DIRS=" + dir + "/nodata:/usr/local/share:/usr/share",
                               "XDG_CONFIG_HOME=" + dir + "/config"});
        return coretest::run_child(env);
    }
    // The child ended through the fatal dialog with this text, its download removed and
    // nothing installed.
    void expect_failed_download(kt::process& child, const std::string& what, const std::string& message) {
        // An ASSERT leaves this method and not its caller, so a loop over cases goes on with the
        // next one.
        ASSERT_TRUE(child.wait(60000)) << what << child.describe();
        EXPECT_EQ(child.exit_code(), 1) << what << child.describe();
        std::string log = child.log_text();
        // One call, one log line: a line break inside the message shows as "\n".
        std::string logged = message;
        // The line break becomes two characters, a backslash and an "n". The search goes on from
        // the same place, which now holds the backslash, so it cannot find the same break again.
        for (size_t k = logged.find('\n'); k != std::string::npos; k = logged.find('\n', k)) logged.replace(k, 1, "\\n");
        EXPECT_NE(log.find("gui    ::: f: exiting with code 1.  " + logged), std::string::npos) << what << "\n" << log;
        // Also empty if the download directory was never made, as when the address is refused
        // before a file is opened.
        EXPECT_EQ(downloads_left(child), "") << what;
        EXPECT_EQ(log.find("upgrade::: Launching"), std::string::npos) << what;
        EXPECT_FALSE(g_file_test(record.c_str(), G_FILE_TEST_EXISTS)) << what;
    }
    // Needed for what can appear after the child has ended, such as the link handler's record. The
    // recorders write to a temporary name and move it into place, so a file that exists is also
    // complete.
    bool wait_file(const std::string& path, int ms) {
        return coretest::spin_until([&] { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }, ms);
    }
    // Where the child said it downloads to.
    static std::string saved_path(kt::process& child) {
        const std::string mark = "upgrade::: Downloading installer to ";
        std::string log = child.log_text();
        size_t k = log.find(mark);
        // Nothing was logged, so no download was begun: the empty path makes the comparisons in
        // the tests fail with a readable message.
        if (k == std::string::npos) return {};
        k += mark.size();
        // If the line has no end yet, find() gives npos and the length is still large enough to
        // take the rest of the log.
        return log.substr(k, log.find('\n', k) - k);
    }
    // The names in the child's download directory, one a line.
    static std::string downloads_left(kt::process& child) {
        // An unreadable or absent directory gives the same empty result as one without files.
        std::string names;
        if (GDir* d = g_dir_open((child.log_dir() + "/downloads").c_str(), 0, nullptr)) {
            while (const char* n = g_dir_read_name(d)) names += std::string(n) + "\n";
            g_dir_close(d);
        }
        return names;
    }
    // Replaces the install recorder by a stand-in for pkexec that runs the real helper as root.
    // Its "password prompt" lasts from writing `prompt` (its arguments) until the test makes
    // `go`; then the helper runs in a mount namespace of its own, where /var/cache is the
    // test's and apt-get is a recorder (unless APT_CONFIG points a real apt-get elsewhere).
    // The record is written once the helper has ended. False when this machine cannot.
    bool use_real_helper() {
        // Bind mounts in a new mount namespace need root, and a mount over /usr/bin/apt-get needs
        // that file to exist. The callers skip or fail when this returns false.
        if (geteuid() != 0 || !g_find_program_in_path("unshare") || !g_file_test("/usr/bin/apt-get", G_FILE_TEST_EXISTS))
            return false;
        g_mkdir_with_parents((dir + "/helper").c_str(), 0755);
        g_mkdir_with_parents((dir + "/varcache").c_str(), 0755);
        chmod((dir + "/varcache").c_str(), 0755);
        std::string bin = coretest::read_file(std::string(KESTRIN_BIN_DIR) + "/kestrin-install-helper");
        if (bin.empty()) return false;
        coretest::write_file(helper, bin);
        chmod(helper.c_str(), 0755);
        // The helper takes the release key from its own directory, so the test's public key is put
        // beside the copy. It is read from key.pem at this moment: a test that replaces key.pem
        // must do so before this call.
        coretest::write_file(dir + "/helper/upgrade-key.pem", coretest::read_file(dir + "/key.pem"));
        // The helper refuses a key that others may write to, whatever mode the umask would have
        // given the file.
        chmod((dir + "/helper/upgrade-key.pem").c_str(), 0644);
        // Stands in for apt-get. It is called as "install --yes FILE", so $3 is the package, and
        // its bytes are kept for comparison with the signed installer.
        write_exec(dir + "/apt-recorder", "printf '%s\\n' \"$@\" > " + dir + "/apt-args\ncp \"$3\" " + dir + "/apt-got\n");
        // The wait for `go` is 400 turns of 0.05 seconds, about 20 seconds, after which the script
        // ends with 126. The second "sh" in the unshare line only fills $0, so "$@" inside holds
        // the helper and all its arguments. The mounts vanish with the namespace, and the
        // machine's own /var/cache and apt-get are untouched.
        write_exec(dir + "/install-recorder",
                   "printf '%s\\n' \"$@\" > " + dir + "/prompt.tmp && mv " + dir + "/prompt.tmp " + dir + "/prompt\n"
                   "i=0\nwhile [ ! -e " + dir + "/go ]; do i=$((i+1)); [ $i -gt 400 ] && exit 126; sleep 0.05; done\n"
                   "PKEXEC_UID=$(id -u) unshare -m sh -c 'mount --bind " + dir + "/varcache /var/cache && "
                   "{ [ -n \"$APT_CONFIG\" ] || mount --bind " + dir + "/apt-recorder /usr/bin/apt-get; } && exec \"$@\"' sh \"$@\"\n"
                   "rc=$?\nprintf '%s\\n' \"$@\" > " + record + "\nexit $rc\n");
        return true;
    }
    // What is left in the helper's /var/cache, one name a line.
    std::string varcache_left() const {
        std::string names;
        if (GDir* d = g_dir_open((dir + "/varcache").c_str(), 0, nullptr)) {
            while (const char* n = g_dir_read_name(d)) names += std::string(n) + "\n";
            g_dir_close(d);
        }
        return names;
    }
    // The helper and arguments the install command is handed for this download.
    std::string helper_args(const std::string& saved, const std::string& sig) const {
        // Each byte becomes two lower-case digits, high half first: 0xa7 gives "a7". The loop
        // reads unsigned chars, as a negative char would index outside the table.
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char ch : sig) hex += std::string{digits[ch >> 4], digits[ch & 15]};
        return helper + "\ninstall\n" + saved + "\n" + hex + "\n";
    }
    std::string dir, installer, record, link_record, helper;
    // Part of both the address the child gets and the simulator's scenario. Tests that change it,
    // or url_query, must do so before run().
    std::string url_path = "/download/vantle-setup.msi";
    std::string url_query;
    // Made anew for each fixture. SetUp writes its public half to key.pem, which is the key the
    // child checks against.
    coretest::test_key key;
    std::unique_ptr<facility> fac;
};

// The full successful path, checked in the order in which it happens: download, verification,
// install command, removal of the download, and then the launch link.
TEST_F(Upgrade, AVerifiedInstallerIsInstalledAndTheVisitReopened) {
    if (coretest::is_child()) return run_upgrade_child();
    // The install takes a while: the link must wait for it.
    kt::process child = run(key.sign(installer), {}, {"INSTALL_SLEEP=1.5"});
    ASSERT_TRUE(child.wait(30000)) << child.describe();
    EXPECT_EQ(child.exit_code(), 0) << child.describe();
    std::string saved = saved_path(child);
    // A file of the client's own naming, in a directory of its own.
    std::string name = saved.substr(saved.rfind('/') + 1);
    // Together with the name taken after the last slash, this shows that the file lies directly in
    // the downloads directory and not in one below it.
    EXPECT_EQ(saved, child.log_dir() + "/downloads/" + name);
    EXPECT_TRUE(g_regex_match_simple("^kestrin-update-[A-Za-z0-9]{6}\\.deb$", name.c_str(), GRegexCompileFlags(0),
                                     GRegexMatchFlags(0)))
        << saved;
    ASSERT_TRUE(wait_file(record, 5000)) << child.describe();
    // The signature is made a second time for this comparison, so the test key must give the same
    // bytes for the same input.
    EXPECT_EQ(coretest::read_file(record), helper_args(saved, key.sign(installer)));
    EXPECT_TRUE(coretest::read_file(record + ".file") == installer) << "not the signed installer";
    // Once installed, the download is gone.
    EXPECT_EQ(downloads_left(child), "");
    ASSERT_TRUE(wait_file(link_record, 5000)) << child.describe();
    // The second line comes from the link handler, which looks for the install record at the
    // moment it is opened. As that record appears when the install ends, an early link would say
    // "install still running".
    EXPECT_EQ(coretest::read_file(link_record),
              "vantle://" + fac->host() + "/visit/" + code + "/\ninstall had ended\n");
    // Meanwhile the page said so and kept running.
    EXPECT_NE(child.err().find("page: status=Installing update\u2026"), std::string::npos) << child.err();
    EXPECT_NE(child.err().find("page: 10 timer turns while installing"), std::string::npos) << child.err();
    EXPECT_NE(child.log_text().find("upgrade::: Install finished with status 0."), std::string::npos);
    // All of it ran from the one main loop: the flow pass that entered the page returned at
    // once, and nothing of the page pumped the loop inside a handler.
    EXPECT_NE(child.err().find("page: the flow went on with flow 0\n"), std::string::npos) << child.err();
    EXPECT_EQ(child.err().find("page: ran inside the flow pass"), std::string::npos) << child.err();
    EXPECT_NE(child.err().find("page: loop depth 1\n"), std::string::npos) << child.err();
    EXPECT_EQ(child.err().find("page: loop depth 2"), std::string::npos) << child.err();

    std::string log = child.log_text();
    EXPECT_NE(log.find("upgrade::: The server names it vantle-setup.msi\n"), std::string::npos) << log;
    std::string args = helper_args(saved, key.sign(installer));
    // The log has the arguments on one line, separated by blanks. The final line break turns into
    // a blank as well, which the substr() below cuts off.
    std::replace(args.begin(), args.end(), '\n', ' ');
    EXPECT_NE(log.find("upgrade::: Launching " + dir + "/install-recorder " + args.substr(0, args.size() - 1) + ", then vantle://" +
                       fac->host() + ", 4 segments"),
              std::string::npos)
        << log;
    // The launch line gives the link by its scheme, host and number of segments, and so without
    // the code.
    EXPECT_EQ(log.find(code), std::string::npos);
    EXPECT_EQ(child.out().find(code), std::string::npos);
    // The page showed the download's progress.
    EXPECT_NE(child.err().find("page: status=Download not started. fraction=0.00"), std::string::npos);
    EXPECT_TRUE(fac->wait_for({facility::ev("download"), facility::kv("file", "signature")}, 1000));
}

// The page stopped in the middle of the download or of the install: the transfer does not go
// on to stall out, the install's end does not reach the page, and no partial file stays.
TEST_F(Upgrade, AStopMidwayEndsWhatThePageStarted) {
    if (coretest::is_child()) return run_upgrade_child();
    // The first case halts the body after 262144 of 3145728 bytes, about 8 percent, so that
    // "Downloading" is on show when the page is stopped. The second lets the install last a
    // second, which gives the 5 ms observer time to see its status.
    struct {
        const char* step;
        std::vector<std::string> sim, env;
    } cases[] = {
        {"download", {"--installer-stall-after", "262144"}, {"UPGRADE_STALL_SECONDS=1"}},
        {"install", {}, {"INSTALL_SLEEP=1"}},
    };
    // Not const, because the stop step is added to the environment of the case.
    for (auto& c : cases) {
        SCOPED_TRACE(c.step);
        // The records of the case before would otherwise pass for this one's.
        unlink(record.c_str());
        unlink(link_record.c_str());
        c.env.push_back(std::string("UPGRADE_STOP_AT=") + c.step);
        kt::process child = run(key.sign(installer), c.sim, c.env);
        ASSERT_TRUE(child.wait(30000)) << child.describe();
        EXPECT_EQ(child.exit_code(), 7) << child.describe();
        EXPECT_NE(child.err().find(std::string("page: stopped at ") + c.step), std::string::npos) << child.err();
        std::string log = child.log_text();
        EXPECT_EQ(log.find("gui    ::: f: exiting"), std::string::npos) << log;
        // The install command does end, as the record shows below, but its end must not be
        // reported to a page that is gone.
        EXPECT_EQ(log.find("upgrade::: Install finished"), std::string::npos) << log;
        EXPECT_EQ(downloads_left(child), "");
        EXPECT_FALSE(g_file_test(link_record.c_str(), G_FILE_TEST_EXISTS)) << "the visit was reopened";
        if (std::string(c.step) == "download") {
            EXPECT_EQ(log.find("upgrade::: Transfer is done."), std::string::npos) << log;
            EXPECT_FALSE(g_file_test(record.c_str(), G_FILE_TEST_EXISTS)) << "an install ran";
        } else {
            // The stop does not kill an install under way. The child stays until the download
            // directory is empty, so by now the command has written its record.
            EXPECT_TRUE(g_file_test(record.c_str(), G_FILE_TEST_EXISTS)) << "the install command did not end";
        }
    }
}

// Without a length the total is 0 and the progress tick changes neither text nor bar, so
// "Downloading" never appears. The download itself still has to finish and be installed.
TEST_F(Upgrade, WithoutATotalSizeTheBarStaysAtZero) {
    if (coretest::is_child()) return run_upgrade_child();
    kt::process child = run(key.sign(installer), {"--no-content-length"});
    ASSERT_TRUE(child.wait(30000)) << child.describe();
    EXPECT_EQ(child.exit_code(), 0) << child.describe();
    EXPECT_NE(child.err().find("page: status=Download not started. fraction=0.00"), std::string::npos)
        << child.describe();
    EXPECT_EQ(child.err().find("Downloading"), std::string::npos) << child.err();
    EXPECT_TRUE(fac->wait_for({facility::ev("download"), facility::kv("file", "installer"),
                               "\"content_length\":false"},
                              1000))
        << fac->describe();
    EXPECT_TRUE(wait_file(record, 5000));
}

TEST_F(Upgrade, AnUnverifiedInstallerIsDeletedAndNeverRun) {
    if (coretest::is_child()) return run_upgrade_child();
    coretest::test_key stranger;
    // One bit of one byte differs. The signature made from this is a good one by the right key,
    // but for other bytes than those served.
    std::string tampered = installer;
    tampered[1000] ^= 0x40;
    struct {
        const char* what;
        std::string sig;
        // Removes key.pem, which run() does not write again, so a case that sets this has to be
        // the last.
        bool drop_key;
    } cases[] = {
        {"signed by another key", stranger.sign(installer), false},
        {"signature of other bytes", key.sign(tampered), false},
        {"no signature", "", false},
        {"no public key", key.sign(installer), true},
    };
    for (const auto& c : cases) {
        if (c.drop_key) unlink((dir + "/key.pem").c_str());
        kt::process child = run(c.sig);
        ASSERT_TRUE(child.wait(30000)) << child.describe();
        EXPECT_EQ(child.exit_code(), 1) << c.what << child.describe();
        std::string log = child.log_text();
        EXPECT_NE(log.find("gui    ::: f: exiting with code 1.  The downloaded update could not be verified."),
                  std::string::npos)
            << c.what << log;
        EXPECT_EQ(downloads_left(child), "") << c.what;
        EXPECT_FALSE(g_file_test(record.c_str(), G_FILE_TEST_EXISTS)) << c.what;
        EXPECT_EQ(log.find("upgrade::: Launching"), std::string::npos) << c.what;
    }
}

// The install fails after a successful verification: its status 100 appears in the log and in the
// dialog, while the client itself ends with code 1.
TEST_F(Upgrade, AFailedInstallEndsThroughTheDialogAndTheVisitIsNotReopened) {
    if (coretest::is_child()) return run_upgrade_child();
    kt::process child = run(key.sign(installer), {}, {"INSTALL_SLEEP=0.5", "INSTALL_STATUS=100"});
    ASSERT_TRUE(child.wait(30000)) << child.describe();
    EXPECT_EQ(child.exit_code(), 1) << child.describe();
    std::string log = child.log_text();
    EXPECT_NE(log.find("upgrade::: Install finished with status 100."), std::string::npos) << log;
    EXPECT_NE(log.find("gui    ::: f: exiting with code 1.  The update could not be installed: the installer ended "
                       "with status 100."),
              std::string::npos)
        << log;
    EXPECT_TRUE(g_file_test(record.c_str(), G_FILE_TEST_EXISTS)) << "the install command never ran";
    EXPECT_FALSE(g_file_test(link_record.c_str(), G_FILE_TEST_EXISTS)) << coretest::read_file(link_record);
}

TEST_F(Upgrade, DownloadLimitsEndClearlyAndRemoveTheFile) {
    if (coretest::is_child()) return run_upgrade_child();
    // Each limit is crossed with as little as possible: 600 MiB is only claimed in the header,
    // while the 3 MiB body really outgrows a cap of 1048576 bytes. The redirect rows with `tls`
    // start from https, since a redirect from http is refused at once, as the last row shows.
    struct {
        const char* what;
        std::vector<std::string> sim, env;
        bool tls;
        std::string message;
        // True where the client has to give up on headers or redirects. The progress bar must then
        // never have moved, so "Downloading" may not appear. False leaves this unchecked.
        bool refused_before_body;
    } cases[] = {
        {"a Content-Length over 512 MiB", {"--installer-claim-length", std::to_string(600LL << 20)}, {}, false,
         "curl error: Maximum file size exceeded\nThe update is larger than 512 MiB, the most this client downloads.", true},
        {"a body without a length that outgrows the cap", {"--no-content-length"}, {"UPGRADE_MAX_BYTES=1048576"}, false,
         "curl error: Failed writing received data to disk/application\nThe update is larger than 1 MiB, the most this "
         "client downloads.", false},
        {"a download that stalls", {"--installer-stall-after", "262144"}, {"UPGRADE_STALL_SECONDS=2"}, false,
         "curl error: Timeout was reached\nThe download stalled: less than 1024 bytes a second for 2 seconds.", false},
        {"six redirects", {"--installer-redirects", "6"}, {}, true,
         "curl error: Number of redirects hit maximum amount\nThe download was redirected more than 5 times.", true},
        {"a redirect from https to http", {"--installer-redirects", "1", "--installer-redirect-scheme", "http"}, {},
         true, "curl error: Unsupported protocol\nThe download was sent to an address that is not https.", true},
        {"a redirect of an http address", {"--installer-redirects", "1"}, {}, false,
         "The update's address redirects, and redirects are followed only from https to https.", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        kt::process child = run(key.sign(installer), c.sim, c.env, c.tls);
        expect_failed_download(child, c.what, c.message);
        if (c.refused_before_body) {
            EXPECT_EQ(child.err().find("Downloading"), std::string::npos) << child.err();
        }
    }
}

// The highest number that is accepted; six redirects end in the dialog in the test of the limits.
TEST_F(Upgrade, FiveHttpsRedirectsAreFollowed) {
    if (coretest::is_child()) return run_upgrade_child();
    kt::process child = run(key.sign(installer), {"--installer-redirects", "5"}, {}, true);
    ASSERT_TRUE(child.wait(30000)) << child.describe();
    EXPECT_EQ(child.exit_code(), 0) << child.describe();
    EXPECT_TRUE(coretest::read_file(record + ".file") == installer) << "not the signed installer";
    EXPECT_TRUE(wait_file(link_record, 5000));
    // The signature is not redirected in this run, so all five events belong to the installer.
    EXPECT_EQ(fac->count({facility::ev("redirect")}), 5u) << fac->describe();
}

TEST_F(Upgrade, TheServersNameForTheFileNamesNothing) {
    if (coretest::is_child()) return run_upgrade_child();
    // The installer is named after the client's own log (this binary's, on this host and day).
    dbg("upgrade test: naming the installer after the log");
    // Just the file name: the path up to the last slash is the parent's own log directory, while
    // the child has another.
    std::string log_name = dbg_log_path().substr(dbg_log_path().rfind('/') + 1);
    // The address now ends in the name of the log. A client that saved the download under the
    // server's name in its log directory would overwrite its own log.
    url_path = "/download/" + log_name;
    coretest::test_key stranger;
    struct {
        const char* what;
        std::string sig;
        int code;
    } cases[] = {{"signed", key.sign(installer), 0}, {"signed by another key", stranger.sign(installer), 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(record.c_str());
        kt::process child = run(c.sig);
        ASSERT_TRUE(child.wait(30000)) << child.describe();
        EXPECT_EQ(child.exit_code(), c.code) << child.describe();
        // The log is whole: its first lines are still there, and the installer is not in it.
        std::string log = coretest::read_file(child.log_dir() + "/" + log_name);
        EXPECT_NE(log.find("upgrade::: Upgrade start"), std::string::npos) << log.substr(0, 2000);
        // The first 64 bytes of the pattern are enough to recognise the installer. They begin with
        // a zero byte, which std::string::find() compares like any other.
        EXPECT_EQ(log.find(installer.substr(0, 64)), std::string::npos);
        EXPECT_NE(log.find("upgrade::: The server names it " + log_name + "\n"), std::string::npos);
        // rfind() with position 0 can match only at the very start, so this tests a prefix.
        EXPECT_EQ(saved_path(child).rfind(child.log_dir() + "/downloads/kestrin-update-", 0), 0u) << saved_path(child);
        EXPECT_EQ(downloads_left(child), "");
        if (c.code == 0) {
            EXPECT_TRUE(coretest::read_file(record + ".file") == installer) << "not the signed installer";
        } else {
            EXPECT_FALSE(g_file_test(record.c_str(), G_FILE_TEST_EXISTS));
        }
    }
}

TEST_F(Upgrade, TheSignatureIsFetchedFromThePathWithTheSameRedirects) {
    if (coretest::is_child()) return run_upgrade_child();
    // `sig_redirects` counts the redirects that the simulator answered for the signature, followed
    // or not. Six are answered although the sixth is not followed, and the redirect to http is
    // answered once.
    struct {
        const char* what;
        std::string query;
        std::vector<std::string> sim;
        bool tls;
        bool verified;
        size_t sig_redirects;
    } cases[] = {
        {"an address with a query", "?t=1", {}, false, true, 0},
        {"two https redirects", "", {"--signature-redirects", "2"}, true, true, 2},
        {"a query and a redirect", "?t=1&u=2", {"--signature-redirects", "1"}, true, true, 1},
        {"six redirects", "", {"--signature-redirects", "6"}, true, false, 6},
        {"a redirect to http", "", {"--signature-redirects", "1", "--installer-redirect-scheme", "http"}, true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(record.c_str());
        // Appended to the installer's address alone. The client has to put ".sig" at the end of
        // the path, before the query, to find the signature.
        url_query = c.query;
        kt::process child = run(key.sign(installer), c.sim, {}, c.tls);
        ASSERT_TRUE(child.wait(30000)) << child.describe();
        EXPECT_EQ(child.exit_code(), c.verified ? 0 : 1) << child.describe();
        std::string log = child.log_text();
        if (c.verified) {
            EXPECT_NE(log.find("upgrade::: Signature verified."), std::string::npos) << log;
            EXPECT_TRUE(coretest::read_file(record + ".file") == installer) << "not the signed installer";
            EXPECT_TRUE(fac->wait_for({facility::ev("download"), facility::kv("file", "signature")}, 1000))
                << fac->describe();
        } else {
            // A signature that could not be fetched ends with the same message as one that does
            // not match, and the downloaded file goes in both cases.
            EXPECT_NE(log.find("gui    ::: f: exiting with code 1.  The downloaded update could not be verified."),
                      std::string::npos)
                << log;
            EXPECT_FALSE(g_file_test(record.c_str(), G_FILE_TEST_EXISTS));
        }
        EXPECT_EQ(fac->count({facility::ev("redirect"), facility::kv("file", "signature")}), c.sig_redirects)
            << fac->describe();
        EXPECT_EQ(downloads_left(child), "");
    }
}

// Calls the function directly, with no child and no simulator.
TEST_F(Upgrade, TheSignatureAddressKeepsTheQuery) {
    if (coretest::is_child()) return;
    // The suffix goes on the path, the query stays and the fragment is dropped. An address without
    // a path gets "/" first, hence "/.sig", and text that is no address gives an empty string.
    struct {
        const char* url;
        const char* sig;
    } cases[] = {
        {"https://h.test/dl/setup.deb", "https://h.test/dl/setup.deb.sig"},
        {"https://h.test/dl/setup.deb?t=1", "https://h.test/dl/setup.deb.sig?t=1"},
        {"https://h.test:8443/dl/setup.deb?t=1&u=a%2Fb#part", "https://h.test:8443/dl/setup.deb.sig?t=1&u=a%2Fb"},
        {"http://h.test/a%20b.deb", "http://h.test/a%20b.deb.sig"},
        {"https://h.test", "https://h.test/.sig"},
        {"", ""},
        {"not an address", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(upgrade_signature_url(c.url), c.sig) << c.url;
}

// The swap that the password prompt used to allow: the user's file is replaced while the
// prompt is up. Root installs only the copy it verified.
TEST_F(Upgrade, RootInstallsOnlyTheCopyItVerified) {
    if (coretest::is_child()) return run_upgrade_child();
    if (!use_real_helper()) GTEST_SKIP() << "needs root, unshare and apt-get";
    // One byte differs and the length stays the same, so a check of the size would not notice the
    // swap.
    std::string unsigned_bytes = installer;
    unsigned_bytes[4096] ^= 0x5a;
    // The two ways to swap differ in what an open file sees: a rename puts a new file under the
    // name and leaves the old one as it was, while rewriting changes the contents behind any
    // descriptor already open.
    enum class swap { none, rename_over, rewrite };
    struct {
        const char* what;
        swap how;
    } cases[] = {{"nothing swapped", swap::none},
                 {"replaced by a rename during the prompt", swap::rename_over},
                 {"rewritten in place during the prompt", swap::rewrite}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // `go` matters most: left over from the case before, it would let the helper run at once,
        // before the swap.
        for (const char* f : {"/prompt", "/go", "/apt-args", "/apt-got", "/install-args"}) unlink((dir + f).c_str());
        kt::process child = run(key.sign(installer));
        ASSERT_TRUE(wait_file(dir + "/prompt", 20000)) << child.describe();
        std::string saved = saved_path(child);
        EXPECT_EQ(coretest::read_file(dir + "/prompt"), helper_args(saved, key.sign(installer)));
        if (c.how == swap::rename_over) {
            coretest::write_file(saved + ".new", unsigned_bytes);
            // Within one directory a rename is a single step, so the name never lacks a file.
            ASSERT_EQ(rename((saved + ".new").c_str(), saved.c_str()), 0);
        } else if (c.how == swap::rewrite) {
            coretest::write_file(saved, unsigned_bytes);
        }
        coretest::write_file(dir + "/go", "");
        ASSERT_TRUE(child.wait(30000)) << child.describe();
        std::string log = child.log_text();
        if (c.how == swap::none) {
            EXPECT_EQ(child.exit_code(), 0) << child.describe();
            // apt-get was given the root-only copy, which holds the signed bytes.
            std::string args = coretest::read_file(dir + "/apt-args");
            EXPECT_EQ(args.rfind("install\n--yes\n/var/cache/vantle-install.", 0), 0u) << args;
            EXPECT_TRUE(coretest::read_file(dir + "/apt-got") == installer) << "apt-get got other bytes";
        } else {
            // The helper's status 3 leads to the message about verification, whereas a status like
            // 100 leads to the one about a failed installer.
            EXPECT_EQ(child.exit_code(), 1) << child.describe();
            EXPECT_FALSE(g_file_test((dir + "/apt-args").c_str(), G_FILE_TEST_EXISTS))
                << "apt-get ran: " << coretest::read_file(dir + "/apt-args");
            EXPECT_NE(log.find("upgrade::: Install finished with status 3."), std::string::npos) << log;
            EXPECT_NE(log.find("gui    ::: f: exiting with code 1.  The downloaded update could not be verified."),
                      std::string::npos)
                << log;
            EXPECT_NE(child.err().find("kestrin-install-helper: the signature does not match"), std::string::npos)
                << child.err();
        }
        // The helper has removed its root-only copy, whether or not it installed it.
        EXPECT_EQ(varcache_left(), "");
        EXPECT_EQ(downloads_left(child), "");
    }
}

// The helper on its own, as root: anything but the client's own download and its signature is
// refused before apt-get runs.
TEST_F(Upgrade, TheInstallHelperRefusesWhatItDoesNotExpect) {
    if (coretest::is_child()) return;
    if (!use_real_helper()) GTEST_SKIP() << "needs root, unshare and apt-get";
    // Made in advance, since nothing is swapped here and the recorder should not wait.
    coretest::write_file(dir + "/go", "");
    std::string dl = dir + "/dl", open_dir = dir + "/open", links = dir + "/links";
    for (const std::string& d : {dl, open_dir, links}) g_mkdir_with_parents(d.c_str(), 0700);
    chmod(open_dir.c_str(), 0755);
    // The name that the helper accepts: "kestrin-update-", six characters and ".deb". The other
    // files hold the same signed bytes, where they hold any, so what gets them refused is their
    // kind, name, owner or directory.
    std::string good = dl + "/kestrin-update-AAAAAA.deb";
    coretest::write_file(good, installer);
    coretest::write_file(dl + "/pkg.deb", installer);
    coretest::write_file(open_dir + "/kestrin-update-AAAAAA.deb", installer);
    coretest::write_file(dl + "/kestrin-update-NOBODY.deb", installer);
    // 65534 is an owner other than the root user who runs the helper here.
    ASSERT_EQ(chown((dl + "/kestrin-update-NOBODY.deb").c_str(), 65534, 65534), 0);
    // Points to the good file, so only the link itself can be the reason to refuse it.
    ASSERT_EQ(symlink(good.c_str(), (dl + "/kestrin-update-LINKED.deb").c_str()), 0);
    ASSERT_EQ(mkfifo((dl + "/kestrin-update-FIFOOO.deb").c_str(), 0600), 0);
    g_mkdir_with_parents((dl + "/kestrin-update-DIRECT.deb").c_str(), 0700);
    coretest::write_file(links + "/kestrin-update-HARDLK.deb", installer);
    // Raises the file's link count to 2. A separate directory keeps the second name away from the
    // other cases.
    ASSERT_EQ(link((links + "/kestrin-update-HARDLK.deb").c_str(), (links + "/other").c_str()), 0);
    std::string tampered = installer;
    tampered[99] ^= 1;
    auto hex = [](const std::string& sig) {
        std::string h;
        for (unsigned char ch : sig) h += std::string{"0123456789abcdef"[ch >> 4], "0123456789abcdef"[ch & 15]};
        return h;
    };
    std::string sig = hex(key.sign(installer)), upper = sig;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return char(std::toupper(ch)); });
    // The helper ends with 2 when the request itself is refused, with 3 when the verification
    // fails, and with 0 after an install.
    struct {
        const char* what;
        std::vector<std::string> args;
        int code;
        // The initializer lets the rows leave this out; one row sets it.
        bool loose_key = false;
    } cases[] = {
        {"no arguments", {}, 2},
        {"another verb", {"remove", good, sig}, 2},
        {"an argument more", {"install", good, sig, "--force"}, 2},
        {"a relative path", {"install", "dl/kestrin-update-AAAAAA.deb", sig}, 2},
        {"a path through ..", {"install", dl + "/../dl/kestrin-update-AAAAAA.deb", sig}, 2},
        {"a file of another name", {"install", dl + "/pkg.deb", sig}, 2},
        {"a symbolic link", {"install", dl + "/kestrin-update-LINKED.deb", sig}, 2},
        {"a FIFO", {"install", dl + "/kestrin-update-FIFOOO.deb", sig}, 2},
        {"a directory", {"install", dl + "/kestrin-update-DIRECT.deb", sig}, 2},
        {"another user's file", {"install", dl + "/kestrin-update-NOBODY.deb", sig}, 2},
        {"a directory that others may enter", {"install", open_dir + "/kestrin-update-AAAAAA.deb", sig}, 2},
        {"a file with a second name", {"install", links + "/kestrin-update-HARDLK.deb", sig}, 2},
        {"not a signature", {"install", good, "not-hex"}, 2},
        {"a signature in capitals", {"install", good, upper}, 2},
        {"the signature of other bytes", {"install", good, hex(key.sign(tampered))}, 3},
        {"a release key that others may change", {"install", good, sig}, 3, true},
        {"the download and its signature", {"install", good, sig}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink((dir + "/apt-args").c_str());
        // Set for every case, so the loose mode of one does not carry over to the next.
        chmod((dir + "/helper/upgrade-key.pem").c_str(), c.loose_key ? 0666 : 0644);
        kt::proc_options o;
        o.executable = dir + "/install-recorder";
        // The recorder runs its arguments as the command, so the helper's path comes first and the
        // arguments of the case follow.
        o.args = {helper};
        o.args.insert(o.args.end(), c.args.begin(), c.args.end());
        // Makes the relative path of one case point to the good file. It is thus refused for being
        // relative and not for being absent.
        o.cwd = dir;
        kt::process p(o);
        ASSERT_TRUE(p.wait(20000)) << p.describe();
        EXPECT_EQ(p.exit_code(), c.code) << p.describe();
        // Both directions are checked: apt-get runs for code 0 and for no other.
        EXPECT_EQ(g_file_test((dir + "/apt-args").c_str(), G_FILE_TEST_EXISTS), c.code == 0) << p.err();
        if (c.code == 0) {
            EXPECT_TRUE(coretest::read_file(dir + "/apt-got") == installer);
        }
        EXPECT_EQ(varcache_left(), "");
    }
    EXPECT_TRUE(coretest::read_file(good) == installer) << "the user's file was changed";
}

// The real thing: apt-get installs a small package made here into a throw-away root (its own
// dpkg database and apt state), and the visit is reopened once it is installed there.
TEST_F(Upgrade, AptGetInstallsASignedPackageIntoAThrowAwayRoot) {
    if (coretest::is_child()) return run_upgrade_child();
    if (geteuid() != 0 || !g_find_program_in_path("apt-get") || !g_find_program_in_path("dpkg-deb"))
        GTEST_SKIP() << "needs root, apt-get and dpkg-deb";
    std::string pkg = dir + "/pkg", root = dir + "/root";
    for (const char* d : {"/DEBIAN", "/usr/share/vantle-upgrade-test"})
        g_mkdir_with_parents((pkg + d).c_str(), 0755);
    coretest::write_file(pkg + "/DEBIAN/control",
                         "Package: vantle-upgrade-test\nVersion: 9.4.0\nArchitecture: all\nMaintainer: Vantle tests "
                         "<tests@example.org>\nDescription: package installed by the upgrade test\n Nothing else.\n");
    coretest::write_file(pkg + "/usr/share/vantle-upgrade-test/installed", "9.4.0\n");
    std::string deb = dir + "/pkg.deb";
    // Overwrites the pattern file that SetUp left under this name; run() then serves the real
    // package from there.
    ASSERT_EQ(std::system(("dpkg-deb --root-owner-group -b " + pkg + " " + deb + " >/dev/null").c_str()), 0);
    installer = coretest::read_file(deb);
    // Signed the way releases are, with a key made for this run.
    const std::string sign = std::string(KESTRIN_TOOLS_DIR) + "/../scripts/release-sign.sh";
    // The script below writes a new public key to this path, so the one from SetUp goes first.
    unlink((dir + "/key.pem").c_str());
    ASSERT_EQ(std::system((sign + " --new-key " + dir + "/release.key " + dir + "/key.pem").c_str()), 0);
    // Leaves the signature beside the package as pkg.deb.sig, which is read back for run().
    ASSERT_EQ(std::system((sign + " " + dir + "/release.key " + deb).c_str()), 0);
    // The private half is needed for this one signature and does not stay on the disk.
    unlink((dir + "/release.key").c_str());
    for (const char* d : {"/var/lib/dpkg/updates", "/var/lib/dpkg/info", "/var/lib/apt/lists/partial",
                          "/var/cache/apt/archives/partial", "/etc/apt/apt.conf.d", "/etc/apt/preferences.d",
                          "/etc/apt/sources.list.d", "/var/log/apt"})
        g_mkdir_with_parents((root + d).c_str(), 0755);
    // An empty status file is a valid dpkg database with nothing installed, and the empty source
    // list leaves apt-get with just the file it is given.
    coretest::write_file(root + "/var/lib/dpkg/status", "");
    coretest::write_file(root + "/etc/apt/sources.list", "");
    // The real helper runs apt-get, which finds every directory in the throw-away root through
    // its configuration.
    coretest::write_file(dir + "/apt.conf", "Dir \"" + root + "\";\nDir::State::status \"" + root +
                                                "/var/lib/dpkg/status\";\nDir::Bin::dpkg \"/usr/bin/dpkg\";\n"
                                                "DPkg::Options { \"--root=" + root + "\"; \"--log=" + root +
                                                "/var/log/dpkg.log\"; };\nDebug::NoLocking \"1\";\n");
    // Must come after the new key pair is made, because it copies key.pem to the helper's
    // directory. An earlier call would leave the helper with the key from SetUp, which did not
    // sign this package.
    ASSERT_TRUE(use_real_helper()) << "needs unshare and the install helper";
    coretest::write_file(dir + "/go", "");
    url_path = "/download/vantle-upgrade-test_9.4.0_all.deb";
    kt::process child = run(coretest::read_file(deb + ".sig"), {}, {"APT_CONFIG=" + dir + "/apt.conf"});
    ASSERT_TRUE(child.wait(60000)) << child.describe();
    EXPECT_EQ(child.exit_code(), 0) << child.describe();
    EXPECT_EQ(coretest::read_file(root + "/usr/share/vantle-upgrade-test/installed"), "9.4.0\n") << child.describe();
    EXPECT_EQ(varcache_left(), "");
    std::string status = coretest::read_file(root + "/var/lib/dpkg/status");
    EXPECT_NE(status.find("Package: vantle-upgrade-test\nStatus: install ok installed"), std::string::npos) << status;
    ASSERT_TRUE(wait_file(link_record, 5000)) << child.describe();
    EXPECT_EQ(coretest::read_file(link_record),
              "vantle://" + fac->host() + "/visit/" + code + "/\ninstall had ended\n");
}

TEST_F(Upgrade, TheReleaseKeyShipsBesideTheExecutable) {
    if (coretest::is_child()) return;
    // bindir is global to the process, so it is put back at the end. The checks in between are
    // EXPECTs, which do not leave the test early.
    std::string saved = bindir;
    bindir = KESTRIN_BIN_DIR;
    platform::upgrade_settings defaults;
    // The comma runs the assignment first: the key file goes back to its default, and the path is
    // then worked out from that default and the new bindir.
    std::string path = (platform::upgrade_config().key_file = defaults.key_file, platform::upgrade_key_path());
    EXPECT_EQ(path, std::string(KESTRIN_BIN_DIR) + "/upgrade-key.pem");
    // The key loads: what fails is the signature of a file it never signed.
    std::string why;
    // pkg.deb holds exactly the bytes that were signed, but with the test's key, so a loaded
    // release key has to report a mismatch. A key that could not be read would give another
    // reason.
    EXPECT_FALSE(platform::verify_download(dir + "/pkg.deb", key.sign(installer), path, &why));
    EXPECT_EQ(why, "the signature does not match");
    bindir = saved;
}

TEST_F(Upgrade, PageTextsAndProgress) {
    if (coretest::is_child()) return;
    kestrin_video_station* vs = coretest::make_station("127.0.0.1", 9);
    vs->ver = version{9, 3, 6};
    vs->server_ver = version{9, 4, 0};
    // The page without its download: build the widgets as the upgrade start does.
    upgrade_elements& u = vs->g.upgrade;
    u.progress = gtk_progress_bar_new();
    u.lbl_status = gtk_label_new("Download not started.");
    // Counts changes of the label's text over all steps, so the expected numbers in the table are
    // running totals.
    int changes = 0;
    g_signal_connect(u.lbl_status, "notify::label", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer n) {
                         ++*static_cast<int*>(n);
                     }),
                     &changes);
    // The percentage is cut and not rounded: 519 of 1000 is 51.9 percent and shows as "51%", while
    // the bar gets the exact 0.519. At 504 the text is still "50%", so the bar moves and the count
    // stays at 1.
    struct {
        double total, now;
        const char* status;
        double fraction;
        int changes;
    } steps[] = {
        {0, 500, "Download not started.", 0, 0},      // no total size: nothing changes
        {1000, 0, "Download not started.", 0, 0},     // nothing yet
        {1000, 500, "Downloading 50%", 0.5, 1},
        {1000, 504, "Downloading 50%", 0.504, 1},     // the text changes with the whole percentage only
        {1000, 519, "Downloading 51%", 0.519, 2},
        {1000, 1000, "Downloading 100%", 1.0, 3},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(kestrin_gui_upgrade_tick(vs, s.total, s.now, 0, 0), 0);
        EXPECT_EQ(label_text(u.lbl_status), s.status) << s.now;
        EXPECT_NEAR(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(u.progress)), s.fraction, 1e-9) << s.now;
        EXPECT_EQ(changes, s.changes) << s.now;
    }
    gtk_widget_destroy(u.progress);
    gtk_widget_destroy(u.lbl_status);
    // Clears the pointers to the destroyed widgets before the version page uses the same struct.
    u = upgrade_elements{};

    kestrin_gui_version_start(vs);
    EXPECT_EQ(label_text(u.lbl_message), "Confirming you have the latest version...");
    kestrin_gui_version_stop(vs);
    EXPECT_FALSE(u.logo);
    EXPECT_FALSE(u.lbl_message);
    // Stopping a page that is already stopped must do no harm.
    kestrin_gui_version_stop(vs);
    coretest::retire_station(vs);
}

// The child builds the page by calling its start directly, without run() and its simulator, so the
// texts can be read before the missing address ends it.
TEST_F(Upgrade, ExplanationNamesBothVersions) {
    if (coretest::is_child()) {
        // No address to fetch: the page is built, then the download fails through the dialog.
        kestrin_video_station* vs = coretest::make_station("127.0.0.1", 9);
        vs->ver = version{9, 3, 6};
        vs->server_ver = version{9, 4, 0};
        vs->upgrade_url = nullptr;
        g_timeout_add(5, +[](gpointer data) -> gboolean {
            auto* vs = static_cast<kestrin_video_station*>(data);
            // The page is not built yet, so the timer tries again in 5 ms.
            if (!vs->g.upgrade.lbl_message) return G_SOURCE_CONTINUE;
            std::fprintf(stderr, "explanation: [%s]\nbutton: %d\n", label_text(vs->g.upgrade.lbl_message).c_str(),
                         kt::find_button(vs->g.window.window, "Upgrade") != nullptr);
            return G_SOURCE_REMOVE;
        }, vs);
        kt::click_button_later("OK", 15000);
        kestrin_gui_upgrade_start(vs);
        // The predicate is never true: the loop turns until the dialog ends the process with code
        // 1. If 20 seconds pass without that, the code is 9 and the parent's check fails.
        coretest::step_until(vs, [] { return false; }, 20000);
        platform::exit_process(9);
    }
    kt::process child = coretest::run_child({});
    ASSERT_TRUE(child.wait(30000)) << child.describe();
    EXPECT_EQ(child.exit_code(), 1) << child.describe();
    EXPECT_NE(child.err().find("You have version 9.3.6.\nThe minimum required version is 9.4.0.\n"), std::string::npos)
        << child.err();
    EXPECT_NE(child.err().find("button: 1"), std::string::npos);
    EXPECT_NE(child.log_text().find("gui    ::: f: exiting with code 1.  curl error: "), std::string::npos)
        << child.describe();
}

}  // namespace
