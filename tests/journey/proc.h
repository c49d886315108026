#pragma once
// Child processes of the journey test, on the suite's kt::child (each in a process group of
// its own): started with an environment map, plus looks at processes the test did not start.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/proc.h"

namespace journey {

using Env = std::map<std::string, std::string>;

// The test's own environment as a map, to copy and adjust for a child.
Env current_env();

// A child process: its own group, bounded waits, stopped by its destructor.
using Child = kt::child;
using kt::describe_status;

// Starts argv[0] (looked up on PATH) with exactly `env`; stdout and stderr are appended to
// the files given (empty: /dev/null); stdin is /dev/null. started() tells whether it ran.
Child start_child(const std::vector<std::string>& argv, const Env& env, const std::string& out_path,
                  const std::string& err_path);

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
