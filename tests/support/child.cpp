#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace kt {

namespace {

// argv[0] as execve wants it: as given when it names a path, else the first executable
// file of that name on our PATH. Empty when there is none.
std::string resolve(const std::string& prog) {
    if (prog.find('/') != std::string::npos) return prog;
    const char* path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t from = 0; from <= dirs.size();) {
        std::size_t to = dirs.find(':', from);
        if (to == std::string::npos) to = dirs.size();
        std::string dir = dirs.substr(from, to - from);
        std::string cand = (dir.empty() ? "." : dir) + "/" + prog;
        struct stat st;
        if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) return cand;
        from = to + 1;
    }
    return {};
}

}  // namespace

child_spec child_spec::of(std::vector<std::string> argv) {
    child_spec s;
    s.argv = std::move(argv);
    s.env = environment();
    return s;
}

child::child(const child_spec& spec) {
    if (spec.argv.empty()) return;
    const std::string exe = resolve(spec.argv[0]);
    if (exe.empty()) return;
    // Everything the child needs is made here: between fork and exec it may only make
    // async-signal-safe calls, since the test has other threads.
    std::vector<std::string> argv_s = spec.argv, env_s = spec.env;
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out_flags = O_WRONLY | O_CREAT | (spec.truncate ? O_TRUNC : O_APPEND);
    const char* out = spec.out_path.empty() ? "/dev/null" : spec.out_path.c_str();
    const char* err = spec.err_path.empty() ? "/dev/null" : spec.err_path.c_str();
    const char* cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
    const pid_t parent = getpid();

    // The child reports a failed exec through this pipe, which exec closes otherwise.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return;
    pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        return;
    }
    if (pid == 0) {
        close(report[0]);
        // Its own group: stop() signals the group, which reaches the grandchildren too.
        setpgid(0, 0);
        if (spec.death_signal) {
            prctl(PR_SET_PDEATHSIG, spec.death_signal);
            if (getppid() != parent) _exit(127);  // the test ended before the line above
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGPIPE, SIGTERM, SIGINT}) signal(s, SIG_DFL);
        int fi = spec.in_fd >= 0 ? spec.in_fd : open("/dev/null", O_RDONLY);
        int fo = spec.out_fd >= 0 ? spec.out_fd : open(out, out_flags, 0600);
        int fe = open(err, out_flags, 0600);
        if (fi < 0 || fo < 0 || fe < 0 || dup2(fi, 0) < 0 || dup2(fo, 1) < 0 || dup2(fe, 2) < 0) goto failed;
        if (cwd && chdir(cwd) != 0) goto failed;
        execve(exe.c_str(), argv.data(), envp.data());
    failed:
        int e = errno;
        (void)!write(report[1], &e, sizeof e);
        _exit(127);
    }
    // Also here, so that a stop() right after the start finds the group.
    setpgid(pid, pid);
    close(report[1]);
    int e = 0;
    ssize_t n;
    do n = read(report[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n > 0) {
        waitpid(pid, nullptr, 0);
        return;
    }
    pid_ = pid;
}

child::child(child&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }

child& child::operator=(child&& o) noexcept {
    if (this != &o) {
        stop();
        pid_ = o.pid_;
        status_ = o.status_;
        o.pid_ = -1;
    }
    return *this;
}

child::~child() { stop(); }

bool child::running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = st;
        return false;
    }
    return r == 0;
}

std::optional<int> child::wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void child::stop(std::chrono::milliseconds grace) {
    if (!running()) return;
    kill(-pid_, SIGTERM);
    if (!wait(grace)) {
        kill(-pid_, SIGKILL);
        wait(std::chrono::milliseconds(5000));
    }
    // Whatever the leader left behind in its group goes too. Only here, right after the
    // leader ended: a group id long unused could belong to someone else by now.
    kill(-pid_, SIGKILL);
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

std::vector<std::string> environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
}

}  // namespace kt
