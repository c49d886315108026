// The real kestrin executable: launch links, the single instance, bad input and its exits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "support/proc.h"
#include "support/ui.h"

namespace {

// Starts the built kestrin executable with launch links, options or an unusable cache home, and
// judges it from outside: by its log, its output, its X windows, its entry under /proc and its
// exit code. A test first waits for a log line, a window or the exit as the sign that the client
// has got far enough. After that it reads what was left behind, ends the client, or presses Return
// to answer a dialog and then checks the exit code.
constexpr const char* code = "Qz7SecretVisitCode42";
// Limit in milliseconds for reaching an expected state. Once Return has answered a dialog, the
// exit gets 5000 instead.
constexpr int wait_ms = 15000;

// A plain, case-sensitive substring search that also looks past NUL bytes in the haystack, which
// matters for the text from /proc.
bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// The buffer starts zeroed and gethostname is told of 255 of its 256 bytes, so a name cut to fit
// still ends in a NUL.
std::string hostname() {
    char h[256] = {};
    gethostname(h, sizeof h - 1);
    return h;
}

}  // namespace

TEST(StartupExe, LaunchLinkIsParsedAndTheCodeNeverShows) {
    kt::process p(kt::proc_options::with_args({std::string("vantle://127.0.0.1/visit/") + code + "/s"}));
    ASSERT_TRUE(p.wait_for_log("kestrin::: Parsed authcode", wait_ms)) << p.describe();
    EXPECT_TRUE(kt::x_wait_window(p.pid(), "^Vantle: Linux Edition$", wait_ms)) << p.describe();
    // Let it run on a little (version check, clock) before looking for the code everywhere.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The client is ended before its log and output are read, so the searches below also cover
    // what it wrote during the extra 1.5 s.
    p.terminate();
    std::string log = p.log_text(), out = p.out(), err = p.err();
    EXPECT_TRUE(has(log, "kestrin::: Parsed chost 127.0.0.1")) << log;
    EXPECT_TRUE(has(log, "kestrin::: Parsed action visit")) << log;
    EXPECT_TRUE(has(log, "kestrin::: Parsed authcode")) << log;
    EXPECT_TRUE(has(log, "kestrin::: Skipping upgrade.")) << log;
    EXPECT_TRUE(has(log, "kestrin::: Control Host 127.0.0.1")) << log;
    // The link names no port, so 443 here is the default.
    EXPECT_TRUE(has(log, "kestrin::: Control Port 443")) << log;
    EXPECT_FALSE(has(log, code)) << log;
    EXPECT_FALSE(has(out, code)) << out;
    EXPECT_FALSE(has(err, code)) << err;
}

// What every local user sees of a process's arguments.
std::string cmdline_of(pid_t pid) {
    // Linux ends each argument in this file with a NUL byte, not a space, so a needle can match
    // inside one argument but not across two.
    std::string raw = kt::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    return raw;
}

TEST(StartupExe, TheCodeLeavesTheProcessList) {
    struct row {
        std::vector<std::string> args;
        std::string still_shown;  // what the list still tells
    };
    // The code is given in four ways: in a link, in a link with a doubled slash, as the argument
    // after -C, and joined to -C. In the last row --host comes after the code, so hiding the code
    // must leave later arguments readable.
    const row rows[] = {
        {{std::string("vantle://127.0.0.1/visit/") + code + "/s"}, "vantle://127.0.0.1"},
        {{std::string("vantle://127.0.0.1//visit/") + code}, "vantle://127.0.0.1"},
        {{"-H", "127.0.0.1", "-C", code, "-s"}, "-H"},
        {{"-s", std::string("-C") + code, "--host", "127.0.0.1"}, "--host"},
    };
    for (const row& r : rows) {
        kt::process p(kt::proc_options::with_args(r.args));
        // The kernel shows the full arguments from the moment of exec, so the list is read only
        // once the window is up.
        ASSERT_TRUE(kt::x_wait_window(p.pid(), "^Vantle: Linux Edition$", wait_ms)) << p.describe();
        // This has to come before terminate, because the /proc entry goes away with the process.
        std::string shown = cmdline_of(p.pid());
        p.terminate();
        EXPECT_FALSE(has(shown, code)) << r.args[0];
        // Catches a code that is only partly overwritten: "Qz7" followed by blanks would pass the
        // check above and fail here.
        EXPECT_FALSE(has(shown, "Qz7")) << r.args[0] << ": no part of the code either";
        // Without this, a failed read that gave an empty string would pass both checks above.
        EXPECT_TRUE(has(shown, r.still_shown)) << r.args[0] << ": " << shown;
        EXPECT_FALSE(has(p.log_text(), code));
        EXPECT_FALSE(has(p.out(), code));
    }
}

TEST(StartupExe, SecondInstanceSaysSoAndExitsZero) {
    kt::process first(kt::proc_options::with_args({"-H", "127.0.0.1", "-s"}));
    ASSERT_TRUE(kt::x_wait_window(first.pid(), "^Vantle: Linux Edition$", wait_ms)) << first.describe();
    auto o = kt::proc_options::with_args({"-H", "127.0.0.1"});
    // The shared runtime directory is what ties the two copies together; the other options of the
    // second are its own.
    o.runtime_dir = first.runtime_dir();
    kt::process second(o);
    ASSERT_TRUE(second.wait_for_log("kestrin::: Already running.", wait_ms))
        << second.describe() << "\n=== first ===\n" << first.describe();
    ASSERT_TRUE(second.wait_for_log("gui    ::: f: exiting with code 0.  Vantle is already running.", wait_ms))
        << second.describe();
    // The second copy stays up behind its dialog, so the exit is awaited after the key press.
    ASSERT_TRUE(kt::x_press_return(second.pid(), wait_ms)) << second.describe();
    ASSERT_TRUE(second.wait(5000)) << second.describe();
    EXPECT_TRUE(second.exited());
    EXPECT_EQ(second.exit_code(), 0) << second.describe();
    EXPECT_TRUE(first.running()) << "the first copy is unaffected\n" << first.describe();
    first.terminate();
}

TEST(StartupExe, NoAcceptableHostEndsWithCodeOne) {
    // No argument, a link without a host, then hosts holding a semicolon and an escaped space, a
    // plain space, and a slash.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"vantle://"},
        {"vantle://evil.example;touch%20x/visit/C"},
        {"-H", "bad host"},
        {"-H", "a/b"},
    };
    for (const auto& args : cases) {
        std::string name;
        for (auto& a : args) name += a + " ";
        kt::process p(kt::proc_options::with_args(args));
        ASSERT_TRUE(p.wait_for_log("gui    ::: f: exiting with code 1.  Please specify a host.", wait_ms)) << name << p.describe();
        ASSERT_TRUE(kt::x_press_return(p.pid(), wait_ms)) << name << p.describe();
        ASSERT_TRUE(p.wait(5000));
        EXPECT_TRUE(p.exited() && p.exit_code() == 1) << name << p.describe();
        // An accepted host is logged on this line, as the launch link test shows, so its absence
        // means the bad one was not taken up.
        EXPECT_FALSE(has(p.log_text(), "Control Host")) << name;
    }
}

TEST(StartupExe, UnknownOptionsShowUsageAndExitZero) {
    // The port test gives -p a number; here it stands last without one and is treated like an
    // unknown option.
    for (const char* opt : {"--bogus", "-k", "-t", "-p"}) {
        kt::process p(kt::proc_options::with_args({opt}));
        // No dialog has to be answered here: the client must end by itself.
        ASSERT_TRUE(p.wait(wait_ms)) << opt << p.describe();
        EXPECT_TRUE(p.exited() && p.exit_code() == 0) << opt << p.describe();
        std::string log = p.log_text();
        // The usage text is looked for in both places: these two lines in the log, the --echo line
        // on stdout.
        EXPECT_TRUE(has(log, "Usage: " KESTRIN_BIN_DIR "/kestrin \n")) << opt << log;
        EXPECT_TRUE(has(log, "\t-C <confirmation_cd>            Login with confirmation code.\n")) << log;
        EXPECT_TRUE(has(p.out(), "  --echo                          go directly to the echo test\n")) << p.out();
        EXPECT_FALSE(has(log, "Starting client version")) << log;
    }
}

// A home that takes no log file: the client says why in a dialog, and ends with -1 once it is
// answered. The read-only and the full disk are tmpfs mounts in a mount namespace of the
// client's own (unshare execs, so the client keeps the pid the test watches).
TEST(StartupExe, UnwritableLogDirectoryShowsTheReasonThenExitsMinusOne) {
    struct row {
        const char* name;
        const char* mount;  // shell commands run on $D, the cache home, before the client; "" none
        const char* reason;
    };
    // In the full row, dd writes 4k blocks until the 64k mount has no room left and then fails;
    // the "true" after it keeps the && chain going to the client.
    const row rows[] = {
        {"read-only", "mount -t tmpfs -o ro,size=64k kestrin-ro \"$D\"", "Read-only file system"},
        {"full", "mount -t tmpfs -o size=64k kestrin-full \"$D\" && { dd if=/dev/zero of=\"$D/fill\" bs=4k 2>/dev/null; true; }",
         "No space left on device"},
        {"no such directory", "", "/proc/kestrin-no-such-dir/kestrin/kestrin-"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string dir = *r.mount ? kt::make_temp_dir("kt-home") : std::string("/proc/kestrin-no-such-dir");
        kt::proc_options o;
        o.cache_home = dir;
        if (*r.mount) {
            o.executable = "/usr/bin/unshare";
            // For sh -c, the first word after the script becomes $0, here the client, and the next
            // becomes $1, the cache home. The exec puts the client in the shell's place under the
            // same pid.
            o.args = {"--mount", "--propagation", "private", "/bin/sh", "-c",
                      std::string("D=\"$1\"; ") + r.mount + " && exec \"$0\" -H 127.0.0.1", KESTRIN_BIN_DIR "/kestrin",
                      dir};
        } else {
            o.args = {"-H", "127.0.0.1"};
        }
        kt::process p(o);
        // The message is awaited on stdout, since this client has no log file to write it to.
        EXPECT_TRUE(p.wait_for_out("gui    ::: f: exiting with code -1.  Vantle cannot start, because it cannot "
                                   "write its log file:",
                                   wait_ms))
            << p.describe();
        EXPECT_TRUE(has(p.out(), r.reason)) << p.describe();
        EXPECT_TRUE(std::regex_search(p.out(), std::regex("f: failed to open log file " + dir + "/kestrin/kestrin-" +
                                                          hostname() + "\\.[0-9]{4}\\.log for writing\n")))
            << p.out();
        EXPECT_TRUE(kt::x_wait_window(p.pid(), "", wait_ms)) << "the dialog\n" << p.describe();
        EXPECT_TRUE(p.running()) << "the dialog waits for its answer\n" << p.describe();
        ASSERT_TRUE(kt::x_press_return(p.pid(), wait_ms)) << p.describe();
        ASSERT_TRUE(p.wait(5000)) << p.describe();
        // An exit status keeps the low eight bits, so -1 arrives as 255.
        EXPECT_TRUE(p.exited() && p.exit_code() == 255) << p.describe();
        EXPECT_FALSE(has(p.out(), "Control Host")) << "nothing of a visit starts";
        if (*r.mount) kt::remove_tree(dir);
    }
}

TEST(StartupExe, PortChoosesTheScheme) {
    struct row {
        std::vector<std::string> args;
        const char* first_request;
    };
    // 8080 gives http and 443 gives https; with no -p the port is 443, and so https again.
    const row rows[] = {
        {{"-H", "127.0.0.1", "-p", "8080"}, "getting http://127.0.0.1:8080/vproxy?action=version"},
        {{"-H", "127.0.0.1", "-p", "443"}, "getting https://127.0.0.1:443/vproxy?action=version"},
        {{"-H", "127.0.0.1"}, "getting https://127.0.0.1:443/vproxy?action=version"},
    };
    for (const row& r : rows) {
        kt::process p(kt::proc_options::with_args(r.args));
        // An EXPECT, so that a missing line still lets terminate run and the next row follow.
        EXPECT_TRUE(p.wait_for_log(r.first_request, wait_ms)) << r.first_request << "\n" << p.describe();
        p.terminate();
    }
}
