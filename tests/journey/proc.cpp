/*
 * Starts and supervises the commands of the journey test and looks up facts about processes in
 * /proc. A caller copies the current environment into a map, adjusts it and hands it to
 * start_child, or to run when the command must finish within a limit; run is itself built on
 * start_child.
 */
#include "journey/proc.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace journey {

Env current_env() {
    Env env;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        // Splits at the first '=', so A=b=c gives key A and value b=c; an entry without '=' is
        // skipped.
        if (eq) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    return env;
}

Child start_child(const std::vector<std::string>& argv, const Env& env, const std::string& out_path,
                  const std::string& err_path) {
    kt::child_spec spec;
    spec.argv = argv;
    for (const auto& [k, v] : env) spec.env.push_back(k + "=" + v);
    spec.out_path = out_path;
    spec.err_path = err_path;
    return Child(spec);
}

int run(const std::vector<std::string>& argv, const Env& env, const std::string& log_path,
        std::chrono::milliseconds limit) {
    Child c = start_child(argv, env, log_path, log_path);
    if (!c.started()) return -1;
    auto st = c.wait(limit);
    if (!st) {
        c.stop();
        return -1;
    }
    // A child ended by a signal has no exit code and gives -1 as well.
    return WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::vector<pid_t> pids_of_exe(const std::string& exe) {
    std::vector<pid_t> pids;
    DIR* d = opendir("/proc");
    if (!d) return pids;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Keeps only names that are digits to the end, which are the processes; "self" or
        // "meminfo" fail here.
        if (!end || *end || pid <= 0) continue;
        char buf[4096];
        std::string link = std::string("/proc/") + e->d_name + "/exe";
        // readlink adds no terminating zero, so one byte of the buffer is held back for it.
        ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
        if (n <= 0) continue;
        buf[n] = 0;
        if (exe == buf) pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return pids;
}

std::vector<std::string> cmdline_of(pid_t pid) {
    std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::string cur;
    for (char ch : raw) {
        // A zero byte ends each argument, so an empty argument is kept as an empty string.
        if (ch == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    return args;
}

}  // namespace journey
