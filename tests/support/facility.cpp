/*
 * Runs a simulator through a shell script for as long as a facility object lives, and lets tests
 * steer it and read what it did. The constructor makes a temporary directory, chooses an address,
 * starts the script and polls a ready file until it learns the port. From then on two channels are
 * used: HTTP requests and a signal go in, and the journal file, reread at each query, comes out. A
 * start that fails leaves the port at 0 and a text in error_, so callers test running() before
 * anything else.
 */
#include "support/facility.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/gref.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A file that does not exist yet reads as empty text, which the polling for the ready file and the
// journal relies on.
std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    if (f) ss << f.rdbuf();
    return ss.str();
}

// A variable that is set but empty counts as unset and gives the default.
std::string env(const char* name, const char* def = "") {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}


}  // namespace

std::string facility_pick_loopback(int stun_port) {
    static std::atomic<int> counter{0};
    unsigned pid = unsigned(getpid());
    for (int attempt = 0; attempt < 64; ++attempt) {
        int n = counter++;
        std::string a = "127." + std::to_string(1 + (pid % 250)) + "." + std::to_string(1 + ((pid / 250) % 250)) +
                        "." + std::to_string(1 + (n % 250));
        if (facility::bindable(SOCK_DGRAM, a, stun_port)) return a;
    }
    return "127.0.0.1";
}

namespace {

std::string pick_loopback(int stun_port) { return facility_pick_loopback(stun_port); }

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* out = static_cast<std::string*>(user);
    // Past 64 MiB the data is dropped but still reported as consumed: libcurl takes a smaller
    // count as a write error and would abort the transfer.
    if (out->size() < 64u * 1024 * 1024) out->append(data, size * n);
    return size * n;
}

std::string escape_query(const std::string& s) {
    std::unique_ptr<char, decltype(&curl_free)> e(curl_easy_escape(nullptr, s.c_str(), int(s.size())), curl_free);
    return e ? e.get() : "";
}

}  // namespace

facility::facility(facility_config cfg) : cfg_(std::move(cfg)) {
    char tmpl[] = "/tmp/kestrin-facility.XXXXXX";
    // mkdtemp writes the final name into the array, so it cannot be a string constant.
    if (!mkdtemp(tmpl)) {
        error_ = "cannot make a temporary directory";
        return;
    }
    dir_ = tmpl;
    journal_path_ = dir_ + "/journal.jsonl";
    if (!cfg_.cert.empty()) scheme_ = "https";

    std::string netns;
    if (cfg_.in_namespace) {
        netns = env("KESTRIN_NS_FACILITY");
        host_ = env("KESTRIN_NS_FACILITY_ADDR", "10.200.2.2");
        if (netns.empty()) {
            error_ = "KESTRIN_NS_FACILITY is not set (start the namespaces with scripts/testenv.sh)";
            return;
        }
    } else {
        host_ = cfg_.address.empty() ? pick_loopback(cfg_.stun_port) : cfg_.address;
    }

    std::string scenario = cfg_.scenario;
    if (!cfg_.scenario_json.empty()) {
        scenario = dir_ + "/scenario.json";
        // The temporary stream closes at the end of this statement, so the scenario is completely
        // on disk before the simulator is started.
        std::ofstream(scenario) << cfg_.scenario_json;
    }

    // What stands before "--" is for facility.sh, what follows it for the simulator. Port 0 leaves
    // the choice of a free port to the simulator; the ready file tells which one it was.
    std::vector<std::string> args = {KESTRIN_TOOLS_DIR "/facility.sh", "--sim", KESTRIN_BIN_DIR "/facility-sim",
                                     "--address", host_, "--dir", dir_, "--ready-file", dir_ + "/ready",
                                     "--stun-port", std::to_string(cfg_.stun_port)};
    if (!netns.empty()) {
        // facility.sh makes namespace facilities take turns; its wait counts on top of ours.
        args.insert(args.end(), {"--netns", netns, "--lock-wait", std::to_string(cfg_.lock_wait_ms / 1000)});
    }
    if (!cfg_.stun) args.push_back("--no-stun");
    args.insert(args.end(), {"--", "--port", "0", "--scenario", scenario, "--journal", journal_path_});
    if (cfg_.send_from_stun) args.push_back("--send-from-stun");
    if (!cfg_.cert.empty()) args.insert(args.end(), {"--cert", cfg_.cert, "--key", cfg_.key});
    args.insert(args.end(), cfg_.extra_args.begin(), cfg_.extra_args.end());

    std::string log = dir_ + "/facility.log";
    kt::child_spec spec = kt::child_spec::of(args);
    spec.out_path = spec.err_path = log;
    spec.truncate = true;
    // The script stops the daemons on SIGTERM; a test that dies takes them along.
    spec.death_signal = SIGTERM;
    // The move leaves the temporary without a process id, so its destructor does not stop the
    // script just started.
    script_ = kt::child(spec);
    if (!script_.started()) {
        error_ = "cannot start " + args[0];
        return;
    }
    // With the default settings this is 10 s on loopback and 10 + 240 = 250 s in a namespace.
    int wait_ms = cfg_.start_timeout_ms + (netns.empty() ? 0 : cfg_.lock_wait_ms);
    auto deadline = clock_type::now() + std::chrono::milliseconds(wait_ms);
    std::string ready;
    while (clock_type::now() < deadline) {
        ready = read_text(dir_ + "/ready");
        if (!ready.empty()) break;
        if (!script_.running()) {
            error_ = "facility.sh ended before it was ready:\n" + read_text(log);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ready.empty()) {
        // The log has to be read before stop(), which deletes the directory it is in.
        error_ = "facility did not get ready within " + std::to_string(wait_ms) + " ms:\n" + read_text(log);
        stop();
        return;
    }
    auto colon = ready.rfind(':');
    port_ = colon == std::string::npos ? 0 : std::atoi(ready.c_str() + colon + 1);
}

facility::~facility() { stop(); }

void facility::stop() {
    // The script goes first, since its processes write into the directory removed below. A second
    // call finds no running child and an empty dir_, and does nothing.
    script_.stop(std::chrono::seconds(10));
    // The directory stays while KESTRIN_KEEP_FACILITY is set, for a look after a failure.
    if (!dir_.empty() && env("KESTRIN_KEEP_FACILITY").empty()) {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
        dir_.clear();
    }
}

// This is const although it may reap the script, which is why script_ is mutable.
bool facility::running() const { return port_ > 0 && script_.running(); }

std::string facility::base_url() const { return scheme_ + "://" + host_ + ":" + std::to_string(port_); }

std::vector<std::string> facility::journal() const {
    std::vector<std::string> lines;
    std::string text = read_text(journal_path_);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;  // a line still being written (no newline yet) is left for the next read
}

static bool contains_all(const std::string& line, std::initializer_list<std::string> needles) {
    for (auto& n : needles)
        if (line.find(n) == std::string::npos) return false;
    return true;
}

// `from` is an index into journal(), so a caller can note journal().size() before an action and
// match only later lines. The journal is read before the clock is checked, so even a timeout of 0
// looks once.
std::optional<std::string> facility::wait_for(std::initializer_list<std::string> needles, int timeout_ms,
                                              size_t from) const {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto lines = journal();
        for (size_t i = from; i < lines.size(); ++i)
            if (contains_all(lines[i], needles)) return lines[i];
        if (clock_type::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

size_t facility::count(std::initializer_list<std::string> needles) const {
    size_t n = 0;
    for (auto& l : journal())
        if (contains_all(l, needles)) ++n;
    return n;
}

std::string facility::describe(size_t last_lines) const {
    auto lines = journal();
    std::ostringstream o;
    o << "facility " << base_url() << " in " << dir_ << ", journal (" << lines.size() << " lines, last "
      << std::min(last_lines, lines.size()) << "):\n";
    // The comparison keeps the unsigned subtraction from wrapping: 100 lines with 40 wanted start
    // at 60, 10 lines start at 0.
    for (size_t i = lines.size() > last_lines ? lines.size() - last_lines : 0; i < lines.size(); ++i)
        o << "  " << lines[i] << "\n";
    std::string log = read_text(dir_ + "/facility.log");
    std::string err = read_text(dir_ + "/sim.stderr");
    if (!log.empty()) o << "facility.sh:\n" << log;
    if (!err.empty()) o << "facility-sim stderr:\n" << err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
    return o.str();
}

// Nothing is escaped here, so a value with quotes or backslashes must be passed the way the
// journal spells it.
std::string facility::kv(const std::string& key, const std::string& value) {
    return "\"" + key + "\":\"" + value + "\"";
}

std::string facility::kv(const std::string& key, long value) { return "\"" + key + "\":" + std::to_string(value); }

std::optional<double> facility::number(const std::string& line, const std::string& key) {
    std::string k = "\"" + key + "\":";
    auto p = line.find(k);
    if (p == std::string::npos) return std::nullopt;
    const char* s = line.c_str() + p + k.size();
    char* end = nullptr;
    double d = std::strtod(s, &end);
    // strtod converted nothing, as for a quoted value: "csn":"42" gives nothing here and is read
    // with string() instead.
    if (end == s) return std::nullopt;
    return d;
}

// Takes the first occurrence of the key and undoes the JSON escapes. A missing key, a value that
// is not a string, or one without its closing quote gives nothing.
std::optional<std::string> facility::string(const std::string& line, const std::string& key) {
    std::string k = "\"" + key + "\":\"";
    auto p = line.find(k);
    if (p == std::string::npos) return std::nullopt;
    std::string out;
    for (size_t i = p + k.size(); i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') return out;
        if (c == '\\' && i + 1 < line.size()) {
            char e = line[++i];
            switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':  // journal text is ASCII apart from control characters
                if (i + 4 < line.size()) {
                    out += char(std::strtol(line.substr(i + 1, 4).c_str(), nullptr, 16));
                    // Skips to the last of the four hex digits; the loop's own increment then
                    // moves past it.
                    i += 4;
                }
                break;
            default: out += e;
            }
        } else {
            out += c;
        }
    }
    return std::nullopt;
}

// Only the transfer decides the result: an HTTP error status still returns its body, while a
// time-out discards whatever had arrived.
std::optional<std::string> facility::get(const std::string& path_and_query, long timeout_ms) const {
    util::CurlEasy easy(curl_easy_init());
    CURL* c = easy.get();
    if (!c) return std::nullopt;
    std::string body, u = url(path_and_query);
    curl_easy_setopt(c, CURLOPT_URL, u.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    // Keeps libcurl from using signals for its time-outs, which does not go with a process that
    // has several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (scheme_ == "https") {
        // Tests give their own self-signed certificate; trust exactly that one.
        curl_easy_setopt(c, CURLOPT_CAINFO, cfg_.cert.c_str());
    }
    if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
    return body;
}

bool facility::push(const std::string& json_object) const {
    auto r = get("/sim/push?json=" + escape_query(json_object));
    // Replies have a space after the colon, unlike journal lines, so kv() would not match here.
    return r && r->find("\"return_code\": 0") != std::string::npos;
}

bool facility::stop_visit(const std::string& reason) const {
    auto r = get("/sim/stop?reason=" + escape_query(reason));
    return r && r->find("\"return_code\": 0") != std::string::npos;
}

// running() comes first because it notices an ended script, whose process id must no longer be
// signalled. The signal goes to the script alone, not to its group.
bool facility::signal_stop() const { return script_.running() && kill(script_.pid(), SIGUSR1) == 0; }

bool facility::bindable(int type, const std::string& addr, int port) {
    int s = socket(AF_INET, type, 0);
    if (s < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    // No address reuse option is set, so a port another socket holds makes bind fail. The probe is
    // closed at once to leave the port free for the daemon.
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(s);
    return ok;
}
