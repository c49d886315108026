#pragma once
#include <gio/gio.h>
#include <nice/agent.h>

#include "util/gref.h"

NiceAgent* create_agent(const char* stun_host, unsigned stun_port, GMainContext* ctx);
unsigned create_rtp_stream(NiceAgent* agent);
// Called, if set, when a stream cannot gather candidates at all (the machine has no usable
// address). A handler that returns takes it for an outage: create_rtp_stream then returns 0.
// Without one the process ends with the log line.
void ice_set_no_network_handler(void (*handler)(void*), void* data);
// Gives a stream and its sockets back to the agent; call once nothing reads its socket.
void remove_rtp_stream(NiceAgent* agent, unsigned stream_id);
// The same for a stream that may still be gathering its candidates, as when a page goes
// right after its test started: such a stream goes once its gathering is done.
void give_back_rtp_stream(NiceAgent* agent, unsigned stream_id);
// Port of the selected pair's remote side (0 while none); optionally the agent's socket
// (borrowed until the stream is removed) and the address text (buffer of at least 65 bytes).
int get_selected_port(NiceAgent* agent, unsigned stream_id, GSocket** socket, char* address);

// Agent signal handlers and the receive callback; they run on the agent's main context.
void cb_candidate_gathering_done(NiceAgent* agent, guint stream_id, gpointer data);
void cb_component_state_changed(NiceAgent* agent, guint stream_id, guint component_id, guint state, gpointer data);
void cb_new_selected_pair(NiceAgent* agent, guint stream_id, guint component_id, gchar* lfoundation,
                          gchar* rfoundation, gpointer data);
void cb_nice_recv(NiceAgent* agent, guint stream_id, guint component_id, guint len, gchar* buf, gpointer data);

// The text written in place of the ICE password in the log.
inline constexpr const char* ice_password_mask = "********";

// A socket object of our own on a duplicate of an ICE socket's descriptor, or none. The
// receive pipeline and the tests read ICE's sockets through these: releasing one (or a UDP
// source using it) closes only the duplicate, never the socket the agent keeps using.
util::GRef<GSocket> ice_socket_dup(GSocket* ice);
