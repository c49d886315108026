/*
 * Turns the JSON messages of a server reply into changes of the station record.
 * server_messages_apply parses the reply message by message, server_message_apply sorts out error
 * codes and dispatches on "action", and visit_info checks and stores the media destinations and
 * the clock. Page changes are requested through rflow with their text in g.msg or
 * g.interstitial.msg, while stopping the visit and drawing an overlay go back to the caller as
 * server_effects. The clock is three fields set together: time_left, time_left_at (when that value
 * was taken) and start_timer.
 */
#include "core/messages.h"

#include <cmath>
#include <cstring>

#include "net/destination.h"
#include "util/clock.h"
#include "util/i18n.h"
#include "util/log.h"

const char* const visit_info_incomplete_text =
    N_("The facility sent incomplete visit details, so the visit cannot start.\n"
       "Please try again later.");

namespace {
std::optional<std::string> check_with_this_machine(const std::string& chost, const char* key, const char* text) {
    return checked_media_destination(chost, "kestrin::: ", key, text);
}
}  // namespace

destination_check_fn visit_destination_check = check_with_this_machine;

namespace {
// Moves the deadline earlier, never later: with now at 100 and a deadline of 130 pending, asking
// for 101 gives 101, while a pending 100 stays.
void pull_in_stun_deadline(kestrin_video_station* vs, int32_t deadline) {
    // Only a pending deadline is moved; with none pending nothing changes.
    if (vs->v.stun_deadline > deadline) vs->v.stun_deadline = deadline;
}

int read_seconds(const json_node* jnp) {
    double d = 0;
    json_copy_double(&d, "seconds", jnp);
    return visit_seconds(d);
}

// Spelled-out ASCII ranges keep the answer independent of the locale. A colon or bracket is
// refused, so an IPv6 literal cannot pass as a host part.
bool host_char(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
           ch == '-';
}

void apply_visit_info(kestrin_video_station* vs, const json_node* jnp) {
    // Must be read before visit_info, which clears start_timer when it succeeds; the old state is
    // put back at the end.
    int was_running = vs->start_timer == 1;
    dbg("kestrin::: Timer is currently %s with %d seconds left", was_running ? "running" : "off", vs->time_left);
    int rc = visit_info(vs, jnp);
    if (rc == 0) {
        vs->visit_info_seen = 1;
        // A repeated visit_info must not throw someone in the lobby or the video room back to the
        // rules page, nor replace an error page.
        if (vs->lastrflow != kestrin_flow_video_room && vs->lastrflow != kestrin_flow_error &&
            vs->lastrflow != kestrin_flow_video_lobby)
            vs->rflow = kestrin_flow_rules;
    } else if (vs->visit_info_seen || vs->lastrflow == kestrin_flow_video_lobby ||
               vs->lastrflow == kestrin_flow_video_room) {
        // The visit already has usable, checked destinations: a later bad message is not worth
        // ending it (an error never interrupts a visit screen).
        dbg("kestrin::: e: visit_info ignored; the visit keeps its destinations.");
        // visit_info may have left its error text here; dropped, since no error page is requested.
        vs->g.msg.reset();
    } else {
        vs->lp_state = lp_disconnected;
        vs->rflow = kestrin_flow_error;
    }
    // A visit_info re-bases the clock without starting or stopping it.
    vs->start_timer = was_running ? 1 : 0;
    dbg("kestrin::: Timer is currently %s with %d seconds left", vs->start_timer ? "running" : "off",
        vs->time_left);
}
}  // namespace

int visit_seconds(double seconds) {
    // Has to come first: NaN fails both range comparisons and would reach the cast, which is
    // undefined for it. In-range values lose their fraction, so 90.9 gives 90.
    if (std::isnan(seconds)) return 0;
    if (seconds < visit_seconds_min) return visit_seconds_min;
    if (seconds > visit_seconds_max) return visit_seconds_max;
    return static_cast<int>(seconds);
}

bool media_host_form_ok(const char* text) {
    if (!text || std::strlen(text) > 99) return false;
    // Splitting at the last colon leaves any earlier one in the host part, where host_char refuses
    // it: "a.b:5004" passes, "a:b:80" does not.
    const char* colon = std::strrchr(text, ':');
    if (!colon || colon == text) return false;
    for (const char* p = text; p < colon; ++p)
        if (!host_char(*p)) return false;
    const char* port = colon + 1;
    std::size_t digits = std::strlen(port);
    // Five digits at most keeps the sum below far from overflow; 70000 gets through here and fails
    // the range test at the end.
    if (digits == 0 || digits > 5) return false;
    long value = 0;
    for (const char* p = port; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
    }
    return value >= 1 && value <= 65535;
}

// Returns 0 once everything is stored, or -1 with the record's destinations, csn and clock
// untouched. All checks therefore come before the first assignment to those fields.
int visit_info(kestrin_video_station* vs, const json_node* jnp) {
    int return_code = 0;
    json_copy_int(&return_code, "return_code", jnp);
    if (return_code != 0) {
        const char* text = json_get_string("return_text", jnp);
        dbg("kestrin::: server return error code (%d): '%s'", return_code, text ? log_text(text).c_str() : "(null)");
        if (text)
            vs->g.msg = text;
        else
            vs->g.msg.reset();
        return -1;
    }
    const char* audio_host = json_get_string("audio_host", jnp);
    const char* video_host = json_get_string("video_host", jnp);
    bool usable = media_host_form_ok(audio_host) && media_host_form_ok(video_host);
    if (!usable) {
        // Nothing of the message is applied: destinations, csn and clock stay as they were.
        dbg("kestrin::: f: invalid ports returned from server.");
        vs->g.msg = _(visit_info_incomplete_text);
        return -1;
    }
    // Nothing is sent anywhere the check refuses; the senders get the checked addresses.
    auto audio = visit_destination_check(vs->chost, "audio_host", audio_host);
    // The video host is looked at only if the audio host passed. Both must pass, so a new
    // destination is never paired with an old one.
    auto video = audio ? visit_destination_check(vs->chost, "video_host", video_host) : std::nullopt;
    if (!audio || !video) {
        vs->g.msg = _("The server named a media destination that is not allowed.\nThe visit cannot start.");
        return -1;
    }
    // Cleared first so that a message without a csn does not keep the previous number.
    vs->csn = 0;
    json_copy_int(&vs->csn, "csn", jnp);
    dbg("kestrin::: csn %d", vs->csn);
    vs->time_left = read_seconds(jnp);
    vs->time_left_at = util::now_secs();
    vs->start_timer = 0;
    dbg("kestrin::: Server issued send hosts %s/%s with duration %d", audio->c_str(), video->c_str(),
        vs->time_left);
    vs->c.audio_clients = *audio;
    vs->c.video_clients = *video;
    vs->g.msg.reset();
    return 0;
}

server_effects server_message_apply(kestrin_video_station* vs, const json_node* jnp, const std::string& whole) {
    server_effects fx;
    int return_code = 0;
    json_copy_int(&return_code, "return_code", jnp);
    // These two codes lead to the end-reason page with a fixed text; any other nonzero code goes
    // to the error page with the server's own text, if it sent one.
    if (return_code == 8051 || return_code == 8055) {
        vs->lp_state = lp_disconnected;
        vs->g.interstitial.msg = return_code == 8051
                                     ? _("Visit not found.")
                                     : _("You are too early.\nPlease try again closer to\nyour scheduled visit.");
        vs->rflow = kestrin_flow_end_reason;
        return fx;
    }
    if (return_code != 0) {
        vs->lp_state = lp_disconnected;
        const char* text = json_get_string("return_text", jnp);
        dbg("Response ... %s", log_text(whole).c_str());
        dbg("kestrin::: vser return error code(%d): '%s'", return_code, text ? log_text(text).c_str() : "(null)");
        if (text)
            vs->g.msg = text;
        else
            vs->g.msg.reset();
        vs->rflow = kestrin_flow_error;
        return fx;
    }

    const char* action = json_get_string("action", jnp);
    // Not treated as an error: the record stays as it is and the effects are empty.
    if (!action) {
        dbg("kestrin::: no action returned");
        return fx;
    }
    dbg("kestrin::: action: %s", log_text(action).c_str());
    if (std::strcmp(action, "visit_info") == 0) {
        apply_visit_info(vs, jnp);
    } else if (std::strcmp(action, "verify_start") == 0) {
        pull_in_stun_deadline(vs, util::now_secs() + 1);
    } else if (std::strcmp(action, "visit_start") == 0) {
        int seconds = read_seconds(jnp);
        dbg("kestrin::: Visit start.  Updating remaining duration to %d seconds at starting timer", seconds);
        vs->time_left = seconds;
        vs->time_left_at = util::now_secs();
        vs->start_timer = 1;
        // Uses the time just stored, so the clock's start and the deadline rest on the same
        // reading.
        pull_in_stun_deadline(vs, vs->time_left_at + 1);
    } else if (std::strcmp(action, "visit_stop") == 0) {
        fx.stop_visit = true;
        vs->start_timer = 0;
        const char* reason = json_get_string("reason", jnp);
        // A missing or empty reason falls back to the stock text, so the page is not left blank.
        vs->g.interstitial.msg = (reason && *reason) ? reason : _("Shutting down.");
        vs->rflow = kestrin_flow_end_reason;
    } else if (std::strcmp(action, "overlay_text") == 0) {
        const char* text = json_get_string("text", jnp);
        if (text)
            fx.overlay = text;
        else
            dbg("e: text not found in action=overlay_text");
    }
    return fx;
}

void server_messages_apply(kestrin_video_station* vs, const std::string& reply,
                           void (*each)(kestrin_video_station*, const server_effects&)) {
    const char* pos = reply.c_str();
    // Each pass parses one message and moves pos past it; the loop ends when the parser yields
    // nothing. The node is freed after the callback, which is why the effects carry their own copy
    // of the overlay text.
    while (json_ptr jnp{json_parse_stream(&pos)}) {
        server_effects fx = server_message_apply(vs, jnp.get(), reply);
        // Looks for another opening brace in what remains: for two messages in a row, the first
        // pass reports true and the second false.
        fx.more = pos && std::strchr(pos, '{');
        if (each) each(vs, fx);
    }
}
