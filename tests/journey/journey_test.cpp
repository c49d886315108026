// The whole road of a visit, as a user meets it: the installed client started by xdg-open
// from a launch link, on a desktop with a window manager, driven through every page with
// AT-SPI, against the facility simulator and STUN behind the test NAT.
//
// Assertions come from three witnesses: the simulator's journal (what the client asked and
// sent), the client's log file (its flows in order) and screenshots (what the user saw).
// Everything is kept under build/journey for a person to look at.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include "journey/atspi.h"
#include "journey/desktop.h"
#include "journey/proc.h"
#include "journey/shots.h"
#include "gui/boot.h"
#include "gui/config.h"
#include "util/i18n.h"
#include "util/json.h"
#include "support/phase.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace journey;

namespace {

constexpr int picture_w = 640, picture_h = 480;
const Rect local_tile{10, 10, 160, 120};

// The instructions drawn into the pictures, as the words under them.
const std::string camera_words =
    "You should see your webcam to the left. Click \"Camera\" to change cameras. Click \"Continue\" below to "
    "continue.";
const std::string echo_words =
    "If you can see and hear yourself clearly, click \"Continue\" to complete the test. If you cannot see or hear "
    "yourself clearly, click \"Help\".";
const std::string waiting_words = "Please wait. Your visit will connect automatically at the scheduled time.";

Desktop* desk = nullptr;
std::string setup_error;

std::string now_text() {
    auto t = std::chrono::system_clock::now();
    std::time_t s = std::chrono::system_clock::to_time_t(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%H:%M:%S", std::localtime(&s));
    return buf;
}

// A code that appears nowhere else, so finding it anywhere is a leak.
std::string fresh_code() {
    std::random_device rd;
    std::mt19937_64 g(rd());
    const char* digits = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string c = "JRN";
    for (int i = 0; i < 9; ++i) c += digits[g() % 32];
    return c;
}

std::vector<std::string> matches(const std::vector<std::string>& lines, const std::regex& re, int group = 0) {
    std::vector<std::string> out;
    std::smatch m;
    for (const auto& l : lines)
        if (std::regex_search(l, m, re)) out.push_back(m[group]);
    return out;
}

std::string join(const std::vector<std::string>& v, const char* sep = " ") {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
    return out;
}

// One run of the client, from xdg-open to its exit.
class Client {
public:
    Client(const std::string& link, const std::string& tag) : link_(link), tag_(tag) {
        // The log file is one per machine and day, shared by every run of the day: this
        // run's lines start behind what is there now.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(desk->cache + "/kestrin", ec))
            if (e.path().extension() == ".log") log_start_[e.path().string()] = fs::file_size(e.path(), ec);
        out_ = desk->logs + "/client-" + tag + ".stdout";
        err_ = desk->logs + "/client-" + tag + ".stderr";
        exe_ = fs::canonical(desk->app_dir + "/kestrin").string();
        // The launch goes the desktop's way: xdg-open finds the vantle:// handler in the
        // private data home, inside the client's network namespace behind the NAT.
        xdg_ = start_child({"ip", "netns", "exec", desk->ns_home, "xdg-open", link}, desk->client_env(),
                           out_, err_);
    }

    // Waits for the client process that xdg-open started; its pid, or -1.
    pid_t wait_started(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto pids = pids_of_exe(exe_);
            if (!pids.empty()) return pid_ = pids.front();
            if (!xdg_.running()) break;
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }
    pid_t pid() const { return pid_; }
    const std::string& exe() const { return exe_; }
    Child& launcher() { return xdg_; }
    std::string out_path() const { return out_; }
    std::string err_path() const { return err_; }
    // The client's log file: one per machine and day, in its private cache directory.
    std::string log_path() const {
        std::string dir = desk->cache + "/kestrin";
        std::error_code ec;
        std::string best;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.path().extension() == ".log") best = e.path().string();
        return best;
    }
    // This run's lines of the log file.
    std::vector<std::string> log_lines() const {
        std::string p = log_path();
        if (p.empty()) return {};
        std::string text = read_file(p);
        auto it = log_start_.find(p);
        std::size_t from = it == log_start_.end() ? 0 : std::min<std::size_t>(it->second, text.size());
        std::vector<std::string> lines;
        std::size_t pos = from;
        while (pos < text.size()) {
            std::size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) nl = text.size();
            lines.push_back(text.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return lines;
    }

private:
    std::string link_, tag_, out_, err_, exe_;
    std::map<std::string, std::uintmax_t> log_start_;
    Child xdg_;
    pid_t pid_ = -1;
};

class Journey : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        desk = new Desktop;
        setup_error = desk->set_up(KESTRIN_SOURCE_ROOT "/tests/journey/visit-ended-by-user.json");
    }
    static void TearDownTestSuite() {
        if (desk) desk->tear_down();
        delete desk;
        desk = nullptr;
    }

    void SetUp() override {
        if (!setup_error.empty()) {
            if (setup_error.find("scripts/test.sh") != std::string::npos) GTEST_SKIP() << setup_error;
            FAIL() << "journey desktop: " << setup_error;
        }
        driver_ = std::make_unique<Atspi>(KESTRIN_SOURCE_ROOT "/tests/journey/atspi_driver.py", desk->driver_env(),
                                          desk->logs + "/atspi-driver.log");
        // Listening as a screen reader does makes the client's bridge send its events, and
        // ask its accessibles about every change.
        ASSERT_TRUE(driver_->listen()) << driver_->last_error();
    }

    // No run may print a critical on its standard error: under a screen reader each one is
    // a widget asked about after it was freed, or a call the toolkit refused.
    void TearDown() override {
        if (!client_) return;
        std::vector<std::string> criticals;
        for (const auto& l : read_lines(client_->err_path()))
            if (l.find("-CRITICAL **") != std::string::npos) criticals.push_back(l);
        EXPECT_TRUE(criticals.empty()) << criticals.size() << " criticals in " << client_->err_path() << ", the first:\n"
                                       << join(std::vector<std::string>(criticals.begin(),
                                                                        criticals.begin() + std::min<std::size_t>(5, criticals.size())),
                                               "\n");
    }

    // A display of this size for the run, and the client's text scale (GDK_DPI_SCALE, "" for
    // none); a new driver, since the accessibility bus starts again with the display.
    void use_screen(int w, int h, const std::string& dpi_scale = "", const std::string& theme = "") {
        desk->dpi_scale = dpi_scale;
        desk->gtk_theme = theme;
        if (desk->screen_w == w && desk->screen_h == h) return;
        driver_.reset();
        ASSERT_EQ(desk->use_screen(w, h), "");
        driver_ = std::make_unique<Atspi>(KESTRIN_SOURCE_ROOT "/tests/journey/atspi_driver.py", desk->driver_env(),
                                          desk->logs + "/atspi-driver.log");
        ASSERT_TRUE(driver_->listen()) << driver_->last_error();
    }

    // ---- observing ------------------------------------------------------------------

    std::string client_state() {
        std::string s;
        if (client_) {
            s += "client pid " + std::to_string(client_->pid()) + (client_->launcher().running() ? " running" : " ended");
            if (auto st = client_->launcher().status()) s += " (" + describe_status(*st) + ")";
            s += "\nlast log lines:\n";
            auto lines = client_->log_lines();
            for (std::size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i)
                s += "  | " + lines[i] + "\n";
        }
        return s;
    }

    // Polls the window until `done` holds; on time-out fails with what was last seen.
    bool wait_ui(const std::string& what, std::chrono::milliseconds limit,
                 const std::function<bool(const std::vector<Widget>&)>& done) {
        auto start = std::chrono::steady_clock::now();
        auto until = start + limit;
        std::string seen = "(nothing yet)";
        std::vector<std::string> polls;  // what each poll got, for the failure message
        for (;;) {
            auto t = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            if (auto ws = driver_->widgets(client_->pid())) {
                last_ = *ws;
                if (done(*ws)) return true;
                seen = describe(*ws);
                polls.push_back(std::to_string(t.count()) + " ms: " + std::to_string(ws->size()) + " widgets");
            } else {
                polls.push_back(std::to_string(t.count()) + " ms: AT-SPI: " + driver_->last_error());
            }
            if (std::chrono::steady_clock::now() >= until || !client_->launcher().running()) break;
            std::this_thread::sleep_for(200ms);
        }
        std::string history;
        for (std::size_t i = polls.size() > 8 ? polls.size() - 8 : 0; i < polls.size(); ++i) history += "  " + polls[i] + "\n";
        shot("timeout-" + std::to_string(++timeouts_));
        ADD_FAILURE() << "[" << now_text() << "] waited " << limit.count() / 1000.0 << " s for " << what
                      << "; the last polls:\n"
                      << history << "the window last showed:\n"
                      << seen << client_state();
        return false;
    }

    bool wait_button(const std::string& name, std::chrono::milliseconds limit, bool sensitive = true) {
        return wait_ui("push button \"" + name + "\"" + (sensitive ? " to become sensitive" : ""), limit,
                       [&](const std::vector<Widget>& ws) {
                           const Widget* b = find(ws, "push button", name);
                           return b && (!sensitive || b->sensitive());
                       });
    }

    bool press(const std::string& name, const std::string& role = "push button") {
        if (driver_->press(client_->pid(), role, name)) return true;
        ADD_FAILURE() << "could not press " << role << " \"" << name << "\": " << driver_->last_error() << "\n"
                      << describe(last_) << client_state();
        return false;
    }

    // A real pointer click in the middle of the widget. Buttons whose handler runs a modal
    // dialog need it: an AT-SPI action that opens one leaves the accessibility bridge stuck
    // until the dialog closes.
    bool click(const std::string& name, const std::string& role = "push button") {
        auto ws = driver_->widgets(client_->pid());
        const Widget* w = ws ? find(*ws, role, name) : nullptr;
        if (!w || !w->sensitive() || w->w <= 0) {
            ADD_FAILURE() << "no sensitive " << role << " \"" << name << "\" to click\n"
                          << (ws ? describe(*ws) : driver_->last_error()) << client_state();
            return false;
        }
        Env env = current_env();
        env["DISPLAY"] = desk->display;
        int rc = run({"xdotool", "mousemove", "--sync", std::to_string(w->x + w->w / 2), std::to_string(w->y + w->h / 2),
                      "click", "1"},
                     env, desk->logs + "/xdotool.log", 10s);
        if (rc != 0) ADD_FAILURE() << "xdotool click on \"" << name << "\" failed (" << rc << ")";
        return rc == 0;
    }

    std::string shot(const std::string& name) {
        std::string path = desk->shots + "/" + tag_ + "-" + std::to_string(++shots_) + "-" + name + ".png";
        if (!screenshot(desk->display, path, desk->logs + "/import.log")) return "";
        return path;
    }

    std::optional<Image> grab(const std::string& name) {
        std::string p = shot(name);
        if (p.empty()) return std::nullopt;
        return Image::load_png(p);
    }

    // The video display on screen and where the composed picture lands in it.
    std::optional<Rect> picture_rect() {
        auto ws = driver_->widgets(client_->pid());
        if (!ws) return std::nullopt;
        const Widget* best = nullptr;
        for (const auto& w : *ws)
            if (w.role == "drawing area" && w.w >= 320 && w.h >= 240 && (!best || w.w * w.h > best->w * best->h))
                best = &w;
        if (!best) return std::nullopt;
        return fit(Rect{best->x, best->y, best->w, best->h}, picture_w, picture_h);
    }

    // A screenshot for a wait loop: two scratch files taken in turn, so a long wait does
    // not leave a file per poll. Returns the path with the image.
    std::optional<std::pair<std::string, Image>> grab_scratch() {
        std::string path = desk->logs + "/scratch-" + std::to_string(scratch_++ % 2) + ".png";
        if (!screenshot(desk->display, path, desk->logs + "/import.log")) return std::nullopt;
        auto img = Image::load_png(path);
        if (!img) return std::nullopt;
        return std::make_pair(path, std::move(*img));
    }

    void keep(const std::string& scratch, const std::string& name) {
        std::string path = desk->shots + "/" + tag_ + "-" + std::to_string(++shots_) + "-" + name + ".png";
        std::error_code ec;
        fs::copy_file(scratch, path, fs::copy_options::overwrite_existing, ec);
    }

    // The remote tile outside the corner that the local tile covers.
    static std::vector<Rect> remote_regions(Rect pic) {
        return {map_rect(pic, picture_w, picture_h, Rect{180, 0, 460, 480}),
                map_rect(pic, picture_w, picture_h, Rect{0, 140, 180, 340})};
    }

    // Waits until the remote tile shows a live picture: it moves (the waiting form, a black
    // picture with a still text, never does) and it is not all dark.
    bool wait_remote_picture(const std::string& what, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        std::string seen = "no video display found";
        std::optional<Image> prev;
        for (;;) {
            if (auto pic = picture_rect()) {
                if (auto got = grab_scratch()) {
                    double moved = 0, lit = 0;
                    std::string detail;
                    for (const Rect& r : remote_regions(*pic)) {
                        RegionStats st = stats(got->second, r);
                        lit = std::max(lit, 1.0 - st.dark);
                        if (prev) moved = std::max(moved, difference(*prev, got->second, r));
                        detail += " [" + r.str() + ": " + st.str() + "]";
                    }
                    seen = "picture " + pic->str() + ", change since last poll " + std::to_string(moved) + detail;
                    if (prev && moved > 0.3 && lit > 0.001) {
                        picture_ = *pic;
                        keep(got->first, what);
                        return true;
                    }
                    prev = std::move(got->second);
                }
            }
            if (std::chrono::steady_clock::now() >= until || !client_->launcher().running()) break;
            std::this_thread::sleep_for(300ms);
        }
        shot("timeout-" + std::to_string(++timeouts_));
        ADD_FAILURE() << "[" << now_text() << "] waited " << limit.count() / 1000.0 << " s for " << what << ": " << seen
                      << "\n"
                      << client_state();
        return false;
    }

    // Waits for the overlay text on the local tile and checks that it is centred on the
    // tile: the text is centred on the camera picture, so this places the tile at x 10 of
    // the composed picture, 160 wide. The test camera's ball moves while the text stands
    // still, so the darkest value of each pixel over the screenshots keeps only the text.
    // The ball is slow near the ends of its path, and a loaded machine draws few frames, so
    // a few screenshots close together can all share some of the ball's pixels: the
    // screenshots span well over a second of a moving picture, which takes the ball far
    // beyond its own size wherever it is on its path.
    void expect_overlay_centred_on_local_tile(std::chrono::milliseconds limit) {
        constexpr int wanted_moves = 6;  // screenshots that differ from the one before
        Rect tile = map_rect(picture_, picture_w, picture_h, local_tile);
        auto until = std::chrono::steady_clock::now() + limit;
        std::string seen = "no screenshot";
        for (;;) {
            std::vector<int> still(static_cast<std::size_t>(tile.w * tile.h), 255);
            std::vector<int> before;
            std::string last;
            int moved = 0;
            for (int k = 0; k < 2 * wanted_moves && moved < wanted_moves; ++k) {
                if (k) std::this_thread::sleep_for(250ms);
                auto got = grab_scratch();
                if (!got) continue;
                std::vector<int> now(still.size());
                for (int y = 0; y < tile.h; ++y)
                    for (int x = 0; x < tile.w; ++x)
                        now[static_cast<std::size_t>(y * tile.w + x)] = got->second.luma(tile.x + x, tile.y + y);
                // A screenshot that repeats the one before adds no motion: it is left out.
                int changed = 0;
                for (std::size_t i = 0; i < before.size(); ++i)
                    if (std::abs(now[i] - before[i]) > 60) ++changed;
                if (before.empty() || changed >= 10) {
                    if (!before.empty()) ++moved;
                    for (std::size_t i = 0; i < still.size(); ++i) still[i] = std::min(still[i], now[i]);
                    last = got->first;
                    before = std::move(now);
                }
            }
            if (moved < wanted_moves)
                seen = "the local picture moved in " + std::to_string(moved) + " of the screenshots, " +
                       std::to_string(wanted_moves) + " wanted";
            if (moved == wanted_moves) {
                int top = -1, bottom = -1, left = tile.w, right = -1, rows = 0;
                for (int y = 0; y < tile.h; ++y) {
                    int lit = 0;
                    for (int x = 0; x < tile.w; ++x)
                        if (still[static_cast<std::size_t>(y * tile.w + x)] > 120) {
                            ++lit;
                            left = std::min(left, x);
                            right = std::max(right, x);
                        }
                    if (lit >= 4) {
                        ++rows;
                        if (top < 0) top = y;
                        bottom = y;
                    }
                }
                seen = std::to_string(rows) + " rows of still text in the tile " + tile.str();
                if (rows >= 4 && right - left >= 30) {
                    keep(last, "overlay");
                    int cx = tile.x + (left + right) / 2, tx = tile.x + tile.w / 2;
                    EXPECT_LE(std::abs(cx - tx), 4) << "overlay text " << left << ".." << right << " centred at x " << cx
                                                    << ", the tile's centre is " << tx << " (" << tile.str() << ")";
                    EXPECT_GT(left, 2) << "the text reaches the tile's left edge: the picture is not scaled to 160 x 120";
                    EXPECT_LT(right, tile.w - 3) << "the text reaches the tile's right edge";
                    EXPECT_GT(top, 2) << "the text reaches the tile's top edge";
                    EXPECT_LT(bottom, tile.h - 3) << "the text reaches the tile's bottom edge";
                    return;
                }
            }
            if (std::chrono::steady_clock::now() >= until || !client_->launcher().running()) break;
            std::this_thread::sleep_for(300ms);
        }
        shot("timeout-" + std::to_string(++timeouts_));
        ADD_FAILURE() << "no overlay text on the local tile within " << limit.count() / 1000.0 << " s: " << seen << "\n"
                      << client_state();
    }

    // Join on the checklist, Accept on the rules, then the lobby until the remote picture runs.
    void join_and_wait_for_remote() {
        ASSERT_TRUE(press("Join"));
        ASSERT_TRUE(wait_button("Accept", 30s));
        shot("rules");
        ASSERT_TRUE(press("Accept"));
        ASSERT_TRUE(wait_button("End Call", 30s));
        shot("lobby");
        for (const auto& w : last_) {
            if (w.role == "slider") {
                EXPECT_FALSE(w.name.empty()) << "the volume slider has no accessible name";
            }
        }
        ASSERT_TRUE(wait_remote_picture("remote-picture", 60s));
    }

    // The time-left label, or null.
    static const Widget* clock_label(const std::vector<Widget>& ws) {
        static const std::regex re("^(?:([0-9]+)d )?(?:([0-9]+)h )?([0-9]{2})m ([0-9]{2})s$");
        for (const auto& w : ws)
            if (w.role == "label" && std::regex_match(w.name, re)) return &w;
        return nullptr;
    }

    // The time-left label's seconds, or -1 when no label shows a time.
    static long clock_secs(const std::vector<Widget>& ws) {
        static const std::regex re("^(?:([0-9]+)d )?(?:([0-9]+)h )?([0-9]{2})m ([0-9]{2})s$");
        for (const auto& w : ws) {
            std::smatch m;
            if (w.role == "label" && std::regex_match(w.name, m, re))
                return (m[1].matched ? std::stol(m[1].str()) * 86400 : 0) + (m[2].matched ? std::stol(m[2].str()) * 3600 : 0) +
                       std::stol(m[3].str()) * 60 + std::stol(m[4].str());
        }
        return -1;
    }

    // The simulator decoded the client's camera and received its microphone.
    void expect_client_media() {
        long vpk = 0, vfr = 0, apk = 0;
        for (const auto& e : journal()) {
            if (field(e.get(), "event") != "media_received") continue;
            long pk = 0, fr = 0;
            json_copy_long(&pk, "packets", e.get());
            json_copy_long(&fr, "frames", e.get());
            if (field(e.get(), "stream") == "video") vpk = std::max(vpk, pk), vfr = std::max(vfr, fr);
            if (field(e.get(), "stream") == "audio") apk = std::max(apk, pk);
        }
        EXPECT_GT(vpk, 0) << "no video packets from the client in " << desk->journal;
        EXPECT_GT(vfr, 0) << "no decoded video frames from the client in " << desk->journal;
        EXPECT_GT(apk, 0) << "no audio packets from the client in " << desk->journal;
    }

    // ---- what a screen reader and the eye meet ----------------------------------------

    // Every control that assistive technology reaches has a role and a name, and offers an
    // action where it is pressed.
    void expect_named_controls(const std::vector<Widget>& ws, const std::string& page) {
        // Progress bars are read out too: a screen reader says which test a bar belongs to.
        static const std::set<std::string> controls{"push button", "radio button", "toggle button", "check box",
                                                    "slider",      "drawing area", "scroll bar",    "combo box",
                                                    "spin button", "text",         "menu item",
                                                    "progress bar", "level bar"};
        int seen = 0;
        for (const auto& w : ws) {
            EXPECT_FALSE(w.role.empty() || w.role == "?" || w.role == "unknown")
                << page << ": a widget without a role\n" << describe(ws);
            if (!controls.count(w.role)) continue;
            ++seen;
            EXPECT_FALSE(w.name.empty()) << page << ": a " << w.role << " has no accessible name\n" << describe(ws);
            if (w.role == "push button" || w.role == "radio button") {
                EXPECT_GE(w.actions, 1) << page << ": " << w.role << " \"" << w.name << "\" offers no action";
            }
        }
        EXPECT_GT(seen, 0) << page << ": no control reached at all\n" << describe(ws);
    }

    // Every control of the page lies inside the screen, and so does the window: waits for the
    // window to settle on its size, then keeps the lowest control's bottom edge for the report.
    void expect_on_screen(const std::string& page) {
        static const std::set<std::string> controls{"push button", "radio button", "toggle button", "check box",
                                                    "slider", "scroll bar", "combo box", "spin button"};
        std::string worst;
        int bottom = 0;
        bool inside = wait_ui(page + ": every control inside the " + std::to_string(desk->screen_w) + "x" +
                                  std::to_string(desk->screen_h) + " screen",
                              10s, [&](const std::vector<Widget>& ws) {
                                  worst.clear();
                                  bottom = 0;
                                  int seen = 0;
                                  for (const auto& w : ws) {
                                      if (!controls.count(w.role) || !w.has("showing") || w.w <= 0) continue;
                                      ++seen;
                                      bottom = std::max(bottom, w.y + w.h);
                                      if (w.x < 0 || w.y < 0 || w.x + w.w > desk->screen_w || w.y + w.h > desk->screen_h)
                                          worst += " " + w.role + " \"" + w.name + "\" @" + std::to_string(w.x) + "," +
                                                   std::to_string(w.y) + " " + std::to_string(w.w) + "x" + std::to_string(w.h);
                                  }
                                  return seen > 0 && worst.empty();
                              });
        EXPECT_TRUE(inside) << page << ": off screen:" << worst;
        if (auto win = main_frame()) {
            EXPECT_TRUE(win->x >= 0 && win->y >= 0 && win->x + win->w <= desk->screen_w && win->y + win->h <= desk->screen_h)
                << page << ": the window " << win->w << "x" << win->h << "+" << win->x << "+" << win->y
                << " runs off the screen";
        }
        lowest_ = std::max(lowest_, bottom);
        std::printf("[ screen %dx%d%s ] %s: lowest control's bottom edge at y %d\n", desk->screen_w, desk->screen_h,
                    desk->dpi_scale.empty() ? "" : (", text x" + desk->dpi_scale).c_str(), page.c_str(), bottom);
        shot("fit-" + page);
    }

    // Words of a picture's instructions, as a label under the video: found by a screen
    // reader, under the picture, whole and on the screen.
    void expect_words_under_video(const std::string& words, const std::string& page) {
        const Widget* l = nullptr;
        const Widget* da = nullptr;
        // A rebuilt pipeline's display takes the place of the last one: a moment without it.
        ASSERT_TRUE(wait_ui(page + ": the words \"" + words + "\" and the video", 10s, [&](const std::vector<Widget>& ws) {
            l = find(ws, "label", words);
            da = nullptr;
            for (const auto& w : ws)
                if (w.role == "drawing area" && w.has("showing") && (!da || w.w * w.h > da->w * da->h)) da = &w;
            return l && l->has("showing") && da;
        }));
        l = find(last_, "label", words);
        da = nullptr;
        for (const auto& w : last_)
            if (w.role == "drawing area" && w.has("showing") && (!da || w.w * w.h > da->w * da->h)) da = &w;
        ASSERT_TRUE(l && da);
        EXPECT_GE(l->y, da->y + da->h - 1) << page << ": the words are not under the video";
        EXPECT_FALSE(l->clipped) << page << ": the words are cut off";
        EXPECT_TRUE(l->x >= 0 && l->y >= 0 && l->x + l->w <= desk->screen_w && l->y + l->h <= desk->screen_h)
            << page << ": the words run off the " << desk->screen_w << "x" << desk->screen_h << " screen";
    }

    // The main window's frame as assistive technology sees it (its extents are the window's).
    std::optional<Widget> main_frame() {
        auto fr = driver_->frames(client_->pid());
        if (!fr) return std::nullopt;
        for (const auto& f : *fr)
            if (f.name.rfind("Vantle", 0) == 0) return f;
        return std::nullopt;
    }

    // Text on screen inside `r`: enough ink on the light page (grey text of an insensitive
    // widget counts).
    static bool has_dark_text(const Image& img, Rect r) {
        int dark = 0;
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x) dark += img.luma(x, y) < 200;
        return dark >= 15;
    }

    // The radios of a wizard page: one per device the sound server lists (cameras: one per
    // test camera), each named by the device, the name drawn beside the radio and the
    // chosen one in bold.
    void expect_named_devices(const std::string& page, const std::vector<std::string>& expected) {
        std::vector<const Widget*> radios;
        for (const auto& w : last_)
            if (w.role == "radio button") radios.push_back(&w);
        std::multiset<std::string> names, want(expected.begin(), expected.end());
        for (const Widget* r : radios) names.insert(r->name);
        EXPECT_EQ(names, want) << page << ": the radios are not named by the devices\n" << describe(last_);
        auto img = grab(page + "-names");
        auto win = main_frame();
        ASSERT_TRUE(img && win);
        int checked = 0;
        // Bold strokes are thicker: the chosen name has more ink per character than the others.
        auto ink = [&](const Widget* r) {
            int dark = 0;
            for (int y = r->y; y < r->y + r->h; ++y)
                for (int x = r->x + 20; x < r->x + r->w; ++x) {
                    // The focus ring of a neighbouring radio reaches into this one's box.
                    int c[3];
                    img->rgb(x, y, c);
                    const bool ring = std::abs(c[0] - 0x0b) <= 8 && std::abs(c[1] - 0x1f) <= 8 && std::abs(c[2] - 0x33) <= 8;
                    dark += !ring && img->luma(x, y) < 110;
                }
            return static_cast<double>(dark) / std::max<std::size_t>(1, r->name.size());
        };
        double chosen_ink = 0, other_ink = 0;
        for (const Widget* r : radios) {
            SCOPED_TRACE(r->name);
            EXPECT_GT(r->w, 60) << "the radio has no room for its name";
            EXPECT_GE(r->x, win->x);
            EXPECT_LE(r->x + r->w, win->x + win->w) << "the name runs past the window";
            // The name, drawn to the right of the radio's indicator.
            EXPECT_TRUE(has_dark_text(*img, Rect{r->x + 20, r->y, std::max(0, r->w - 20), r->h}))
                << "no text beside the radio at " << r->x << "," << r->y;
            if (r->has("checked")) {
                ++checked;
                chosen_ink = ink(r);
            } else {
                other_ink = std::max(other_ink, ink(r));
            }
        }
        EXPECT_EQ(checked, 1) << describe(last_);
        if (radios.size() > 1) {
            EXPECT_GT(chosen_ink, other_ink * 1.15) << page << ": the chosen name is not drawn bold (ink per character "
                                                    << chosen_ink << " against " << other_ink << ")";
        }
    }

    // The sound server's own names of its devices, as a user finds them in the system's
    // sound settings: outputs, or inputs without the outputs' monitors.
    std::vector<std::string> pulse_devices(const char* kind) {
        std::string out = desk->logs + "/pactl-" + kind + ".txt";
        std::error_code ec;
        fs::remove(out, ec);
        run({"sh", "-c", std::string("pactl list ") + kind + " > " + out}, current_env(), desk->logs + "/pactl.log", 10s);
        std::vector<std::string> names;
        static const std::regex re("^\\s*Description: (.*)$");
        std::smatch m;
        for (const auto& l : read_lines(out))
            if (std::regex_match(l, m, re) && m[1].str().rfind("Monitor of ", 0) != 0) names.push_back(m[1]);
        return names;
    }

    // The frame around the small tile in a screenshot of the picture `pic`: a light ring
    // right around the tile and a dark ring outside it, on all four sides. False, with what
    // was found in `detail`, when it is not there.
    static bool tile_frame_found(const Image& img, Rect pic, std::string& detail) {
        const double s = static_cast<double>(pic.w) / picture_w;
        auto at = [&](double px, double py) {
            return img.luma(pic.x + static_cast<int>(std::lround(px * s)), pic.y + static_cast<int>(std::lround(py * s)));
        };
        int light_ok = 0, dark_ok = 0, n = 0;
        std::string bad;
        // Ring centres in picture coordinates: the tile covers 10..169 x 10..129; the light
        // ring is the 2 pixels outside it, the dark ring the 2 beyond.
        for (int k = 0; k < 9; ++k) {
            const double ty = 20 + k * 12.5, tx = 20 + k * 17.5;
            const double light[4][2] = {{8.5, ty}, {170.5, ty}, {tx, 8.5}, {tx, 130.5}};
            const double dark[4][2] = {{6.5, ty}, {172.5, ty}, {tx, 6.5}, {tx, 132.5}};
            for (int side = 0; side < 4; ++side, ++n) {
                int l = at(light[side][0], light[side][1]), d = at(dark[side][0], dark[side][1]);
                light_ok += l > 180;
                dark_ok += d < 60;
                if (l <= 180 || d >= 60)
                    bad += " side " + std::to_string(side) + ": light " + std::to_string(l) + " dark " + std::to_string(d);
            }
        }
        detail = "light border " + std::to_string(light_ok) + "/" + std::to_string(n) + ", dark outline " +
                 std::to_string(dark_ok) + "/" + std::to_string(n) + " in " + pic.str() + ":" + bad;
        return light_ok >= n - 2 && dark_ok >= n - 2;
    }

    // Waits for a screenshot that shows the framed tile: right after a rebuild the compositor
    // briefly composes the local tile alone, at another scale.
    void expect_tile_frame(Rect pic, const std::string& what, std::chrono::milliseconds limit = 10s) {
        auto until = std::chrono::steady_clock::now() + limit;
        std::string detail = "no screenshot";
        for (;;) {
            if (auto got = grab_scratch()) {
                if (tile_frame_found(got->second, pic, detail)) {
                    keep(got->first, "framed-tile-" + what);
                    return;
                }
            }
            if (std::chrono::steady_clock::now() >= until || !client_->launcher().running()) break;
            std::this_thread::sleep_for(300ms);
        }
        shot("timeout-" + std::to_string(++timeouts_));
        ADD_FAILURE() << what << ": no frame around the small tile: " << detail;
    }

    // The loudest sample, in dB of full scale, that a speaker plays over about a second, read
    // from the sound server's monitor of that output; -999 for nothing at all.
    double speaker_peak_db(const std::string& monitor, const char* seconds = "1.2") {
        std::string out = desk->logs + "/peak-" + monitor + ".raw";
        std::error_code ec;
        fs::remove(out, ec);
        run({"sh", "-c",
             std::string("timeout ") + seconds + " parec -d " + monitor + " --raw --format=s16le --channels=1 --rate=8000 > " + out + "; true"},
            current_env(), desk->logs + "/parec.log", 10s);
        std::string raw = read_file(out);
        int peak = 0;
        for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
            int v = static_cast<int16_t>(static_cast<uint8_t>(raw[i]) | (static_cast<uint8_t>(raw[i + 1]) << 8));
            peak = std::max(peak, std::abs(v));
        }
        return peak == 0 ? -999 : 20 * std::log10(peak / 32768.0);
    }

    // Waits until the speaker's level is on the wanted side of `db`.
    bool wait_peak(const std::string& monitor, bool above, double db, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        double got = -999;
        for (;;) {
            got = speaker_peak_db(monitor);
            if (above ? got > db : got < db) return true;
            if (std::chrono::steady_clock::now() >= until || !client_->launcher().running()) break;
        }
        ADD_FAILURE() << monitor << " plays at " << got << " dB, wanted " << (above ? "above " : "below ") << db;
        return false;
    }

    bool xdotool(const std::vector<std::string>& args) {
        Env env = current_env();
        env["DISPLAY"] = desk->display;
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        int rc = run(argv, env, desk->logs + "/xdotool.log", 10s);
        if (rc != 0) ADD_FAILURE() << "xdotool " << join(args) << " failed (" << rc << ")";
        return rc == 0;
    }
    bool key(const std::string& k) { return xdotool({"key", "--clearmodifiers", k}); }

    // Waits for the main window to reach (or leave) the screen's full size.
    bool wait_fullscreen(bool on, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        std::string seen = "no frame";
        for (;;) {
            if (auto f = main_frame()) {
                seen = std::to_string(f->w) + "x" + std::to_string(f->h) + "+" + std::to_string(f->x) + "+" +
                       std::to_string(f->y);
                if ((f->w == desk->screen_w && f->h == desk->screen_h) == on) return true;
            }
            if (std::chrono::steady_clock::now() >= until || !client_->launcher().running()) break;
            std::this_thread::sleep_for(200ms);
        }
        ADD_FAILURE() << "the window did not " << (on ? "go to" : "leave") << " full screen: it is " << seen << "\n"
                      << client_state();
        return false;
    }

    // In full screen the picture fills the screen's width with its aspect kept (its frame
    // lands where a uniformly scaled picture puts it), and the time left and End Call stay.
    void expect_fullscreen_picture(const std::string& how) {
        std::optional<Rect> pic;
        auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            pic = picture_rect();
            if (pic && pic->w >= desk->screen_w * 9 / 10) break;
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(pic && pic->w >= desk->screen_w * 9 / 10)
            << how << ": the picture did not grow: " << (pic ? pic->str() : "none") << "\n" << describe(last_);
        EXPECT_NEAR(static_cast<double>(pic->w) / pic->h, 4.0 / 3.0, 0.01) << pic->str();
        // Where a uniformly scaled picture puts the tile's frame, there it is.
        expect_tile_frame(*pic, "fullscreen-" + how);
        auto ws = driver_->widgets(client_->pid());
        ASSERT_TRUE(ws);
        const Widget* end = find(*ws, "push button", "End Call");
        ASSERT_TRUE(end) << describe(*ws);
        EXPECT_TRUE(end->has("showing"));
        EXPECT_GE(end->y, pic->y + pic->h - 2) << "End Call lies over the picture";
        EXPECT_LE(end->y + end->h, desk->screen_h) << "End Call is off screen";
        EXPECT_GE(clock_secs(*ws), 0) << "the time left is not shown\n" << describe(*ws);
    }

    // ---- what the facility hears ----------------------------------------------------------

    // A tone into the test microphone while it lives; not the remote party's 440 Hz, which the
    // echo canceller rightly takes for the speaker's echo.
    Child mic_tone() {
        return start_child({"gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "wave=sine", "freq=1000",
                            "volume=0.5", "!", "pulsesink", "device=micfeed"},
                           current_env(), desk->logs + "/mic-tone.log", desk->logs + "/mic-tone.log");
    }
    // The sound the facility keeps from the client, decoded: S16LE at 8000 Hz.
    std::string kept_audio_file() {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(desk->kept_audio, ec))
            if (e.path().extension() == ".s16") return e.path().string();
        return "";
    }
    // The loudest sample of the next half second that the facility keeps, once what was on
    // its way has passed; -1 when that much does not arrive.
    int kept_peak() {
        constexpr std::uintmax_t second = 16000;
        const std::string path = kept_audio_file();
        auto size = [&] {
            std::error_code ec;
            const auto n = path.empty() ? 0 : fs::file_size(path, ec);
            return ec ? 0 : n;
        };
        auto grow_to = [&](std::uintmax_t n) {
            for (auto until = std::chrono::steady_clock::now() + 5s; size() < n;) {
                if (std::chrono::steady_clock::now() >= until) return false;
                std::this_thread::sleep_for(50ms);
            }
            return true;
        };
        if (!grow_to(size() + second * 4 / 10)) return -1;
        const auto from = size();
        if (!grow_to(from + second / 2)) return -1;
        const std::string raw = read_file(path).substr(from, second / 2);
        int peak = 0;
        for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
            peak = std::max(peak, std::abs(int(int16_t(uint8_t(raw[i]) | (uint8_t(raw[i + 1]) << 8)))));
        return peak;
    }
    // Waits for the microphone toggle to show that state: its words, and pressed while muted.
    bool wait_mic_toggle(bool muted, std::chrono::milliseconds limit = 10s) {
        const std::string want = muted ? "Microphone off" : "Microphone on";
        return wait_ui("toggle button \"" + want + "\"" + (muted ? ", pressed" : ""), limit, [&](const std::vector<Widget>& ws) {
            const Widget* t = find(ws, "toggle button", want);
            return t && t->has("checked") == muted;
        });
    }
    // What the facility hears with the microphone muted and not: silence, or the tone.
    void expect_kept(bool muted, const std::string& how) {
        const int peak = kept_peak();
        EXPECT_GE(peak, 0) << how << ": the facility stopped getting the client's sound";
        if (muted)
            EXPECT_LT(peak, 50) << how << ": the facility hears the microphone while it is muted";
        else
            EXPECT_GT(peak, 1000) << how << ": the facility does not hear the microphone";
        std::printf("[ mute ] %s: the facility's loudest sample %d of 32767\n", how.c_str(), peak);
    }

    // ---- the wizard's sound pages ------------------------------------------------------

    // The speaker page's volume, set through assistive technology, turns the test sound down
    // on the speaker by what it says; "Play sound again" plays it again. The page is left at
    // 80, which the visit's slider must start from.
    void expect_speaker_volume() {
        const Widget* vol = find(last_, "slider", "Volume");
        ASSERT_TRUE(vol) << "no volume on the speaker page\n" << describe(last_);
        EXPECT_NEAR(vol->value, 100, 0.5);
        // The ticks come a second apart: two and a half seconds of recording (less the
        // recorder's start) hold a whole one. The level at 50 is read until it has fallen.
        ASSERT_TRUE(wait_peak("spk1.monitor", true, -40, 15s)) << "the test sound does not play";
        const double full = speaker_peak_db("spk1.monitor", "2.5");
        ASSERT_TRUE(driver_->set_value(client_->pid(), "slider", "Volume", 50)) << driver_->last_error();
        double half = full;
        for (auto until = std::chrono::steady_clock::now() + 10s;
             half > full - 5 && std::chrono::steady_clock::now() < until;)
            half = speaker_peak_db("spk1.monitor", "2.5");
        std::printf("[ volume ] speaker page: peak %.2f dB at 100, %.2f dB at 50\n", full, half);
        EXPECT_NEAR(half - full, -6.02, 1.5) << "volume 50 against 100";
        ASSERT_TRUE(driver_->set_value(client_->pid(), "slider", "Volume", 80)) << driver_->last_error();
        ASSERT_TRUE(press("Play sound again"));
        EXPECT_TRUE(wait_ui("the test sound to be played again", 10s, [&](const std::vector<Widget>&) {
            return !matches(client_->log_lines(), std::regex("cam    ::: Playing the test sound again\\.")).empty();
        }));
    }

    // With a voice in the microphone the level bar rises, and "We can hear you" shows, drawn
    // at 4.5:1 and more; the bar's fill stands 3:1 and more from the page and its trough.
    void expect_heard_by_the_microphone_page() {
        const Widget* bar = nullptr;
        ASSERT_TRUE(wait_ui("\"We can hear you\" with the voice in the microphone", 20s, [&](const std::vector<Widget>& ws) {
            bar = find(ws, "level bar", "Microphone level");
            return bar && find(ws, "label", "We can hear you");
        }));
        const Widget words = *find(last_, "label", "We can hear you");
        expect_ink_contrast(Rect{words.x, words.y, words.w, words.h}, 4.5, "we-can-hear-you");
        Rect r;
        double value = 0;
        std::optional<Image> img;
        // Read while the voice is loud: the fill reaches past the bar's middle.
        wait_ui("the level bar past its middle", 10s, [&](const std::vector<Widget>& ws) {
            const Widget* b = find(ws, "level bar", "Microphone level");
            if (!b || b->value < 0.5) return false;
            value = b->value;
            r = Rect{b->x, b->y, b->w, b->h};
            img = grab("level-bar");
            return true;
        });
        ASSERT_TRUE(img) << "the bar never rose past its middle";
        int fill[3], page[3], trough[3];
        img->rgb(r.x + 4, r.y + r.h / 2, fill);
        img->rgb(r.x - 5, r.y + r.h / 2, page);
        img->rgb(r.x + r.w - 3, r.y + r.h / 2, trough);
        const double on_page = contrast_ratio(fill, page), on_trough = contrast_ratio(fill, trough);
        std::printf("[ contrast ] level bar at %.2f: fill %.2f:1 against the page, %.2f:1 against its trough\n", value,
                    on_page, on_trough);
        EXPECT_GE(on_page, 3.0) << "the level bar's fill against the page";
        if (value < 0.95) EXPECT_GE(on_trough, 3.0) << "the level bar's fill against its trough";
    }

    // ---- what a screen reader is told ---------------------------------------------------

    // Every event recorded from the client so far in this run.
    const std::vector<Event>& heard() {
        if (client_)
            if (auto ev = driver_->events(client_->pid())) heard_.insert(heard_.end(), ev->begin(), ev->end());
        return heard_;
    }
    // The announcements so far, in order.
    std::vector<std::string> announced() {
        std::vector<std::string> out;
        for (const auto& e : heard())
            if (e.type == "object:announcement") out.push_back(e.text);
        return out;
    }
    // Each pattern is announced exactly once, and nothing else is.
    void expect_announced_once_each(const std::vector<std::string>& patterns) {
        auto said = announced();
        std::string all;
        for (const auto& a : said) all += "\n  \"" + a.substr(0, 120) + "\"";
        for (const auto& p : patterns) {
            const std::regex re(p);
            int n = 0;
            for (const auto& a : said) n += std::regex_search(a, re);
            EXPECT_EQ(n, 1) << "announcements matching /" << p << "/; all that were said:" << all;
        }
        EXPECT_EQ(said.size(), patterns.size()) << "announcements:" << all;
        std::printf("[ announced ] %zu:%s\n", said.size(), all.c_str());
    }
    // The clocks (time left, facility time) are read when asked: they send no text change,
    // and their name changes at most once a minute over the run.
    void expect_quiet_clocks(std::chrono::steady_clock::time_point since) {
        static const std::regex clock("^((Facility Time: .*)|((?:[0-9]+d )?(?:[0-9]+h )?[0-9]{2}m [0-9]{2}s)|00:00)$");
        int text = 0, names = 0;
        for (const auto& e : heard()) {
            if (!std::regex_match(e.name, clock)) continue;
            text += e.type.rfind("object:text-changed", 0) == 0;
            names += e.type == "object:property-change:accessible-name";
        }
        const auto minutes = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count() / 60;
        EXPECT_EQ(text, 0) << "text changes from a clock";
        EXPECT_LE(names, 2 * (minutes + 2)) << "name changes from the two clocks over " << minutes << " minutes";
        std::printf("[ clocks ] %d text changes, %d name changes in %ld minutes\n", text, names, static_cast<long>(minutes));
    }

    // ---- the keyboard --------------------------------------------------------------------

    // Waits until a showing widget of that role and name holds the focus.
    bool wait_focus(const std::string& role, const std::string& name, std::chrono::milliseconds limit = 20s,
                    bool sensitive = true) {
        return wait_ui(role + " \"" + name + "\" to hold the focus", limit, [&](const std::vector<Widget>& ws) {
            for (const auto& w : ws)
                if (w.role == role && w.name == name && w.has("focused") && (!sensitive || w.sensitive())) return true;
            return false;
        });
    }
    const Widget* focused(const std::vector<Widget>& ws) {
        for (const auto& w : ws)
            if (w.has("focused")) return &w;
        return nullptr;
    }
    // Presses Tab (or another key) until the named widget holds the focus.
    bool tab_to(const std::string& role, const std::string& name, const std::string& k = "Tab") {
        for (int i = 0; i < 12; ++i) {
            auto ws = driver_->widgets(client_->pid());
            if (ws) {
                last_ = *ws;
                const Widget* f = focused(*ws);
                if (f && f->role == role && f->name == name) return true;
            }
            if (!key(k)) return false;
            std::this_thread::sleep_for(150ms);
        }
        ADD_FAILURE() << k << " never reached " << role << " \"" << name << "\"\n" << describe(last_);
        return false;
    }
    // The focus ring: pixels of the ring's colour around the focused widget, and its contrast
    // (at least 3:1) against the page outside the widget and against the widget's own face.
    void expect_focus_ring(const std::string& role, const std::string& name, const std::string& what) {
        auto ws = driver_->widgets(client_->pid());
        ASSERT_TRUE(ws);
        const Widget* w = find(*ws, role, name);
        ASSERT_TRUE(w && w->has("focused")) << what << "\n" << describe(*ws);
        auto img = grab("focus-" + what);
        ASSERT_TRUE(img);
        static const int want[3] = {0x0b, 0x1f, 0x33};
        int ring = 0;
        long sum[3] = {0, 0, 0};
        for (int y = w->y - 3; y < w->y + w->h + 3; ++y)
            for (int x = w->x - 3; x < w->x + w->w + 3; ++x) {
                int c[3];
                img->rgb(x, y, c);
                if (std::abs(c[0] - want[0]) <= 8 && std::abs(c[1] - want[1]) <= 8 && std::abs(c[2] - want[2]) <= 8) {
                    ++ring;
                    for (int i = 0; i < 3; ++i) sum[i] += c[i];
                }
            }
        EXPECT_GT(ring, 2 * (w->w + w->h)) << what << ": no visible focus ring around " << role << " \"" << name << "\"";
        if (ring == 0) return;
        const int ring_c[3] = {int(sum[0] / ring), int(sum[1] / ring), int(sum[2] / ring)};
        int page[3], face[3];
        img->rgb(w->x - 8, w->y + w->h / 2, page);
        img->rgb(w->x + 9, w->y + 6, face);
        const double on_page = contrast_ratio(ring_c, page), on_face = contrast_ratio(ring_c, face);
        EXPECT_GE(on_page, 3.0) << what << ": the ring against the page";
        EXPECT_GE(on_face, 3.0) << what << ": the ring against the widget";
        std::printf("[ contrast ] focus ring on %s: %.2f:1 against the page, %.2f:1 against the widget\n", what.c_str(),
                    on_page, on_face);
    }

    // What is drawn inside a widget's box (its text, a line) against that box's background.
    double expect_ink_contrast(const Rect& r, double at_least, const std::string& what) {
        auto img = grab("contrast-" + what);
        if (!img) {
            ADD_FAILURE() << "no screenshot for " << what;
            return 0;
        }
        const double ratio = ink_contrast(*img, r);
        EXPECT_GE(ratio, at_least) << what << " in " << r.str();
        std::printf("[ contrast ] %s: %.2f:1\n", what.c_str(), ratio);
        return ratio;
    }

    // ---- the journal ------------------------------------------------------------------

    std::vector<json_ptr> journal() const {
        std::vector<json_ptr> out;
        for (const auto& l : read_lines(desk->journal))
            if (json_node* n = json_parse(l.c_str())) out.emplace_back(n);
        return out;
    }

    static std::string field(const json_node* n, const char* name) {
        const char* s = json_get_string(name, n);
        return s ? s : "";
    }

    // The actions the client requested, in order. A verify_start that catches a pending
    // ICE deadline renegotiates and reports the ports once more, so repeated reports count
    // as one.
    std::vector<std::string> requested_actions() const {
        std::vector<std::string> out;
        for (const auto& e : journal()) {
            if (field(e.get(), "event") != "request") continue;
            std::string a = field(e.get(), "action");
            if (a == "visit_remote_ports" && !out.empty() && out.back() == a) continue;
            out.push_back(a);
        }
        return out;
    }

    // ---- secrets ------------------------------------------------------------------------

    // The code and every ICE password must appear in no log, output stream or window title.
    void expect_no_secrets(const std::string& code, const std::vector<std::string>& titles) {
        std::vector<std::string> secrets{code};
        for (const auto& l : read_lines(desk->ice_file)) {
            auto sp = l.find(' ');
            if (sp != std::string::npos && sp + 1 < l.size()) secrets.push_back(l.substr(sp + 1));
        }
        // Without recorded passwords the search below would prove nothing.
        EXPECT_GT(secrets.size(), 1u) << "no ICE credentials recorded in " << desk->ice_file
                                      << ": the preloaded recorder did not see libnice";
        std::vector<std::string> files{client_->out_path(), client_->err_path()};
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(desk->cache + "/kestrin", ec)) files.push_back(e.path().string());
        for (const auto& f : files) {
            std::string text = read_file(f);
            for (std::size_t i = 0; i < secrets.size(); ++i)
                EXPECT_EQ(text.find(secrets[i]), std::string::npos)
                    << (i == 0 ? "the authorisation code" : "an ICE password") << " appears in " << f;
        }
        for (const auto& t : titles)
            for (std::size_t i = 0; i < secrets.size(); ++i)
                EXPECT_EQ(t.find(secrets[i]), std::string::npos) << "a secret appears in the window title \"" << t << "\"";
    }

    std::vector<std::string> window_titles() {
        std::vector<std::string> out;
        if (auto fr = driver_->frames(client_->pid()))
            for (const auto& f : *fr) out.push_back(f.name);
        return out;
    }

    // ---- flows ------------------------------------------------------------------------

    std::vector<std::string> flows() const {
        static const std::regex re("kestrin::: New flow ([0-9]+)");
        return matches(client_->log_lines(), re, 1);
    }

    // Ends a run: waits for the client (through xdg-open, which exits with the client's
    // status) and returns the wait status.
    std::optional<int> wait_client_exit(std::chrono::milliseconds limit) {
        auto st = client_->launcher().wait(limit);
        if (!st)
            ADD_FAILURE() << "the client did not exit within " << limit.count() / 1000.0 << " s\n" << client_state();
        return st;
    }

    std::unique_ptr<Atspi> driver_;
    std::unique_ptr<Client> client_;
    std::vector<Widget> last_;
    // ---- other languages ----------------------------------------------------------------

    // The test's own texts in the client's language, from the same catalogs: the names it
    // looks for and the English texts that must not show.
    void speak(const std::string& lang) {
        bindtextdomain(i18n_domain, KESTRIN_BUILD_ROOT "/bin/locale");
        bind_textdomain_codeset(i18n_domain, "UTF-8");
        setlocale(LC_MESSAGES, "C.UTF-8");
        g_setenv("LANGUAGE", lang.c_str(), TRUE);
        textdomain(i18n_domain);
        english_.clear();
        // Every English text of the template whose translation differs.
        std::string pot = read_file(KESTRIN_SOURCE_ROOT "/po/vantle.pot");
        std::size_t pos = 0;
        while ((pos = pot.find("\n\n", pos)) != std::string::npos) {
            pos += 2;
            std::size_t end = pot.find("\n\n", pos);
            std::string block = pot.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            std::string ctx, id, *cur = nullptr;
            std::size_t ls = 0;
            while (ls < block.size()) {
                std::size_t le = block.find('\n', ls);
                std::string line = block.substr(ls, le == std::string::npos ? std::string::npos : le - ls);
                ls = le == std::string::npos ? block.size() : le + 1;
                if (line.rfind("msgctxt ", 0) == 0) cur = &ctx, line = line.substr(8);
                else if (line.rfind("msgid ", 0) == 0) cur = &id, line = line.substr(6);
                else if (line.rfind("msgstr", 0) == 0 || line.rfind("msgid_plural", 0) == 0) cur = nullptr;
                if (!cur || line.size() < 2 || line[0] != '"') continue;
                for (std::size_t i = 1; i + 1 < line.size(); i++) {
                    if (line[i] == '\\' && i + 2 < line.size()) {
                        char e = line[++i];
                        *cur += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                    } else {
                        *cur += line[i];
                    }
                }
            }
            if (id.empty() || id.find('%') != std::string::npos) continue;
            if (tr(ctx.empty() ? nullptr : ctx.c_str(), id.c_str()) != no_mnemonic(id)) english_.insert(no_mnemonic(id));
        }
    }
    static std::string no_mnemonic(std::string s) {
        s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
        return s;
    }
    static std::string tr(const char* ctx, const char* id) {
        return no_mnemonic(ctx ? g_dpgettext2(nullptr, ctx, id) : gettext(id));
    }
    static std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

    // A page that replaces a wider one (the visit page is the widest in long languages) can be
    // met while the window still shrinks to it, its texts laid out for the old width: the page
    // is read again until no text is cut, within a bound. A cut that stays is reported by the
    // checks that follow.
    void settle_texts() {
        auto cut = [](const std::vector<Widget>& ws) {
            return std::any_of(ws.begin(), ws.end(), [](const Widget& w) {
                return w.clipped && w.role != "radio button" && w.has("showing");
            });
        };
        for (auto until = std::chrono::steady_clock::now() + 5s; cut(last_) && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(200ms);
            if (auto ws = driver_->widgets(client_->pid())) last_ = *ws;
        }
    }

    // What a page shows is in the run's language: no English text of the catalogs, under
    // the pseudo language every text bracketed, and no text cut off. Exempt are what the
    // facility sent, the system's device names, the languages' own names, and texts without
    // letters (figures, addresses).
    void expect_translated(const std::string& lang, const std::string& page, const std::string& facility) {
        static const std::set<std::string> roles{"label", "push button", "radio button", "check box", "combo box",
                                                 "toggle button", "frame", "dialog", "alert", "drawing area",
                                                 "slider", "icon", "image", "progress bar", "scroll bar"};
        for (const auto& w : last_) {
            if (!roles.count(w.role) || !w.has("showing")) continue;
            if (w.clipped && w.role != "radio button")
                ADD_FAILURE() << lang << ", " << page << ": " << w.role << " \"" << w.name << "\" is cut off";
            std::string name = w.name;
            while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
            while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.erase(0, 1);
            const bool letters = std::any_of(name.begin(), name.end(), [](char c) {
                return std::isalpha(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
            });
            if (!letters || w.role == "radio button" || w.name == "English" || w.name == "Espa\u00f1ol" ||
                w.name == "\u0627\u0644\u0639\u0631\u0628\u064a\u0629")
                continue;
            if (facility.find(first_line(name).substr(0, 40)) != std::string::npos) continue;
            if (lang == pseudo_language) {
                EXPECT_TRUE(name.front() == '[' && name.back() == ']')
                    << page << ": " << w.role << " \"" << w.name << "\" is not marked for translation";
            } else {
                EXPECT_FALSE(english_.count(name)) << lang << ", " << page << ": " << w.role << " \"" << w.name
                                                   << "\" is shown in English";
            }
        }
    }

    // Left of or right of, by the widgets' places on the screen.
    void expect_right_of(const std::string& role_a, const std::string& a, const std::string& role_b,
                         const std::string& b, const std::string& page) {
        const Widget* wa = find(last_, role_a, a);
        const Widget* wb = find(last_, role_b, b);
        ASSERT_TRUE(wa && wb) << page << ": \"" << a << "\" or \"" << b << "\" not found\n" << describe(last_);
        EXPECT_GE(wa->x, wb->x + wb->w) << page << ": \"" << a << "\" is not right of \"" << b << "\" (mirrored rows)";
    }

    // The whole road of a visit in one language, on a netbook's screen, from the checklist
    // to the end page, with each page's screenshot kept under screenshots/LANG/.
    void visit_in(const std::string& lang) {
        fs::create_directories(desk->shots + "/" + lang);
        tag_ = lang + "/" + lang;
        use_screen(1024, 600);
        if (HasFatalFailure()) return;
        speak(lang);
        desk->language = lang;
        struct Reset {
            ~Reset() {
                desk->language.clear();
                g_unsetenv("LANGUAGE");
                textdomain(i18n_domain);
            }
        } reset;
        if (lang == pseudo_language) {
            // Not installed with the client: the test puts it beside this run's copy.
            std::error_code ec;
            fs::create_directories(desk->app_dir + "/locale/qps/LC_MESSAGES", ec);
            fs::copy_file(KESTRIN_BUILD_ROOT "/bin/locale/qps/LC_MESSAGES/vantle.mo",
                          desk->app_dir + "/locale/qps/LC_MESSAGES/vantle.mo", fs::copy_options::overwrite_existing, ec);
            ASSERT_FALSE(ec) << ec.message();
        }
        const std::string scenario = KESTRIN_SOURCE_ROOT "/tests/journey/visit-ended-by-user.json";
        // What the facility sends: the scenario's texts and the simulator's visit rules.
        const std::string facility =
            read_file(scenario) + "\nVisits are recorded.\nBe respectful.\nNo third parties may join.";
        ASSERT_EQ(desk->restart_facility(scenario, lang), "");
        client_ = std::make_unique<Client>("vantle://" + desk->facility_addr + "/visit/" + fresh_code(), lang);
        ASSERT_TRUE(client_->launcher().started()) << "xdg-open did not start";
        ASSERT_GT(client_->wait_started(20s), 0) << "no client process started\n" << read_file(client_->err_path());
        const bool rtl = lang == "ar";
        // expect_on_screen keeps the page's screenshot.
        auto page = [&](const std::string& name) {
            settle_texts();
            expect_translated(lang, name, facility);
            expect_on_screen(name);
        };
        const std::string configure = tr("checklist button", "Configure"), cont = tr("button", "Continue");
        ASSERT_TRUE(wait_button(configure, 40s));
        page("checklist");
        {
            // The banner's tagline is words of the page, in its language, at its place under
            // the name on the left of the picture, which does not mirror.
            const Widget* banner = nullptr;
            for (const auto& w : last_)
                if ((w.role == "icon" || w.role == "image") && w.name == tr(nullptr, "Vantle video visits")) banner = &w;
            const Widget* tagline = find(last_, "label", tr(nullptr, "Video Visits"));
            ASSERT_TRUE(banner && tagline) << "the banner or its tagline\n" << describe(last_);
            EXPECT_TRUE(tagline->x >= banner->x + 80 && tagline->x + tagline->w <= banner->x + banner->w / 2 &&
                        tagline->y >= banner->y + banner->h / 2 && tagline->y + tagline->h <= banner->y + banner->h)
                << "the tagline " << tagline->x << "," << tagline->y << " " << tagline->w << "x" << tagline->h
                << " is not under the name on the banner " << banner->x << "," << banner->y << " " << banner->w << "x"
                << banner->h;
        }
        if (rtl) {
            expect_right_of("label", tr(nullptr, "2.  Configuration"), "push button", configure, "checklist");
            const Widget* clock = nullptr;
            const Widget* version = nullptr;
            for (const auto& w : last_) {
                if (w.role != "label") continue;
                if (w.name.rfind(first_line(tr(nullptr, "Facility Time: %s")).substr(0, 10), 0) == 0 ||
                    w.name == tr(nullptr, "Retrieving Facility Time"))
                    clock = &w;
                if (w.name.rfind(tr(nullptr, "Version %s").substr(0, 8), 0) == 0) version = &w;
            }
            ASSERT_TRUE(clock && version) << describe(last_);
            EXPECT_GT(clock->x, version->x + version->w) << "the status bar is not mirrored";
        }
        ASSERT_TRUE(press(configure));
        const struct {
            const char* intro;
            const char* button;
            const char* name;
        } steps[] = {{config_text_camera, "Camera", "camera"},
                     {config_text_speakers, "Speaker", "speakers"},
                     {config_text_microphone, "Microphone", "microphone"}};
        for (const auto& st : steps) {
            const std::string intro = tr(nullptr, st.intro), button = tr("device button", st.button);
            ASSERT_TRUE(wait_ui(std::string(st.name) + " interstitial", 20s, [&](const std::vector<Widget>& ws) {
                return find(ws, "label", intro) && find(ws, "push button", cont);
            }));
            page(std::string(st.name) + "-interstitial");
            ASSERT_TRUE(press(cont));
            ASSERT_TRUE(wait_button(button, 20s, false));
            ASSERT_TRUE(wait_button(cont, 40s));
            page(st.name);
            ASSERT_TRUE(press(cont));
        }
        const std::string test = tr("checklist button", "Test"), again = tr("button", "Try Again");
        ASSERT_TRUE(wait_button(test, 20s));
        ASSERT_TRUE(press(test));
        const std::string echo_intro = tr(nullptr, config_text_echo);
        ASSERT_TRUE(wait_ui("the network tests and the echo interstitial", 60s, [&](const std::vector<Widget>& ws) {
            return find(ws, "push button", again) || find(ws, "label", echo_intro);
        }));
        ASSERT_FALSE(find(last_, "push button", again)) << "a network test failed:\n" << describe(last_);
        page("echo-interstitial");
        ASSERT_TRUE(press(cont));
        ASSERT_TRUE(wait_button(tr("button", "Help"), 20s, false));
        ASSERT_TRUE(wait_button(cont, 60s)) << "the echoed media never arrived";
        page("echo");
        if (rtl) expect_right_of("push button", cont, "push button", tr("button", "Help"), "echo");
        ASSERT_TRUE(press(cont));
        const std::string join_b = tr("checklist button", "Join"), accept = tr("button", "Accept");
        ASSERT_TRUE(wait_button(join_b, 20s));
        page("checklist-tested");
        ASSERT_TRUE(press(join_b));
        ASSERT_TRUE(wait_button(accept, 30s));
        page("rules");
        ASSERT_TRUE(press(accept));
        const std::string end_call = tr(nullptr, "End Call");
        ASSERT_TRUE(wait_button(end_call, 30s));
        ASSERT_TRUE(wait_remote_picture("visit-picture", 60s));
        page("visit");
        ASSERT_TRUE(press(end_call));
        const std::string yes = tr("answer", "_Yes");
        ASSERT_TRUE(wait_button(yes, 10s));
        page("confirm");
        ASSERT_TRUE(press(yes));
        const std::string ok = tr("button", "OK"), ended = tr(nullptr, "Your visit has ended.");
        ASSERT_TRUE(wait_ui("the end page", 20s, [&](const std::vector<Widget>& ws) {
            return find(ws, "push button", ok) && find(ws, "label", ended);
        }));
        page("end");
        EXPECT_TRUE(press(ok));
        auto st = wait_client_exit(20s);
        ASSERT_TRUE(st);
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << describe_status(*st) << "\n" << client_state();
        EXPECT_EQ(join(flows()), "1018 1019 1002 1003 1023 1023 1023 1002 1004 1020 1021 1022 1023 1002 1015 1007 1012 1010")
            << "the same road as in English";
    }

    std::set<std::string> english_;
    std::vector<Event> heard_;
    std::string tag_ = "run";
    int shots_ = 0, timeouts_ = 0, scratch_ = 0;
    int lowest_ = 0;  // the lowest control's bottom edge over the run's pages
    Rect picture_;
};

bool is_blank(const Image& img, Rect r) {
    int lo = 255, hi = 0;
    for (int y = r.y + 2; y < r.y + r.h - 2; ++y)
        for (int x = r.x + 2; x < r.x + r.w - 2; ++x) {
            int l = img.luma(x, y);
            lo = std::min(lo, l);
            hi = std::max(hi, l);
        }
    return hi - lo < 12;
}

// The four checklist marks, top to bottom: 48 pixels wide images (the column may give
// them more height; the picture stays centred).
std::vector<Widget> marks(const std::vector<Widget>& ws) {
    std::vector<Widget> out;
    for (const auto& w : ws)
        if ((w.role == "icon" || w.role == "image") && w.w == 48 && w.h >= 48) {
            Widget m = w;
            m.y += (w.h - 48) / 2;
            m.h = 48;
            out.push_back(m);
        }
    std::sort(out.begin(), out.end(), [](const Widget& a, const Widget& b) { return a.y < b.y; });
    return out;
}

// Starts the client from a launch link and waits for its process.
#define START_CLIENT(link)                                                                                    \
    client_ = std::make_unique<Client>(link, tag_);                                                          \
    ASSERT_TRUE(client_->launcher().started()) << "xdg-open did not start";                                   \
    ASSERT_GT(client_->wait_started(20s), 0) << "no client process started from " << client_->exe() << "\n" \
                                               << read_file(client_->err_path())

TEST_F(Journey, FromLaunchLinkThroughEveryPageToTheEndOfAVisit) {
    kt::phase phase;
    tag_ = "1";
    use_screen(1280, 1024);
    if (HasFatalFailure()) return;
    const auto started = std::chrono::steady_clock::now();
    const std::string code = fresh_code();
    const std::string link = "vantle://" + desk->facility_addr + "/visit/" + code;
    START_CLIENT(link);
    // The desktop entry hands the link over as the single argument; once read, the client
    // blanks all of it behind the host, so the process list never shows the code.
    std::vector<std::string> argv;
    bool blanked = false;
    for (auto until = std::chrono::steady_clock::now() + 10s; !blanked && std::chrono::steady_clock::now() < until;) {
        argv = cmdline_of(client_->pid());
        blanked = !argv.empty() && join(argv).find(code) == std::string::npos;
        if (!blanked) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(blanked) << "the code stays in /proc/PID/cmdline";
    ASSERT_GE(argv.size(), 2u) << join(argv);
    EXPECT_EQ(argv[1], "vantle://" + desk->facility_addr);
    for (size_t i = 2; i < argv.size(); i++) EXPECT_EQ(argv[i], "") << "argument " << i << " of " << join(argv);

    // 1. Version check, then the boot checklist offers Configure.
    KT_PHASE(phase, "step 1, version check, then the boot checklist offers Configure");
    ASSERT_TRUE(wait_button("Configure", 40s));
    shot("checklist");
    expect_named_controls(last_, "checklist");

    // 2. The wizard: camera, speakers, microphone, each introduced by an interstitial.
    KT_PHASE(phase, "step 2, the wizard: camera, speakers, microphone, each introduced by an interstitial");
    ASSERT_TRUE(press("Configure"));
    struct Step {
        const char* intro;
        const char* next_button;
        const char* name;
    };
    for (const Step& s : {Step{"First we will choose your webcam.", "Camera", "camera"},
                          Step{"Next we will choose your speakers.", "Speaker", "speakers"},
                          Step{"Next we will choose your microphone.", "Microphone", "microphone"}}) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(wait_ui(std::string("the ") + s.name + " interstitial", 20s, [&](const std::vector<Widget>& ws) {
            return find_prefix(ws, "label", s.intro) && find(ws, "push button", "Continue");
        }));
        expect_named_controls(last_, std::string(s.name) + " interstitial");
        ASSERT_TRUE(press("Continue"));
        ASSERT_TRUE(wait_button(s.next_button, 20s, false));
        // Continue turns sensitive only once the looped-back media arrives.
        ASSERT_TRUE(wait_button("Continue", 40s));
        std::vector<const Widget*> radios;
        for (const auto& w : last_)
            if (w.role == "radio button") radios.push_back(&w);
        EXPECT_FALSE(radios.empty()) << "no device radios on the " << s.name << " page\n" << describe(last_);
        for (const Widget* r : radios) {
            EXPECT_FALSE(r->name.empty()) << "a " << s.name << " radio has no accessible name";
        }
        if (std::string(s.name) == "speakers") {
            // The test tone's wave, drawn on the remote tile: at least 3:1 on its black. The
            // tile is black for a moment while the pipeline takes the sound's form.
            double ratio = 1;
            for (auto until = std::chrono::steady_clock::now() + 15s; ratio < 3 && std::chrono::steady_clock::now() < until;) {
                auto pic = picture_rect();
                auto got = grab_scratch();
                if (pic && got) ratio = ink_contrast(got->second, remote_regions(*pic)[0]);
                if (ratio < 3) std::this_thread::sleep_for(300ms);
                else keep(got->first, "waveform");
            }
            EXPECT_GE(ratio, 3.0) << "the waveform against its background";
            std::printf("[ contrast ] waveform: %.2f:1\n", ratio);
            expect_speaker_volume();
        }
        std::optional<Child> voice;
        if (std::string(s.name) == "microphone") {
            voice = start_child({"paplay", "-d", "micfeed", KESTRIN_SOUND_DATA "/near.wav"}, current_env(),
                                desk->logs + "/voice.log", desk->logs + "/voice.log");
            ASSERT_TRUE(voice->started()) << "paplay";
            expect_heard_by_the_microphone_page();
        }
        if (std::string(s.name) == "camera") {
            EXPECT_TRUE(find_prefix(last_, "radio button", "Kestrin Test Camera"))
                << "the test camera is not offered by its name\n" << describe(last_);
            expect_words_under_video(camera_words, "camera");
        } else {
            expect_named_devices(s.name, pulse_devices(std::string(s.name) == "speakers" ? "sinks" : "sources"));
        }
        expect_named_controls(last_, s.name);
        shot(s.name);
        ASSERT_TRUE(press("Continue"));
    }
    ASSERT_TRUE(wait_button("Test", 20s));
    shot("checklist-configured");

    // 3. The network test: all four pass, then the echo test's interstitial.
    KT_PHASE(phase, "step 3, the network test: all four pass, then the echo test's interstitial");
    ASSERT_TRUE(press("Test"));
    bool network_seen = false;
    std::vector<Widget> network_rows;
    std::optional<Image> network_img;
    ASSERT_TRUE(wait_ui("the four network tests to pass and the echo interstitial", 60s, [&](const std::vector<Widget>& ws) {
        int passes = 0;
        for (const auto& w : ws) passes += w.role == "label" && w.name == "Pass";
        if (find(ws, "push button", "Try Again")) return true;  // fails below with the message
        if (passes == 4 && !network_seen) {
            network_seen = true;
            network_rows = ws;
            network_img = grab("network-passed");
        }
        return find_prefix(ws, "label", "Your network is configured") != nullptr;
    }));
    ASSERT_FALSE(find(last_, "push button", "Try Again")) << "a network test failed:\n" << describe(last_);
    // Each passed row says its result in words, read by a screen reader and drawn on the
    // page: connected, the two speeds and the delay.
    ASSERT_TRUE(network_seen) << "the page never showed all four rows passed";
    {
        expect_named_controls(network_rows, "network test");
        static const std::regex address("^Connected: ready for video$"),
            speed("^(?:Upload|Download) ([0-9.]+) (k|M)bit/s: good for video$"),
            trip("^Delay [0-9]+(\\.[0-9])? ms: good for talking$");
        std::vector<const Widget*> addresses, speeds, trips;
        std::smatch m;
        for (const auto& w : network_rows) {
            if (w.role != "label") continue;
            if (std::regex_match(w.name, address)) addresses.push_back(&w);
            if (std::regex_match(w.name, m, speed)) {
                speeds.push_back(&w);
                EXPECT_GT(std::stod(m[1]) * (m[2] == "M" ? 1000 : 1), 64) << "a speed under the test's minimum passed: " << w.name;
            }
            if (std::regex_match(w.name, trip)) trips.push_back(&w);
        }
        EXPECT_EQ(addresses.size(), 1u) << "the connection\n" << describe(network_rows);
        EXPECT_EQ(speeds.size(), 2u) << "upload and download speeds\n" << describe(network_rows);
        EXPECT_EQ(trips.size(), 1u) << "the latency\n" << describe(network_rows);
        auto win = main_frame();
        ASSERT_TRUE(network_img && win);
        for (const auto* list : {&addresses, &speeds, &trips})
            for (const Widget* w : *list) {
                EXPECT_TRUE(w->x >= win->x && w->x + w->w <= win->x + win->w) << w->name << " runs off the window";
                EXPECT_TRUE(has_dark_text(*network_img, Rect{w->x, w->y, w->w, w->h})) << w->name << " is not drawn";
            }
    }
    shot("echo-interstitial");
    ASSERT_TRUE(press("Continue"));
    ASSERT_TRUE(wait_button("Help", 20s, false));
    ASSERT_TRUE(wait_button("Continue", 60s)) << "the echoed media never arrived";
    expect_named_controls(last_, "echo test");
    // The instructions stay as words once the echo covers the tile they were drawn on.
    expect_words_under_video(echo_words, "echo test");
    EXPECT_TRUE(wait_remote_picture("echoed-picture", 30s));
    ASSERT_TRUE(press("Continue"));
    ASSERT_TRUE(wait_button("Join", 20s));
    {
        auto img = grab("checklist-tested");
        auto m = marks(last_);
        ASSERT_EQ(m.size(), 4u) << "checklist marks not found\n" << describe(last_);
        ASSERT_TRUE(img);
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(is_blank(*img, Rect{m[i].x, m[i].y, m[i].w, m[i].h})) << "step " << i + 1 << " is not marked";
        }
        EXPECT_TRUE(is_blank(*img, Rect{m[3].x, m[3].y, m[3].w, m[3].h})) << "the join step is marked";
    }

    // 4. Join: the rules, then the lobby, then the remote picture.
    KT_PHASE(phase, "step 4, join: the rules, then the lobby, then the remote picture");
    join_and_wait_for_remote();
    if (HasFatalFailure()) return;
    expect_named_controls(last_, "visit");
    // While the remote tile waited, its words showed under the video. The other party's
    // picture comes within a fraction of a second, too soon for a poll: the event tells it.
    {
        // They are in the page from its start, so the reader hears of them once they go.
        bool words_went = false;
        std::string labels;
        for (const auto& ev : heard()) {
            if (ev.role != "label" || ev.type.rfind("object:state-changed:showing", 0) != 0) continue;
            words_went |= ev.name == waiting_words && ev.detail1 == 0;
            labels += "\n  " + ev.type + " " + std::to_string(ev.detail1) + " \"" + ev.name.substr(0, 80) + "\"";
        }
        EXPECT_TRUE(words_went) << "the lobby's waiting words never showed, or stayed with the picture; labels shown "
                                   "or hidden:"
                                << labels;
    }
    // The user's own tile is framed, so it can be told from the remote picture.
    expect_tile_frame(picture_, "visit");

    // 5. visit_start: the clock counts down.
    KT_PHASE(phase, "step 5, visit_start: the clock counts down");
    long first = -1;
    ASSERT_TRUE(wait_ui("the time left to count down", 30s, [&](const std::vector<Widget>& ws) {
        long s = clock_secs(ws);
        if (s < 0) return false;
        if (first < 0) first = s;
        return s < first;
    }));
    shot("clock");

    // The volume slider, set through assistive technology, turns the other party's sound
    // down on the speaker it plays on, and up again.
    if (const Widget* vol = find(last_, "slider", "Volume"))
        EXPECT_NEAR(vol->value, 80, 0.5) << "the volume chosen on the speaker page does not carry on to the visit";
    else
        ADD_FAILURE() << "no volume on the visit page\n" << describe(last_);
    EXPECT_TRUE(wait_peak("spk1.monitor", true, -40, 15s)) << "the other party is not heard";
    ASSERT_TRUE(driver_->set_value(client_->pid(), "slider", "Volume", 0)) << driver_->last_error();
    EXPECT_TRUE(wait_peak("spk1.monitor", false, -90, 10s)) << "the slider at 0 did not silence the other party";
    ASSERT_TRUE(driver_->set_value(client_->pid(), "slider", "Volume", 100)) << driver_->last_error();
    EXPECT_TRUE(wait_peak("spk1.monitor", true, -40, 10s)) << "the slider at 100 did not bring the sound back";

    // The microphone toggle, pressed through assistive technology: the facility hears the
    // tone played into the microphone, silence while muted, and the tone again.
    {
        Child tone = mic_tone();
        ASSERT_TRUE(tone.started());
        ASSERT_TRUE(wait_mic_toggle(false));
        expect_kept(false, "microphone on");
        if (const Widget* t = find(last_, "toggle button", "Microphone on"))
            expect_ink_contrast(Rect{t->x + 4, t->y + 4, t->w - 8, t->h - 8}, 4.5, "microphone toggle, on");
        ASSERT_TRUE(press("Microphone on", "toggle button"));
        ASSERT_TRUE(wait_mic_toggle(true));
        shot("visit-muted");
        if (const Widget* t = find(last_, "toggle button", "Microphone off"))
            expect_ink_contrast(Rect{t->x + 4, t->y + 4, t->w - 8, t->h - 8}, 4.5, "microphone toggle, off");
        expect_kept(true, "microphone off");
        ASSERT_TRUE(press("Microphone off", "toggle button"));
        ASSERT_TRUE(wait_mic_toggle(false));
        expect_kept(false, "microphone on again");
    }

    // 6. overlay_text shows on the local picture, which sits at 10,10.
    KT_PHASE(phase, "step 6, overlay_text shows on the local picture, which sits at 10,10");
    expect_overlay_centred_on_local_tile(30s);
    // The facility marks the visit as recorded: in words on the page too, under the video.
    ASSERT_TRUE(wait_ui("the notice that the visit is recorded", 10s, [&](const std::vector<Widget>& ws) {
        return find(ws, "label", "This visit is recorded.") != nullptr;
    }));
    expect_words_under_video("This visit is recorded.", "visit");
    shot("recorded-notice");
    auto titles = window_titles();

    // 7. Full screen by a double-click on the picture, back by another; by F11, back by Esc.
    KT_PHASE(phase, "step 7, full screen by a double-click on the picture, back by another; by F11, back by Esc");
    {
        Rect pic = picture_;
        ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(pic.x + pic.w / 2), std::to_string(pic.y + pic.h / 2),
                             "click", "--repeat", "2", "--delay", "80", "1"}));
        ASSERT_TRUE(wait_fullscreen(true, 10s));
        expect_fullscreen_picture("double-click");
        auto p = picture_rect();
        ASSERT_TRUE(p);
        ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(p->x + p->w / 2), std::to_string(p->y + p->h / 2),
                             "click", "--repeat", "2", "--delay", "80", "1"}));
        ASSERT_TRUE(wait_fullscreen(false, 10s));
        ASSERT_TRUE(key("F11"));
        ASSERT_TRUE(wait_fullscreen(true, 10s));
        expect_fullscreen_picture("F11");
        ASSERT_TRUE(key("Escape"));
        ASSERT_TRUE(wait_fullscreen(false, 10s));
        auto back = picture_rect();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->w, picture_w) << "the picture is not back to its size: " << back->str();
    }

    // 8. End Call, confirmed, then the end-reason page; OK ends the client with code 0. Every
    // press goes through assistive technology, the question's too.
    KT_PHASE(phase, "step 8, End Call, confirmed, then the end-reason page; OK ends the client with code 0");
    ASSERT_TRUE(press("End Call"));
    ASSERT_TRUE(wait_button("Yes", 10s));
    shot("confirm");
    expect_named_controls(last_, "End Call question");
    ASSERT_TRUE(press("Yes"));
    // Without the page, the idle timer still ends the client; the checks below go on.
    // Ending the call gives no reason; the page still says what happened.
    bool reason_page = wait_ui("the end-reason page saying the visit has ended", 20s, [&](const std::vector<Widget>& ws) {
        return find(ws, "push button", "OK") && find(ws, "label", "Your visit has ended.");
    });
    if (reason_page) {
        shot("end-reason");
        expect_named_controls(last_, "end reason");
        EXPECT_TRUE(press("OK"));
    }
    auto st = wait_client_exit(20s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << describe_status(*st) << "\n" << client_state();

    // The journal: every request in order, and the client's own media on both streams.
    KT_PHASE(phase, "the journal: every request in order, and the client's own media on both streams");
    EXPECT_EQ(join(requested_actions()),
              "version vtest_receive vtest_stop vtest_send vtest_stop vtest_echo visit_remote_log vtest_stop "
              "vtest_echo vtest_stop visit_login visit_rules visit_remote_ports visit_end");
    expect_client_media();

    // A screen reader heard each network result, the echo's arrival and the visit's end once.
    KT_PHASE(phase, "what a screen reader was told");
    expect_announced_once_each({"^We can hear you$", "^Connected: ready for video$", "^Upload .*: good for video$",
                                "^Download .*: good for video$", "^Delay .*: good for talking$",
                                "^Your picture and sound are back",
                                "^Your microphone is off\\. The other person cannot hear you\\.$",
                                "^Your microphone is on\\.$", "^This visit is recorded\\.$",
                                "^Your visit has ended\\.$"});
    expect_quiet_clocks(started);

    // The client's log: its flows in order.
    KT_PHASE(phase, "the client's log: its flows in order");
    EXPECT_EQ(join(flows()), "1018 1019 1002 1003 1023 1023 1023 1002 1004 1020 1021 1022 1023 1002 1015 1007 1012 1010");
    auto log = client_->log_lines();
    EXPECT_FALSE(matches(log, std::regex("kestrin::: Running from protocol\\.")).empty());
    EXPECT_FALSE(matches(log, std::regex("kestrin::: Parsed authcode$")).empty());

    expect_no_secrets(code, titles);
}

// The second pass: the facility ends the visit with visit_stop and a runaway reason of
// 100,000 characters, and the end-reason page closes the client by itself after ten idle
// seconds. The "s" segment of the link skips the version comparison, which offers Join at
// once.
TEST_F(Journey, FacilityEndsTheVisitAndTheIdleTimerClosesTheClient) {
    tag_ = "2";
    use_screen(1280, 1024);
    if (HasFatalFailure()) return;
    // The scenario's reason, grown to 100,000 characters: a sentence, then one unbroken word.
    const std::string sentence = "The facility has ended this visit.";
    std::string reason = sentence + " " + std::string(100000 - sentence.size() - 1, 'x');
    std::string scenario = read_file(KESTRIN_SOURCE_ROOT "/tests/journey/visit-stopped-by-facility.json");
    auto at = scenario.find("\"" + sentence + "\"");
    ASSERT_NE(at, std::string::npos) << scenario;
    scenario.replace(at, sentence.size() + 2, "\"" + reason + "\"");
    const std::string scenario_path = desk->logs + "/visit-stopped-with-a-long-reason.json";
    write_file(scenario_path, scenario);
    ASSERT_EQ(desk->restart_facility(scenario_path, "2"), "");
    const std::string code = fresh_code();
    START_CLIENT("vantle://" + desk->facility_addr + "/visit/" + code + "/s");
    ASSERT_TRUE(wait_button("Join", 40s));
    shot("checklist-debug");
    join_and_wait_for_remote();
    if (HasFatalFailure()) return;
    auto titles = window_titles();

    // The two warnings' colours on the page: at least 4.5:1, as for any text.
    for (auto [low, high, what] : {std::tuple{61L, 180L, "three-minute warning"}, std::tuple{0L, 60L, "one-minute warning"}}) {
        Rect r;
        bool shown = wait_ui(std::string("the time left in the ") + what, 20s, [&](const std::vector<Widget>& ws) {
            long secs = clock_secs(ws);
            const Widget* l = clock_label(ws);
            if (!l || secs < low || secs > high) return false;
            r = Rect{l->x, l->y, l->w, l->h};
            return true;
        });
        if (shown) expect_ink_contrast(r, 4.5, what);
    }

    // The page shows the reason's first 2,000 characters, wrapped inside the window.
    const std::string shown_reason = reason.substr(0, 2000);
    EXPECT_TRUE(wait_ui("the end-reason page with the facility's reason", 30s, [&](const std::vector<Widget>& ws) {
        return find(ws, "label", shown_reason) && find(ws, "push button", "OK");
    }));
    auto shown = std::chrono::steady_clock::now();
    if (client_->launcher().running()) {
        auto img = grab("end-reason");
        auto win = main_frame();
        const Widget* ok = find(last_, "push button", "OK");
        const Widget* text = find(last_, "label", shown_reason);
        ASSERT_TRUE(win && ok && text && img);
        EXPECT_LE(win->w, 700) << "the reason widened the window to " << win->w;
        EXPECT_LE(win->x + win->w, desk->screen_w) << "the window runs past the screen";
        EXPECT_LE(win->y + win->h, desk->screen_h);
        EXPECT_TRUE(ok->has("showing"));
        EXPECT_LE(ok->x + ok->w, desk->screen_w) << "OK is off screen";
        EXPECT_LE(ok->y + ok->h, desk->screen_h) << "OK is off screen";
        EXPECT_GT(ok->w, 0);
        EXPECT_TRUE(has_dark_text(*img, Rect{win->x + 10, text->y > win->y ? text->y : win->y + 150, win->w - 20, 60}))
            << "the reason is not drawn";
        expect_named_controls(last_, "end reason");
    }
    // Nobody presses OK: the idle timer ends the client.
    auto st = wait_client_exit(25s);
    ASSERT_TRUE(st);
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - shown);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << describe_status(*st) << "\n" << client_state();
    auto log = client_->log_lines();
    EXPECT_FALSE(matches(log, std::regex("gui vid::: Reason idle timeout\\.")).empty())
        << "the client ended after " << idle.count() << " ms without its idle timeout\n" << client_state();
    EXPECT_TRUE(matches(log, std::regex("Reason OK click")).empty()) << "OK was pressed";

    EXPECT_EQ(join(requested_actions()), "version visit_login visit_rules visit_remote_ports");
    expect_client_media();
    EXPECT_EQ(join(flows()), "1018 1019 1002 1015 1007 1012 1014");
    // The clock passed both warnings (the facility set it to 182 s, then to 62 s): each said
    // once in words, and the end with its reason.
    expect_announced_once_each({"^Three minutes left in your visit\\.$", "^One minute left in your visit\\.$",
                                "^Your visit has ended\\. The facility has ended this visit\\. x"});
    expect_no_secrets(code, titles);
}


// A third pass by keyboard alone (xdotool key: Tab, Shift+Tab, arrows, Space, Return, F11,
// Escape), from the checklist through the wizard and both tests to the end of a visit: Space
// presses the focused step buttons, Return each page's default (Continue, Join, Accept, OK).
// AT-SPI only watches: it tells where the focus is and what the page shows. It runs on a
// netbook's 1024 x 600 screen, where every page must fit with all of its controls.

TEST_F(Journey, FromTheChecklistToTheEndPageByKeyboardAlone) {
    tag_ = "3";
    use_screen(1024, 600);
    if (HasFatalFailure()) return;
    ASSERT_EQ(desk->restart_facility(KESTRIN_SOURCE_ROOT "/tests/journey/visit-ended-by-user.json", "3"), "");
    const std::string code = fresh_code();
    START_CLIENT("vantle://" + desk->facility_addr + "/visit/" + code);
    ASSERT_TRUE(wait_button("Configure", 40s));
    expect_on_screen("checklist");

    // The checklist: the next step holds the focus; once the keyboard is used it shows.
    ASSERT_TRUE(wait_focus("push button", "Configure"));
    ASSERT_TRUE(tab_to("push button", "Configure", "Tab"));
    // The live controls are Configure and the language menu: Tab goes to the menu, and
    // round to Configure again.
    ASSERT_TRUE(key("Tab"));
    ASSERT_TRUE(wait_ui("the focus to leave Configure for the language menu", 10s, [&](const std::vector<Widget>& ws) {
        const Widget* c = find(ws, "push button", "Configure");
        return c && !c->has("focused") && find(ws, "combo box", "Language");
    }));
    ASSERT_TRUE(key("Tab"));
    ASSERT_TRUE(wait_focus("push button", "Configure"));
    expect_focus_ring("push button", "Configure", "checklist");
    ASSERT_TRUE(key("space"));  // Space presses the focused button

    // The wizard: Return on each interstitial and, once the media is back, on each page.
    for (const char* intro : {"First we will choose your webcam.", "Next we will choose your speakers.",
                              "Next we will choose your microphone."}) {
        SCOPED_TRACE(intro);
        ASSERT_TRUE(wait_ui(std::string("the interstitial ") + intro, 20s, [&](const std::vector<Widget>& ws) {
            const Widget* c = find(ws, "push button", "Continue");
            return find_prefix(ws, "label", intro) && c && c->has("focused");
        }));
        expect_on_screen(std::string(intro).substr(0, 24) + " interstitial");
        ASSERT_TRUE(key("Return"));
        ASSERT_TRUE(wait_focus("push button", "Continue", 40s)) << "Continue never became the page's default";
        expect_on_screen(std::string(intro).substr(0, 24) + " page");
        if (std::string(intro).find("webcam") != std::string::npos) expect_words_under_video(camera_words, "camera");
        if (std::string(intro).find("speakers") != std::string::npos) {
            // Choose the second speaker: Shift+Tab to the chosen radio, Down to the next one,
            // whose name turns bold. Return still takes the page's default.
            ASSERT_TRUE(key("shift+Tab"));
            ASSERT_TRUE(wait_ui("a speaker radio to hold the focus", 10s, [&](const std::vector<Widget>& ws) {
                const Widget* f = focused(ws);
                return f && f->role == "radio button";
            }));
            ASSERT_TRUE(key("Down"));
            ASSERT_TRUE(wait_ui("Test_Speakers_Two to be chosen by the keyboard", 10s, [&](const std::vector<Widget>& ws) {
                const Widget* two = find(ws, "radio button", "Test_Speakers_Two");
                return two && two->has("checked") && two->has("focused");
            }));
            expect_focus_ring("radio button", "Test_Speakers_Two", "speaker-radio");
            expect_named_devices("speakers-by-keyboard", pulse_devices("sinks"));
            // The sound's controls by keyboard too: Space on "Play sound again", then the
            // volume's slider a step down with Left.
            ASSERT_TRUE(tab_to("push button", "Play sound again", "shift+Tab"));
            ASSERT_TRUE(key("space"));
            ASSERT_TRUE(tab_to("slider", "Volume", "shift+Tab"));
            expect_focus_ring("slider", "Volume", "volume");
            ASSERT_TRUE(key("Left"));
            EXPECT_TRUE(wait_ui("the volume a step down by the keyboard", 10s, [&](const std::vector<Widget>& ws) {
                const Widget* v = find(ws, "slider", "Volume");
                return v && v->value >= 98.5 && v->value <= 99.5;
            }));
            EXPECT_FALSE(matches(client_->log_lines(), std::regex("cam    ::: Playing the test sound again\\.")).empty())
                << "Space on \"Play sound again\" did not play it again";
        }
        ASSERT_TRUE(key("Return"));
    }

    // The checklist offers Test; the network test runs by itself; the echo test's
    // interstitial and page take Return.
    ASSERT_TRUE(wait_focus("push button", "Test", 30s));
    ASSERT_TRUE(key("space"));
    ASSERT_TRUE(wait_ui("the echo interstitial", 60s, [&](const std::vector<Widget>& ws) {
        if (find(ws, "push button", "Try Again")) return true;
        const Widget* c = find(ws, "push button", "Continue");
        return find_prefix(ws, "label", "Your network is configured") && c && c->has("focused");
    }));
    ASSERT_FALSE(find(last_, "push button", "Try Again")) << "a network test failed:\n" << describe(last_);
    expect_on_screen("echo interstitial");
    ASSERT_TRUE(key("Return"));
    ASSERT_TRUE(wait_button("Help", 20s, false));
    ASSERT_TRUE(wait_focus("push button", "Continue", 60s)) << "the echoed media never arrived";
    expect_on_screen("echo test");
    expect_words_under_video(echo_words, "echo test");
    ASSERT_TRUE(key("Return"));

    // Join, then Accept the rules.
    ASSERT_TRUE(wait_focus("push button", "Join", 20s));
    ASSERT_TRUE(key("Return"));
    ASSERT_TRUE(wait_focus("push button", "Accept", 30s));
    shot("rules");
    expect_on_screen("rules");
    ASSERT_TRUE(key("Return"));

    // The visit: once the remote picture runs, F11 and Esc, then Tab to End Call and Yes.
    ASSERT_TRUE(wait_button("End Call", 30s));
    ASSERT_TRUE(wait_remote_picture("remote-picture", 60s));
    expect_on_screen("visit");
    ASSERT_TRUE(wait_ui("the notice that the visit is recorded", 20s, [&](const std::vector<Widget>& ws) {
        return find(ws, "label", "This visit is recorded.") != nullptr;
    }));
    expect_on_screen("visit with its notice");
    expect_words_under_video("This visit is recorded.", "visit");
    // The other party's sound comes out of the speaker chosen by keyboard, and only there.
    EXPECT_TRUE(wait_peak("spk2.monitor", true, -40, 15s)) << "the visit does not play on the chosen speaker";
    EXPECT_LT(speaker_peak_db("spk1.monitor"), -90) << "the visit plays on a speaker that was not chosen";
    ASSERT_TRUE(key("F11"));
    ASSERT_TRUE(wait_fullscreen(true, 10s));
    shot("fullscreen");
    ASSERT_TRUE(key("Escape"));
    ASSERT_TRUE(wait_fullscreen(false, 10s));
    // M mutes and unmutes from wherever the focus is; the toggle takes Tab and Space too.
    {
        Child tone = mic_tone();
        ASSERT_TRUE(tone.started());
        ASSERT_TRUE(key("m"));
        ASSERT_TRUE(wait_mic_toggle(true));
        expect_kept(true, "muted by the M key");
        ASSERT_TRUE(key("m"));
        ASSERT_TRUE(wait_mic_toggle(false));
        expect_kept(false, "unmuted by the M key");
        ASSERT_TRUE(tab_to("toggle button", "Microphone on"));
        expect_focus_ring("toggle button", "Microphone on", "microphone-toggle");
        ASSERT_TRUE(key("space"));
        ASSERT_TRUE(wait_mic_toggle(true));
        ASSERT_TRUE(key("space"));
        ASSERT_TRUE(wait_mic_toggle(false));
    }
    ASSERT_TRUE(tab_to("push button", "End Call"));
    expect_focus_ring("push button", "End Call", "end-call");
    ASSERT_TRUE(key("Return"));
    ASSERT_TRUE(wait_button("Yes", 10s));
    // Return alone must not end the visit: the question's default is No.
    ASSERT_TRUE(wait_ui("the question's focus", 10s, [&](const std::vector<Widget>& ws) {
        const Widget* f = focused(ws);
        return f && f->role == "push button" && (f->name == "Yes" || f->name == "No");
    }));
    ASSERT_TRUE(tab_to("push button", "Yes"));
    shot("confirm");
    ASSERT_TRUE(key("Return"));

    // The end page says what happened and takes Return.
    ASSERT_TRUE(wait_focus("push button", "OK", 20s));
    EXPECT_TRUE(find(last_, "label", "Your visit has ended.")) << describe(last_);
    shot("end-reason");
    expect_on_screen("end reason");
    ASSERT_TRUE(key("Return"));
    auto st = wait_client_exit(20s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << describe_status(*st) << "\n" << client_state();
    auto log = client_->log_lines();
    EXPECT_FALSE(matches(log, std::regex("gui vid::: Reason OK click\\.")).empty()) << "OK was not pressed";
    EXPECT_FALSE(matches(log, std::regex("config ::: Setting speaker to Test_Speakers_Two")).empty())
        << "the keyboard's speaker choice did not reach the pipeline";
    EXPECT_EQ(join(flows()), "1018 1019 1002 1003 1023 1023 1023 1002 1004 1020 1021 1022 1023 1002 1015 1007 1012 1010");
    EXPECT_EQ(join(requested_actions()),
              "version vtest_receive vtest_stop vtest_send vtest_stop vtest_echo visit_remote_log vtest_stop "
              "vtest_echo vtest_stop visit_login visit_rules visit_remote_ports visit_end");
}

// A fourth pass under 200 % text (GDK_DPI_SCALE=2) on a laptop's 1366 x 768 screen: every
// page from the checklist to the end page fits the screen with all of its controls.
TEST_F(Journey, EveryPageFitsTheScreenUnderLargeText) {
    tag_ = "4";
    // On a dark desktop too, whose theme must not mix into the client's light palette.
    use_screen(1366, 768, "2", "Adwaita:dark");
    if (HasFatalFailure()) return;
    ASSERT_EQ(desk->restart_facility(KESTRIN_SOURCE_ROOT "/tests/journey/visit-ended-by-user.json", "4"), "");
    START_CLIENT("vantle://" + desk->facility_addr + "/visit/" + fresh_code());
    ASSERT_TRUE(wait_button("Configure", 40s));
    expect_on_screen("checklist");
    if (const Widget* test = find(last_, "push button", "Test"); test && !test->sensitive())
        expect_ink_contrast(Rect{test->x + 4, test->y + 4, test->w - 8, test->h - 8}, 4.5, "greyed button, dark theme");
    ASSERT_TRUE(press("Configure"));
    for (const char* name : {"camera", "speakers", "microphone"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(wait_ui(std::string("the ") + name + " interstitial", 20s, [&](const std::vector<Widget>& ws) {
            return find_prefix(ws, "label", "First we will") || find_prefix(ws, "label", "Next we will");
        }));
        expect_on_screen(std::string(name) + " interstitial");
        ASSERT_TRUE(press("Continue"));
        ASSERT_TRUE(wait_button("Continue", 40s));
        expect_on_screen(name);
        if (std::string(name) == "camera") expect_words_under_video(camera_words, "camera");
        // A device's name beside its radio, greyed where it is the only one.
        for (const auto& w : last_)
            if (w.role == "radio button" && w.w > 40) {
                expect_ink_contrast(Rect{w.x + 24, w.y, w.w - 24, w.h}, 4.5,
                                    std::string(name) + " radio \"" + w.name + "\"" + (w.sensitive() ? "" : ", greyed"));
                break;
            }
        ASSERT_TRUE(press("Continue"));
    }
    ASSERT_TRUE(wait_button("Test", 20s));
    expect_on_screen("checklist configured");
    ASSERT_TRUE(press("Test"));
    ASSERT_TRUE(wait_ui("the echo interstitial", 60s, [&](const std::vector<Widget>& ws) {
        return find(ws, "push button", "Try Again") || find_prefix(ws, "label", "Your network is configured");
    }));
    ASSERT_FALSE(find(last_, "push button", "Try Again")) << "a network test failed:\n" << describe(last_);
    expect_on_screen("echo interstitial");
    ASSERT_TRUE(press("Continue"));
    ASSERT_TRUE(wait_button("Continue", 60s)) << "the echoed media never arrived";
    expect_on_screen("echo test");
    expect_words_under_video(echo_words, "echo test");
    ASSERT_TRUE(press("Continue"));
    ASSERT_TRUE(wait_button("Join", 20s));
    expect_on_screen("checklist tested");
    ASSERT_TRUE(press("Join"));
    ASSERT_TRUE(wait_button("Accept", 30s));
    expect_on_screen("rules");
    ASSERT_TRUE(press("Accept"));
    ASSERT_TRUE(wait_button("End Call", 30s));
    ASSERT_TRUE(wait_remote_picture("remote-picture", 60s));
    expect_on_screen("visit");
    // With the facility's notice the page still fits.
    ASSERT_TRUE(wait_ui("the notice that the visit is recorded", 20s, [&](const std::vector<Widget>& ws) {
        return find(ws, "label", "This visit is recorded.") != nullptr;
    }));
    expect_on_screen("visit with its notice");
    expect_words_under_video("This visit is recorded.", "visit");
    ASSERT_TRUE(press("End Call"));
    ASSERT_TRUE(wait_button("Yes", 10s));
    ASSERT_TRUE(press("Yes"));
    ASSERT_TRUE(wait_button("OK", 20s));
    expect_on_screen("end reason");
    EXPECT_TRUE(press("OK"));
    auto st = wait_client_exit(20s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << describe_status(*st) << "\n" << client_state();
    std::printf("[ screen %dx%d, text x2 ] lowest control's bottom edge over all pages: y %d\n", desk->screen_w,
                desk->screen_h, lowest_);
}

// The same road in Spanish and in Arabic (mirrored), and in the pseudo language, where
// every text must be bracketed and none cut off: an unbracketed one was never marked.
TEST_F(Journey, InSpanish) { visit_in("es"); }
TEST_F(Journey, InArabicRightToLeft) { visit_in("ar"); }
TEST_F(Journey, InThePseudoLanguageEveryTextIsMarkedAndWhole) { visit_in(pseudo_language); }

}  // namespace
