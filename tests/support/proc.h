#pragma once
// Runs the real kestrin executable (or another program) as a child process for a test.
//
//   kt::process p(kt::proc_options::with_args({"vantle://example.org/visit/CODE"}));
//   ASSERT_TRUE(p.wait_for_log("Parsed authcode", 5000)) << p.describe();
//   p.terminate();
//
// Every child gets its own XDG_CACHE_HOME (so its log file is private) and its own
// XDG_RUNTIME_DIR (so its single-instance lock does not meet other tests' clients), unless
// the options name directories to share. Standard output and error go to files that the
// test can read at any time. The destructor kills a child that still runs and removes the
// directories the process made. The process itself is a kt::child (support/child.h): a
// group of its own, and killed when the test ends without ending it.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/child.h"

namespace kt {

struct proc_options {
    std::vector<std::string> args;  // arguments after the program name
    std::string executable;         // empty: KESTRIN_BIN_DIR "/kestrin"
    std::string cache_home;         // empty: a fresh private directory
    std::string runtime_dir;        // empty: a fresh private directory
    std::vector<std::string> env;   // extra or replaced "NAME=value" entries
    std::string cwd;                // empty: the test's working directory

    static proc_options with_args(std::vector<std::string> a) {
        proc_options o;
        o.args = std::move(a);
        return o;
    }
};

class process {
public:
    explicit process(proc_options o);
    ~process();
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    pid_t pid() const { return pid_; }
    bool running() { return child_.running(); }
    // Waits up to timeout_ms for the child to end; true when it has ended.
    bool wait(int timeout_ms);
    // Valid once ended: exited normally, its code (0..255), or the signal that killed it.
    bool exited() const;
    int exit_code() const;
    int term_signal() const;
    // SIGTERM, then SIGKILL after a second; waits for the end.
    void terminate();

    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far
    // Text of every log file in the child's private log directory.
    std::string log_text() const;
    // Polls the log (or standard output) until it contains `needle`; false on time-out or
    // when the child ended without it.
    bool wait_for_log(const std::string& needle, int timeout_ms);
    bool wait_for_out(const std::string& needle, int timeout_ms);

    const std::string& cache_home() const { return cache_home_; }
    const std::string& runtime_dir() const { return runtime_dir_; }
    std::string log_dir() const { return cache_home_ + "/kestrin"; }
    // Exit state, standard output and error, and the log, for failure messages.
    std::string describe();

private:
    std::optional<int> status() const;
    child child_;
    pid_t pid_ = -1;
    bool not_started_ = false;  // could not be executed: counts as "exited with code 127"
    std::string scratch_;  // removed by the destructor
    std::string cache_home_, runtime_dir_;
};

// Reads a whole file ("" when missing).
std::string read_file(const std::string& path);
// Writes a whole file, replacing what it held.
void write_file(const std::string& path, const std::string& text);
// A fresh directory, mode 0700, under a root of this binary's own in the system's temporary
// directory; the root is removed when the binary ends.
std::string make_temp_dir(const char* tag = "kt");
void remove_tree(const std::string& path);
// Points XDG_CACHE_HOME of this test process at a fresh directory, once, so the logger's file
// is private to the run; returns that directory. Call it from a static initialiser.
const std::string& use_private_cache_home();

}  // namespace kt
