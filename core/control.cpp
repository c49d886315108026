#include "core/control.h"

#include <cstdio>
#include <cstring>

#include <gio/gio.h>

#include "core/flow.h"
#include "core/messages.h"
#include "gui/pages.h"
#include "media/capture.h"
#include "media/ice.h"
#include "net/http.h"
#include "net/longpoll.h"
#include "net/requests.h"
#include "util/clock.h"
#include "util/i18n.h"
#include "util/log.h"
#include "util/wake.h"

namespace {
// The complete reply text being read.
std::string response;

// After each server message: what it asks of the pages and pipelines, then one flow pass.
void after_server_message(kestrin_video_station* vs, const server_effects& fx) {
    if (fx.stop_visit) {
        kestrin_gui_video_stop(vs);
        cam_delete(&vs->c);
        set_microphone_muted(&vs->c, false);  // a mute belongs to the visit it was chosen in
    }
    if (fx.overlay) {
        cam_overlay_text(&vs->c, fx.overlay->c_str());
        kestrin_gui_video_show_overlay(vs, fx.overlay->c_str());
    }
    // A further reply in the same chunk is handled at once, not after the next event.
    if (fx.more) kestrin_wake_main();
    flow_step(vs);
}

// The poll was lost while the visit runs: say so on the visit page and keep trying.
void control_poll_lost(kestrin_video_station* vs) {
    dbg("control::: w: Lost the facility's long poll; reconnecting in %d seconds.",
        long_poll_holdoff_secs(long_poll_failures()));
    if (!vs->lp_reconnecting) {
        vs->lp_reconnecting = 1;
        kestrin_gui_video_show_reconnecting(vs);
    }
}

// The server answers a poll again: the notice goes.
void control_poll_back(kestrin_video_station* vs) {
    dbg("control::: Reconnected to the facility.");
    vs->lp_reconnecting = 0;
    kestrin_gui_video_show_reconnecting(vs);
}

// The very first login found no server: the error page, and the login stops until Join is
// pressed again. The code stays, so that Join works.
void control_login_unreachable(kestrin_video_station* vs, int rc) {
    dbg("f: Unrecoverable failure. cURL error: %s", curl_easy_strerror(static_cast<CURLcode>(rc)));
    char msg[1000];
    std::snprintf(msg, sizeof msg, "%s:%d\n%s", vs->chost.c_str(), vs->cport,
                  curl_easy_strerror(static_cast<CURLcode>(rc)));
    vs->g.msg = msg;
    if (vs->lastrflow != kestrin_flow_video_lobby && vs->lastrflow != kestrin_flow_video_room)
        vs->rflow = kestrin_flow_error;
    vs->lp_state = lp_disconnected;
}

// What one pump's result means for the login.
void control_poll_result(kestrin_video_station* vs, int rc) {
    if (rc != 0) {
        // Once the visit exists on the server, every failure is an outage to ride out.
        if (vs->visit_info_seen)
            control_poll_lost(vs);
        else if (long_poll_unreachable(rc))
            control_login_unreachable(vs, rc);
        return;
    }
    if (vs->lp_reconnecting && long_poll_answered()) control_poll_back(vs);
}
}  // namespace

std::string secs2human(const char* prefix, int seconds) {
    if (seconds < 0) return "00:00";
    int days = seconds / 86400;
    int hours = (seconds % 86400) / 3600;
    int minutes = (seconds % 3600) / 60;
    int secs = seconds % 60;
    char dpart[64] = "", hpart[64] = "", mspart[64] = "";
    /* TRANSLATORS: the time left of a visit is written "1d 2h 05m 00s": days, hours,
       minutes and seconds, each a number and a short unit. Keep the blank at the end of the
       days and the hours. */
    if (days > 0) std::snprintf(dpart, sizeof dpart, C_("time left", "%dd "), days);
    if (hours > 0 || days > 0) std::snprintf(hpart, sizeof hpart, C_("time left", "%dh "), hours);
    /* TRANSLATORS: minutes and seconds of the time left, as in "05m 00s". */
    std::snprintf(mspart, sizeof mspart, C_("time left", "%02dm %02ds"), minutes, secs);
    char out[1000];
    std::snprintf(out, sizeof out, "%s%s%s%s", prefix ? prefix : "", dpart, hpart, mspart);
    return out;
}

void main_step(kestrin_video_station* vs) {
    if (get_data_waiting() == 0 || memblock_len(long_poll.async_chunk_gl) == 0) {
        flow_step(vs);
        return;
    }
    // Unread text waits, even an incomplete reply: the poll is alive.
    long_poll.long_poll_t = util::now_secs();

    lp_frame f = long_poll_take(&response);
    if (f == lp_frame::no_brace) return;
    if (f != lp_frame::complete) {
        debug(D_VERBOSE, "received only partial json; will wait for more");
        flow_step(vs);
        return;
    }
    debug(D_VERBOSE, "http_response: %s", log_text(response).c_str());

    server_messages_apply(vs, response, after_server_message);
}

namespace {
bool login_pumped(const kestrin_video_station* vs) {
    return (vs->lp_state == lp_connecting || vs->lp_state == lp_connected) && !vs->authcode.empty();
}
}  // namespace

void control_login_pump(kestrin_video_station* vs) {
    static int last_state = lp_disconnected;
    int state = vs->lp_state;
    bool joined = last_state == lp_disconnected && state != lp_disconnected;
    last_state = state;
    // A new Join tries at once, whatever earlier logins failed.
    if (joined) long_poll_reset_failures();
    // Pumped on every pass: passes run only when something happened, and the poll's socket
    // is one of the things that wake them.
    if (!login_pumped(vs)) return;

    if (long_poll_liveness() && vs->visit_info_seen) control_poll_lost(vs);
    std::string action = req::visit_login_action(*vs);
    int rc = curl_poll(vs->chost.c_str(), vs->cport, "/vproxy", action.c_str());
    control_poll_result(vs, rc);
}

int64_t control_login_due_in(const kestrin_video_station* vs) {
    return login_pumped(vs) ? long_poll_due_in() : -1;
}

namespace {
// A network that comes back (an interface up again, a route) is tried at once rather than at
// the end of a hold-off that has grown while it was away.
void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
    auto* vs = static_cast<kestrin_video_station*>(data);
    if (!available || !vs->media_reconnecting) return;
    const int32_t now = util::now_secs();
    if (vs->v.stun_deadline > now) {
        dbg("control::: A network is back; trying the visit's media now.");
        vs->v.stun_deadline = now;
    }
}
}  // namespace

void control_media_watch(kestrin_video_station* vs) {
    const int out = vs->v.ice_failures > 0 ? 1 : 0;
    if (out == vs->media_reconnecting) return;
    vs->media_reconnecting = out;
    if (out) {
        dbg("control::: w: The visit's media has no network; reconnecting.");
        GNetworkMonitor* monitor = g_network_monitor_get_default();
        auto match = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_FUNC | G_SIGNAL_MATCH_DATA);
        if (!g_signal_handler_find(monitor, match, 0, 0, nullptr, reinterpret_cast<gpointer>(on_network_changed), vs))
            g_signal_connect(monitor, "network-changed", G_CALLBACK(on_network_changed), vs);
    } else {
        dbg("control::: The visit's media has a network again.");
    }
    kestrin_gui_video_show_reconnecting(vs);
}

void control_report_ports(kestrin_video_station* vs) {
    if (vs->v.negotiated != 0) return;
    unsigned vstream = vs->v.nice_stream[0].load();
    unsigned astream = vs->v.nice_stream[1].load();
    if (!vstream || !astream) return;
    if (vs->lp_state != lp_connecting && vs->lp_state != lp_connected) return;

    char vaddr[80] = "", aaddr[80] = "";
    int vport = get_selected_port(vs->v.agent, vstream, nullptr, vaddr);
    if (!vport) return;
    int aport = get_selected_port(vs->v.agent, astream, nullptr, aaddr);
    if (!aport) return;
    dbg("sending visit_remote_ports %d/%d", aport, vport);
    http::get(req::visit_remote_ports(*vs, aaddr, aport, vaddr, vport));
    vs->v.negotiated = 1;
}
