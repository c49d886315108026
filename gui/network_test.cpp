// Network test: connectivity through STUN, upload and download speed, latency. The download
// and the latency echoes arrive on the ICE socket itself, so they take the same path through
// the user's NAT as the visit's media will.
#include "gui/network_test.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/flow.h"
#include "gui/page_util.h"
#include "gui/pages.h"
#include "gui/window.h"
#include "media/ice.h"
#include "net/destination.h"
#include "net/http.h"
#include "net/requests.h"
#include "util/clock.h"
#include "util/gref.h"
#include "util/i18n.h"
#include "util/json.h"
#include "util/log.h"

const char* const support_message = N_("If the problem continues contact your Internet Service Provider");

namespace {

constexpr int stun_limit_secs = 9;     // fails once more than this many whole seconds passed
// Compared with whole clock seconds by `<=`, so a window closes when the third second is counted,
// somewhere between two and three seconds after its start. The failure messages divide by 3 and by
// 3072 (3 * 1024), and the progress shown is 33 per second, so those numbers have to change
// together with this one.
constexpr int window_secs = 2;         // measuring windows run while at most this many passed
constexpr int upload_packet_size = 2048;
// Tested before a send with `<=`, so the total may pass it by one packet: 192 packets of 2048
// bytes make exactly 393216, one more goes out, and sending ends at 395264 bytes.
constexpr int upload_cap = 393216;     // 384 KiB
// The server's count must exceed this: 192 fails, 193 passes. That is about half of what the
// client sends at most, which leaves room for lost packets.
constexpr int upload_pass_kb = 192;
// Also the most that one datagram can add to the count, since a receive on a datagram socket drops
// whatever does not fit the buffer.
constexpr int download_read_size = 1024;
constexpr int download_pass_bytes = 196608;  // 192 KiB
// Shown in the failure messages and not used for the verdict. It follows from the pass limits: 192
// over three seconds gives 64, so a changed limit needs a changed figure here.
constexpr int min_speed_kbps = 64;
// A probe carries its try number as one digit, and the receive loop accepts '0' to '4'. Raising
// this count means widening that range too, and more than ten tries would no longer fit one digit.
constexpr int latency_tries = 5;
constexpr int latency_limit_us = 500000;
constexpr int latency_buffer_size = 1000;
// After the last test passed the page stays this long, so that its figures can be read.
constexpr guint results_shown_ms = 3000;

// Signal handlers and timer callbacks get the station as an untyped pointer; it must be the same
// `vs` that was given when they were connected.
kestrin_video_station* station(gpointer data) { return static_cast<kestrin_video_station*>(data); }

struct row_widgets {
    widget_ref network_elements::*box;
    widget_ref network_elements::*lbl;
    widget_ref network_elements::*progress;
    widget_ref network_elements::*hbox;
    widget_ref network_elements::*pct;
    widget_ref network_elements::*img;
    widget_ref network_elements::*pass;
    widget_ref network_elements::*figure;
    const char* title;
};

#define KESTRIN_ROW(t, title)                                                                          \
    row_widgets {                                                                                      \
        &network_elements::box_##t, &network_elements::lbl_##t, &network_elements::progress_##t,       \
            &network_elements::hbox_pctpass_##t, &network_elements::lbl_pct_##t,                       \
            &network_elements::img_pass_##t, &network_elements::lbl_pass_##t,                          \
            &network_elements::lbl_figure_##t, title                                                   \
    }
const row_widgets rows[4] = {
    KESTRIN_ROW(stun, N_("Checking connectivity...")),
    KESTRIN_ROW(upload, N_("Checking your upload speed...")),
    KESTRIN_ROW(download, N_("Checking your download speed...")),
    KESTRIN_ROW(latency, N_("Checking your latency...")),
};
#undef KESTRIN_ROW

int32_t elapsed(int32_t since) { return util::now_secs() - since; }

// Destroys a widget that may never have been packed (and so still carries its floating
// reference) as well as one that lives in the window.
void destroy_maybe_unpacked(widget_ref* w) {
    // Sinking first gives this function a reference of its own in both cases: it takes over a
    // floating one, or adds one to a widget its container owns. The widget thus survives
    // gtk_widget_destroy, and the unref afterwards drops exactly what was taken here.
    if (GtkWidget* alive = w->get()) {
        g_object_ref_sink(alive);
        gtk_widget_destroy(alive);
        g_object_unref(alive);
    }
    *w = nullptr;
}

// The control host with a test port the server named, checked like every media destination.
util::GRef<GSocketAddress> checked_target(kestrin_video_station* vs, const char* key, int port) {
    // The result is empty both when the check refuses the destination and when the address does
    // not parse; the callers treat the two alike and send nothing.
    auto text = checked_media_destination(vs->chost, "network::: ", key, vs->chost, port);
    if (!text) return {};
    // Cuts at the last colon to drop the port, which is passed on as a number. The GIO constructor
    // below takes a numeric address and returns null for a host name.
    std::string addr = text->substr(0, text->rfind(':'));
    return util::GRef<GSocketAddress>::adopt(g_inet_socket_address_new_from_string(addr.c_str(), static_cast<guint>(port)));
}

const char* const refused_test_destination =
    N_("The server named a test destination that is not allowed.\nNothing was sent there.");

util::GRef<GSocket> new_udp_socket() {
    util::GErrorOut err;
    GSocket* s = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, err.out());
    if (!s) dbg("network::: e: cannot make a UDP socket: %s", err.message());
    return util::GRef<GSocket>::adopt(s);
}

// A missing reply and one that does not parse both come out as null. Callers that show different
// messages for the two test the reply before they parse it.
json_ptr parse(const std::optional<std::string>& reply) { return json_ptr(reply ? json_parse(reply->c_str()) : nullptr); }

// "vtest_stop" with its reply; clears in_test whether or not an answer came.
std::optional<std::string> send_stop(kestrin_video_station* vs) {
    auto reply = http::get(req::vtest_stop(*vs));
    vs->net.in_test = 0;
    return reply;
}

// The measured figure beside a finished row's mark.
void set_figure(kestrin_video_station* vs, int test, const std::string& text) {
    // The reference is null once the page has been stopped, and then the figure is dropped
    // quietly.
    GtkWidget* l = vs->g.network.*rows[test].figure;
    if (l && GTK_IS_LABEL(l)) gtk_label_set_text(GTK_LABEL(l), text.c_str());
}

// Kilobits per second of `bytes` over the microseconds between `first` and `last`.
int64_t kbit_per_s(int64_t bytes, int64_t first, int64_t last) {
    const int64_t span = last - first;
    return bytes <= 0 || first == 0 || span <= 0 ? 0 : bytes * 8 * 1000 / span;
}

std::string speed_text(int64_t kbps) {
    util::GCharPtr text(kbps >= 1000
                            /* TRANSLATORS: a measured speed in megabits per second. */
                            ? g_strdup_printf(_("%.1f Mbit/s"), static_cast<double>(kbps) / 1000.0)
                            /* TRANSLATORS: a measured speed in kilobits per second. */
                            : g_strdup_printf(_("%lld kbit/s"), static_cast<long long>(kbps)));
    return text.get();
}

std::string round_trip_text(int64_t us) {
    char buf[64];
    /* TRANSLATORS: a measured round trip in milliseconds. */
    if (us < 10000)
        std::snprintf(buf, sizeof buf, _("%.1f ms"), static_cast<double>(us) / 1000.0);
    else
        std::snprintf(buf, sizeof buf, _("%ld ms"), static_cast<long>(us / 1000));
    return buf;
}

// A row's result in words a family reads at a glance: "Upload 2.4 Mbit/s: good for video".
// `format` is one of the N_() texts below, with %s for the figure.
std::string result_words(const char* format, const std::string& figure) {
    util::GCharPtr text(g_strdup_printf(_(format), figure.c_str()));
    return text.get();
}

/* TRANSLATORS: the network test's rows; %s is a measured speed or delay. */
const char* const upload_good = N_("Upload %s: good for video");
const char* const upload_slow = N_("Upload %s: too slow for video");
const char* const download_good = N_("Download %s: good for video");
const char* const download_slow = N_("Download %s: too slow for video");
const char* const delay_good = N_("Delay %s: good for talking");
const char* const delay_slow = N_("Delay %s: too slow for talking");
const char* const connected_words = N_("Connected: ready for video");
const char* const not_connected_words = N_("No connection to the facility");

// A failure with figures in it, which ends with the support line: the English text for the
// log, the translation on the page.
template <typename... Args>
void retry_with_figures(kestrin_video_station* vs, int test, const char* format, Args... args) {
    char log[512], shown[1024];
    std::snprintf(log, sizeof log, format, args..., support_message);
    std::snprintf(shown, sizeof shown, _(format), args..., _(support_message));
    kestrin_gui_network_force_retry(vs, test, log, shown);
}

void clicked_continue(GtkWidget*, gpointer data) {
    auto* vs = station(data);
    if (vs->net.all_pass && vs->g.network.logo) vs->rflow = kestrin_flow_latency_stop;
}

gboolean move_on_after_results(gpointer data) {
    auto* vs = station(data);
    vs->g.network.move_on.release();  // this source ends as it returns
    // The page may have gone meanwhile (the window closed, say): only a passed run moves on.
    if (vs->net.all_pass && vs->g.network.logo) vs->rflow = kestrin_flow_latency_stop;
    return G_SOURCE_REMOVE;
}

}  // namespace

void kestrin_gui_network_set_status(kestrin_video_station* vs, int test, int status, int pct) {
    if (test < 0 || test > 3) return;
    network_elements& e = vs->g.network;
    const row_widgets& r = rows[test];
    char pct_text[16] = "";
    double fraction = 0;
    if (pct > 0) {
        std::snprintf(pct_text, sizeof pct_text, "%3d%%", pct);
        fraction = pct / 100.0;
        if (pct <= 99) status = status_testing;
    }
    const char* file = "pixel.png";
    const char* word = " ";
    switch (status) {
    case status_testing: file = "throbber.gif"; word = C_("network test", "Testing..."); break;
    case status_pass: file = "pass-24.png"; word = C_("network test", "Pass"); break;
    case status_fail: file = "fail-24.png"; word = C_("network test", "Fail"); break;
    default: break;
    }
    std::string path = std::string(vs->dirname) + "/" + file;
    if (e.*r.img) gtk_image_set_from_file(GTK_IMAGE(e.*r.img), path.c_str());
    if (e.*r.pct) gtk_label_set_text(GTK_LABEL(e.*r.pct), pct_text);
    if (e.*r.pass) gtk_label_set_text(GTK_LABEL(e.*r.pass), word);
    if (e.*r.progress) gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(e.*r.progress), fraction);
    // A finished row is said once, in its words; a failure with what to try.
    if ((status == status_pass || status == status_fail) && e.*r.figure) {
        std::string said = gtk_label_get_text(GTK_LABEL(e.*r.figure));
        if (said.empty()) said = std::string(_(r.title)) + " " + word;
        if (status == status_fail && e.lbl_retry) said += ". " + std::string(gtk_label_get_text(GTK_LABEL(e.lbl_retry)));
        kestrin_announce(e.*r.figure, said);
    }
}

void kestrin_gui_network_start(kestrin_video_station* vs) {
    network_elements& e = vs->g.network;
    dbg("network::: Network start");
    e.logo = kestrin_banner_new(kestrin_data_path(vs, "header.png"));
    e.hbox_pad = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    e.vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 25);

    for (int t = 0; t < 4; t++) {
        const row_widgets& r = rows[t];
        e.*r.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        e.*r.lbl = gtk_label_new(_(r.title));
        e.*r.progress = gtk_progress_bar_new();
        gtk_progress_bar_set_text(GTK_PROGRESS_BAR(e.*r.progress), " ");
        gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(e.*r.progress), TRUE);
        atk_object_set_name(gtk_widget_get_accessible(e.*r.progress), _(r.title));
        e.*r.hbox = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        e.*r.pct = gtk_label_new("100%");
        e.*r.img = gtk_image_new();
        e.*r.pass = gtk_label_new(t == test_latency ? C_("network test", "Testing...") : C_("network test", "Pass"));
        // The row's result in words, on a line of its own under the bar.
        e.*r.figure = gtk_label_new("");
        gtk_label_set_xalign(GTK_LABEL(e.*r.figure), 0);
        kestrin_wrap_label(e.*r.figure);
        kestrin_add_style(e.*r.figure, "myriad12", 1);
        gtk_label_set_width_chars(GTK_LABEL(e.*r.pct), 10);
        gtk_label_set_width_chars(GTK_LABEL(e.*r.pass), 10);
        kestrin_add_style(e.*r.lbl, "myriad12", 1);
        kestrin_add_style(e.*r.pct, "myriad12", 1);
        kestrin_add_style(e.*r.pass, "myriad12", 1);
    }

    e.box_retry = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_size_request(e.box_retry, 500, -1);
    e.lbl_retry = gtk_label_new(" \n ");
    kestrin_add_style(e.lbl_retry, "myriad10-red", 0);
    gtk_label_set_justify(GTK_LABEL(e.lbl_retry), GTK_JUSTIFY_CENTER);
    e.btn_retry = gtk_button_new_with_label(C_("button", "Try Again"));
    kestrin_style_button(e.btn_retry, "myriad12");
    gtk_widget_set_size_request(e.btn_retry, 500, 70);
    g_signal_connect_after(e.btn_retry, "clicked", G_CALLBACK(kestrin_gui_network_clicked_retry), vs);

    // The buttons below the rows: Try Again after a failure, Continue once all passed.
    e.box_actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_halign(e.box_actions, GTK_ALIGN_CENTER);

    GtkBox* area = GTK_BOX(vs->g.window.vbox);
    gtk_box_pack_start(area, e.logo, FALSE, FALSE, 20);
    gtk_widget_set_halign(e.hbox_pad, GTK_ALIGN_CENTER);
    // The rows scroll on a short screen; the buttons below them stay in view.
    gtk_box_pack_start(area, kestrin_vertical_scroller(e.hbox_pad, true), TRUE, TRUE, 0);
    gtk_box_pack_start(area, e.box_actions, FALSE, FALSE, 10);
    gtk_box_pack_start(GTK_BOX(e.hbox_pad), e.vbox, FALSE, FALSE, 0);
    for (int t = 0; t < 4; t++) {
        const row_widgets& r = rows[t];
        const gboolean expand = t == test_stun;
        gtk_box_pack_start(GTK_BOX(e.vbox), e.*r.box, expand, expand, 0);
        gtk_box_pack_start(GTK_BOX(e.*r.box), e.*r.lbl, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(e.*r.box), e.*r.progress, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(e.*r.box), e.*r.hbox, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(e.*r.hbox), e.*r.pct, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(e.*r.hbox), e.*r.img, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(e.*r.hbox), e.*r.pass, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(e.*r.box), e.*r.figure, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(e.vbox), e.box_retry, FALSE, FALSE, 0);

    gtk_widget_show_all(vs->g.window.window);
    for (int t = 0; t < 4; t++) kestrin_gui_network_set_status(vs, t, status_none, 0);
}

void kestrin_gui_network_stop(kestrin_video_station* vs) {
    network_elements& e = vs->g.network;
    // The step under way ends here: none of its sources runs once the page is gone.
    e.step = network_step{};
    e.move_on.reset();
    // Nothing reads the test's ICE stream once its page goes: give it back to the agent, or
    // every Try Again would keep one more socket.
    network& n = vs->net;
    if (vs->agent && n.stream_id[0] > 0) give_back_rtp_stream(vs->agent, static_cast<unsigned>(n.stream_id[0]));
    n.stream_id[0] = 0;
    n.stun_socket[0] = nullptr;
    // The message and the button are packed only after a failure.
    destroy_maybe_unpacked(&e.lbl_retry);
    destroy_maybe_unpacked(&e.btn_retry);
    kestrin_gui_destroy(&e.btn_continue);
    kestrin_gui_destroy(&e.box_actions);
    if (e.hbox_pad)
        if (GtkWidget* sc = gtk_widget_get_ancestor(e.hbox_pad, GTK_TYPE_SCROLLED_WINDOW)) gtk_widget_destroy(sc);
    kestrin_gui_destroy(&e.box_retry);
    for (int t = 3; t >= 0; t--) {
        const row_widgets& r = rows[t];
        kestrin_gui_destroy(&(e.*r.figure));
        kestrin_gui_destroy(&(e.*r.pass));
        kestrin_gui_destroy(&(e.*r.img));
        kestrin_gui_destroy(&(e.*r.pct));
        kestrin_gui_destroy(&(e.*r.hbox));
        kestrin_gui_destroy(&(e.*r.progress));
        kestrin_gui_destroy(&(e.*r.lbl));
        kestrin_gui_destroy(&(e.*r.box));
    }
    kestrin_gui_destroy(&e.vbox);
    kestrin_gui_destroy(&e.hbox_pad);
    kestrin_gui_destroy(&e.logo);
    e = network_elements{};
}

void kestrin_gui_network_force_retry(kestrin_video_station* vs, int test, const char* msg, const char* shown) {
    if (!msg) return;
    if (!shown) shown = _(msg);
    network_elements& e = vs->g.network;
    dbg("network::: e: %d network test failed.  Message: %s", test, msg);
    vs->net.failure_reason = test;
    if (e.box_retry && e.lbl_retry && e.btn_retry) {
        if (!gtk_widget_get_parent(e.lbl_retry)) gtk_box_pack_start(GTK_BOX(e.box_retry), e.lbl_retry, TRUE, TRUE, 0);
        if (!gtk_widget_get_parent(e.btn_retry) && e.box_actions)
            gtk_box_pack_start(GTK_BOX(e.box_actions), e.btn_retry, FALSE, FALSE, 0);
        gtk_label_set_text(GTK_LABEL(e.lbl_retry), shown);
    }
    kestrin_gui_network_set_status(vs, test, status_fail, 100);
    if (vs->g.window.window) gtk_widget_show_all(vs->g.window.window);
    if (e.btn_retry && gtk_widget_get_parent(e.btn_retry)) kestrin_set_default_button(e.btn_retry);
    kestrin_send_results(vs);
}

void kestrin_send_results(kestrin_video_station* vs) {
    // The report's content is built from `net`; its reply carries nothing for the client.
    http::get(req::visit_remote_log(*vs));
}

// Each test below is a chain of callbacks on the one main loop: a start that asks the server
// and arms the step's sources, the sources that measure, and a close that judges and starts
// the next test. The page's stop clears the step, and with it every source still armed.

namespace {

network_step& step_of(kestrin_video_station* vs) { return vs->g.network.step; }

// The step's sockets and sources go; the passed results' wait stays.
void end_step(kestrin_video_station* vs) { step_of(vs) = network_step{}; }

// A source for datagrams on `s`, ahead of the ICE agent's own read of the same socket: what
// the agent reads is lost to the count.
util::GSourceId watch_readable(GSocket* s, gboolean (*ready)(GSocket*, GIOCondition, gpointer),
                               kestrin_video_station* vs) {
    util::GSourcePtr src(g_socket_create_source(s, G_IO_IN, nullptr));
    g_source_set_priority(src.get(), G_PRIORITY_HIGH);
    g_source_set_callback(src.get(), G_SOURCE_FUNC(ready), vs, nullptr);
    guint id = g_source_attach(src.get(), nullptr);
    g_source_unref(src.release());  // the context keeps it until the id is removed
    return util::GSourceId(id);
}

void stun_passed(kestrin_video_station* vs) {
    network& n = vs->net;
    dbg("network::: STUN port[0] %d", n.stun_port[0]);
    dbg("network::: STUN ip %s", n.stun_ip);
    // The address itself is in the log above; the page says what it means.
    set_figure(vs, test_stun, _(connected_words));
    kestrin_gui_network_set_status(vs, test_stun, status_pass, 100);
    n.stun_pass = 1;
    kestrin_gui_network_upload_start(vs);
}

// One look for the STUN test's selected pair, every millisecond until the limit.
gboolean stun_poll(gpointer data) {
    auto* vs = station(data);
    network& n = vs->net;
    NiceAgent* agent = vs->agent;
    if (n.stun_port[0] == 0 && agent && n.stream_id[0] > 0)
        n.stun_port[0] = get_selected_port(agent, n.stream_id[0], &n.stun_socket[0], n.stun_ip);
    if (n.stun_port[0] == 0 && elapsed(n.stun_start_time) <= stun_limit_secs) return G_SOURCE_CONTINUE;
    step_of(vs).pace.release();  // this source ends as it returns
    if (n.stun_port[0] != 0) {
        stun_passed(vs);
    } else {
        set_figure(vs, test_stun, _(not_connected_words));
        kestrin_gui_network_force_retry(
            vs, test_stun, N_("Failed to get STUN ports.\nPlease check your connection and click Try Again."));
    }
    return G_SOURCE_REMOVE;
}

// The upload window's end: nothing more is sent; the progress timer judges what arrived.
void end_upload_window(kestrin_video_station* vs) {
    network_step& s = step_of(vs);
    s.pace.reset();
    s.out.reset();
    s.target.reset();
    dbg("network::: uploaded %ld kb", static_cast<long>(vs->net.bytes_uploaded / 1024));
}

// One packet while the window lasts and the cap allows; every 5 ms.
gboolean upload_round(gpointer data) {
    static const char packet[upload_packet_size] = {'a'};
    auto* vs = station(data);
    network& n = vs->net;
    network_step& s = step_of(vs);
    if (elapsed(n.upload_start_time) > window_secs) {
        s.pace.release();
        end_upload_window(vs);
        return G_SOURCE_REMOVE;
    }
    if (n.bytes_uploaded <= upload_cap) {
        const int64_t at = util::mono_usecs();
        gssize sent = g_socket_send_to(s.out.get(), s.target.get(), packet, sizeof packet, nullptr, nullptr);
        if (sent > 0) {
            n.bytes_uploaded += static_cast<int32_t>(sent);
            if (!n.upload_first_us) n.upload_first_us = at;
            // The packet leaves within the pause that follows it.
            n.upload_last_us = util::mono_usecs() + 5000;
        }
    }
    return G_SOURCE_CONTINUE;
}

// The download's reading ends: the window is over, or enough arrived.
void end_download_window(kestrin_video_station* vs) {
    network_step& s = step_of(vs);
    s.readable.reset();
    s.window_end.reset();
    s.in.reset();
    dbg("network::: downloaded %ld kb", static_cast<long>(vs->net.bytes_downloaded / 1024));
}

gboolean download_window_over(gpointer data) {
    auto* vs = station(data);
    step_of(vs).window_end.release();
    end_download_window(vs);
    return G_SOURCE_REMOVE;
}

// Takes every datagram already queued, so that the agent finds none of them.
gboolean download_readable(GSocket* sock, GIOCondition, gpointer data) {
    auto* vs = station(data);
    network& n = vs->net;
    char buf[download_read_size];
    util::GErrorOut err;
    gssize got;
    while ((got = g_socket_receive(sock, buf, sizeof buf, nullptr, err.out())) > 0) {
        n.bytes_downloaded += static_cast<int32_t>(got);
        n.download_last_us = util::mono_usecs();
        if (n.bytes_downloaded > download_pass_bytes) break;
    }
    if (err && !g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) dbg("%s", err.message());
    if (n.bytes_downloaded <= download_pass_bytes) return G_SOURCE_CONTINUE;
    n.download_pass = 1;
    step_of(vs).readable.release();
    end_download_window(vs);
    return G_SOURCE_REMOVE;
}

void latency_try(kestrin_video_station* vs);

gboolean latency_second_over(gpointer data);

// Listens for the current probe's echo until its whole second is over.
void listen_out_the_second(kestrin_video_station* vs) {
    network_step& s = step_of(vs);
    const int64_t left_us = int64_t(s.try_second + 1) * G_USEC_PER_SEC - util::now_usecs();
    const guint left_ms = guint(std::max<int64_t>(0, left_us / 1000 + 1));
    s.pace = util::GSourceId(g_timeout_add(left_ms, latency_second_over, vs));
}

gboolean latency_second_over(gpointer data) {
    auto* vs = station(data);
    network_step& s = step_of(vs);
    s.pace.release();  // this source ends as it returns
    if (util::now_secs() == s.try_second) listen_out_the_second(vs);
    else latency_try(vs);
    return G_SOURCE_REMOVE;
}

void latency_judged(kestrin_video_station* vs);

// An echo whose digit names a probe this run sent times that probe; any other reply (a late
// echo of an earlier run, say) is passed over.
gboolean latency_echo(GSocket* sock, GIOCondition, gpointer data) {
    auto* vs = station(data);
    network_step& s = step_of(vs);
    if (util::now_secs() != s.try_second) {
        // The second of this probe is over: the next one goes out before the echo is read.
        s.pace.reset();
        latency_try(vs);
        if (!s.readable.get()) return G_SOURCE_REMOVE;  // the tries are over and judged
    }
    char buf[latency_buffer_size] = {};
    while (g_socket_receive(sock, buf, sizeof buf, nullptr, nullptr) > 0) {
        if (buf[0] >= '0' && buf[0] <= '4' && s.sent_at[buf[0] - '0'] != 0) {
            s.packet = buf[0] - '0';
            s.latency = util::now_usecs() - s.sent_at[s.packet];
            s.readable.release();
            latency_judged(vs);
            return G_SOURCE_REMOVE;
        }
    }
    return G_SOURCE_CONTINUE;
}

// Sends the next probe and listens for it; once no try is left, judges.
void latency_try(kestrin_video_station* vs) {
    network_step& s = step_of(vs);
    while (s.tries < latency_tries) {
        const int t = s.tries++;
        dbg("latency send try %d", t);
        const char probe[2] = {static_cast<char>('0' + t), 0};
        util::GErrorOut err;
        // Stamped just before the send: on a short path the echo can be back before the
        // send call has returned.
        const int64_t before_send = util::now_usecs();
        if (g_socket_send_to(s.out.get(), s.target.get(), probe, sizeof probe, nullptr, err.out()) < 0) {
            dbg("%s", err ? err.message() : "send failed");
            continue;
        }
        s.sent_at[t] = before_send;
        s.try_second = util::now_secs();
        listen_out_the_second(vs);
        return;
    }
    latency_judged(vs);
}

}  // namespace

void kestrin_gui_network_stun_start(kestrin_video_station* vs) {
    network& n = vs->net;
    dbg("network::: starting STUN test");
    kestrin_gui_network_set_status(vs, test_stun, status_testing, 0);
    n.failure_reason = -1;
    n.stun_start_time = util::now_secs();
    NiceAgent* agent = vs->agent;
    n.stream_id[0] = agent ? static_cast<int>(create_rtp_stream(agent)) : 0;
    kestrin_gui_network_set_status(vs, test_stun, status_testing, 50);
    // The agent works between the looks: its callbacks run on the same loop.
    step_of(vs).pace = util::GSourceId(g_timeout_add(1, stun_poll, vs));
}

void kestrin_gui_network_upload_start(kestrin_video_station* vs) {
    network& n = vs->net;
    dbg("network::: starting upload test");
    auto reply = http::get(req::vtest_receive(*vs));
    if (!reply) {
        kestrin_gui_network_force_retry(
            vs, test_upload, N_("Network upload test failed to start.\nPlease check your connection and click Try Again."));
        return;
    }
    n.in_test = 1;
    json_ptr j = parse(reply);
    if (!j) {
        kestrin_gui_network_force_retry(
            vs, test_upload,
            N_("Network upload test start response was invalid.\nPlease check your connection and click Try Again."));
        return;
    }
    json_copy_int(&n.upload_port, "port", j.get());
    util::GRef<GSocketAddress> target = checked_target(vs, "port", n.upload_port);
    if (!target) {
        send_stop(vs);
        kestrin_gui_network_force_retry(vs, test_upload, refused_test_destination);
        return;
    }
    kestrin_gui_network_set_status(vs, test_upload, status_testing, 0);
    n.upload_start_time = util::now_secs();
    network_step& s = step_of(vs);
    s.progress = util::GSourceId(g_timeout_add(1000, kestrin_gui_network_upload_progress_callback, vs));

    s.out = new_udp_socket();
    if (!s.out) {
        // Nothing can be sent: end the server's count now instead of judging an empty window.
        end_step(vs);
        send_stop(vs);
        kestrin_gui_network_force_retry(
            vs, test_upload, N_("Network upload test failed to start.\nPlease check your connection and click Try Again."));
        return;
    }
    s.target = std::move(target);
    dbg("network::: sending to port %d", n.upload_port);
    n.bytes_uploaded = 0;
    n.upload_first_us = n.upload_last_us = 0;
    // The first packet goes at once, the others every 5 ms until the window ends; the
    // progress timer then judges the window.
    if (upload_round(vs)) s.pace = util::GSourceId(g_timeout_add(5, upload_round, vs));
}

gboolean kestrin_gui_network_upload_progress_callback(gpointer data) {
    auto* vs = station(data);
    network& n = vs->net;
    int32_t secs = elapsed(n.upload_start_time);
    if (secs <= window_secs) {
        kestrin_gui_network_set_status(vs, test_upload, status_testing, 33 * secs);
        return TRUE;
    }
    network_step& s = step_of(vs);
    s.progress.release();  // this source ends as it returns
    if (s.pace.get()) end_upload_window(vs);
    auto reply = send_stop(vs);
    if (!reply) {
        kestrin_gui_network_force_retry(
            vs, test_upload, N_("Network upload test failed to stop.\nPlease check your connection and click Try Again."));
        return FALSE;
    }
    dbg("network::: vtest_stop response:%s", log_text(*reply).c_str());
    json_ptr j = parse(reply);
    if (!j) {
        kestrin_gui_network_force_retry(
            vs, test_upload,
            N_("Network upload test stop response was invalid.\nPlease check your connection and click Try Again."));
        return FALSE;
    }
    n.vtest_received = 0;
    json_copy_int(&n.vtest_received, "vtest_received_kb", j.get());
    dbg("network::: vtest received %d kb, client sent %ld kb", n.vtest_received,
        static_cast<long>(n.bytes_uploaded / 1024));
    n.upload_pass = n.vtest_received > upload_pass_kb;
    // What the server counted, over the time the client spent sending it.
    set_figure(vs, test_upload,
               result_words(n.upload_pass ? upload_good : upload_slow,
                            speed_text(kbit_per_s(int64_t(n.vtest_received) * 1024, n.upload_first_us, n.upload_last_us))));
    if (n.upload_pass) {
        kestrin_gui_network_set_status(vs, test_upload, status_pass, 100);
        kestrin_gui_network_download_start(vs);
    } else {
        dbg("network::: upload test failed, vtest received %d kb", n.vtest_received);
        retry_with_figures(vs, test_upload,
                           N_("Your upload speed is not fast enough.\nThe minimum requirement is %d kbps and you had %d "
                              "kbps.\nPlease check your connection and click Try Again.\n%s"),
                           min_speed_kbps, n.vtest_received / 3);
    }
    return FALSE;
}

void kestrin_gui_network_download_start(kestrin_video_station* vs) {
    network& n = vs->net;
    dbg("network::: starting download test");
    auto reply = http::get(req::vtest_send(*vs, n.stun_ip, n.stun_port[0]));
    if (!reply) {
        kestrin_gui_network_force_retry(
            vs, test_download,
            N_("Network download test failed to start.\nPlease check your connection and click Try Again."));
        return;
    }
    n.in_test = 1;
    kestrin_gui_network_set_status(vs, test_download, status_testing, 0);
    n.download_start_time = util::now_secs();
    n.bytes_downloaded = 0;
    n.download_first_us = util::mono_usecs();
    n.download_last_us = 0;

    network_step& s = step_of(vs);
    s.in = ice_socket_dup(n.stun_socket[0]);
    dbg("network::: reading from port %d socket %d", n.stun_port[0], s.in ? g_socket_get_fd(s.in.get()) : -1);
    s.progress = util::GSourceId(g_timeout_add(1000, kestrin_gui_network_download_progress_callback, vs));
    if (!s.in) return;  // the window runs out and the stop judges what arrived: nothing
    g_socket_set_blocking(s.in.get(), FALSE);
    // Read until the end of the window's last whole second, or until enough arrived.
    const int64_t left_us = int64_t(n.download_start_time + window_secs + 1) * G_USEC_PER_SEC - util::now_usecs();
    s.window_end = util::GSourceId(g_timeout_add(guint(std::max<int64_t>(0, left_us / 1000)), download_window_over, vs));
    s.readable = watch_readable(s.in.get(), download_readable, vs);
}

gboolean kestrin_gui_network_download_progress_callback(gpointer data) {
    auto* vs = station(data);
    network& n = vs->net;
    int32_t secs = elapsed(n.download_start_time);
    if (secs <= window_secs) {
        kestrin_gui_network_set_status(vs, test_download, status_testing, 33 * secs);
        return TRUE;
    }
    network_step& s = step_of(vs);
    s.progress.release();  // this source ends as it returns
    if (s.in) end_download_window(vs);
    auto reply = send_stop(vs);
    if (!reply) {
        kestrin_gui_network_force_retry(
            vs, test_download,
            N_("Network download test failed to stop.\nPlease check your connection and click Try Again."));
        return FALSE;
    }
    dbg("vtest_stop response %s", log_text(*reply).c_str());
    json_ptr j = parse(reply);
    if (!j) {
        kestrin_gui_network_force_retry(
            vs, test_download,
            N_("Network download test stop response was invalid.\nPlease check your connection and click Try Again."));
        return FALSE;
    }
    n.vtest_sent = 0;
    json_copy_int(&n.vtest_sent, "vtest_sent_kb", j.get());
    set_figure(vs, test_download,
               result_words(n.download_pass ? download_good : download_slow,
                            speed_text(kbit_per_s(n.bytes_downloaded, n.download_first_us, n.download_last_us))));
    if (n.download_pass) {
        dbg("network::: vtest_sent %d kb, received %ld kb", n.vtest_sent, static_cast<long>(n.bytes_downloaded / 1024));
        kestrin_gui_network_set_status(vs, test_download, status_pass, 100);
        kestrin_gui_network_latency_start(vs);
    } else {
        dbg("network::: download test failed, downloaded %ld kb", static_cast<long>(n.bytes_downloaded / 1024));
        retry_with_figures(vs, test_download,
                           N_("Your download speed is not fast enough.\nThe minimum requirement is %d kbps and you had "
                              "%ld kbps.\nPlease check your connection and click Try Again.\n%s"),
                           min_speed_kbps, static_cast<long>(n.bytes_downloaded / 3072));
    }
    return FALSE;
}

void kestrin_gui_network_latency_start(kestrin_video_station* vs) {
    network& n = vs->net;
    kestrin_gui_network_set_status(vs, test_latency, status_testing, 0);
    auto reply = http::get(req::vtest_echo_audio(*vs, n.stun_ip, n.stun_port[0]));
    if (!reply) {
        kestrin_gui_network_force_retry(
            vs, test_latency, N_("Network latency test failed to start.\nPlease check your connection and click Try Again."));
        return;
    }
    n.in_test = 1;
    kestrin_gui_network_set_status(vs, test_latency, status_testing, 33);
    json_ptr j = parse(reply);
    if (!j) {
        kestrin_gui_network_force_retry(
            vs, test_latency,
            N_("Network latency test start response was invalid.\nPlease check your connection and click Try Again."));
        return;
    }
    json_copy_int(&n.audio_port, "audio_port", j.get());
    json_copy_int(&n.video_port, "video_port", j.get());
    kestrin_gui_network_set_status(vs, test_latency, status_testing, 66);

    network_step& s = step_of(vs);
    s.target = checked_target(vs, "audio_port", n.audio_port);
    if (!s.target) {
        end_step(vs);
        kestrin_gui_network_force_retry(vs, test_latency, refused_test_destination);
        return;
    }
    s.out = new_udp_socket();
    if (!s.out) {
        end_step(vs);
        kestrin_gui_network_force_retry(
            vs, test_latency, N_("Network latency test failed to start.\nPlease check your connection and click Try Again."));
        return;
    }
    if (vs->agent && n.stream_id[0] > 0) {
        int port = get_selected_port(vs->agent, n.stream_id[0], &n.stun_socket[0], n.stun_ip);
        if (port) n.stun_port[0] = port;
    }
    s.in = ice_socket_dup(n.stun_socket[0]);
    if (s.in) {
        g_socket_set_blocking(s.in.get(), FALSE);
        s.readable = watch_readable(s.in.get(), latency_echo, vs);
    }
    latency_try(vs);
}

namespace {

void all_passed(kestrin_video_station* vs) {
    network& n = vs->net;
    n.all_pass = 1;
    network_elements& e = vs->g.network;
    e.move_on = util::GSourceId(g_timeout_add(results_shown_ms, move_on_after_results, vs));
    // Or at once, for someone who has read the results.
    if (e.box_actions && !e.btn_continue) {
        e.btn_continue = gtk_button_new_with_label(C_("button", "Continue"));
        kestrin_style_button(e.btn_continue, "myriad12");
        gtk_widget_set_size_request(e.btn_continue, 500, 70);
        g_signal_connect_after(e.btn_continue, "clicked", G_CALLBACK(clicked_continue), vs);
        gtk_box_pack_start(GTK_BOX(e.box_actions), e.btn_continue, FALSE, FALSE, 0);
        gtk_widget_show_all(vs->g.window.window);
        kestrin_set_default_button(e.btn_continue);
    }
}

// The latency test's end: a measured echo, or every try over without one.
void latency_judged(kestrin_video_station* vs) {
    network& n = vs->net;
    const int64_t latency = step_of(vs).latency;
    const int packet = step_of(vs).packet;
    end_step(vs);
    if (latency) {
        dbg("network::: latency results are %ld microseconds (packet %d)", static_cast<long>(latency), packet);
        n.latency_ms = static_cast<int>(latency / 1000);
        n.latency_us = latency;
        n.latency_pass = latency < latency_limit_us;
        set_figure(vs, test_latency, result_words(n.latency_pass ? delay_good : delay_slow, round_trip_text(latency)));
    } else {
        dbg("network::: latency never received");
    }

    if (n.latency_pass) {
        kestrin_gui_network_set_status(vs, test_latency, status_pass, 100);
        if (n.stun_pass && n.upload_pass && n.download_pass && n.latency_pass) all_passed(vs);
        else n.all_pass = 0;
        kestrin_send_results(vs);
        auto stop = send_stop(vs);
        if (!stop) dbg("network::: failed to stop echo test");
        dbg("vtest_stop response %s", stop ? log_text(*stop).c_str() : "");
    } else if (latency) {
        retry_with_figures(vs, test_latency,
                           N_("There is too much latency on your network.\n The maximum allowed is %d ms and you had %d "
                              "ms.\nPlease check your connection and click Try Again.\n%s"),
                           latency_limit_us / 1000, n.latency_ms);
    } else {
        retry_with_figures(vs, test_latency,
                           N_("The latency test failed to complete full round trip test.\nPlease check your connection "
                              "and click Try Again.\n%s"));
    }
}

}  // namespace

void kestrin_gui_network_clicked_retry(GtkWidget*, gpointer data) {
    auto* vs = station(data);
    dbg("network::: Network test retry.");
    // Must come before the reset: the stop reads the stream id from `net` to give the stream back
    // to the agent, and a cleared record would leave that stream and its socket open.
    kestrin_gui_network_stop(vs);
    vs->net = network{};
    vs->rflow = kestrin_flow_network;
}
