#pragma once
// Helpers for the receive pipeline tests: a real window for the sink's widget, bounded
// waits that pump the main context and the receive step, the client's log, test senders
// built from real elements, buffer counters, and network namespaces.
#include <gst/gst.h>
#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/media_types.h"
#include "support/procstat.h"

namespace recv_test {

// Gives the calling thread (and the threads and processes it starts later) a network
// namespace of its own with the loopback up, so fixed local ports (9999, 9998) do not meet
// other tests'. Call first, before GStreamer or GTK start threads.
void private_loopback();

// A UDP socket in namespace `ns`, bound to the STUN server's own address and port 3478 beside
// coturn (SO_REUSEPORT unless `alone`, which then fails while coturn holds the port), and
// connected to `peer` unless it is empty: the masquerade lets replies in only from the address
// the mapping was made towards, and a connected socket never takes coturn's requests. -1 on
// failure.
int stun_port_socket(const std::string& ns, const char* addr, bool alone, const std::string& peer, int peer_port);

// gtk_init and gst_init once; false without a display.
bool init_gui();

// A top-level window with a box; installs the page callback that puts each new sink widget
// into the box, as the client's pages do.
struct test_window {
    GtkWidget* win = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* da = nullptr;
    static test_window& get();
    void install();
};

// Runs the default main context and video_step_extra(v) until pred() holds or timeout_ms
// passes; true when it held. v may be null (main context only).
bool pump_until(vid* v, int timeout_ms, const std::function<bool()>& pred);
void pump_for(vid* v, int ms);

// Cycle i of the build/teardown cycles of the tests and the bench: the form of each branch,
// so that every form of both is built in turn (local waiting or running; remote running,
// waiting or audio as video).
void set_cycle_forms(vid* v, int i);

// Lines the client logs on any thread but the one that made the watch (the test's main
// thread), for as long as the watch exists: the streaming threads must not write the log.
class off_thread_log_watch {
public:
    off_thread_log_watch();
    ~off_thread_log_watch();
    off_thread_log_watch(const off_thread_log_watch&) = delete;
    off_thread_log_watch& operator=(const off_thread_log_watch&) = delete;
    std::string lines() const;

private:
    static void observe(const std::string& line, void* self);
    std::thread::id main_;
    mutable std::mutex mu_;
    std::string lines_;
};

// The client's log file from a mark on.
size_t log_mark();
std::string log_since(size_t mark);
size_t count_in(const std::string& text, const std::string& needle);

// An element of "vidpipe" by name (borrowed; null when absent).
GstElement* element(vid* v, const char* name);
// Names of every element in "vidpipe", sorted, for failure messages.
std::string element_names(vid* v);

// A pipeline from a gst-launch description, playing; null on a parse error. setup runs on
// the stopped pipeline first (to hand an element a socket, for instance).
GstElement* start_pipeline(const std::string& desc, const std::function<void(GstElement*)>& setup = {});
void stop_pipeline(GstElement*& p);
// A sender (start_pipeline) whose udpsink "out" sends from socket `fd`, which it takes over:
// the remote party sending from the STUN server's address (see stun_port_socket).
GstElement* start_sender_on_socket(const std::string& desc, int fd);

// Counts buffers passing an element's pad until destroyed or reset.
struct buffer_counter {
    std::atomic<long> n{0};
    GstPad* pad = nullptr;
    gulong id = 0;
    bool attach(GstElement* e, const char* pad_name);
    void detach();
    ~buffer_counter() { detach(); }
};

// Senders of the formats the capture pipeline sends: H.264 (payload 96) and Speex
// (payload 110) to host:port; the udpsink is named "out".
std::string h264_sender(const std::string& host, int port, const std::string& extra = "");
std::string speex_sender(const std::string& host, int port, int freq, const std::string& extra = "");

// Open descriptors and resident memory of this process.
using kt::open_fds;
using kt::rss_kb;

}  // namespace recv_test
