/*
 * Searches and clicks GTK widgets inside the test process, and watches or drives a child's windows
 * through ps and xdotool. The in-process searches flatten a widget tree into a list and run a
 * predicate over it, one toplevel after another when no root is given. Waiting runs the default
 * main context on the calling thread, so timers and redraws go on while the test waits. The X-side
 * functions pump nothing: they start a command, read its output, sleep and ask again until their
 * deadline.
 */
#include "ui.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace kt {

// The first call decides: its result is kept, a failure too. gtk_init_check returns false without
// a display, where gtk_init would end the program.
bool gtk_ready() {
    static bool ok = gtk_init_check(nullptr, nullptr);
    return ok;
}

// The condition is tested before the first iteration, so one that already holds succeeds even with
// timeout_ms 0. The deadline is looked at between iterations, so a callback that blocks can
// overrun it.
bool pump_until(const std::function<bool()>& pred, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return pred();
        // The iteration does not block, or an idle loop could sleep past the deadline. The 5 ms
        // pause comes when nothing was dispatched, which keeps the wait from spinning.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void pump_for(int ms) {
    pump_until([] { return false; }, ms);
}

namespace {

// Drops underscores wherever they stand, doubled ones too; null gives an empty string.
std::string strip_mnemonic(const char* s) {
    std::string out;
    for (const char* p = s ? s : ""; *p; ++p)
        if (*p != '_') out += *p;
    return out;
}

// Lists a parent before its children. The pointers are borrowed without a reference, so use the
// list before the main loop runs again and can destroy widgets.
void collect(GtkWidget* w, std::vector<GtkWidget*>& out) {
    out.push_back(w);
    if (GTK_IS_CONTAINER(w)) {
        // forall, not foreach: dialogs keep their buttons as internal children.
        gtk_container_forall(
            GTK_CONTAINER(w), [](GtkWidget* c, gpointer d) { collect(c, *static_cast<std::vector<GtkWidget*>*>(d)); },
            &out);
    }
}

template <typename P>
GtkWidget* find_if(GtkWidget* root, P pred) {
    if (!root) return nullptr;
    std::vector<GtkWidget*> all;
    collect(root, all);
    for (GtkWidget* w : all)
        if (pred(w)) return w;
    return nullptr;
}

template <typename P>
GtkWidget* find_anywhere(P pred) {
    for (GtkWidget* t : toplevels())
        if (GtkWidget* w = find_if(t, pred)) return w;
    return nullptr;
}

bool label_is(GtkWidget* w, const std::string& text) {
    return GTK_IS_LABEL(w) && text == gtk_label_get_text(GTK_LABEL(w));
}

bool button_is(GtkWidget* w, const std::string& label) {
    if (!GTK_IS_BUTTON(w)) return false;
    // The label property is null for a button built around its own child widget; the child label
    // is compared below for that case.
    if (const char* l = gtk_button_get_label(GTK_BUTTON(w)); l && strip_mnemonic(l) == label) return true;
    GtkWidget* c = gtk_bin_get_child(GTK_BIN(w));
    return c && GTK_IS_LABEL(c) && label == gtk_label_get_text(GTK_LABEL(c));
}

}  // namespace

std::vector<GtkWidget*> toplevels() {
    std::vector<GtkWidget*> out;
    GList* l = gtk_window_list_toplevels();
    // GTK hands over the list but not references to the windows, so the nodes alone are freed.
    for (GList* i = l; i; i = i->next) out.push_back(GTK_WIDGET(i->data));
    g_list_free(l);
    return out;
}

GtkWidget* find_label(GtkWidget* root, const std::string& text) {
    return find_if(root, [&](GtkWidget* w) { return label_is(w, text); });
}

GtkWidget* find_label_containing(GtkWidget* root, const std::string& part) {
    return find_if(root, [&](GtkWidget* w) {
        return GTK_IS_LABEL(w) && std::string(gtk_label_get_text(GTK_LABEL(w))).find(part) != std::string::npos;
    });
}

GtkWidget* find_button(GtkWidget* root, const std::string& label) {
    return find_if(root, [&](GtkWidget* w) { return button_is(w, label); });
}

GtkWidget* find_label_anywhere(const std::string& text) {
    return find_anywhere([&](GtkWidget* w) { return label_is(w, text); });
}

GtkWidget* find_button_anywhere(const std::string& label) {
    return find_anywhere([&](GtkWidget* w) { return button_is(w, label); });
}

namespace {
// Both checks take the ancestors into account. A disabled or hidden button is passed over in
// favour of a usable one with the same label.
GtkWidget* clickable(const std::string& label) {
    return find_anywhere([&](GtkWidget* w) {
        return button_is(w, label) && gtk_widget_is_sensitive(w) && gtk_widget_is_visible(w);
    });
}
}  // namespace

bool click_button(const std::string& label, int timeout_ms) {
    GtkWidget* b = nullptr;
    // The predicate stores the button it found, and pump_until returns without another iteration
    // once it holds, so the pointer is still good for the click.
    if (!pump_until([&] { return (b = clickable(label)) != nullptr; }, timeout_ms)) return false;
    gtk_button_clicked(GTK_BUTTON(b));
    return true;
}

void click_button_later(const std::string& label, int timeout_ms) {
    struct pending {
        std::string label;
        std::chrono::steady_clock::time_point until;
    };
    // On the heap because the timer outlives this call; the destroy notify frees it however the
    // source ends.
    auto* p = new pending{label, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)};
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer d) -> gboolean {
            auto* p = static_cast<pending*>(d);
            if (GtkWidget* b = clickable(p->label)) {
                // If the handler runs a nested main loop, GLib does not dispatch this source again
                // until the callback returns, so the button is clicked once.
                gtk_button_clicked(GTK_BUTTON(b));
                return G_SOURCE_REMOVE;
            }
            return std::chrono::steady_clock::now() < p->until ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        p, [](gpointer d) { delete static_cast<pending*>(d); });
}

std::string describe_labels(GtkWidget* root) {
    std::vector<GtkWidget*> all;
    if (root) collect(root, all);
    std::string s;
    for (GtkWidget* w : all)
        if (GTK_IS_LABEL(w)) s += std::string("[") + gtk_label_get_text(GTK_LABEL(w)) + "] ";
    return s;
}

namespace {

// The exit status is dropped: a command that fails and one that prints nothing both give "".
std::string run_capture(const std::string& cmd) {
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
        pclose(f);
    }
    return out;
}

bool alive(pid_t pid) {
    // A zombie still answers kill(0); ask the process table for its state instead.
    std::string st = run_capture("ps -o stat= -p " + std::to_string(pid) + " 2>/dev/null");
    // ps prints no heading for "stat=", so the first character is the state, as in "Ss" or "Z+";
    // no output means no such process.
    return !st.empty() && st[0] != 'Z';
}

std::vector<std::string> windows_of(pid_t pid, const std::string& title_regex) {
    std::string cmd = "xdotool search --onlyvisible --pid " + std::to_string(pid);
    if (!title_regex.empty()) cmd += " --all --name '" + title_regex + "'";  // criteria are or-ed unless --all
    std::string out = run_capture(cmd + " 2>/dev/null");
    std::vector<std::string> ids;
    std::size_t p = 0;
    while (p < out.size()) {
        std::size_t e = out.find('\n', p);
        if (e == std::string::npos) e = out.size();
        // Empty lines are skipped: "12\n34\n" gives "12" and "34".
        if (e > p) ids.push_back(out.substr(p, e - p));
        p = e + 1;
    }
    return ids;
}

}  // namespace

bool x_wait_window(pid_t pid, const std::string& title_regex, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (!windows_of(pid, title_regex).empty()) return true;
        // Asked after the window search, so a child that has ended stops the wait early instead of
        // using up the timeout.
        if (!alive(pid)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool x_press_return(pid_t pid, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (!alive(pid)) return true;
        // Searched anew in each round, as a press may have closed one window and opened another.
        auto ids = windows_of(pid, "");
        if (!ids.empty()) {
            const std::string& w = ids.back();
            // windowactivate needs a window manager that supports it; windowfocus is the fallback.
            // The key goes to whatever has the focus, hence the focusing first.
            run_capture("xdotool windowactivate --sync " + w + " >/dev/null 2>&1 || xdotool windowfocus --sync " + w +
                        " >/dev/null 2>&1; xdotool key --clearmodifiers Return >/dev/null 2>&1");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // The child may have ended during the last sleep.
    return !alive(pid);
}

}  // namespace kt
