#pragma once
// What the page tests share: a station with a real window under Xvfb, bounded waits that
// pump the default main context, and a responder for modal dialogs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/station.h"

namespace pages_test {

// GTK and GStreamer initialised once per process; false when there is no display.
bool init_toolkits();

// A fresh station whose data directory is the build's bin directory, with its window built
// by kestrin_gui_init. Stations are never freed: GLib timers of the window keep pointing at
// them for the life of the process. `host`/`port` name the control server ("http").
kestrin_video_station* new_station(const std::string& host = "127.0.0.1", int port = 0);
// Destroys the station's window and everything on it.
void close_station(kestrin_video_station* vs);

// Runs the default main context (never blocking for long) until `done` holds or `limit`
// passes. On time-out it returns false; the caller prints what it saw.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
// Runs the default main context for this long.
void pump_for(std::chrono::milliseconds span);
// Runs the default main context and the receive pipeline's housekeeping (as each flow pass
// does) until `done` holds or `limit` passes; false on time-out.
bool media_until(kestrin_video_station* vs, const std::function<bool()>& done, std::chrono::milliseconds limit);
// Starts the visit page's receive pipeline as the visit does, once the capture pipeline is set
// up: the own picture looped back, the remote party's picture and sound on these ports.
void start_visit_media(kestrin_video_station* vs, int remote_vport, int remote_aport);
// Calls flow_step until `done` holds or `limit` passes (flow_step blocks at most about a
// second at a time while no long poll runs: the window's clock wakes it).
bool flow_until(kestrin_video_station* vs, const std::function<bool()>& done, std::chrono::milliseconds limit);

// Answers the next message dialog that shows up: records its text and gives `response`.
// Runs from a GLib timeout, so it works inside a modal dialog's own loop.
class DialogResponder {
public:
    explicit DialogResponder(int response);
    ~DialogResponder();
    DialogResponder(const DialogResponder&) = delete;
    DialogResponder& operator=(const DialogResponder&) = delete;
    // Texts of the dialogs answered so far.
    const std::vector<std::string>& seen() const { return seen_; }

private:
    static gboolean tick(gpointer self);
    int response_;
    guint source_ = 0;
    std::vector<std::string> seen_;
};

// Records how deeply nested the main loop is each time its own short timer runs: 1 while
// every page runs on the one main loop, more while a handler pumps the loop itself.
class LoopDepthProbe {
public:
    LoopDepthProbe();
    ~LoopDepthProbe();
    LoopDepthProbe(const LoopDepthProbe&) = delete;
    LoopDepthProbe& operator=(const LoopDepthProbe&) = delete;
    int deepest() const { return deepest_; }
    int turns() const { return turns_; }

private:
    static gboolean tick(gpointer self);
    guint source_ = 0;
    int deepest_ = 0;
    int turns_ = 0;
};

// A station as the device wizard finds it: the version checked, so the wizard's first step is
// the one to take. Skips the test where there is no display.
class WizardStation : public testing::Test {
protected:
    void SetUp() override;
    kestrin_video_station* vs = nullptr;
};

// True when the widget is alive and inside the station's window.
bool on_page(kestrin_video_station* vs, GtkWidget* w);
std::string label_text(GtkWidget* label);
bool sensitive(GtkWidget* w);

}  // namespace pages_test
