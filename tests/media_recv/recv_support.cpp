/*
 * Lets a test's main thread drive the client's receive pipeline and look at what comes of it.
 * pump_until alternates the GLib main context with video_step_extra, so a pipeline rebuild happens
 * between two looks at the predicate. Log marks cut out the stretch of the shared log a test cares
 * about, and the senders are ordinary GStreamer pipelines ending in a udpsink called out. A
 * private namespace has to come before other threads exist, and init_gui before the first
 * test_window::get, which creates GTK widgets.
 */
#include "recv_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "media/receive.h"
#include "support/netns.h"
#include "util/log.h"

namespace recv_test {

void private_loopback() {
    if (unshare(CLONE_NEWNET) != 0) {
        perror("unshare(CLONE_NEWNET)");
        std::abort();
    }
    // A new network namespace starts with its loopback down. The child process inherits the
    // namespace of the calling thread, so the command acts on the new one.
    if (std::system("ip link set lo up") != 0) std::abort();
}

void set_cycle_forms(vid* v, int i) {
    // The three moduli repeat together after 12 cycles, and within those each of the eight
    // combinations occurs. Cycle 0 gives local not started, audio as video, remote running; cycle
    // 3 gives local running, audio as video, remote waiting; cycle 5 gives both running without
    // audio as video.
    v->s1.state = (i % 2) ? stream_state::running : stream_state::not_started;
    v->s2.audioasvideo = (i % 3) == 0;
    v->s2.state = (i % 4) < 2 ? stream_state::running : stream_state::waiting;
}

off_thread_log_watch::off_thread_log_watch() : main_(std::this_thread::get_id()) { dbg_observe(observe, this); }

off_thread_log_watch::~off_thread_log_watch() { dbg_observe(nullptr, nullptr); }

void off_thread_log_watch::observe(const std::string& line, void* self) {
    auto* w = static_cast<off_thread_log_watch*>(self);
    // Lines of the watching thread are dropped before the lock is taken; main_ is set before the
    // observer is registered and does not change afterwards.
    if (std::this_thread::get_id() == w->main_) return;
    std::lock_guard<std::mutex> l(w->mu_);
    w->lines_ += line;
}

std::string off_thread_log_watch::lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
}

int stun_port_socket(const std::string& ns, const char* addr, bool alone, const std::string& peer, int peer_port) {
    // Stays -1 on each early return of the thread below and is set once the socket is fully bound
    // and connected. The join makes it safe to read here, and the socket keeps the namespace it
    // was created in after that thread has ended.
    int fd = -1;
    // setns holds for the calling thread only, so the socket is made on a thread of its own.
    std::thread t([&] {
        if (!kt::enter_netns(ns)) return;
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) return;
        int one = 1;
        // Has to precede bind, which is where the kernel decides whether two sockets may share the
        // port.
        if (!alone) setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(3478);
        inet_pton(AF_INET, addr, &a.sin_addr);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(s);
            return;
        }
        if (!peer.empty()) {
            sockaddr_in p{};
            p.sin_family = AF_INET;
            p.sin_port = htons(static_cast<uint16_t>(peer_port));
            inet_pton(AF_INET, peer.c_str(), &p.sin_addr);
            if (connect(s, reinterpret_cast<sockaddr*>(&p), sizeof p) != 0) {
                close(s);
                return;
            }
        }
        fd = s;
    });
    t.join();
    return fd;
}

bool init_gui() {
    // The first outcome is kept: without a display, later calls return false without trying again.
    static bool done = false, ok = false;
    if (!done) {
        done = true;
        gst_init(nullptr, nullptr);
        ok = gtk_init_check(nullptr, nullptr);
    }
    return ok;
}

namespace {
void attach_widget(vid* v, void*) {
    test_window& w = test_window::get();
    // The box still holds a reference to the previous widget, so the pointer is valid here even
    // when its pipeline has gone. A null widget_sink leaves the box empty.
    if (w.da) gtk_container_remove(GTK_CONTAINER(w.box), w.da);
    w.da = v->widget_sink;
    if (w.da) {
        gtk_widget_set_size_request(w.da, 640, 480);
        gtk_box_pack_start(GTK_BOX(w.box), w.da, TRUE, TRUE, 0);
    }
    gtk_widget_show_all(w.win);
}
}  // namespace

test_window& test_window::get() {
    static test_window w;
    if (!w.win) {
        w.win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        w.box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_container_add(GTK_CONTAINER(w.win), w.box);
        gtk_widget_show_all(w.win);
    }
    return w;
}

void test_window::install() { video_new_pipeline_cb = attach_widget; }

bool pump_until(vid* v, int timeout_ms, const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // At most 200 dispatches a round, so a main context that is constantly ready cannot hold
        // off the receive step or the deadline.
        for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); i++) {
        }
        if (v) video_step_extra(v, nullptr);
        // Checked before the deadline, so even a timeout of 0 gets one full round and a condition
        // met in the last round still counts.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void pump_for(vid* v, int ms) { pump_until(v, ms, [] { return false; }); }

size_t log_mark() {
    dbg_flush();
    // Opened at the end, so the position is the file size. Flushing first keeps earlier lines
    // still in the buffer from landing behind the mark. A missing file gives 0, which makes
    // log_since read from the start.
    std::ifstream f(dbg_log_path(), std::ios::binary | std::ios::ate);
    return f ? static_cast<size_t>(f.tellg()) : 0;
}

std::string log_since(size_t mark) {
    dbg_flush();
    std::ifstream f(dbg_log_path(), std::ios::binary);
    if (!f) return {};
    f.seekg(static_cast<std::streamoff>(mark));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

size_t count_in(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa", at 0 and 2. The needle must not be
    // empty, or the position would not advance.
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) n++;
    return n;
}

GstElement* element(vid* v, const char* name) {
    if (!v->pipe.get()) return nullptr;
    // Borrowed: the pipeline keeps it.
    return util::GRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(v->pipe.get()), name)).get();
}

std::string element_names(vid* v) {
    if (!v->pipe.get()) return "(no pipeline)";
    std::vector<std::string> names;
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(v->pipe.get()));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        names.push_back(GST_OBJECT_NAME(g_value_get_object(&item)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    std::sort(names.begin(), names.end());
    std::string out;
    for (auto& n : names) out += n + " ";
    return out;
}

GstElement* start_pipeline(const std::string& desc, const std::function<void(GstElement*)>& setup) {
    util::GErrorOut err;
    GstElement* p = gst_parse_launch(desc.c_str(), err.out());
    // The parser can report an error and still return a partly built pipeline, so the error
    // decides and not the pointer.
    if (err) {
        std::fprintf(stderr, "parse error in '%s': %s\n", desc.c_str(), err.message());
        auto partial = util::GRef<GstElement>::ref_sink(p);  // what the parse made goes with the scope
        return nullptr;
    }
    if (setup) setup(p);
    gst_element_set_state(p, GST_STATE_PLAYING);
    return p;
}

GstElement* start_sender_on_socket(const std::string& desc, int fd) {
    return start_pipeline(desc, [fd](GstElement* p) {
        // The socket must be in place before the pipeline leaves the NULL state, since udpsink
        // otherwise opens one of its own. The GSocket owns fd from here and closes it when it
        // goes.
        auto out = util::GRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(p), "out"));
        auto s = util::GRef<GSocket>::adopt(g_socket_new_from_fd(fd, nullptr));
        g_object_set(out.get(), "socket", s.get(), nullptr);
    });
}

void stop_pipeline(GstElement*& p) {
    if (!p) return;
    // Elements must be back in NULL before their last reference is dropped. Clearing the caller's
    // pointer makes a second call do nothing.
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    p = nullptr;
}

bool buffer_counter::attach(GstElement* e, const char* pad_name) {
    // Attaching again moves the counter to the new pad, but n keeps its total, so callers compare
    // differences. The probe holds a pointer to this object and runs on a streaming thread, hence
    // the atomic count.
    detach();
    if (!e) return false;
    pad = gst_element_get_static_pad(e, pad_name);
    if (!pad) return false;
    id = gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer d) {
            static_cast<buffer_counter*>(d)->n++;
            return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    return true;
}

void buffer_counter::detach() {
    if (pad) {
        gst_pad_remove_probe(pad, id);
        gst_object_unref(pad);
    }
    pad = nullptr;
    id = 0;
}

std::string h264_sender(const std::string& host, int port, const std::string& extra) {
    // The text in extra lands among the properties of the test source, before the first link. A
    // key frame at least every 30 frames, with the parameter sets resent each second, lets a
    // receiver that joins late start decoding within about a second.
    return "videotestsrc is-live=true pattern=18 " + extra +
           " ! video/x-raw,width=320,height=240,framerate=30/1 ! x264enc tune=zerolatency speed-preset=superfast "
           "key-int-max=30 ! rtph264pay pt=96 config-interval=1 ! udpsink name=out sync=false host=" +
           host + " port=" + std::to_string(port);
}

std::string speex_sender(const std::string& host, int port, int freq, const std::string& extra) {
    return "audiotestsrc is-live=true wave=sine volume=0.5 freq=" + std::to_string(freq) + " " + extra +
           " ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! speexenc ! rtpspeexpay pt=110 ! "
           "udpsink name=out sync=false host=" +
           host + " port=" + std::to_string(port);
}

}  // namespace recv_test
