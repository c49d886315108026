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
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "journey/atspi.h"
#include "journey/desktop.h"
#include "journey/proc.h"
#include "journey/shots.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace journey;

namespace {

constexpr int picture_w = 640, picture_h = 480;
const Rect local_tile{10, 10, 160, 120};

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
        xdg_ = Child::start("xdg-open", {"ip", "netns", "exec", desk->ns_home, "xdg-open", link}, desk->client_env(),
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
    // the composed picture, 160 wide. The balls of both test pictures move while the text
    // stands still, so the darkest value of each pixel over three screenshots keeps only
    // the text.
    void expect_overlay_centred_on_local_tile(std::chrono::milliseconds limit) {
        Rect tile = map_rect(picture_, picture_w, picture_h, local_tile);
        auto until = std::chrono::steady_clock::now() + limit;
        std::string seen = "no screenshot";
        for (;;) {
            std::vector<int> still(static_cast<std::size_t>(tile.w * tile.h), 255);
            std::string last;
            int taken = 0;
            for (int k = 0; k < 3; ++k) {
                if (k) std::this_thread::sleep_for(250ms);
                auto got = grab_scratch();
                if (!got) continue;
                ++taken;
                last = got->first;
                for (int y = 0; y < tile.h; ++y)
                    for (int x = 0; x < tile.w; ++x) {
                        int& v = still[static_cast<std::size_t>(y * tile.w + x)];
                        v = std::min(v, got->second.luma(tile.x + x, tile.y + y));
                    }
            }
            if (taken == 3) {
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
        auto st = client_->launcher().wait_exit(limit);
        if (!st)
            ADD_FAILURE() << "the client did not exit within " << limit.count() / 1000.0 << " s\n" << client_state();
        return st;
    }

    std::unique_ptr<Atspi> driver_;
    std::unique_ptr<Client> client_;
    std::vector<Widget> last_;
    std::string tag_ = "run";
    int shots_ = 0, timeouts_ = 0, scratch_ = 0;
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
    tag_ = "1";
    const std::string code = fresh_code();
    const std::string link = "vantle://" + desk->facility_addr + "/visit/" + code;
    START_CLIENT(link);
    // The desktop entry hands the link over as the single argument.
    auto argv = cmdline_of(client_->pid());
    ASSERT_EQ(argv.size(), 2u) << join(argv);
    EXPECT_EQ(argv[1], link);

    // 1. Version check, then the boot checklist offers Configure.
    ASSERT_TRUE(wait_button("Configure", 40s));
    shot("checklist");

    // 2. The wizard: camera, speakers, microphone, each introduced by an interstitial.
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
        if (std::string(s.name) == "camera") {
            EXPECT_TRUE(find_prefix(last_, "radio button", "Kestrin Test Camera"))
                << "the test camera is not offered by its name\n" << describe(last_);
        }
        shot(s.name);
        ASSERT_TRUE(press("Continue"));
    }
    ASSERT_TRUE(wait_button("Test", 20s));
    shot("checklist-configured");

    // 3. The network test: all four pass, then the echo test's interstitial.
    ASSERT_TRUE(press("Test"));
    bool network_seen = false;
    ASSERT_TRUE(wait_ui("the four network tests to pass and the echo interstitial", 60s, [&](const std::vector<Widget>& ws) {
        int passes = 0;
        for (const auto& w : ws) passes += w.role == "label" && w.name == "Pass";
        if (find(ws, "push button", "Try Again")) return true;  // fails below with the message
        if (passes == 4 && !network_seen) {
            network_seen = true;
            shot("network-passed");
        }
        return find_prefix(ws, "label", "Your network is configured") != nullptr;
    }));
    ASSERT_FALSE(find(last_, "push button", "Try Again")) << "a network test failed:\n" << describe(last_);
    shot("echo-interstitial");
    ASSERT_TRUE(press("Continue"));
    ASSERT_TRUE(wait_button("Help", 20s, false));
    ASSERT_TRUE(wait_button("Continue", 60s)) << "the echoed media never arrived";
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
    join_and_wait_for_remote();
    if (HasFatalFailure()) return;

    // 5. visit_start: the clock counts down.
    long first = -1;
    ASSERT_TRUE(wait_ui("the time left to count down", 30s, [&](const std::vector<Widget>& ws) {
        long s = clock_secs(ws);
        if (s < 0) return false;
        if (first < 0) first = s;
        return s < first;
    }));
    shot("clock");

    // 6. overlay_text shows on the local picture, which sits at 10,10.
    expect_overlay_centred_on_local_tile(30s);
    auto titles = window_titles();

    // 7. End Call, confirmed, then the end-reason page; OK ends the client with code 0.
    ASSERT_TRUE(click("End Call"));
    ASSERT_TRUE(wait_button("Yes", 10s));
    shot("confirm");
    ASSERT_TRUE(press("Yes"));
    // Without the page, the idle timer still ends the client; the checks below go on.
    bool reason_page = wait_button("OK", 20s);
    if (reason_page) {
        shot("end-reason");
        EXPECT_TRUE(press("OK"));
    }
    auto st = wait_client_exit(20s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << describe_status(*st) << "\n" << client_state();

    // The journal: every request in order, and the client's own media on both streams.
    EXPECT_EQ(join(requested_actions()),
              "version vtest_receive vtest_stop vtest_send vtest_stop vtest_echo visit_remote_log vtest_stop "
              "vtest_echo vtest_stop visit_login visit_rules visit_remote_ports visit_end");
    expect_client_media();

    // The client's log: its flows in order.
    EXPECT_EQ(join(flows()), "1018 1019 1002 1003 1023 1023 1023 1002 1004 1020 1021 1022 1023 1002 1015 1007 1012 1010");
    auto log = client_->log_lines();
    EXPECT_FALSE(matches(log, std::regex("kestrin::: Running from protocol\\.")).empty());
    EXPECT_FALSE(matches(log, std::regex("kestrin::: Parsed authcode$")).empty());

    expect_no_secrets(code, titles);
}

// The second pass: the facility ends the visit with visit_stop and a reason, and the
// end-reason page closes the client by itself after ten idle seconds. The "s" segment of
// the link skips the version comparison, which offers Join at once.
TEST_F(Journey, FacilityEndsTheVisitAndTheIdleTimerClosesTheClient) {
    tag_ = "2";
    ASSERT_EQ(desk->restart_facility(KESTRIN_SOURCE_ROOT "/tests/journey/visit-stopped-by-facility.json", "2"), "");
    const std::string code = fresh_code();
    START_CLIENT("vantle://" + desk->facility_addr + "/visit/" + code + "/s");
    ASSERT_TRUE(wait_button("Join", 40s));
    shot("checklist-debug");
    join_and_wait_for_remote();
    if (HasFatalFailure()) return;
    auto titles = window_titles();

    const std::string reason = "The facility has ended this visit.";
    EXPECT_TRUE(wait_ui("the end-reason page with the facility's reason", 30s, [&](const std::vector<Widget>& ws) {
        return find(ws, "label", reason) && find(ws, "push button", "OK");
    }));
    if (client_->launcher().running()) shot("end-reason");
    auto shown = std::chrono::steady_clock::now();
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
    expect_no_secrets(code, titles);
}

}  // namespace
