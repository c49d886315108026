#pragma once
// A child process of a test, in a process group of its own: stopping it also stops what it
// started (a shell's commands, xdg-open's client, a daemon's helpers) and nothing else.
// Every wait is bounded; the destructor stops a child that still runs.
//
//   kt::child_spec s = kt::child_spec::of({"Xvfb", ":5"});
//   s.out_path = log;
//   kt::child c(s);
//   if (!c.started()) ...
//   auto st = c.wait(5s);   // the wait status, or nothing on time-out
//   c.stop();               // SIGTERM to the group, SIGKILL after a grace
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kt {

struct child_spec {
    // argv[0] without a slash is looked up on the test's PATH (not on the child's).
    std::vector<std::string> argv;
    // The child's whole environment, "NAME=value" entries.
    std::vector<std::string> env;
    // Standard output and error go to these files (empty: /dev/null); standard input is
    // /dev/null. Appended to, unless `truncate`.
    std::string out_path, err_path;
    bool truncate = false;
    // Or the child's standard input and output are these descriptors (ends of pipes, say),
    // which the caller keeps and closes.
    int in_fd = -1, out_fd = -1;
    std::string cwd;               // empty: the test's working directory
    // Sent to the child when the test's thread that started it ends without stopping it (a
    // test that crashed): SIGKILL, or SIGTERM for a script that cleans up after itself; 0:
    // nothing.
    int death_signal = 0;

    // A command with the test's own environment.
    static child_spec of(std::vector<std::string> argv);
};

class child {
public:
    child() = default;
    // Starts the program; started() is false when it could not be executed.
    explicit child(const child_spec& spec);
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    child(child&& o) noexcept;
    child& operator=(child&& o) noexcept;
    ~child();

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // True while the process has not ended; reaps it when it has.
    bool running();
    // Waits up to `limit` for the end; the wait status, or nothing on time-out.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // SIGTERM to the group, SIGKILL after `grace`; reaps the process and removes what it
    // left in its group.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
    // The wait status, once ended.
    std::optional<int> status() const { return status_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Text of a wait status: "exit 0", "signal 9".
std::string describe_status(int status);

// The test's own environment as "NAME=value" entries.
std::vector<std::string> environment();

}  // namespace kt
