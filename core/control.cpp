#include "core/control.h"

#include <cstdio>
#include <cstring>

#include "core/flow.h"
#include "gui/pages.h"
#include "media/capture.h"
#include "media/ice.h"
#include "net/destination.h"
#include "net/http.h"
#include "net/longpoll.h"
#include "net/requests.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/wake.h"

namespace {
// The complete reply text being read.
std::string response;

void pull_in_stun_deadline(kestrin_video_station* vs, int32_t deadline) {
    // Only a pending deadline is moved; with none pending nothing changes.
    if (vs->v.stun_deadline > deadline) vs->v.stun_deadline = deadline;
}

// A refused visit_info ends on the error page; outside a visit screen the poll stops too, so
// the same message is not taken up again behind the error page. A running visit keeps its
// earlier, checked destinations (an error never interrupts a visit screen).
void refuse_visit(kestrin_video_station* vs) {
    if (vs->lastrflow == kestrin_flow_video_lobby || vs->lastrflow == kestrin_flow_video_room) return;
    vs->lp_state = lp_disconnected;
    vs->rflow = kestrin_flow_error;
}

void handle_server_message(kestrin_video_station* vs, const json_node* jnp, const std::string& whole) {
    int return_code = 0;
    json_copy_int(&return_code, "return_code", jnp);
    if (return_code == 8051 || return_code == 8055) {
        vs->lp_state = lp_disconnected;
        vs->g.interstitial.msg = return_code == 8051
                                     ? "Visit not found."
                                     : "You are too early.\nPlease try again closer to\nyour scheduled visit.";
        vs->rflow = kestrin_flow_end_reason;
        return;
    }
    if (return_code != 0) {
        vs->lp_state = lp_disconnected;
        const char* text = json_get_string("return_text", jnp);
        dbg("Response ... %s", whole.c_str());
        dbg("kestrin::: vser return error code(%d): '%s'", return_code, text ? text : "(null)");
        if (text)
            vs->g.msg = text;
        else
            vs->g.msg.reset();
        vs->rflow = kestrin_flow_error;
        return;
    }

    const char* action = json_get_string("action", jnp);
    if (!action) {
        dbg("kestrin::: no action returned");
        return;
    }
    dbg("kestrin::: action: %s", action);
    if (std::strcmp(action, "visit_info") == 0) {
        int was_running = vs->start_timer == 1;
        dbg("kestrin::: Timer is currently %s with %d seconds left", was_running ? "running" : "off", vs->time_left);
        if (visit_info(vs, jnp) == 0 && vs->lastrflow != kestrin_flow_video_room &&
            vs->lastrflow != kestrin_flow_error && vs->lastrflow != kestrin_flow_video_lobby)
            vs->rflow = kestrin_flow_rules;
        // A visit_info re-bases the clock without starting or stopping it.
        vs->start_timer = was_running ? 1 : 0;
        dbg("kestrin::: Timer is currently %s with %d seconds left", vs->start_timer ? "running" : "off",
            vs->time_left);
    } else if (std::strcmp(action, "verify_start") == 0) {
        pull_in_stun_deadline(vs, util::now_secs() + 1);
    } else if (std::strcmp(action, "visit_start") == 0) {
        int seconds = 0;
        json_copy_int(&seconds, "seconds", jnp);
        dbg("kestrin::: Visit start.  Updating remaining duration to %d seconds at starting timer", seconds);
        vs->time_left = seconds;
        vs->time_left_at = util::now_secs();
        vs->start_timer = 1;
        pull_in_stun_deadline(vs, vs->time_left_at + 1);
    } else if (std::strcmp(action, "visit_stop") == 0) {
        kestrin_gui_video_stop(vs);
        cam_delete(&vs->c);
        vs->start_timer = 0;
        const char* reason = json_get_string("reason", jnp);
        vs->g.interstitial.msg = (reason && *reason) ? reason : "Shutting down.";
        vs->rflow = kestrin_flow_end_reason;
    } else if (std::strcmp(action, "overlay_text") == 0) {
        const char* text = json_get_string("text", jnp);
        if (text)
            cam_overlay_text(&vs->c, text);
        else
            dbg("e: text not found in action=overlay_text");
    }
}
}  // namespace

std::string secs2human(const char* prefix, int seconds) {
    if (seconds < 0) return "00:00";
    int days = seconds / 86400;
    int hours = (seconds % 86400) / 3600;
    int minutes = (seconds % 3600) / 60;
    int secs = seconds % 60;
    char dpart[32] = "", hpart[32] = "";
    if (days > 0) std::snprintf(dpart, sizeof dpart, "%dd ", days);
    if (hours > 0 || days > 0) std::snprintf(hpart, sizeof hpart, "%dh ", hours);
    char out[1000];
    std::snprintf(out, sizeof out, "%s%s%s%02dm %02ds", prefix ? prefix : "", dpart, hpart, minutes, secs);
    return out;
}

int visit_info(kestrin_video_station* vs, const json_node* jnp) {
    int return_code = 0;
    json_copy_int(&return_code, "return_code", jnp);
    if (return_code != 0) {
        const char* text = json_get_string("return_text", jnp);
        dbg("kestrin::: server return error code (%d): '%s'", return_code, text ? text : "(null)");
        if (text)
            vs->g.msg = text;
        else
            vs->g.msg.reset();
        return -1;
    }
    char audio_host[100], video_host[100];
    json_copy_string(audio_host, sizeof audio_host, "audio_host", jnp);
    json_copy_string(video_host, sizeof video_host, "video_host", jnp);
    vs->csn = 0;
    json_copy_int(&vs->csn, "csn", jnp);
    dbg("kestrin::: csn %d", vs->csn);
    vs->time_left = 0;
    json_copy_int(&vs->time_left, "seconds", jnp);
    vs->time_left_at = util::now_secs();
    vs->start_timer = 0;
    if (audio_host[0] && video_host[0]) {
        // Nothing is sent anywhere the check refuses; the senders get the checked addresses.
        auto audio = checked_media_destination(vs->chost, "kestrin::: ", "audio_host", audio_host);
        auto video = audio ? checked_media_destination(vs->chost, "kestrin::: ", "video_host", video_host)
                           : std::nullopt;
        if (!audio || !video) {
            vs->g.msg = "The server named a media destination that is not allowed.\nThe visit cannot start.";
            refuse_visit(vs);
            return -1;
        }
        dbg("kestrin::: Server issued send hosts %s/%s with duration %d", audio->c_str(), video->c_str(),
            vs->time_left);
        vs->c.audio_clients = *audio;
        vs->c.video_clients = *video;
        vs->g.msg.reset();
        return 0;
    }
    dbg("kestrin::: f: invalid ports returned from server.");
    vs->g.msg = "Server returned a partially bad response.";
    return -1;
}

void main_step(kestrin_video_station* vs) {
    if (get_data_waiting() == 0 || memblock_len(async_chunk_gl) == 0) {
        flow_step(vs);
        return;
    }
    // Unread text waits, even an incomplete reply: the poll is alive.
    long_poll_t = util::now_secs();

    std::string text = memblock_peek(async_chunk_gl);
    std::size_t open = text.find('{');
    if (open == std::string::npos) {
        set_data_waiting(0);
        memblock_take(async_chunk_gl);
        return;
    }
    if (!closed_json_object(text.c_str() + open)) {
        debug(D_VERBOSE, "received only partial json; will wait for more");
        flow_step(vs);
        return;
    }
    response = text;
    set_data_waiting(0);
    memblock_take(async_chunk_gl);
    debug(D_VERBOSE, "http_response: %s", response.c_str());

    const char* pos = response.c_str() + response.find('{');
    while (json_ptr jnp{json_parse_stream(&pos)}) {
        handle_server_message(vs, jnp.get(), response);
        // A further reply in the same chunk is handled at once, not after the next event.
        if (pos && std::strchr(pos, '{')) kestrin_wake_main();
        flow_step(vs);
    }
}

namespace {
bool login_pumped(const kestrin_video_station* vs) {
    return (vs->lp_state == lp_connecting || vs->lp_state == lp_connected) && !vs->authcode.empty();
}
}  // namespace

void control_login_pump(kestrin_video_station* vs) {
    // Pumped on every pass: passes run only when something happened, and the poll's socket
    // is one of the things that wake them.
    if (!login_pumped(vs)) return;

    long_poll_liveness();
    std::string action = req::visit_login_action(*vs);
    int rc = curl_poll(vs->chost.c_str(), vs->cport, "/vproxy", action.c_str());
    if (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT) {
        char msg[1000];
        std::snprintf(msg, sizeof msg, "%s:%d\n%s", vs->chost.c_str(), vs->cport,
                      curl_easy_strerror(static_cast<CURLcode>(rc)));
        vs->g.msg = msg;
        if (vs->lastrflow != kestrin_flow_video_lobby && vs->lastrflow != kestrin_flow_video_room)
            vs->rflow = kestrin_flow_error;
        // With the code gone, the login does not resume in this run.
        vs->authcode.wipe();
        vs->lp_state = lp_disconnected;
    }
}

int64_t control_login_due_in(const kestrin_video_station* vs) {
    return login_pumped(vs) ? long_poll_due_in() : -1;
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
    get(req::visit_remote_ports(*vs, aaddr, aport, vaddr, vport));
    vs->v.negotiated = 1;
}
