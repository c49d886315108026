// Not built yet: every function here stops the process when called.
#include "media/ice.h"
#include "util/unbuilt.h"

NiceAgent* create_agent(const char* stun_host, unsigned stun_port, GMainContext* ctx) { kestrin_unbuilt(__func__); }
unsigned create_rtp_stream(NiceAgent* agent) { kestrin_unbuilt(__func__); }
int get_selected_port(NiceAgent* agent, unsigned stream_id, GSocket** socket, char* address) { kestrin_unbuilt(__func__); }
