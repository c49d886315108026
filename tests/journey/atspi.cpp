/*
 * Drives a helper process over two pipes, one JSON line out and one JSON line back per request.
 * Public calls build the request text; answer() sends it through request(), parses the reply and
 * passes it on only when "ok" is nonzero. list() and events() then copy its arrays into plain
 * structs, while command() keeps only success or failure. The calls share the pipe ends, the bytes
 * read but not yet used, and error_, which each request clears, so a failure's reason must be read
 * before the next call. The search and print functions at the end work on lists already fetched.
 */
#include "journey/atspi.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "util/json.h"

namespace journey {

namespace {

// Limits the whole wait for one reply, not a single poll. The error text in request() spells out
// the same 15 s, so change both together.
constexpr int request_limit_ms = 15000;

std::string json_quote(const std::string& s) {
    std::string out = "\"";
    // Unsigned matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative and fall
    // into the control-character branch.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A missing or non-numeric node counts as 0; a fraction is cut, so 12.7 gives 12.
int json_int(const json_node* n) { return n && n->type == json_number ? static_cast<int>(n->v.number) : 0; }

Widget widget_from(const json_node* obj) {
    Widget w;
    if (const char* s = json_get_string("role", obj)) w.role = s;
    if (const char* s = json_get_string("name", obj)) w.name = s;
    int depth = 0;
    json_copy_int(&depth, "depth", obj);
    w.depth = depth;
    json_copy_int(&w.actions, "actions", obj);
    json_copy_int(&w.weight, "weight", obj);
    if (const json_node* c = json_get_child("clipped", obj); c && c->type == json_boolean) w.clipped = c->v.boolean != 0;
    // Without a numeric "value" the field keeps its default of -1, which means that the widget has
    // none.
    if (const json_node* v = json_get_child("value", obj); v && v->type == json_number) w.value = v->v.number;
    if (const json_node* st = json_get_child("states", obj); st && st->type == json_array)
        for (const json_collection* c = st->v.collection; c; c = c->next)
            if (c->value && c->value->type == json_string && c->value->v.string) w.states.push_back(c->value->v.string);
    if (const json_node* ex = json_get_child("extents", obj); ex && ex->type == json_array) {
        int v[4] = {0, 0, 0, 0};
        int i = 0;
        // Fills the slots by position: [10, 20, 300] gives x 10, y 20, w 300 and h 0. A non-number
        // still takes its slot, as 0, and elements after the fourth are ignored.
        for (const json_collection* c = ex->v.collection; c && i < 4; c = c->next) v[i++] = json_int(c->value);
        w.x = v[0], w.y = v[1], w.w = v[2], w.h = v[3];
    }
    return w;
}

}  // namespace

bool Widget::has(const char* state) const { return std::find(states.begin(), states.end(), state) != states.end(); }

Atspi::Atspi(const std::string& driver_py, const Env& env, const std::string& err_path) {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other child processes. A stray copy of the write end
    // would keep the driver from seeing end of input when the destructor closes to_.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    kt::child_spec spec;
    // Debian's interpreter: python3-pyatspi lives in its dist-packages, not in another
    // Python that may come first on PATH.
    spec.argv = {"/usr/bin/python3", driver_py};
    for (const auto& [k, v] : env) spec.env.push_back(k + "=" + v);
    spec.in_fd = in[0];
    spec.out_fd = out[1];
    spec.err_path = err_path;
    driver_ = Child(spec);
    // The child's ends must be closed here too. While this process held out[1], read() on from_
    // could never report end of file after the driver's death.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // Applies to the whole process. Writing to a dead driver now fails with EPIPE, which request()
    // reports, instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
}

Atspi::~Atspi() {
    if (to_ >= 0) close(to_);  // end of input ends the driver
    if (from_ >= 0) close(from_);
    // The driver gets 2 s to leave by itself after its input closes; only then is it stopped, with
    // no further grace.
    if (!driver_.wait(std::chrono::seconds(2))) driver_.stop(std::chrono::milliseconds(0));
}

// Expects one request without a raw newline, and returns the reply without its newline.
std::optional<std::string> Atspi::request(const std::string& json_line) {
    error_.clear();
    if (!driver_.started()) {
        error_ = "AT-SPI driver did not start";
        return std::nullopt;
    }
    std::string line = json_line + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        error_ = "AT-SPI driver is gone";
        return std::nullopt;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request_limit_ms);
    for (;;) {
        // Looks in the buffer before waiting, since one read may bring more than a line; what
        // follows the newline stays for the next call.
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string reply = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return reply;
        }
        // Recomputed on each round, so partial data or an interrupted poll cannot extend the
        // limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error_ = "AT-SPI driver did not answer within 15 s";
            return std::nullopt;
        }
        pollfd p{from_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        // A closed pipe also wakes poll(), and read() then returns 0, so a driver that exits is
        // noticed at once and not at the deadline.
        ssize_t n = read(from_, buf, sizeof buf);
        if (n <= 0) {
            error_ = "AT-SPI driver closed its output";
            return std::nullopt;
        }
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

json_ptr Atspi::answer(const std::string& json_line) {
    auto reply = request(json_line);
    if (!reply) return nullptr;
    json_ptr root(json_parse(reply->c_str()));
    int ok = 0;
    json_copy_int(&ok, "ok", root.get());
    if (!root || !ok) {
        const char* e = json_get_string("error", root.get());
        error_ = e ? e : "unreadable reply: " + reply->substr(0, 200);
        return nullptr;
    }
    return root;
}

// An empty vector and no value differ: a good reply without an array under `key` gives an empty
// list, a failed request gives nullopt.
std::optional<std::vector<Widget>> Atspi::list(const std::string& cmd, const char* key, pid_t app) {
    json_ptr root = answer("{\"cmd\":" + json_quote(cmd) + ",\"pid\":" + std::to_string(app) + "}");
    if (!root) return std::nullopt;
    std::vector<Widget> out;
    if (const json_node* arr = json_get_child(key, root.get()); arr && arr->type == json_array)
        for (const json_collection* c = arr->v.collection; c; c = c->next) out.push_back(widget_from(c->value));
    return out;
}

std::optional<std::vector<Widget>> Atspi::widgets(pid_t app) { return list("widgets", "widgets", app); }
std::optional<std::vector<Widget>> Atspi::frames(pid_t app) { return list("frames", "frames", app); }

// std::to_string writes six decimals, so 0.5 is sent as 0.500000 and finer steps are lost.
bool Atspi::set_value(pid_t app, const std::string& role, const std::string& name, double value) {
    return command("{\"cmd\":\"set_value\",\"pid\":" + std::to_string(app) + ",\"role\":" + json_quote(role) +
                   ",\"name\":" + json_quote(name) + ",\"value\":" + std::to_string(value) + "}");
}

bool Atspi::press(pid_t app, const std::string& role, const std::string& name) {
    return command("{\"cmd\":\"press\",\"pid\":" + std::to_string(app) + ",\"role\":" + json_quote(role) +
                   ",\"name\":" + json_quote(name) + "}");
}

bool Atspi::listen() { return command("{\"cmd\":\"listen\"}"); }

std::optional<std::vector<Event>> Atspi::events(pid_t app) {
    json_ptr root = answer("{\"cmd\":\"events\",\"pid\":" + std::to_string(app) + "}");
    if (!root) return std::nullopt;
    std::vector<Event> out;
    if (const json_node* arr = json_get_child("events", root.get()); arr && arr->type == json_array)
        for (const json_collection* c = arr->v.collection; c; c = c->next) {
            Event e;
            const json_node* o = c->value;
            if (const char* s = json_get_string("type", o)) e.type = s;
            if (const char* s = json_get_string("role", o)) e.role = s;
            if (const char* s = json_get_string("name", o)) e.name = s;
            if (const char* s = json_get_string("text", o)) e.text = s;
            json_copy_int(&e.detail1, "detail1", o);
            if (const json_node* t = json_get_child("t", o); t && t->type == json_number) e.t = t->v.number;
            out.push_back(std::move(e));
        }
    return out;
}

bool Atspi::command(const std::string& json_line) { return answer(json_line) != nullptr; }

std::string describe(const std::vector<Widget>& ws) {
    std::string out;
    for (const auto& w : ws) {
        // Two spaces per level, capped at 12 levels: depth 3 indents by 6, depth 20 by 24.
        if (w.depth > 0) out.append(static_cast<std::size_t>(std::min(w.depth, 12)) * 2, ' ');
        std::string name = w.name.size() > 70 ? w.name.substr(0, 70) + "..." : w.name;
        // Keeps each widget on one line of the report.
        for (auto& ch : name)
            if (ch == '\n' || ch == '\t') ch = ' ';
        out += w.role + " \"" + name + "\"";
        if (w.has("sensitive")) out += " sensitive";
        if (w.has("checked")) out += " checked";
        if (w.has("focused")) out += " focused";
        out += " @" + std::to_string(w.x) + "," + std::to_string(w.y) + " " + std::to_string(w.w) + "x" +
               std::to_string(w.h) + "\n";
    }
    return out;
}

// The result points into `ws`, so it is valid only while that vector lives unchanged; don't pass a
// temporary and keep the pointer.
const Widget* find(const std::vector<Widget>& ws, const std::string& role, const std::string& name) {
    for (const auto& w : ws)
        if (w.role == role && w.name == name) return &w;
    return nullptr;
}

// A name shorter than the prefix does not match, and an empty prefix matches the first widget of
// the role. The pointer has the same lifetime as that of find().
const Widget* find_prefix(const std::vector<Widget>& ws, const std::string& role, const std::string& prefix) {
    for (const auto& w : ws)
        if (w.role == role && w.name.compare(0, prefix.size(), prefix) == 0) return &w;
    return nullptr;
}

}  // namespace journey
