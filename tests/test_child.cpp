// The tests' own child processes (support/child.h): a stop reaches what the child started,
// a program that cannot run is reported as not started, and waits end at their bound.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/child.h"
#include "support/proc.h"

using namespace std::chrono_literals;

namespace {

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// Waits up to `limit` for `pred`.
template <class F>
bool within(std::chrono::milliseconds limit, F pred) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(Child, StopEndsWhatTheChildStartedToo) {
    const std::string dir = kt::make_temp_dir("kt-child");
    const std::string pidfile = dir + "/grandchild";
    // A shell that ignores SIGTERM and leaves a sleeping grandchild behind in its group.
    kt::child c(kt::child_spec::of({"sh", "-c", "trap '' TERM; sleep 60 & echo $! > " + pidfile + "; wait"}));
    ASSERT_TRUE(c.started());
    ASSERT_TRUE(within(5s, [&] { return !kt::read_file(pidfile).empty(); }));
    const pid_t grandchild = std::stoi(kt::read_file(pidfile));
    ASSERT_TRUE(alive(grandchild));
    EXPECT_EQ(getpgid(grandchild), c.pid()) << "the grandchild is in the child's group";
    EXPECT_NE(getpgid(0), c.pid()) << "the child is not in the test's group";

    c.stop(200ms);
    ASSERT_TRUE(c.status());
    EXPECT_EQ(kt::describe_status(*c.status()), "signal 9") << "the shell ignored SIGTERM";
    // The grandchild is the init process's to reap now; gone from the table shortly after.
    EXPECT_TRUE(within(5s, [&] { return !alive(grandchild); })) << "pid " << grandchild << " outlived the stop";
    kt::remove_tree(dir);
}

TEST(Child, StatusAndBoundedWait) {
    struct row {
        std::vector<std::string> argv;
        bool started;
        std::string status;  // empty: still running at the wait's bound
    } rows[] = {
        {{"sh", "-c", "exit 3"}, true, "exit 3"},
        {{"sh", "-c", "kill -USR1 $$"}, true, "signal 10"},
        {{"sleep", "30"}, true, ""},
        {{"kt-no-such-program"}, false, ""},
        {{"/nonexistent/kt-no-such-program"}, false, ""},
    };
    for (const row& r : rows) {
        kt::child c(kt::child_spec::of(r.argv));
        EXPECT_EQ(c.started(), r.started) << r.argv[0];
        if (!r.started) {
            EXPECT_FALSE(c.running());
            continue;
        }
        const auto t0 = std::chrono::steady_clock::now();
        auto st = c.wait(r.status.empty() ? 300ms : 10s);
        if (r.status.empty()) {
            EXPECT_FALSE(st) << r.argv[0];
            EXPECT_TRUE(c.running());
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the wait passed its bound";
        } else {
            ASSERT_TRUE(st) << r.argv[0];
            EXPECT_EQ(kt::describe_status(*st), r.status);
        }
    }
}

TEST(Child, OutputFilesAndWorkingDirectory) {
    const std::string dir = kt::make_temp_dir("kt-child");
    kt::write_file(dir + "/out", "kept\n");
    kt::child_spec s = kt::child_spec::of({"sh", "-c", "pwd; echo oops >&2"});
    s.out_path = dir + "/out";
    s.err_path = dir + "/err";
    s.cwd = dir;
    kt::child c(s);
    ASSERT_TRUE(c.started());
    ASSERT_TRUE(c.wait(10s));
    EXPECT_EQ(kt::read_file(dir + "/out"), "kept\n" + dir + "\n") << "appended, run in the directory given";
    EXPECT_EQ(kt::read_file(dir + "/err"), "oops\n");
    kt::remove_tree(dir);
}

TEST(Child, StandardInputAndOutputOnPipes) {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    kt::child_spec s = kt::child_spec::of({"tr", "a-z", "A-Z"});
    s.in_fd = in[0];
    s.out_fd = out[1];
    kt::child c(s);
    close(in[0]);
    close(out[1]);
    ASSERT_TRUE(c.started());
    ASSERT_EQ(write(in[1], "hello\n", 6), 6);
    close(in[1]);  // the end of its input ends it; our copies of its ends do not keep it
    std::string got;
    char buf[64];
    for (pollfd p{out[0], POLLIN, 0}; poll(&p, 1, 10000) > 0;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    close(out[0]);
    EXPECT_EQ(got, "HELLO\n");
    auto st = c.wait(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(kt::describe_status(*st), "exit 0");
}

}  // namespace
