#include "proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kt {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string make_temp_dir(const char* tag) {
    const char* t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + tag + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return {};
    return buf.data();
}

void remove_tree(const std::string& path) {
    if (path.empty()) return;
    DIR* d = opendir(path.c_str());
    if (d) {
        while (dirent* e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            std::string p = path + "/" + e->d_name;
            struct stat st;
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_tree(p);
            else unlink(p.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

const std::string& use_private_cache_home() {
    static const std::string dir = [] {
        std::string d = make_temp_dir("kt-cache");
        setenv("XDG_CACHE_HOME", d.c_str(), 1);
        return d;
    }();
    return dir;
}

process::process(proc_options o) {
    scratch_ = make_temp_dir("kt-proc");
    cache_home_ = o.cache_home.empty() ? scratch_ + "/cache" : o.cache_home;
    runtime_dir_ = o.runtime_dir.empty() ? scratch_ + "/run" : o.runtime_dir;
    mkdir(cache_home_.c_str(), 0700);
    mkdir(runtime_dir_.c_str(), 0700);

    std::string exe = o.executable.empty() ? std::string(KESTRIN_BIN_DIR) + "/kestrin" : o.executable;
    std::vector<std::string> argv_s{exe};
    argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());

    // The environment: ours, with the private directories and the caller's entries on top.
    std::vector<std::string> env_s;
    std::vector<std::string> overrides{"XDG_CACHE_HOME=" + cache_home_, "XDG_RUNTIME_DIR=" + runtime_dir_};
    overrides.insert(overrides.end(), o.env.begin(), o.env.end());
    auto key = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        bool replaced = false;
        for (const auto& ov : overrides) replaced |= key(ov) == key(kv);
        if (!replaced) env_s.push_back(kv);
    }
    env_s.insert(env_s.end(), overrides.begin(), overrides.end());

    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string out = scratch_ + "/stdout", err = scratch_ + "/stderr";

    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // no client outlives a test that was killed
        int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int fi = open("/dev/null", O_RDONLY);
        dup2(fi, 0);
        dup2(fo, 1);
        dup2(fe, 2);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(127);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

process::~process() {
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        int st;
        if (waitpid(pid_, &st, 0) == pid_) reap(st);
    }
    remove_tree(scratch_);
}

void process::reap(int status) {
    ended_ = true;
    if (WIFEXITED(status)) {
        exited_ = true;
        exit_code_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        signal_ = WTERMSIG(status);
    }
}

bool process::running() {
    if (pid_ <= 0 || ended_) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) reap(st);
    return !ended_;
}

bool process::wait(int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void process::terminate() {
    if (!running()) return;
    kill(pid_, SIGTERM);
    if (!wait(1000)) {
        kill(pid_, SIGKILL);
        wait(5000);
    }
}

std::string process::out() const { return read_file(scratch_ + "/stdout"); }
std::string process::err() const { return read_file(scratch_ + "/stderr"); }

std::string process::log_text() const {
    std::string all;
    DIR* d = opendir(log_dir().c_str());
    if (!d) return all;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0) all += read_file(log_dir() + "/" + n);
    }
    closedir(d);
    return all;
}

namespace {
template <typename F>
bool poll_for(process& p, F text, const std::string& needle, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        bool alive = p.running();
        if (text().find(needle) != std::string::npos) return true;
        if (!alive || std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
}  // namespace

bool process::wait_for_log(const std::string& needle, int timeout_ms) {
    return poll_for(*this, [this] { return log_text(); }, needle, timeout_ms);
}

bool process::wait_for_out(const std::string& needle, int timeout_ms) {
    return poll_for(*this, [this] { return out(); }, needle, timeout_ms);
}

std::string process::describe() {
    running();
    std::ostringstream s;
    if (!ended_) s << "still running";
    else if (exited_) s << "exited with code " << exit_code_;
    else s << "killed by signal " << signal_;
    s << "\n--- stdout ---\n" << out() << "\n--- stderr ---\n" << err() << "\n--- log ---\n" << log_text();
    return s.str();
}

}  // namespace kt
