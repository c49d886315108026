// Echo test: camera and microphone go out as a visit's media would, come back from the
// server's echo service on the two ICE sockets and are shown beside the local preview.
#include "gui/echo.h"

#include "build_config.h"
#include "core/flow.h"
#include "gui/config.h"
#include "gui/page_util.h"
#include "gui/pages.h"
#include "gui/window.h"
#include "media/capture.h"
#include "media/devices.h"
#include "media/ice.h"
#include "media/receive.h"
#include "net/destination.h"
#include "net/http.h"
#include "net/requests.h"
#include "platform/platform.h"
#include "util/i18n.h"
#include "util/json.h"
#include "util/log.h"

namespace {

kestrin_video_station* station(gpointer data) { return static_cast<kestrin_video_station*>(data); }

// Gathering ends within about a second even when STUN does not answer (the agent's short
// time-out and three retransmissions); a stream that has no pair long after that never gets one.
constexpr int64_t port_wait_usecs = 10 * G_USEC_PER_SEC;

// How often the wait for a selected pair asks the agent.
constexpr guint port_poll_ms = 5;

void echo_ports_known(kestrin_video_station* vs);

// One look at the stream waited for: its selected pair, or the end of its wait. True while the
// wait goes on.
bool poll_port(kestrin_video_station* vs) {
    network& n = vs->net;
    echo_elements& e = vs->g.echo;
    NiceAgent* agent = vs->agent;
    const int i = e.wait_stream;
    const int stream = n.stream_id[i];
    if (agent && stream > 0 &&
        (n.stun_port[i] = get_selected_port(agent, stream, &n.stun_socket[i], n.stun_ip)) == 0) {
        if (g_get_monotonic_time() < e.wait_end) return true;
        dbg("echo   ::: e: stream %d has no selected pair after %d seconds", stream,
            static_cast<int>(port_wait_usecs / G_USEC_PER_SEC));
    }
    if (i == 0) {
        e.wait_stream = 1;
        e.wait_end = g_get_monotonic_time() + port_wait_usecs;
        return poll_port(vs);
    }
    return false;
}

gboolean port_poll_cb(gpointer data) {
    auto* vs = station(data);
    if (poll_port(vs)) return G_SOURCE_CONTINUE;
    vs->g.echo.port_wait.release();  // this source ends as it returns
    echo_ports_known(vs);
    return G_SOURCE_REMOVE;
}

void kestrin_attach_sink_widget(vid* v, void* data) {
    auto* vs = station(data);
    kestrin_place_sink_widget(vs->g.echo.widget_box, &vs->g.echo.da, v->widget_sink, vs->g.window.window);
}

GtkWidget* make_button(kestrin_video_station* vs, const char* text, GCallback handler, bool usable) {
    GtkWidget* b = gtk_button_new_with_label(text);
    gtk_widget_set_size_request(b, 200, -1);
    kestrin_style_button(b, "myriad14");
    gtk_widget_set_halign(b, GTK_ALIGN_CENTER);
    g_signal_connect_after(b, "clicked", handler, vs);
    gtk_widget_set_sensitive(b, usable);
    return b;
}

// The echo test's two ICE streams, given back to the agent once nothing reads them: each
// run (or retry) of the test would otherwise keep two more sockets for the rest of the run.
void give_back_streams(kestrin_video_station* vs) {
    network& n = vs->net;
    for (int i = 0; i < 2; i++) {
        if (vs->agent && n.stream_id[i] > 0) remove_rtp_stream(vs->agent, static_cast<unsigned>(n.stream_id[i]));
        n.stream_id[i] = 0;
        n.stun_socket[i] = nullptr;
    }
}

void end_test(kestrin_video_station* vs) {
    cam_delete(&vs->c);
    video_kill_pipeline(&vs->v);
    // With the receive pipeline gone nothing reads the echo sockets any more.
    give_back_streams(vs);
    vs->boot_step_completed = boot_network;
    kestrin_gui_echo_stop(vs);
    vs->rflow = kestrin_flow_boot;
}

// "Please wait." and, below it, what to check once the echo shows.
std::string echo_waiting_text() {
    std::string ask = _(config_text_echo_overlay);
    ask.erase(0, ask.find_first_not_of("\n "));
    return std::string(_("Please wait.")) + "\n \n" + ask;
}

}  // namespace

std::string kestrin_echo_help_uri() { return std::string("https://") + KESTRIN_HELP_HOST + "/index.php/kestrin-visitation"; }

void kestrin_gui_echo_start(kestrin_video_station* vs) {
    vs->v.custom_msg = _("Please wait.");
    kestrin_gui_config_make_widgets(vs, config_text_echo);
    vs->flow_check_pending = 1;
}

// The echo test starts in two steps on the main loop: the streams are made and their selected
// pairs awaited (polled every few milliseconds, each stream for at most port_wait_usecs); then
// echo_ports_known asks the server to echo and builds the page.
void kestrin_gui_echo_really_start(kestrin_video_station* vs) {
    network& n = vs->net;
    NiceAgent* agent = vs->agent ? vs->agent : get_agent(vs);
    give_back_streams(vs);  // a refused start's streams
    n.stream_id[0] = agent ? static_cast<int>(create_rtp_stream(agent)) : 0;
    n.stream_id[1] = agent ? static_cast<int>(create_rtp_stream(agent)) : 0;
    n.stun_port[0] = n.stun_port[1] = 0;
    echo_elements& e = vs->g.echo;
    e.wait_stream = 0;
    e.wait_end = g_get_monotonic_time() + port_wait_usecs;
    if (!poll_port(vs)) {
        echo_ports_known(vs);
        return;
    }
    e.port_wait = util::GSourceId(g_timeout_add(port_poll_ms, port_poll_cb, vs));
}

namespace {

void echo_ports_known(kestrin_video_station* vs) {
    network& n = vs->net;
    NiceAgent* agent = vs->agent;
    dbg("echo   ::: STUN port[0] %d", n.stun_port[0]);
    dbg("echo   ::: STUN port[1] %d", n.stun_port[1]);
    if (n.stream_id[0] > 0 && n.stream_id[1] > 0 && (n.stun_port[0] == 0 || n.stun_port[1] == 0)) {
        // A stream that never got its pair has no address to tell the server: start again,
        // on fresh streams.
        vs->rflow = kestrin_flow_echo_start;
        return;
    }

    auto reply = http::get(req::vtest_echo(*vs, n.stun_ip, n.stun_port[0], n.stun_port[1]));
    if (!reply) {
        dbg("echo   ::: failed to send vtest_echo");
        vs->rflow = kestrin_flow_echo_start;
        return;
    }
    json_ptr j(json_parse(reply->c_str()));
    if (!j) {
        vs->rflow = kestrin_flow_echo_start;
        return;
    }
    int rc = 0;
    json_copy_int(&rc, "return_code", j.get());
    if (rc != 0) {
        dbg("echo   ::: vtest_echo error");
        dbg("response: %s", log_text(*reply).c_str());
        vs->rflow = kestrin_flow_echo_start;
        return;
    }

    n.in_test = 1;
    json_copy_int(&n.audio_port, "audio_port", j.get());
    json_copy_int(&n.video_port, "video_port", j.get());
    dbg("echo   ::: vtest_echo response %s", log_text(*reply).c_str());
    dbg("echo   ::: audio port: %d", n.audio_port);
    dbg("echo   ::: video port: %d", n.video_port);

    auto video_checked = checked_media_destination(vs->chost, "echo   ::: ", "video_port", vs->chost, n.video_port);
    auto audio_checked = checked_media_destination(vs->chost, "echo   ::: ", "audio_port", vs->chost, n.audio_port);
    if (!video_checked || !audio_checked) {
        // Nothing is sent; the server stops echoing and the user learns why on the error page.
        http::get(req::vtest_stop(*vs));
        n.in_test = 0;
        vs->g.msg = _("The echo test cannot run: the server named a destination that is not allowed.");
        vs->rflow = kestrin_flow_error;
        return;
    }
    std::string video_client = *video_checked;
    std::string audio_client = *audio_checked;
    dbg("echo   ::: video client %s", video_client.c_str());
    dbg("echo   ::: audio client %s", audio_client.c_str());
    dbg("echo   ::: listening for video on port %d", n.stun_port[1]);
    dbg("echo   ::: listening for audio on port %d", n.stun_port[0]);
    dbg("echo   ::: using speaker %s from config", vs->selected_spk_id ? vs->selected_spk_id->c_str() : "(none)");
    dbg("echo   ::: using mic %s from config", vs->selected_mic_id ? vs->selected_mic_id->c_str() : "(none)");
    dbg("echo   ::: using camera %d from config", vs->selected_cam_id);
    dbg("echo   ::: echo start");

    // The capture pipeline reads its destinations only while it is set up.
    auto saved_audio = vs->c.audio_clients;
    auto saved_video = vs->c.video_clients;
    vs->c.audio_clients = audio_client;
    vs->c.video_clients = video_client;
    if (vs->selected_mic_id) vs->c.selected_mic_id = vs->selected_mic_id;
    if (vs->selected_spk_id) vs->v.selected_spk_id = vs->selected_spk_id;
    start_local_loop(&vs->c, &vs->v);
    if (vs->selected_cam_id >= 0) set_cam(vs->selected_cam_id, &vs->c);
    vs->c.audio_clients = saved_audio;
    vs->c.video_clients = saved_video;

    receive_echo(&vs->v, agent, n.stream_id, n.stun_port, n.stun_socket);

    vs->flow_on_state_room = kestrin_flow_enable_next_button;
    vs->flow_on_state_room_local = 1;
    vs->flow_on_state_room_kestrin = 1;

    echo_elements& e = vs->g.echo;
    GtkBox* area = GTK_BOX(vs->g.window.vbox);
    e.logo = kestrin_banner_new(kestrin_data_path(vs, "header.png"));
    gtk_box_pack_start(area, e.logo, FALSE, FALSE, 20);
    e.widget_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_pack_start(area, e.widget_box, TRUE, TRUE, 0);
    video_new_pipeline_cb = kestrin_attach_sink_widget;
    // Until the echo arrives its tile waits, and the user reads there what to look for.
    vs->v.custom_msg = echo_waiting_text();
    video_init_pipeline_extra(&vs->v, vs);
    // The same words under the video, where they stay once the echo covers the tile.
    e.lbl_words = kestrin_video_words_new(*vs->v.custom_msg);
    gtk_box_pack_start(area, e.lbl_words, FALSE, FALSE, 0);

    e.box_buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_set_homogeneous(GTK_BOX(e.box_buttons), TRUE);
    // Continue waits for the echo, which confirms the test; Help is usable from the start, so
    // that a user whose echo never comes back still has a way on.
    e.btn_continue = make_button(vs, C_("button", "Continue"), G_CALLBACK(kestrin_gui_echo_clicked_continue), false);
    e.btn_help = make_button(vs, C_("button", "Help"), G_CALLBACK(kestrin_gui_echo_clicked_help), true);
    gtk_box_pack_start(area, e.box_buttons, FALSE, FALSE, 10);
    gtk_box_pack_start(GTK_BOX(e.box_buttons), e.btn_continue, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(e.box_buttons), e.btn_help, TRUE, TRUE, 0);
    gtk_widget_show_all(vs->g.window.window);
}

}  // namespace

void kestrin_gui_echo_clicked_continue(GtkWidget*, gpointer data) {
    auto* vs = station(data);
    dbg("echo   ::: Clicked continue");
    auto reply = http::get(req::vtest_stop(*vs));
    if (!reply) dbg("echo   ::: Failed to get response from vproxy (vtest_end)");
    vs->net.in_test = 0;
    dbg("echo   ::: vtest_stop response %s", reply ? log_text(*reply).c_str() : "");
    end_test(vs);
}

void kestrin_gui_echo_clicked_help(GtkWidget*, gpointer data) {
    auto* vs = station(data);
    dbg("echo   ::: Clicked help");
    end_test(vs);
    std::string uri = kestrin_echo_help_uri();
    dbg("echo   ::: Going to %s", uri.c_str());
    if (!platform::open_uri(uri)) dbg("echo   ::: w: no handler opened %s", uri.c_str());
}

void kestrin_gui_echo_stop(kestrin_video_station* vs) {
    echo_elements& e = vs->g.echo;
    e.port_wait.reset();  // a start still waiting for its pairs goes no further
    if (!e.logo) return;
    kestrin_gui_destroy(&e.logo);
    kestrin_gui_destroy(&e.da);
    kestrin_gui_destroy(&e.widget_box);
    kestrin_gui_destroy(&e.btn_continue);
    kestrin_gui_destroy(&e.btn_help);
    kestrin_gui_destroy(&e.box_buttons);
    kestrin_gui_destroy(&e.lbl_words);
    e = echo_elements{};
}
