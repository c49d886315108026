#pragma once
// Child processes of the journey test: each in its own process group, so that stopping one
// also stops what it started (xdg-open's client, a daemon's helpers), and nothing else.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/proc.h"

namespace journey {

using Env = std::map<std::string, std::string>;

// The test's own environment as a map, to copy and adjust for a child.
Env current_env();

class Child {
public:
    Child() = default;
    // Starts argv[0] (looked up on PATH) with exactly `env`; stdout and stderr go to the
    // files given (empty: /dev/null); stdin is /dev/null.
    static Child start(const std::string& name, const std::vector<std::string>& argv, const Env& env,
                       const std::string& out_path, const std::string& err_path);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }
    bool started() const { return pid_ > 0; }
    // True while the process has not been reaped.
    bool running();
    // Waits up to `limit` for the exit; the wait status, or nothing on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    // SIGTERM to the group, SIGKILL after `grace`; reaps the process.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
    std::optional<int> status() const { return status_; }

private:
    std::string name_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Text of a wait status: "exit 0", "signal 9".
std::string describe_status(int status);

// Runs a command to completion (bounded); its exit code, or -1 on time-out or start failure.
// Output goes to `log_path` (appended).
int run(const std::vector<std::string>& argv, const Env& env, const std::string& log_path,
        std::chrono::milliseconds limit);

using kt::read_file;
using kt::write_file;
std::vector<std::string> read_lines(const std::string& path);

// The pids of live processes whose executable is exactly `exe`.
std::vector<pid_t> pids_of_exe(const std::string& exe);
// The argument list of a live process.
std::vector<std::string> cmdline_of(pid_t pid);

}  // namespace journey
