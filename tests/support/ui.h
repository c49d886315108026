#pragma once
// Driving real GTK widgets from a test.
//
// In-process (the test has called gtk_init and built widgets):
//   ASSERT_TRUE(kt::pump_until([&] { return kt::find_label_containing(win, "Facility Time: "); }, 3000));
//   ASSERT_TRUE(kt::click_button("OK", 3000));   // any toplevel window, dialogs included
//
// For a spawned client (tests/support/proc.h), through the X server with xdotool:
//   ASSERT_TRUE(kt::x_wait_window(p.pid(), "Vantle: Linux Edition", 5000));
//   kt::x_press_return(p.pid(), 5000);          // OK on the client's modal dialog
#include <gtk/gtk.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kt {

// Initialises GTK once for the test process; false without a display.
bool gtk_ready();

// Runs main-loop iterations until pred() holds or timeout_ms passes; returns pred().
bool pump_until(const std::function<bool()>& pred, int timeout_ms);
// Runs main-loop iterations for about ms milliseconds.
void pump_for(int ms);

// Depth-first searches under `root` (a toplevel or any container), internal children
// included. Labels match their text without mnemonics; buttons match their label text
// with the mnemonic underscore removed ("_OK" matches "OK").
GtkWidget* find_label(GtkWidget* root, const std::string& text);
GtkWidget* find_label_containing(GtkWidget* root, const std::string& part);
GtkWidget* find_button(GtkWidget* root, const std::string& label);
// The same over every toplevel window of the process.
GtkWidget* find_label_anywhere(const std::string& text);
GtkWidget* find_button_anywhere(const std::string& label);
std::vector<GtkWidget*> toplevels();

// Waits for a sensitive, visible button with this label in any toplevel and clicks it.
bool click_button(const std::string& label, int timeout_ms);
// Schedules a click on a button that will appear later (e.g. in a modal dialog whose run
// loop blocks the caller); the timer gives up after timeout_ms.
void click_button_later(const std::string& label, int timeout_ms);

// Texts of every label under root, for failure messages.
std::string describe_labels(GtkWidget* root);

// X-side helpers for a child process (xdotool against $DISPLAY).
// Waits until the process maps a window whose title matches `title_regex` (empty: any).
bool x_wait_window(pid_t pid, const std::string& title_regex, int timeout_ms);
// Focuses the process's newest visible window and presses Return until the process ends
// or timeout_ms passes; true when it ended.
bool x_press_return(pid_t pid, int timeout_ms);

}  // namespace kt
