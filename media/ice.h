#pragma once
#include <gio/gio.h>
#include <nice/agent.h>

NiceAgent* create_agent(const char* stun_host, unsigned stun_port, GMainContext* ctx);
unsigned create_rtp_stream(NiceAgent* agent);
// Port of the selected pair's remote side (0 while none); optionally the agent's socket
// (borrowed) and the address text (buffer of at least 65 bytes).
int get_selected_port(NiceAgent* agent, unsigned stream_id, GSocket** socket, char* address);
