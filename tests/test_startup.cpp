// Options, launch links, the host check, the version stamp, flow names and the single
// instance lock, driven in-process through the real parsing code.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "core/options.h"
#include "core/startup.h"
#include "platform/platform.h"
#include "support/proc.h"
#include "util/log.h"

namespace {

// Kept by name because the last test points XDG_CACHE_HOME elsewhere and has to put this directory
// back.
const std::string cache_home = kt::use_private_cache_home();

// An argument vector that getopt may reorder.
struct args {
    // s owns the characters and p points into them, so s must not change once p is filled, and a
    // copied args would still point into the original. getopt reorders p alone.
    std::vector<std::string> s;
    std::vector<char*> p;
    explicit args(std::vector<std::string> v) : s(std::move(v)) {
        // The program name goes in before the pointers are taken, since an insertion moves the
        // strings.
        s.insert(s.begin(), "kestrin");
        for (auto& a : s) p.push_back(a.data());
        // argv[argc] must be null, as it is for main. argc() counts s and so leaves this entry
        // out.
        p.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(s.size()); }
    char** argv() { return p.data(); }
};

// Log text written while `f` runs.
template <typename F>
std::string log_during(F f) {
    // This format has no trailing newline, so the line is flushed and the file exists before its
    // size is taken. The closing marker does the same for lines that f logs with a newline in the
    // format, which would otherwise stay in the buffer. The result includes that closing marker
    // line.
    dbg("marker before");
    std::size_t start = kt::read_file(dbg_log_path()).size();
    f();
    dbg("marker after");
    return kt::read_file(dbg_log_path()).substr(start);
}

}  // namespace

TEST(Options, Table) {
    // argv leaves out the program name, which args adds. The columns after ok count only for rows
    // that parse.
    struct row {
        std::vector<std::string> argv;
        bool ok;
        int flow;
        std::string chost;
        int cport;
        int skip;
        int verbose;
        std::string code;
    };
    // A bad host does not make the parsing fail: ok stays true and the host stays empty. An
    // unknown option or a missing value does fail. The three debug options are taken with their
    // values but leave the station untouched.
    const row rows[] = {
        {{}, true, kestrin_flow_version_check, "", 0, 0, 0, ""},
        {{"-H", "h.example", "-p", "8080"}, true, kestrin_flow_version_check, "h.example", 8080, 0, 0, ""},
        {{"--host", "10.0.0.1", "--port=444"}, true, kestrin_flow_version_check, "10.0.0.1", 444, 0, 0, ""},
        {{"-s", "--config"}, true, kestrin_flow_config, "", 0, 1, 0, ""},
        {{"--skip-upgrade", "--network"}, true, kestrin_flow_network, "", 0, 1, 0, ""},
        {{"--echo", "-v"}, true, kestrin_flow_echo_start, "", 0, 0, 1, ""},
        {{"--verbose"}, true, kestrin_flow_version_check, "", 0, 0, 1, ""},
        {{"-C", "abc123", "-H", "[::1]"}, true, kestrin_flow_version_check, "[::1]", 0, 0, 0, "abc123"},
        {{"--gst-debug-level", "3", "--gtk-debug", "all", "--gdk-debug", "all"}, true, kestrin_flow_version_check, "", 0, 0, 0, ""},
        {{"-k"}, false, 0, "", 0, 0, 0, ""},
        {{"-t"}, false, 0, "", 0, 0, 0, ""},
        {{"--bogus"}, false, 0, "", 0, 0, 0, ""},
        {{"-H"}, false, 0, "", 0, 0, 0, ""},
        {{"--port"}, false, 0, "", 0, 0, 0, ""},
        {{"-H", "bad host"}, true, kestrin_flow_version_check, "", 0, 0, 0, ""},
        {{"-H", "h/../x"}, true, kestrin_flow_version_check, "", 0, 0, 0, ""},
    };
    for (const row& r : rows) {
        std::string name;
        for (auto& a : r.argv) name += a + " ";
        // Both are globals that read_options may set, so a leftover from the row before would
        // spoil the checks on this one.
        verbose_mode = 0;
        debug_flags = 0;
        kestrin_video_station vs;
        args a(r.argv);
        startup_options o = read_options(a.argc(), a.argv(), &vs);
        EXPECT_EQ(o.ok, r.ok) << name;
        // After a refusal the other fields have no defined expectation, and the row's values are
        // mere fillers.
        if (!r.ok) continue;
        EXPECT_EQ(o.first_flow, r.flow) << name;
        EXPECT_EQ(vs.chost, r.chost) << name;
        EXPECT_EQ(vs.cport, r.cport) << name;
        EXPECT_EQ(vs.skip_upgrade, r.skip) << name;
        EXPECT_EQ(verbose_mode, r.verbose) << name;
        // Either spelling of the verbose option has to set the mode and the debug flag together.
        EXPECT_EQ(debug_flags, r.verbose ? D_VERBOSE : 0) << name;
        EXPECT_EQ(std::string(vs.authcode.reveal_for_request()), r.code) << name;
    }
    verbose_mode = 0;
    debug_flags = 0;
}

// The same vector goes to the option parser and then to the link parser. Since an option is
// present, the link is passed over, and neither its host nor its code reaches the station.
TEST(Options, LinkIsSeenOnlyWithoutOptions) {
    kestrin_video_station vs;
    args a({"-s", "vantle://h.example/visit/CODE"});
    ASSERT_TRUE(read_options(a.argc(), a.argv(), &vs).ok);
    parse_proto(a.argc(), a.argv(), &vs);
    EXPECT_EQ(vs.chost, "");
    EXPECT_TRUE(vs.authcode.empty());
}

TEST(Options, UsageTextAndExitZero) {
    EXPECT_EXIT(
        {
            dup2(2, 1);
            usage("/path/to/kestrin");
        },
        testing::ExitedWithCode(0),
        "Usage: /path/to/kestrin \n(.|\n)*\t-H <server>, --host <server>    Control hostname.\n(.|\n)*"
        "\t--gst-debug-level <int>         gstreamer debug.  Passed through to API.\n");
}

// The usage text, as a child writes it before it exits.
std::string usage_text() {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        // usage ends the process itself, so the child does not run on into the parent's part
        // below.
        usage("kestrin");
    }
    // The parent's copy of the write end has to be closed, or read would wait for ever for an end
    // of file that cannot come.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    // The child is waited for after the pipe is drained. In the other order, a text larger than
    // the pipe's buffer would block the child in its write and the parent in its wait.
    waitpid(pid, nullptr, 0);
    return out;
}

// Reports only whether the vector parses. The globals are put back because trying out the verbose
// option sets them, and later tests should not see that.
bool parser_takes(std::vector<std::string> argv) {
    kestrin_video_station vs;
    args a(std::move(argv));
    bool ok = read_options(a.argc(), a.argv(), &vs).ok;
    verbose_mode = 0;
    debug_flags = 0;
    return ok;
}

// Every option the usage text names is one the parser takes (with a value where it shows
// one), and every option the parser takes is named: the short ones found by trying each
// letter, the long ones from the man page's list.
TEST(Options, UsageListsExactlyWhatTheParserTakes) {
    const std::string text = usage_text();
    ASSERT_NE(text.find("Usage: kestrin"), std::string::npos) << text;
    std::set<std::string> listed;
    // Group 1 is the option and group 2 its value, if shown: "-H <server>, --host <server>" yields
    // two matches, both with a value. An option must follow white space, a comma or the line's
    // start, so the "-upgrade" within "--skip-upgrade" is not taken for another one.
    const std::regex opt(R"((?:^|[\s,])(--?[A-Za-z][-A-Za-z]*)( <[^>]+>)?)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The usage line holds the program's name and not an option description.
        if (line.find("Usage:") != std::string::npos) continue;
        for (std::sregex_iterator m(line.begin(), line.end(), opt), end; m != end; ++m) {
            const std::string name = (*m)[1];
            listed.insert(name);
            std::vector<std::string> argv{name};
            // "1" serves as the value for every option, as it is valid both as a number and as
            // text.
            if ((*m)[2].matched) argv.push_back("1");
            EXPECT_TRUE(parser_takes(argv)) << name << " is listed but refused\n" << text;
        }
    }
    std::set<std::string> taken;
    for (char ch = 'A'; ch <= 'z'; ++ch) {
        // Between 'Z' and 'a' the character set has punctuation, which is skipped.
        if (!std::isalpha(static_cast<unsigned char>(ch))) continue;
        const std::string o = std::string("-") + ch;
        // Tried alone and then with a value, because an option that needs one is refused without
        // it.
        if (parser_takes({o}) || parser_takes({o, "1"})) taken.insert(o);
    }
    for (const char* l : {"--host", "--port", "--verbose", "--skip-upgrade", "--network", "--config", "--echo",
                          "--gst-debug-level", "--gtk-debug", "--gdk-debug"}) {
        ASSERT_TRUE(parser_takes({l, "1"}) || parser_takes({l})) << l;
        taken.insert(l);
    }
    // The two loops compare the sets in both directions, so an option added to the parser or to
    // the text alone fails here with its name.
    for (const std::string& o : taken) EXPECT_TRUE(listed.count(o)) << o << " is taken but not listed\n" << text;
    for (const std::string& o : listed) EXPECT_TRUE(taken.count(o)) << o << " is listed but not taken";
}

TEST(LaunchLink, Table) {
    // The logged texts must appear while the link is parsed and the not_logged ones must not. The
    // latter are mostly the code or pieces of it: a link may carry an access code, and the log
    // must not reveal it.
    struct row {
        std::string link;
        std::string chost, action, code;
        int skip;
        std::vector<std::string> logged, not_logged;
    };
    // Longer than the station keeps: the row that uses it expects the first 99 characters.
    const std::string code150(150, 'c');
    // Segments are counted after the scheme, empty ones included: "H/visit/" has three, the last
    // being empty. The second is the action, the third the code when the action is "visit", and
    // "skip" or "s" as the fourth sets skip_upgrade. Splitting comes before decoding, so
    // "visit%2FC0DE" stays one segment, and "a%2526b" is decoded once to "a%26b".
    const row rows[] = {
        {"vantle://H", "H", "", "", 0, {"kestrin::: Parsed chost H", "Running from protocol.  vantle://H, 1 segment\n"}, {"Parsed action"}},
        {"vantle://H/visit/", "H", "visit", "", 0, {"Parsed action visit", "vantle://H, 3 segments\n"}, {"Parsed authcode"}},
        {"vantle://H/visit", "H", "visit", "", 0, {"Parsed action visit"}, {"Parsed authcode"}},
        {"vantle://H/visit/C0DE/", "H", "visit", "C0DE", 0, {"kestrin::: Parsed authcode", "vantle://H, 4 segments\n"}, {"C0DE"}},
        {"vantle://H/visit/C0DE/skip", "H", "visit", "C0DE", 1, {"Running from protocol.  vantle://H, 4 segments\n"}, {"C0DE", "skip"}},
        {"vantle://H/visit/C0DE/s", "H", "visit", "C0DE", 1, {}, {"C0DE"}},
        {"vantle://H/visit/C0DE/x", "H", "visit", "C0DE", 0, {}, {"C0DE"}},
        {"vantle://H/visit/C0DE//s", "H", "visit", "C0DE", 0, {"vantle://H, 5 segments\n"}, {"C0DE"}},
        {"vantle://H/visit/C0DE/skip/more/C0DE", "H", "visit", "C0DE", 1, {"vantle://H, 6 segments\n"}, {"C0DE", "more"}},
        {"vantle://H/login/C0DE", "H", "login", "", 0, {"kestrin::: Ignoring action."}, {"C0DE", "Parsed authcode"}},
        {"vantle://H/visit/" + code150, "H", "visit", std::string(99, 'c'), 0, {}, {std::string(99, 'c')}},
        // Doubled and missing slashes: the code lands elsewhere or nowhere, and is never shown.
        {"vantle://H//visit/C0DE", "H", "", "", 0, {"Running from protocol.  vantle://H, 4 segments\n"}, {"C0DE", "H//"}},
        {"vantle://H/visit//C0DE", "H", "visit", "", 0, {"vantle://H, 4 segments\n"}, {"C0DE", "Parsed authcode"}},
        {"vantle://H//C0DE", "H", "", "", 0, {}, {"Parsed action", "C0DE"}},
        {"vantle://H/C0DE", "H", "C0DE", "", 0, {"Parsed action (not shown)", "Ignoring action."}, {"C0DE"}},
        {"vantle://visit/C0DE", "visit", "C0DE", "", 0, {"Parsed action (not shown)"}, {"C0DE"}},
        {"vantle:///visit/C0DE", "", "", "", 0, {"vantle://, 3 segments\n"}, {"Parsed chost", "C0DE"}},
        {"vantle:/H/visit/C0DE", "", "", "", 0, {}, {"C0DE", "Running from protocol"}},
        {"vantle:H/visit/C0DE", "", "", "", 0, {}, {"C0DE", "Running from protocol"}},
        {"VANTLE://H/visit/C0DE", "", "", "", 0, {}, {"Running from protocol", "C0DE"}},
        {"Vantle://H/visit/C0DE", "", "", "", 0, {}, {"Running from protocol", "C0DE"}},
        // Percent-escapes are decoded once, inside their segment, which is not shown.
        {"vantle://H/visit/C0%44E", "H", "visit", "C0DE", 0, {"vantle://H, 3 segments\n"}, {"C0%44E", "C0D"}},
        {"vantle://H/visit%2FC0DE", "H", "visit/C0DE", "", 0, {"Parsed action (not shown)"}, {"C0DE"}},
        {"vantle://H/vi%73it/a%26b%20c%2Fd/%73", "H", "visit", "a&b c/d", 1, {"Parsed action visit"}, {"a&b", "a%26b"}},
        {"vantle://H/visit/a%2526b", "H", "visit", "a%26b", 0, {}, {"a%26b", "a%2526b"}},
        {"vantle://H/visit/%e9t%C3%A9", "H", "visit", "\xe9t\xc3\xa9", 0, {}, {"t%C3"}},
        // A '%' that escapes nothing, and an escaped NUL, stay as written.
        {"vantle://H/visit/100%", "H", "visit", "100%", 0, {}, {"100%"}},
        {"vantle://H/visit/a%zzb%4", "H", "visit", "a%zzb%4", 0, {}, {"a%zz"}},
        {"vantle://H/visit/a%00b", "H", "visit", "a%00b", 0, {}, {"a%00"}},
        {"vantle://H/visit/C0 DE", "H", "visit", "C0 DE", 0, {"vantle://H, 3 segments\n"}, {"C0 DE", "C0"}},
        {"vantle://H/visit /C0DE", "H", "visit ", "", 0, {}, {"C0DE"}},
        {"vantle://H /visit/C0DE", "", "", "", 0, {"(host not shown), 3 segments\n"}, {"C0DE", "Parsed chost"}},
        {"vantle://H/visit/C0DE\n12:00:00.000     0  kestrin::: forged", "H", "visit", "C0DE\n12:00:00.000     0  kestrin::: forged", 0,
         {}, {"C0DE", "forged"}},
        {"vantle://bad;host/visit/C0DE", "", "", "", 0, {"(host not shown)"}, {"Parsed chost", "C0DE", "bad;host"}},
        {"vantle://h%2f/visit/C0DE", "", "", "", 0, {}, {"C0DE"}},
        {"vantle://[fe80::1]/visit/C0DE", "[fe80::1]", "visit", "C0DE", 0, {"Parsed chost [fe80::1]"}, {"C0DE"}},
        {"https://H/visit/C0DE", "", "", "", 0, {}, {}},
    };
    for (const row& r : rows) {
        kestrin_video_station vs;
        args a({r.link});
        // Only the text logged during this call is searched, so a code logged for another row
        // cannot cause a false match.
        std::string logged = log_during([&] { parse_proto(a.argc(), a.argv(), &vs); });
        EXPECT_EQ(vs.chost, r.chost) << r.link;
        EXPECT_EQ(vs.action, r.action) << r.link;
        EXPECT_EQ(std::string(vs.authcode.reveal_for_request()), r.code) << r.link;
        EXPECT_EQ(vs.skip_upgrade, r.skip) << r.link;
        for (const auto& l : r.logged) EXPECT_NE(logged.find(l), std::string::npos) << r.link << " should log " << l << "\n" << logged;
        for (const auto& l : r.not_logged) EXPECT_EQ(logged.find(l), std::string::npos) << r.link << " must not log " << l << "\n" << logged;
    }
}

TEST(LaunchLink, HostCheck) {
    struct row {
        const char* host;
        bool ok;
    };
    // Names, IPv4 addresses and bracketed IPv6 addresses pass. A port is not part of the host, so
    // "a:443" and "[::1]:80" are refused, as are spaces, URL separators, percent signs, control
    // characters and bytes outside ASCII.
    const row rows[] = {
        {"example.org", true}, {"a-b.c-d", true}, {"10.200.2.2", true}, {"localhost", true}, {"[::1]", true},
        {"[2001:db8::5]", true}, {"", false}, {"a b", false}, {"a/b", false}, {"a@b", false}, {"a:443", false},
        {"a?x=1", false}, {"a#b", false}, {"[::1", false}, {"[]", false}, {"[zz::1]", false}, {"[::1]:80", false},
        {"ex\xC3\xA9mple", false}, {"a\nb", false}, {"%2e", false},
        // Addresses no control server has: traffic to the control host would reach the network.
        {"255.255.255.255", false}, {"224.0.0.1", false}, {"239.255.255.250", false}, {"0.0.0.0", false},
        {"169.254.1.1", false}, {"240.0.0.1", false}, {"127.0.0.1", true}, {"127.83.4.1", true}, {"192.0.2.9", true},
    };
    for (const row& r : rows) EXPECT_EQ(host_is_acceptable(r.host), r.ok) << r.host;
}

TEST(Version, StampOfTheBuiltClient) {
    std::string exe = std::string(KESTRIN_BIN_DIR) + "/kestrin";
    auto v = get_version(exe.c_str());
    // Stops the test here, because the next lines dereference the result.
    ASSERT_TRUE(v) << exe;
    EXPECT_EQ(v->major, 9);
    EXPECT_EQ(v->minor, 3);
    EXPECT_EQ(v->rev, 6);
    // The test binary itself carries no stamp; nor do other programs or other files.
    EXPECT_FALSE(get_version(platform::executable_path().c_str()));
    EXPECT_FALSE(get_version("/bin/true"));
    EXPECT_FALSE(get_version("/etc/hostname"));
    EXPECT_FALSE(get_version("/no/such/file"));
    EXPECT_FALSE(get_version("kestrin")) << "a bare name is looked up beside the test binary, where there is none";
}

TEST(Version, DamagedFilesGiveNoStamp) {
    std::string exe = kt::read_file(std::string(KESTRIN_BIN_DIR) + "/kestrin");
    // Makes sure that the cuts and the patched header bytes below lie inside the file.
    ASSERT_GT(exe.size(), 4096u);
    std::string dir = kt::make_temp_dir("kt-elf");
    auto try_bytes = [&](const std::string& bytes) {
        std::string p = dir + "/k";
        // The temporary stream is destroyed at the end of this statement, which closes the file,
        // so get_version sees all the bytes. Each call overwrites the same file.
        std::ofstream(p, std::ios::binary) << bytes;
        return get_version(p.c_str());
    };
    // 64 bytes are just the ELF header of a 64-bit program, with none of the sections it refers
    // to.
    EXPECT_FALSE(try_bytes(exe.substr(0, 64)));
    EXPECT_FALSE(try_bytes(exe.substr(0, exe.size() / 2)));
    std::string bad = exe;
    // In a 64-bit ELF header this field fills the eight bytes 0x28 to 0x2f, lowest byte first.
    // Setting the top byte to 0x7f gives a huge offset that is still positive when read as a
    // signed number.
    bad[0x28] = '\xff';  // section header offset far past the end
    bad[0x2f] = '\x7f';
    EXPECT_FALSE(try_bytes(bad));
    // The intact bytes, written the same way, do give a stamp, so the failures above come from the
    // damage and not from the copying.
    EXPECT_TRUE(try_bytes(exe));
    kt::remove_tree(dir);
}

TEST(Station, FlowNamesComeFromOneTable) {
    struct row {
        int v;
        const char* n;
    };
    const row rows[] = {{0, "kestrin_flow_zero"},           {1001, "kestrin_flow_none"},
                        {1004, "kestrin_flow_network"},     {1016, "kestrin_flow_error"},
                        {1018, "kestrin_flow_version_check"}, {1023, "kestrin_flow_enable_next_button"}};
    for (const row& r : rows) EXPECT_STREQ(kestrin_flow_name(r.v), r.n);
    int named = 0;
    // Each value with a name adds 1. From 1000 to 1023 there are 24 values, so the total proves
    // that the range has no gap, and the two checks after it prove that it ends there. 0 has a
    // name of its own outside the range.
    for (int v = 1000; v <= 1023; ++v) named += kestrin_flow_name(v) != nullptr;
    EXPECT_EQ(named, 24);
    EXPECT_EQ(kestrin_flow_name(999), nullptr);
    EXPECT_EQ(kestrin_flow_name(1024), nullptr);
}

TEST(Platform, SingleInstanceLockIsExclusiveAcrossProcesses) {
    std::string rt = kt::make_temp_dir("kt-rt");
    // Puts the lock in a fresh directory, so an instance or test running elsewhere cannot hold it.
    setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
    int err = -1;
    ASSERT_EQ(platform::acquire_single_instance("kt-lock-test", &err), platform::instance_lock::acquired);
    // The parent keeps the lock while the child asks for it. The child reports through its exit
    // code and leaves with _exit, so it does not run the rest of the tests.
    pid_t child = fork();
    if (child == 0) {
        int e = 0;
        _exit(platform::acquire_single_instance("kt-lock-test", &e) == platform::instance_lock::already_running ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a second process must see the lock held";

    // A directory that cannot be used must give failed and an error code, not already_running: a
    // caller could otherwise mistake a broken setup for a second instance.
    setenv("XDG_RUNTIME_DIR", "/proc/kestrin-no-such-dir", 1);
    EXPECT_EQ(platform::acquire_single_instance("kt-lock-test", &err), platform::instance_lock::failed);
    EXPECT_NE(err, 0);
    unsetenv("XDG_RUNTIME_DIR");
    kt::remove_tree(rt);
}

TEST(Platform, UuidAndDirectories) {
    std::string a = platform::new_uuid(), b = platform::new_uuid();
    EXPECT_NE(a, b);
    // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << a;
    // "startup" is the file name of this test binary, so renaming the build target means changing
    // it here.
    EXPECT_EQ(platform::executable_path(), platform::executable_dir() + "/" + "startup");
    EXPECT_EQ(std::string(platform::name()), "Linux");
    std::string home = kt::make_temp_dir("kt-pd");
    setenv("XDG_CACHE_HOME", home.c_str(), 1);
    // The directory is created by the call, as the fresh cache home has no "kestrin" in it. The
    // checks below want it open to its owner alone.
    EXPECT_EQ(platform::private_dir(), home + "/kestrin");
    struct stat st;
    ASSERT_EQ(stat((home + "/kestrin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A directory planted as a link to somewhere else is refused.
    std::string other = kt::make_temp_dir("kt-pd-other");
    std::string home2 = kt::make_temp_dir("kt-pd2");
    ASSERT_EQ(symlink(other.c_str(), (home2 + "/kestrin").c_str()), 0);
    setenv("XDG_CACHE_HOME", home2.c_str(), 1);
    // An empty string is the refusal. The link's target is a real, usable directory, so it is the
    // link itself that is rejected.
    EXPECT_EQ(platform::private_dir(), "");
    // Put back before the directories are removed, so that code running later in this process does
    // not get a cache home that is gone.
    setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
    kt::remove_tree(home2);
    kt::remove_tree(other);
    kt::remove_tree(home);
}
