#pragma once
// The server's long-poll messages applied to the station record. What a message asks of the
// pages and pipelines comes back as effects for the control loop to carry out, so this part
// runs (and is fuzzed) without a window or pipelines.
#include <optional>
#include <string>

#include "core/station.h"
#include "util/json.h"

struct server_effects {
    bool stop_visit = false;                // visit_stop: remove the visit screen and the capture
    std::optional<std::string> overlay;     // overlay_text: draw this over the own picture
    bool more = false;                      // another message follows in the same reply
};

server_effects server_message_apply(kestrin_video_station* vs, const json_node* jnp, const std::string& whole);
// Applies every message of a complete reply (text from its first "{"), in order, calling
// `each` after each one with what it asks of the pages and pipelines.
void server_messages_apply(kestrin_video_station* vs, const std::string& reply,
                           void (*each)(kestrin_video_station*, const server_effects&));
int visit_info(kestrin_video_station* vs, const json_node* jnp);

// A visit's "seconds" as the clock can use it: below -15 it is -15, which ends the visit as
// the clock does; above 10^7 (about 115 days, far beyond any visit) it is 10^7, which keeps
// the clock's arithmetic in range. NaN counts as 0.
int visit_seconds(double seconds);
constexpr int visit_seconds_min = -15;
constexpr int visit_seconds_max = 10000000;
// Whether a media destination has the form "address:port" in at most 99 characters: a host
// part of letters, digits, dots and dashes, a colon and a port of 1 to 65535.
bool media_host_form_ok(const char* text);

// The check of every media destination the server names (net/destination.h), resolving names
// through this machine. The fuzz target puts one in that stays off the network.
using destination_check_fn = std::optional<std::string> (*)(const std::string& chost, const char* key,
                                                             const char* text);
extern destination_check_fn visit_destination_check;

// The error page's text for a visit_info the client cannot use.
extern const char* const visit_info_incomplete_text;
