/*
 * Starts a program as a test's child and reads back how it ended and what it wrote. The
 * constructor makes a scratch directory, builds the environment and hands both to a child;
 * standard output and error land in files there, so later calls reread files and drain no pipes.
 * The exit queries go through status(), which also answers for a program that did not start.
 * Scratch directories sit under one root, passed on through KT_SCRATCH_ROOT.
 */
#include "proc.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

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

namespace {
// mkdtemp overwrites the six X's in place, so it gets a writable copy ending in NUL. An empty
// result means no directory was made.
std::string mkdtemp_in(const std::string& parent, const char* tag) {
    std::string tmpl = parent + "/" + tag + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return {};
    return buf.data();
}

// Every directory a test binary makes lives under one root of the binary's own, removed when
// the binary ends. Death tests re-run the binary and leave by _exit, so their children put
// their directories under the root they inherit, and only the process that made it removes it.
const std::string& scratch_root() {
    static const std::string root = [] {
        if (const char* inherited = getenv("KT_SCRATCH_ROOT"); inherited && *inherited) return std::string(inherited);
        const char* t = getenv("TMPDIR");
        std::string r = mkdtemp_in(t && *t ? t : "/tmp", "kt");
        if (r.empty()) return r;
        setenv("KT_SCRATCH_ROOT", r.c_str(), 1);
        // A lambda given to atexit cannot capture, so both values are static. The string is built
        // before the handler is registered, and exit undoes these in reverse order, so it still
        // exists when the handler reads it.
        static const pid_t maker = getpid();
        static const std::string made = r;
        std::atexit([] {
            if (getpid() == maker) remove_tree(made);
        });
        return r;
    }();
    return root;
}
}  // namespace

std::string make_temp_dir(const char* tag) {
    const std::string& root = scratch_root();
    if (root.empty()) return {};
    return mkdtemp_in(root, tag);
}

// Works depth first, because rmdir takes only an empty directory. Errors are ignored: an entry
// that cannot be deleted stays, and so do the directories above it.
void remove_tree(const std::string& path) {
    if (path.empty()) return;
    DIR* d = opendir(path.c_str());
    if (d) {
        while (dirent* e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            std::string p = path + "/" + e->d_name;
            struct stat st;
            // lstat does not follow links, so a symlink to a directory is unlinked and its target
            // keeps its contents.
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
    // A directory that already exists, such as one shared between children, makes mkdir fail
    // harmlessly; missing parents are not made.
    mkdir(cache_home_.c_str(), 0700);
    mkdir(runtime_dir_.c_str(), 0700);

    child_spec spec;
    spec.argv = {o.executable.empty() ? std::string(KESTRIN_BIN_DIR) + "/kestrin" : o.executable};
    spec.argv.insert(spec.argv.end(), o.args.begin(), o.args.end());

    // The environment: ours, with the private directories and the caller's entries on top.
    std::vector<std::string> overrides{"XDG_CACHE_HOME=" + cache_home_, "XDG_RUNTIME_DIR=" + runtime_dir_};
    overrides.insert(overrides.end(), o.env.begin(), o.env.end());
    // Entries are matched by name: an override XDG_CACHE_HOME=/a drops an inherited
    // XDG_CACHE_HOME=/b, since with both present the program might read the old value.
    auto key = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
    for (const std::string& kv : environment()) {
        bool replaced = false;
        for (const auto& ov : overrides) replaced |= key(ov) == key(kv);
        if (!replaced) spec.env.push_back(kv);
    }
    spec.env.insert(spec.env.end(), overrides.begin(), overrides.end());

    spec.out_path = scratch_ + "/stdout";
    spec.err_path = scratch_ + "/stderr";
    spec.truncate = true;
    spec.cwd = o.cwd;
    spec.death_signal = SIGKILL;  // no client outlives a test that was killed
    child_ = child(spec);
    pid_ = child_.pid();
    not_started_ = !child_.started();
}

process::~process() {
    // The child is stopped before the tree that holds its output files goes. Directories named in
    // the options are not removed for their own sake.
    child_.stop(std::chrono::milliseconds(0));
    remove_tree(scratch_);
}

std::optional<int> process::status() const {
    // 127 << 8 is 32512: its low bits are zero, so WIFEXITED holds, and WEXITSTATUS reads 127 from
    // the next byte.
    if (not_started_) return 127 << 8;  // as a shell reports a command it cannot run
    return child_.status();
}

bool process::exited() const {
    auto st = status();
    return st && WIFEXITED(*st);
}

int process::exit_code() const {
    auto st = status();
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

int process::term_signal() const {
    auto st = status();
    return st && WIFSIGNALED(*st) ? WTERMSIG(*st) : 0;
}

bool process::wait(int timeout_ms) {
    return not_started_ || child_.wait(std::chrono::milliseconds(timeout_ms)).has_value();
}

void process::terminate() { child_.stop(std::chrono::milliseconds(1000)); }

std::string process::out() const { return read_file(scratch_ + "/stdout"); }
std::string process::err() const { return read_file(scratch_ + "/stderr"); }

std::string process::log_text() const {
    std::string all;
    DIR* d = opendir(log_dir().c_str());
    if (!d) return all;
    // readdir promises no order, so the texts of several logs may be joined in any sequence.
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
        // Liveness is sampled before the text is read. Asked afterwards, a child could write the
        // needle and end between the two steps, and its last output would be missed.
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
    if (!status()) s << "still running";
    else if (exited()) s << "exited with code " << exit_code();
    else s << "killed by signal " << term_signal();
    s << "\n--- stdout ---\n" << out() << "\n--- stderr ---\n" << err() << "\n--- log ---\n" << log_text();
    return s.str();
}

}  // namespace kt
