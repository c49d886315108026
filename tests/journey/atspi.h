#pragma once
// The test's hands and eyes on the client's window: a small AT-SPI driver process
// (atspi_driver.py) that finds widgets by role and accessible name and presses them.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "journey/proc.h"
#include "util/json.h"

namespace journey {

struct Widget {
    std::string role;
    std::string name;
    std::vector<std::string> states;
    int x = 0, y = 0, w = 0, h = 0;  // screen coordinates; all 0 when unknown
    int depth = 0;
    int actions = 0;     // the number of actions it offers
    int weight = 0;      // font weight of its text (700 bold); 0 when unknown
    double value = -1;   // a slider's value; -1 when it has none
    bool clipped = false;  // its text reaches outside it: cut
    bool has(const char* state) const;
    bool sensitive() const { return has("sensitive"); }
};

// One event that a screen reader would have been told of.
struct Event {
    std::string type;  // "object:announcement", "object:text-changed:insert", ...
    std::string role, name;  // of its source
    std::string text;        // what it carries (the announced or inserted text)
    int detail1 = 0;
    double t = 0;            // seconds, the driver's monotonic clock
};

class Atspi {
public:
    // Starts the driver with `env` (DISPLAY and the session bus of the client's desktop).
    Atspi(const std::string& driver_py, const Env& env, const std::string& err_path);
    ~Atspi();
    Atspi(const Atspi&) = delete;
    Atspi& operator=(const Atspi&) = delete;

    // Every showing widget of the application with this pid; nothing when the request
    // failed (the reason is in last_error()).
    std::optional<std::vector<Widget>> widgets(pid_t app);
    // The application's top-level windows (their accessible names are the titles).
    std::optional<std::vector<Widget>> frames(pid_t app);
    // Presses the first showing, sensitive widget of that role and name.
    bool press(pid_t app, const std::string& role, const std::string& name);
    // Sets the value of the first showing widget of that role and name (a slider).
    bool set_value(pid_t app, const std::string& role, const std::string& name, double value);
    // From now on, the driver records the events a screen reader listens to.
    bool listen();
    // The events recorded from that application since the last call.
    std::optional<std::vector<Event>> events(pid_t app);
    const std::string& last_error() const { return error_; }

private:
    std::optional<std::string> request(const std::string& json_line);
    // The parsed reply when the driver says "ok"; null, with last_error() set, otherwise.
    json_ptr answer(const std::string& json_line);
    bool command(const std::string& json_line);
    std::optional<std::vector<Widget>> list(const std::string& cmd, const char* key, pid_t app);

    Child driver_;
    int to_ = -1, from_ = -1;
    std::string buffered_;
    std::string error_;
};

// One line per widget, for failure messages: role "name" [states].
std::string describe(const std::vector<Widget>& ws);
const Widget* find(const std::vector<Widget>& ws, const std::string& role, const std::string& name);
// The first widget of that role whose name starts with `prefix`.
const Widget* find_prefix(const std::vector<Widget>& ws, const std::string& role, const std::string& prefix);

}  // namespace journey
