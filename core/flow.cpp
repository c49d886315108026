#include "core/flow.h"

#include <algorithm>

#include "core/control.h"
#include "core/version_check.h"
#include "gui/pages.h"
#include "gui/quiet_label.h"
#include "gui/window.h"
#include "media/capture.h"
#include "media/ice.h"
#include "media/receive.h"
#include "net/http.h"
#include "net/requests.h"
#include "platform/platform.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/log.h"
#include "util/wake.h"

namespace {
int32_t last_secs = 0;
int32_t about_last = 0;

void refresh_time_left(kestrin_video_station* vs) {
    GtkWidget* lbl = vs->g.visit.lbl_duration;
    if (!lbl) return;
    int remaining = vs->start_timer == 0 ? vs->time_left : vs->time_left - (util::now_secs() - vs->time_left_at);
    kestrin_quiet_label_set_text(lbl, secs2human("", remaining).c_str());
    kestrin_gui_video_time_left_said(vs, remaining);
    kestrin_del_style(lbl, "lbl_darkred", 0);
    kestrin_del_style(lbl, "lbl_orange", 0);
    kestrin_del_style(lbl, "lbl_black", 0);
    if (remaining < -14) {
        // Removing the visit screen clears the label, so this is requested once.
        vs->rflow = kestrin_flow_end_call;
    } else if (remaining <= 60) {
        kestrin_add_style(lbl, "lbl_darkred", 0);
    } else if (remaining <= 180) {
        kestrin_add_style(lbl, "lbl_orange", 0);
    } else {
        kestrin_add_style(lbl, "lbl_black", 0);
    }
}

// Microseconds until this pass's own work is next due: 0 when it is due now (a chained flow,
// a requested rebuild), -1 when only an event can bring any.
int64_t pass_due_in(const kestrin_video_station* vs) {
    if (vs->rflow || vs->v.needs_reset) return 0;
    int64_t due = -1;
    auto take = [&](int64_t in) {
        if (in >= 0) due = due < 0 ? in : std::min(due, in);
    };
    // The time-left label changes with every wall-clock second.
    GtkWidget* lbl = vs->g.visit.lbl_duration;
    if (lbl) {
        int64_t now = util::now_usecs();
        int64_t next = (int64_t(last_secs) + 1) * G_USEC_PER_SEC;
        take(now >= next ? 0 : next - now + 1000);
    }
    take(video_step_due_in(&vs->v));
    take(control_login_due_in(vs));
    return due;
}

void leave_flow(kestrin_video_station* vs) {
    switch (vs->lastrflow) {
    case kestrin_flow_boot:
        kestrin_gui_boot_stop(vs);
        break;
    case kestrin_flow_video_lobby:
    case kestrin_flow_video_room:
        if (vs->rflow == kestrin_flow_error) {
            // An error never interrupts a visit screen.
            dbg("kestrin::: e: error message during video.  Error is: %s\n", vs->g.msg ? log_text(*vs->g.msg).c_str() : "");
            vs->g.msg.reset();
            vs->rflow = 0;
        } else {
            kestrin_gui_video_stop(vs);
        }
        break;
    case kestrin_flow_end_reason:
        kestrin_gui_video_reason_stop(vs, 1);
        platform::exit_process(0);
    case kestrin_flow_rules:
        kestrin_gui_video_reason_stop(vs, 1);
        break;
    case kestrin_flow_error:
        kestrin_gui_error_stop(vs);
        break;
    case kestrin_flow_version_check_run:
        kestrin_gui_version_stop(vs);
        break;
    case kestrin_flow_upgrade:
        kestrin_gui_upgrade_stop(vs);
        break;
    default:
        break;
    }
    vs->lastrflow = 0;
}

void enter_run_cam(kestrin_video_station* vs) {
    start_local_loop(&vs->c, &vs->v);
    vs->v.s2.audioasvideo = 0;
    vs->v.cam_running = 1;
    vs->c.running = 1;
    video_clean_pipeline(&vs->v);
    dbg("kestrin::: cam started up.");
    vs->rflow = kestrin_flow_video_lobby;
}

void enter_rules(kestrin_video_station* vs) {
    vs->rflow = 0;
    vs->state_secs = 0;
    // The visit's pictures will be decoded soon: the decoder loads while the rules are read.
    video_preload_decoder();
    std::optional<std::string> reply = http::get(req::visit_rules(*vs));
    if (!reply) {
        dbg("kestrin::: w: Visit rules empty response\n");
        enter_run_cam(vs);
        return;
    }
    std::size_t open = reply->find('{');
    if (open == std::string::npos) {
        enter_run_cam(vs);
        return;
    }
    const char* pos = reply->c_str() + open;
    json_ptr jnp(json_parse_stream(&pos));
    if (!jnp) {
        enter_run_cam(vs);
        return;
    }
    int return_code = 0;
    json_copy_int(&return_code, "return_code", jnp.get());
    if (return_code != 0) {
        dbg("kestrin::: return code %d on visit rules", return_code);
        return;
    }
    const char* rules = json_get_string("visit_rules", jnp.get());
    if (rules && *rules) {
        dbg("kestrin::: visit rules: %s\n", log_text(rules).c_str());
        vs->g.interstitial.msg = rules;
        kestrin_gui_video_rules_start(vs);
        return;
    }
    enter_run_cam(vs);
}

[[noreturn]] void unhandled_flow() {
    dbg("kestrin::: f: unhandled flow");
    platform::exit_process(-1);
}

void enter_flow(kestrin_video_station* vs) {
    vs->lastrflow = vs->rflow;
    dbg("kestrin::: New flow %d", vs->rflow);
    if (verbose_mode) {
        const char* name = kestrin_flow_name(vs->rflow);
        dbg("kestrin::: New flow is %s", name ? name : "unknown");
    }
    switch (vs->rflow) {
    case kestrin_flow_boot:
        vs->rflow = 0;
        kestrin_gui_boot_start(vs);
        break;
    case kestrin_flow_config:
        vs->rflow = 0;
        kestrin_gui_config_start(vs);
        break;
    case kestrin_flow_network:
        vs->rflow = 0;
        kestrin_gui_network_start(vs);
        vs->rflow = kestrin_flow_stun_start;
        break;
    case kestrin_flow_run_cam:
        enter_run_cam(vs);
        break;
    case kestrin_flow_end_call:
        kestrin_gui_video_stop(vs);
        cam_delete(&vs->c);
        // A mute belongs to the visit it was chosen in.
        set_microphone_muted(&vs->c, false);
        http::get(req::visit_end(*vs));
        kestrin_gui_video_reason_start(vs);
        vs->rflow = 0;
        break;
    case kestrin_flow_video_lobby:
    case kestrin_flow_video_room:
        vs->rflow = 0;
        if (!vs->v.agent) vs->v.agent = get_agent(vs);
        vs->v.custom_msg.reset();
        cam_restart(&vs->c);
        kestrin_gui_video_start(vs);
        vs->state_secs = 0;
        break;
    case kestrin_flow_end_reason:
        kestrin_gui_video_reason_start(vs);
        vs->rflow = 0;
        break;
    case kestrin_flow_rules:
        enter_rules(vs);
        break;
    case kestrin_flow_error: {
        vs->rflow = 0;
        kestrin_gui_error_start(vs);
        vs->g.msg.reset();
        // Each entry starts its own one-shot timer; leaving the page earlier does not cancel it.
        vs->g.timeout = g_timeout_add(5000, kestrin_error_timeout, vs);
        dbg("kestrin::: flow error handling");
        break;
    }
    case kestrin_flow_upgrade:
        vs->rflow = 0;
        // The download and the install run from the main loop; the process ends with the
        // installer's end, the browser, the window's close or a fatal dialog.
        kestrin_gui_upgrade_start(vs);
        break;
    case kestrin_flow_version_check:
        kestrin_gui_version_start(vs);
        vs->rflow = kestrin_flow_version_check_run;
        // Draw the notice before the blocking request.
        vs->flow_check_pending = 1;
        break;
    case kestrin_flow_version_check_run:
        vs->rflow = 0;
        version_check_run(vs);
        break;
    case kestrin_flow_stun_start:
        get_agent(vs);
        kestrin_gui_network_stun_start(vs);
        vs->rflow = 0;
        break;
    case kestrin_flow_latency_stop:
        dbg("kestrin::: Network tests done");
        kestrin_gui_network_stop(vs);
        vs->rflow = kestrin_flow_echo_start;
        break;
    case kestrin_flow_echo_start:
        dbg("kestrin::: Starting echo test");
        kestrin_gui_echo_start(vs);
        vs->rflow = 0;
        break;
    case kestrin_flow_enable_next_button:
        kestrin_gui_config_enable_next(vs);
        vs->rflow = 0;
        break;
    default:
        unhandled_flow();
    }
}
}  // namespace

NiceAgent* get_agent(kestrin_video_station* vs) {
    if (!vs->agent) {
        vs->agent = create_agent(vs->chost.c_str(), 3478, g_main_context_default());
        if (!vs->agent) dbg("e: failed to create NiceAgent");
        // A machine without any network cannot test or join: say so, instead of vanishing. Once
        // the visit exists on the server, a network that went away is an outage: the receive
        // side tries again, and the visit page says it is reconnecting.
        ice_set_no_network_handler(
            [](void* data) {
                auto* vs = static_cast<kestrin_video_station*>(data);
                if (vs->visit_info_seen) {
                    dbg("kestrin::: w: No network for the visit's media; it is tried again.");
                    return;
                }
                kestrin_gui_fatal(vs, 1, no_network_message);
            },
            vs);
    }
    return vs->agent;
}

gboolean kestrin_error_timeout(gpointer data) {
    auto* vs = static_cast<kestrin_video_station*>(data);
    vs->rflow = kestrin_flow_boot;
    return FALSE;
}

void about_every_second(kestrin_video_station* /*vs*/, int32_t secs) {
    if (secs - about_last > 60) about_last = secs;
}

void flow_step(kestrin_video_station* vs) {
    video_step_extra(&vs->v, vs);

    if (vs->flow_check_pending) {
        kestrin_gui_flush();
        vs->flow_check_pending = 0;
    } else {
        // Sleeps until a window event, the long poll's socket, a timer that feeds the flows,
        // a deadline of this pass or a streaming thread's wake; due work does not wait.
        int64_t due = pass_due_in(vs);
        kestrin_wake_after(due);
        gtk_main_iteration_do(due != 0);
    }

    // The deferred flow waits for the local picture and, on a page that tests the looped-back
    // or echoed stream as well, for that stream too.
    const bool room_ready = vs->flow_on_state_room_local == 1 && vs->v.s1.state == stream_state::running &&
                            (vs->flow_on_state_room_kestrin != 1 || vs->v.s2.state == stream_state::running);
    if (vs->flow_on_state_room && vs->rflow == 0 && room_ready) {
        vs->rflow = vs->flow_on_state_room;
        vs->flow_on_state_room = 0;
        vs->flow_on_state_room_local = 0;
        vs->flow_on_state_room_kestrin = 0;
    }

    int32_t now = util::now_secs();
    if (now > last_secs) {
        last_secs = now;
        about_every_second(vs, now);
        refresh_time_left(vs);
    }

    if (vs->lastrflow && vs->rflow) leave_flow(vs);
    if (vs->rflow) enter_flow(vs);

    control_login_pump(vs);
    control_report_ports(vs);
    control_media_watch(vs);
}
