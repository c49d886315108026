// The logger and the checked allocation helpers, against the real log file.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/proc.h"
#include "util/clock.h"
#include "util/log.h"

namespace {

// Each test binary run logs into its own private cache directory.
const std::string cache_home = kt::use_private_cache_home();

// Splits on '\n' as getline does: a trailing newline adds no empty last element, so the tests
// below can compare sizes with exact line counts. "a\nb\n" gives two elements, "a\n\n" gives "a"
// and an empty one, and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Groups 1 to 4 are hours, minutes, seconds and milliseconds, 5 is the delta and 6 the message.
// The padding sits inside group 5, which is why a zero delta is compared with "   0" and not "0".
// std::stoi and std::stol skip those leading spaces.
const std::regex line_re(R"(^(\d\d):(\d\d):(\d\d)\.(\d\d\d)  ( *-?\d+)  (.*)$)");

// Reads the file as it is on disk, so lines still held in the logger's buffer are missing. A test
// must end its logging with a format that has no trailing newline before it calls this.
std::string log_now() { return kt::read_file(dbg_log_path()); }

// Child bodies of death tests run in a fresh process: the logger opens its file anew there.
[[noreturn]] void child_exit(bool ok) { _exit(ok ? 0 : 3); }

// Month and day in local time, two digits each: 7 March gives ".0307.log". tm_mon counts from 0,
// hence the + 1.
std::string today_suffix() {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char b[32];
    snprintf(b, sizeof b, ".%02d%02d.log", tm.tm_mon + 1, tm.tm_mday);
    return b;
}

}  // namespace

TEST(Log, FileNameHeaderAndFirstLine) {
    auto body = [] {
            dbg("kestrin::: first");
            // Zero-filled and passed with one byte less than its size, so the name stays
            // terminated even if gethostname cuts it.
            char host[1000] = {};
            gethostname(host, sizeof host - 1);
            std::string want = cache_home + "/kestrin/kestrin-" + host + today_suffix();
            std::string text = kt::read_file(dbg_log_path());
            struct stat dir_st, file_st;
            bool ok = dbg_log_path() == want && stat((cache_home + "/kestrin").c_str(), &dir_st) == 0 &&
                      (dir_st.st_mode & 0777) == 0700 && stat(want.c_str(), &file_st) == 0 &&
                      (file_st.st_mode & 0777) == 0600;
            // The header of this run is the last one in the (shared, appended) file.
            std::size_t h = text.rfind("============================================\nrunning since ");
            // The three expected lines are the rule of equal signs, the "running since" line and
            // the one message. Were the header missing, substr(h) would throw, which also ends the
            // child without exit code 0.
            ok = ok && h != std::string::npos;
            std::vector<std::string> ls = lines_of(text.substr(h));
            std::smatch m;
            ok = ok && ls.size() == 3 && std::regex_match(ls[1], std::regex(R"(running since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")) &&
                 std::regex_match(ls[2], m, line_re) && m[5] == "   0" && m[6] == "kestrin::: first";
            if (!ok) fprintf(stderr, "path %s want %s\n%s", dbg_log_path().c_str(), want.c_str(), text.c_str());
            child_exit(ok);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

// The logger adds a newline when the format does not end in one. Only the format decides: a
// newline that arrives through an argument does not count.
TEST(Log, NewlineRuleAndFlush) {
    struct row {
        const char* fmt;
        const char* arg;
        const char* expect;  // what the file holds after the prefix
    };
    // In the third row the format is "%s" and the newline comes from the argument, so the logger
    // adds its own as well and a blank line follows the text. The second row has the newline in
    // the format and gets no other.
    const row rows[] = {
        {"nl-a %s", "x", "nl-a x\n"},
        {"nl-b %s\n", "x", "nl-b x\n"},
        {"%s", "nl-c x\n", "nl-c x\n\n"},
    };
    for (const row& r : rows) {
        dbg(r.fmt, r.arg);
        dbg("flush");  // no newline in the format: flushes the file
        std::string text = log_now();
        // The first four characters, such as "nl-a", are unique to each row. Searching from the
        // end finds this run's line even when the shared file holds older ones.
        std::size_t at = text.rfind(std::string(r.expect, 4));
        ASSERT_NE(at, std::string::npos) << r.fmt;
        EXPECT_EQ(text.compare(at, std::strlen(r.expect), r.expect), 0) << "format " << r.fmt << ": " << text.substr(at);
        // Right after it comes the flushing line, with its own prefix: no missing or extra line.
        std::smatch m;
        // The text starts exactly where the expected line ends. With a newline too few or too
        // many, the first line here would not be a whole prefixed "flush" line.
        std::string next = lines_of(text.substr(at + std::strlen(r.expect))).at(0);
        EXPECT_TRUE(std::regex_match(next, m, line_re) && m[6] == "flush") << "format " << r.fmt << ": " << next;
    }
}

TEST(Log, SecondRunOfTheDayAppendsItsHeaderToTheSameFile) {
    dbg("run one last line");
    // Moves the clock between the two runs. The second run must still begin with a delta of 0,
    // which shows that dbg_reset also drops the time of the previous line and not just the open
    // file.
    util::clock_advance(3);
    std::string path = dbg_log_path();
    dbg_reset();  // what a new process starts from
    // The path is empty until the next dbg call opens the file again, so the earlier path has to
    // be saved before the reset.
    EXPECT_EQ(dbg_log_path(), "");
    dbg("run two first line");
    util::clock_reset();
    EXPECT_EQ(dbg_log_path(), path);
    std::string text = log_now();
    std::size_t one = text.rfind("run one last line");
    std::size_t header = text.rfind("============================================\nrunning since ");
    ASSERT_NE(one, std::string::npos) << "the earlier run's lines stay";
    ASSERT_NE(header, std::string::npos);
    // The old line must come before the new header: the second run appended and did not truncate
    // the file.
    EXPECT_LT(one, header);
    std::vector<std::string> ls = lines_of(text.substr(header));
    std::smatch m;
    ASSERT_EQ(ls.size(), 3u) << text.substr(header);
    EXPECT_TRUE(std::regex_match(ls[2], m, line_re) && m[5] == "   0" && m[6] == "run two first line") << ls[2];
}

TEST(Log, FormatEndingInNewlineIsNotFlushedUntilALaterLine) {
    dbg("held-back line\n");
    // The line was accepted but is still buffered. The next call has no newline in its format, so
    // it flushes, and the held line reaches the file with it.
    EXPECT_EQ(log_now().find("held-back line"), std::string::npos);
    dbg("releases it");
    EXPECT_NE(log_now().find("held-back line"), std::string::npos);
}

// The logger takes its time from the adjustable clock, so seconds pass here without sleeping. The
// upper bounds leave 300 ms for the real time that the test itself uses.
TEST(Log, DeltaFollowsTheClockAndWidens) {
    dbg("delta base");
    util::clock_advance(2);
    dbg("delta two seconds later");
    util::clock_advance(11);
    dbg("delta eleven seconds later");
    auto ls = lines_of(log_now());
    ASSERT_GE(ls.size(), 3u);
    std::smatch m1, m2;
    // The last two lines are the ones logged after each advance. The base line before them only
    // fixes the point from which the first delta is measured.
    ASSERT_TRUE(std::regex_match(ls[ls.size() - 2], m1, line_re)) << ls[ls.size() - 2];
    ASSERT_TRUE(std::regex_match(ls[ls.size() - 1], m2, line_re)) << ls[ls.size() - 1];
    int d1 = std::stoi(m1[5]), d2 = std::stoi(m2[5]);
    EXPECT_GE(d1, 2000);
    EXPECT_LT(d1, 2300);
    EXPECT_GE(d2, 11000);
    EXPECT_LT(d2, 11300);
    // Group 5 includes any padding, so equal lengths mean there is none: "11000" is five
    // characters, as is std::to_string(11000). Smaller values are padded to four, as in "   0".
    EXPECT_EQ(std::string(m2[5]).size(), std::to_string(d2).size()) << "a five-digit delta is not padded";
    util::clock_reset();
}

// Checks two things at once: each line arrives whole, and each delta is the difference from the
// line just before it in the file. The second holds only if taking the time, computing the delta
// and writing the line happen as one step for all threads.
TEST(Log, ConcurrentLinesNeverInterleaveAndDeltasAddUp) {
    constexpr int threads = 4, per = 300;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < per; ++i) dbg("conc   ::: thread %d line %d with some padding text", t, i);
        });
    for (auto& t : ts) t.join();
    dbg("conc end");
    auto ls = lines_of(log_now());
    int seen = 0;
    long prev_ms = -1;
    for (const std::string& l : ls) {
        // The file also holds headers and lines of other tests, which have nothing to do with this
        // sequence.
        if (l.find("conc") == std::string::npos) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line_re)) << "broken line: " << l;
        // Milliseconds since midnight: 00:01:02.003 becomes ((0 * 60 + 1) * 60 + 2) * 1000 + 3 =
        // 62003. If the next line reads 62010, its delta must be 7.
        long ms = ((std::stol(m[1]) * 60 + std::stol(m[2])) * 60 + std::stol(m[3])) * 1000 + std::stol(m[4]);
        // The first matching line has no known predecessor here, so its delta is not checked.
        if (prev_ms >= 0) {
            EXPECT_EQ(ms - prev_ms, std::stol(m[5])) << l;
        }
        prev_ms = ms;
        if (l.find("conc   ::: thread") != std::string::npos) {
            ASSERT_TRUE(std::regex_search(l, std::regex(R"(thread \d line \d+ with some padding text$)"))) << l;
            ++seen;
        }
    }
    // 4 threads times 300 lines makes 1200. The closing "conc end" line takes part in the delta
    // check but lacks the "thread" part and is not counted.
    EXPECT_EQ(seen, threads * per);
}

// A tag is put before the timestamp on standard output and left out of the file, while the message
// itself goes to both. debug() writes to standard output alone, and only when its flag is set in
// debug_flags.
TEST(Log, TagAndDebugReachOnlyStandardOutput) {
    testing::internal::CaptureStdout();
    dbg_tag("TAG%d", 7);
    dbg("tagged line");
    // A null format removes the tag. The pattern for the next line therefore demands that the
    // timestamp stands at the very start of a line.
    dbg_tag(nullptr);
    dbg("untagged line");
    debug_flags = 0;
    debug(D_VERBOSE, "debug-off text\n");
    debug_flags = D_VERBOSE;
    debug(D_VERBOSE, "debug-on text");
    // The last debug text has no newline and may still sit in the stdio buffer, so it is flushed
    // before the capture is read.
    fflush(stdout);
    debug_flags = 0;
    std::string out = testing::internal::GetCapturedStdout();
    std::string file = log_now();

    EXPECT_TRUE(std::regex_search(out, std::regex(R"(TAG7 \d\d:\d\d:\d\d\.\d{3}  +\d+  tagged line\n)"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"((^|\n)\d\d:\d\d:\d\d\.\d{3}  +\d+  untagged line\n)"))) << out;
    EXPECT_EQ(file.find("TAG7"), std::string::npos);
    EXPECT_NE(file.find("tagged line"), std::string::npos);
    EXPECT_EQ(out.find("debug-off"), std::string::npos);
    EXPECT_NE(out.find("debug-on text"), std::string::npos);
    EXPECT_EQ(file.find("debug-on"), std::string::npos);
}

// EXPECT_EXIT matches its pattern against standard error only, so the child points descriptor 1 at
// descriptor 2. The detail may follow on a later line, hence (.|\n)* in the pattern.
TEST(Log, FatalLogsAndExitsWithOne) {
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the detail goes to standard output; let the matcher see it
            fatal("detail %d\n", 42);
        },
        testing::ExitedWithCode(1), "fatal error(.|\n)*detail 42");
}

// An exit status keeps only its low eight bits, so -1 arrives as 255. No directory can be created
// under /proc, which makes the open fail even for root. The environment change stays in the child.
TEST(Log, UnopenableLogEndsWithMinusOne) {
    EXPECT_EXIT(
        {
            setenv("XDG_CACHE_HOME", "/proc/kestrin-no-such-dir", 1);
            dup2(2, 1);
            dbg("never written");
        },
        testing::ExitedWithCode(255), "f: failed to open log file /proc/kestrin-no-such-dir/kestrin/kestrin-.*\\.log for writing\n");
}

TEST(Log, PlantedSymlinkIsNotFollowed) {
    std::string home = kt::make_temp_dir("kt-link");
    std::string dir = home + "/kestrin";
    mkdir(dir.c_str(), 0700);
    std::string victim = home + "/victim";
    char host[1000] = {};
    gethostname(host, sizeof host - 1);
    // Has to be exactly the name the logger will choose. With another name the child would create
    // an ordinary file and would not end with 255.
    std::string logname = dir + "/kestrin-" + host + today_suffix();
    ASSERT_EQ(symlink(victim.c_str(), logname.c_str()), 0);
    EXPECT_EXIT(
        {
            setenv("XDG_CACHE_HOME", home.c_str(), 1);
            dup2(2, 1);
            dbg("must not reach the victim");
        },
        testing::ExitedWithCode(255), "failed to open log file");
    struct stat st;
    // stat follows links, so it succeeds only if the target exists. Failure here means nothing was
    // created through the link.
    EXPECT_NE(stat(victim.c_str(), &st), 0) << "the link target was created";
    kt::remove_tree(home);
}

TEST(Log, LongPathIsCutTo99) {
    // 80 characters: the log's name then ends past the 99th.
    std::string top = kt::make_temp_dir("kt-long");
    // Also keeps 79 - top.size() below from wrapping around, as both are unsigned.
    ASSERT_LT(top.size(), 70u) << "the temporary directory's path is too long for this test";
    // The length is top.size() + 1 + (79 - top.size()) = 80. "/kestrin/kestrin-" adds 17 and
    // brings it to 97, so just two characters of the rest survive the cut at 99.
    std::string home = top + "/" + std::string(79 - top.size(), 'd');
    mkdir(home.c_str(), 0700);
    EXPECT_EXIT(
        {
            setenv("XDG_CACHE_HOME", home.c_str(), 1);
            dbg("long");
            std::string p = dbg_log_path();
            child_exit(p.size() == 99 && p.rfind(home + "/kestrin/kestrin-", 0) == 0 && access(p.c_str(), F_OK) == 0);
        },
        testing::ExitedWithCode(0), "");
    kt::remove_tree(top);
}

// The child gets its own UTS namespace first, so the empty host name does not reach the real
// system. Exit code 4 tells a failed setup from a failed check, which gives 3.
TEST(Log, EmptyHostNameBecomesUnknown) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private host name";
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWUTS) != 0 || sethostname("", 0) != 0) _exit(4);
            dbg("no host");
            child_exit(dbg_log_path().find("/kestrin-unknown.") != std::string::npos);
        },
        testing::ExitedWithCode(0), "");
}

// What follows the prefix of the last line that holds `needle`.
std::string logged_message(const std::string& needle) {
    std::string text = log_now();
    std::size_t at = text.rfind(needle);
    if (at == std::string::npos) return {};
    std::size_t start = text.rfind('\n', at);
    // With no newline before the match, the line is the first of the file and starts at 0.
    start = start == std::string::npos ? 0 : start + 1;
    // If the line has no end yet, end is npos. end - start is then a huge count, which substr cuts
    // to the rest of the text.
    std::size_t end = text.find('\n', at);
    std::smatch m;
    std::string line = text.substr(start, end - start);
    // A line that lacks the prefix comes back marked, so the comparison in the caller fails and
    // shows what was found.
    return std::regex_match(line, m, line_re) ? std::string(m[6]) : "(no prefix) " + line;
}

TEST(LogSafety, ControlCharactersCannotStartALine) {
    // dbg escapes control characters in the finished message but leaves tabs and backslashes as
    // they are. log_text escapes those two as well, so that quoted text can be read back without
    // doubt. dbg then leaves log_text's backslashes alone: "esc-e\\\\n" does not double again.
    struct row {
        std::string arg;
        std::string logged;  // through dbg alone
        std::string quoted;  // through log_text
    };
    const row rows[] = {
        {"esc-a\n12:00:00.000     0  kestrin::: forged", "esc-a\\n12:00:00.000     0  kestrin::: forged",
         "esc-a\\n12:00:00.000     0  kestrin::: forged"},
        {"esc-b\r\nx", "esc-b\\r\\nx", "esc-b\\r\\nx"},
        {"esc-c\x1b[2Jx\x7f", "esc-c\\x1b[2Jx\\x7f", "esc-c\\x1b[2Jx\\x7f"},
        {"esc-d\ta", "esc-d\ta", "esc-d\\ta"},
        {"esc-e\\n", "esc-e\\n", "esc-e\\\\n"},
        {"esc-f \xc3\xa9", "esc-f \xc3\xa9", "esc-f \xc3\xa9"},
    };
    dbg("kestrin::: escapes follow");  // the file and its header exist
    for (const row& r : rows) {
        std::size_t before = lines_of(log_now()).size();
        dbg("kestrin::: raw %s", r.arg.c_str());
        dbg("kestrin::: quoted %s", log_text(r.arg).c_str());
        std::vector<std::string> ls = lines_of(log_now());
        ASSERT_EQ(ls.size(), before + 2) << r.arg;  // one line per call, whatever the text holds
        // The first five characters, such as "esc-a", name the row and come before any special
        // character, so they can be searched for in the escaped log.
        EXPECT_EQ(logged_message("kestrin::: raw " + r.arg.substr(0, 5)), "kestrin::: raw " + r.logged);
        EXPECT_EQ(logged_message("kestrin::: quoted " + r.arg.substr(0, 5)), "kestrin::: quoted " + r.quoted);
    }
}

TEST(LogSafety, LongLinesAreCutAt4KiBWithTheBytesLeftOut) {
    struct row {
        std::string tag;
        std::string body;
    };
    const std::string ten_mb(10 * 1000 * 1000, 'z');
    // The last row misses by one byte: a prefix of 20 (12 for the time, 2 spaces, 4 for the delta,
    // 2 spaces), 6 for the tag and 4070 for the body make 4096, and the newline is the 4097th. The
    // limit thus covers the whole line after escaping, not the raw message.
    const row rows[] = {
        {"cut-a ", ten_mb},
        {"cut-b ", std::string(5000, 'y')},
        {"cut-c ", std::string(3000, '\n')},          // escapes double the size
        {"cut-d ", std::string(3000, '\x01')},        // four bytes each
        {"cut-e ", [] { std::string s; for (int i = 0; i < 3000; i++) s += "\xc3\xa9"; return s; }()},
        {"cut-f ", std::string(4070, 'w')},           // fits raw, not with the prefix
    };
    const std::regex marker_re(R"( \[\.\.\. (\d+) bytes left out\]$)");
    for (const row& r : rows) {
        dbg("%s%s", r.tag.c_str(), r.body.c_str());
        std::string text = log_now();
        std::size_t at = text.rfind(r.tag);
        ASSERT_NE(at, std::string::npos) << r.tag;
        // rfind gives npos when there is no earlier newline, and npos + 1 wraps to 0, the start of
        // the file.
        std::size_t start = text.rfind('\n', at) + 1;
        std::string line = text.substr(start, text.find('\n', at) - start);
        // The + 1 stands for the newline, which belongs to the 4096 bytes. The lower bound catches
        // a cut that throws away much more than it has to.
        EXPECT_LE(line.size() + 1, 4096u) << r.tag;
        EXPECT_GT(line.size() + 1, 4000u) << r.tag << ": the room is used";
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, marker_re)) << r.tag << line.substr(line.size() - 60);
        // Unescape what was kept to count the message bytes it stands for.
        std::string kept = line.substr(at - start + r.tag.size(), m.position(0) - (at - start + r.tag.size()));
        // Each turn counts one original byte. "\x01" takes four characters, so i skips three more,
        // and "\n" takes two, so it skips one more. The left-out number in the marker must
        // therefore count bytes before escaping: 4000 kept of 5000 requires 1000.
        std::size_t raw = 0;
        for (std::size_t i = 0; i < kept.size(); i++, raw++) {
            if (kept[i] == '\\' && kept.compare(i, 2, "\\x") == 0) i += 3;
            else if (kept[i] == '\\') i += 1;
        }
        EXPECT_EQ(raw + std::stoul(m[1]), r.body.size()) << r.tag;
        if (r.tag == "cut-e ") {
            // The body consists of two-byte characters, so an odd length would mean that the cut
            // fell between the two bytes of one.
            EXPECT_EQ(kept.size() % 2, 0u) << "a UTF-8 sequence was split";
        }
    }
    // A line that fits is not touched.
    dbg("%s", ("fits " + std::string(3000, 'v')).c_str());
    EXPECT_EQ(logged_message("fits "), "fits " + std::string(3000, 'v'));
}

// One run of a process that starts with the day's file at `start_size` bytes and logs `lines`
// lines of about 1 KB. Each test has exactly one of these: a death test's child runs its test
// body again from the top.
void capped_run(off_t start_size, int lines) {
    constexpr off_t cap = 64LL * 1024 * 1024;
    // The child goes through this function from the top as well. The variable hands it the
    // parent's directory, so both use the same log and output files instead of the child making a
    // second directory.
    const char* given = getenv("KT_CAP_HOME");
    std::string home = given ? given : kt::make_temp_dir("kt-cap");
    setenv("KT_CAP_HOME", home.c_str(), 1);
    std::string out_path = home + "/stdout";
    char host[1000] = {};
    gethostname(host, sizeof host - 1);
    std::string logname = home + "/kestrin/kestrin-" + host + today_suffix();
    // Fails harmlessly in the child, where the directory already exists, so the result is not
    // checked.
    mkdir((home + "/kestrin").c_str(), 0700);
    int fd = open(logname.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, start_size), 0);  // sparse: cheap to make
    close(fd);
    EXPECT_EXIT(
        {
            setenv("XDG_CACHE_HOME", home.c_str(), 1);
            if (!freopen(out_path.c_str(), "w", stdout)) _exit(5);
            for (int i = 0; i < lines; i++) dbg("cap line %03d %s", i, std::string(1000, 'c').c_str());
            fflush(stdout);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    unsetenv("KT_CAP_HOME");
    struct stat st;
    ASSERT_EQ(stat(logname.c_str(), &st), 0);
    EXPECT_LE(st.st_size, cap);
    std::string all = kt::read_file(logname);
    ASSERT_GE(all.size(), static_cast<size_t>(start_size));
    std::string text = all.substr(static_cast<size_t>(start_size));  // what this run wrote
    std::string out = kt::read_file(out_path);
    std::size_t stop = text.find("kestrin::: w: The log file reached its limit of 67108864 bytes");
    // The callers leave 20000, 612 and 0 bytes free. The first two have room for the closing
    // notice and take this branch; the full file must stay exactly as it was.
    if (start_size + 600 <= cap) {
        ASSERT_NE(stop, std::string::npos) << "the last line says so";
        EXPECT_EQ(text.find('\n', stop) + 1, text.size()) << "nothing follows the last line";
        std::size_t line_start = text.rfind('\n', stop);
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        EXPECT_TRUE(std::regex_match(lines_of(text.substr(line_start)).at(0), line_re));
    } else {
        EXPECT_EQ(text, "") << "a full file takes nothing more";
    }
    for (int i = 0; i < lines; i++) {
        char want[32];
        snprintf(want, sizeof want, "cap line %03d", i);
        EXPECT_NE(out.find(want), std::string::npos) << "standard output goes on: " << want;
    }
    char last[32];
    snprintf(last, sizeof last, "cap line %03d", lines - 1);
    // The file must have stopped before the last line, although standard output holds every one of
    // them.
    EXPECT_EQ(text.find(last), std::string::npos);
    kt::remove_tree(home);
}

TEST(LogSafety, DaysFileStopsAt64MiBAndStandardOutputGoesOn) {
    capped_run(64LL * 1024 * 1024 - 20000, 40);
}

// 612 bytes are free, too few for a 1034-byte line but enough for the notice.
TEST(LogSafety, NearlyFullFileGetsOnlyTheLastLine) { capped_run(64LL * 1024 * 1024 - 100 - 512, 3); }

TEST(LogSafety, FullFileTakesNothing) { capped_run(64LL * 1024 * 1024, 3); }

TEST(Alloc, ZeroSizesAndCopies) {
    EXPECT_EQ(xmalloc(0), nullptr);
    EXPECT_EQ(xcalloc(0, 8), nullptr);
    EXPECT_EQ(xstrdup(nullptr), nullptr);
    auto* z = static_cast<unsigned char*>(xcalloc(64, 4));
    ASSERT_NE(z, nullptr);
    // 64 elements of 4 bytes are 256 bytes, and xcalloc must clear them all.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(z[i], 0);
    z = static_cast<unsigned char*>(xrealloc(z, 100000));
    // Touches the last byte of the grown block, index 99999 of 100000.
    z[99999] = 1;
    xfree(z);
    xfree(nullptr);
    char* d = xstrdup("copy me");
    EXPECT_STREQ(d, "copy me");
    xfree(d);

    struct row {
        std::size_t cap;
        const char* src;
        const char* want;
    };
    // The capacity counts the terminator: 3 leaves room for "ab", 1 for the empty string, and 4
    // holds "abc" exactly.
    for (const row& r : {row{3, "abc", "ab"}, row{1, "abc", ""}, row{4, "abc", "abc"}, row{10, "", ""}}) {
        char buf[16];
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(xstrcpy(buf, r.src, r.cap), buf);
        EXPECT_STREQ(buf, r.want) << "capacity " << r.cap;
        // The buffer was filled with 'Z', so the byte just after the capacity shows any overrun.
        // All capacities are below 16, which keeps this index inside buf.
        EXPECT_EQ(buf[r.cap], 'Z') << "wrote past the capacity " << r.cap;
        memset(buf, 'Z', sizeof buf);
        // Unlike the standard strncpy, the result is terminated even when the source is cut, so
        // the same expected strings apply.
        xstrncpy(buf, r.src, r.cap);
        EXPECT_STREQ(buf, r.want);
    }
}

TEST(Alloc, ExhaustionEndsWithOutOfMemory) {
    auto limit = [] {
        // Limits the address space to 256 MiB, while each request below asks for 1 GiB (1 << 20
        // times 1 << 10 is 1 << 30 too). Without the limit, the system might grant the memory and
        // the failure path would not run. It is set inside the child, so the test process keeps
        // its own limits.
        struct rlimit rl = {256 << 20, 256 << 20};
        setrlimit(RLIMIT_AS, &rl);
    };
    EXPECT_EXIT((limit(), xmalloc(1 << 30)), testing::ExitedWithCode(1), "out of memory\n");
    EXPECT_EXIT((limit(), xcalloc(1 << 20, 1 << 10)), testing::ExitedWithCode(1), "out of memory\n");
    EXPECT_EXIT((limit(), xrealloc(nullptr, 1 << 30)), testing::ExitedWithCode(1), "out of memory\n");
}
