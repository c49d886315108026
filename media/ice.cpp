// The ICE agent, used only to learn the public address and port of each incoming media
// stream through STUN and to keep the local socket whose NAT mapping that is. Each stream is
// paired with its own candidates; the lowest-priority one (server-reflexive when STUN
// answered) is forced as the selected remote candidate, together with the host candidate
// at its base as the local one.
#include "media/ice.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>
#include <sys/socket.h>

#include "util/log.h"
#include "util/lookup.h"

namespace {

// A candidate list the agent hands out or that we build: the list and every candidate in it.
struct candidate_list_deleter {
    void operator()(GSList* l) const { g_slist_free_full(l, reinterpret_cast<GDestroyNotify>(nice_candidate_free)); }
};
using candidate_list = std::unique_ptr<GSList, candidate_list_deleter>;

// What to do when a stream cannot gather at all (no usable address: only loopback).
void (*no_network_handler)(void*) = nullptr;
void* no_network_data = nullptr;

const char* candidate_type_name(NiceCandidateType t) {
    static const char* const names[] = {"host", "srflx", "prflx", "relay"};
    unsigned i = static_cast<unsigned>(t);
    return i < G_N_ELEMENTS(names) ? names[i] : "?";
}

const char* component_state_name(guint s) {
    static const char* const names[] = {"disconnected", "gathering", "connecting", "connected", "ready", "failed"};
    return s < G_N_ELEMENTS(names) ? names[s] : "?";
}

// Streams whose candidates are still being gathered, each with whether it was given back
// meanwhile: libnice 0.1.21 crashes in its next dispatch when a stream is removed just after
// its gathering started, so such a stream goes once its gathering is done.
struct gathering_stream {
    NiceAgent* agent;
    guint id;
    bool given_back;
};
std::vector<gathering_stream> gathering;

std::vector<gathering_stream>::iterator find_gathering(NiceAgent* agent, guint id) {
    return std::find_if(gathering.begin(), gathering.end(),
                        [&](const gathering_stream& g) { return g.agent == agent && g.id == id; });
}

// A stream given back while it gathered goes now, outside the agent's own signal.
void remove_once_gathered(NiceAgent* agent, guint id) {
    struct late {
        util::GRef<NiceAgent> agent;
        guint id;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* l = static_cast<late*>(p);
            remove_rtp_stream(l->agent.get(), l->id);
            return G_SOURCE_REMOVE;
        },
        new late{util::GRef<NiceAgent>::ref(agent), id}, [](gpointer p) { delete static_cast<late*>(p); });
}

// First IPv4 address of the host in dotted form. A name that does not resolve, or that has
// no IPv4 address, ends the process: the client cannot work without its STUN server.
std::string stun_ipv4(const char* host) {
    // Looked up while the window keeps working, within the client's lookup limit.
    util::lookup_answer a = util::lookup_name(host, AF_UNSPEC, SOCK_DGRAM, 0, util::lookup_wait::pump_events);
    if (a.timed_out()) dbg("nice   ::: e: looking up %s took longer than %d ms", host, util::name_lookup_limit_ms);
    if (!a.found()) fatal("f: can't find stun_addr: %s", host);
    if (a.ipv4.empty()) fatal("f: stun_addr %s does not resolve to an IPv4 address", host);
    char text[INET_ADDRSTRLEN];
    in_addr in{htonl(a.ipv4.front())};
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

// The local host candidate whose socket the chosen candidate's traffic arrives on: the one
// at its base address (a host candidate is its own base).
//
// Forcing only the remote candidate lets the agent pair it with its best host candidate. On a
// machine with several addresses (a second interface, a VPN, a container bridge, IPv6 beside
// IPv4) that is often another address than the one the STUN binding went out on: the port
// reported to the server would map to one socket while the pipeline reads another. Taking
// the socket from the reported candidate's base instead is not possible through the agent's
// interface (it hands out only the selected pair's socket), so the pair itself is corrected:
// its local side becomes the chosen candidate's base, and the selected socket, the reported
// address and the NAT mapping belong together whatever the number of addresses.
const NiceCandidate* base_candidate(GSList* locals, const NiceCandidate* chosen) {
    for (GSList* i = locals; i; i = i->next) {
        auto* c = static_cast<const NiceCandidate*>(i->data);
        if (c->type == NICE_CANDIDATE_TYPE_HOST && c->transport == NICE_CANDIDATE_TRANSPORT_UDP &&
            nice_address_equal(&c->addr, &chosen->base_addr))
            return c;
    }
    return nullptr;
}

bool selected_local_is(NiceAgent* agent, guint stream_id, const NiceCandidate* want) {
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    return want && nice_agent_get_selected_pair(agent, stream_id, 1, &local, &remote) && local &&
           nice_address_equal(&local->addr, &want->addr);
}

}  // namespace

NiceAgent* create_agent(const char* stun_host, unsigned stun_port, GMainContext* ctx) {
    // The agent's signals and socket reads run on this context; the client passes the default
    // one, which its main loop pumps.
    NiceAgent* agent = nice_agent_new(ctx, NICE_COMPATIBILITY_RFC5245);
    if (!agent) return nullptr;

    const std::string addr = stun_ipv4(stun_host);
    dbg("nice   ::: Using stun server '[%s]:%u'", addr.c_str(), stun_port);
    g_object_set(agent, "stun-server", addr.c_str(), "stun-server-port", stun_port, "controlling-mode", TRUE,
                 "stun-initial-timeout", 100u, "stun-max-retransmissions", 3u, nullptr);
    // Without this, libnice multicasts SSDP on the user's network and waits for a port
    // mapping; its extra candidates would also change which one the self-pairing picks.
    g_object_set(agent, "upnp", FALSE, nullptr);
    // The media is RTP over UDP only: ICE-TCP would open a listener per stream and address
    // that nobody ever connects to.
    g_object_set(agent, "ice-tcp", FALSE, nullptr);

    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(cb_candidate_gathering_done), nullptr);
    g_signal_connect(agent, "new-selected-pair", G_CALLBACK(cb_new_selected_pair), nullptr);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(cb_component_state_changed), nullptr);
    return agent;
}

unsigned create_rtp_stream(NiceAgent* agent) {
    guint id = nice_agent_add_stream(agent, 1);
    if (id == 0) return 0;
    dbg("nice   ::: stream %d: **** nice_agent_gather_candidates", id);
    if (!nice_agent_gather_candidates(agent, id)) {
        if (!no_network_handler) fatal("nice   ::: stream %d: f: Failed to start candidate gathering", id);
        // Before a visit the handler tells the user and ends; during one it returns, and the
        // caller tries again later. The stream stays with the agent: it holds no socket, and
        // removing one whose gathering could not start made libnice 0.1.21 crash in its next
        // dispatch.
        dbg("nice   ::: stream %d: e: Failed to start candidate gathering", id);
        no_network_handler(no_network_data);
        return 0;
    }
    // Someone must read the socket for the STUN answers to count; this runs before the main
    // context is pumped again, so before any answer is processed.
    nice_agent_attach_recv(agent, id, 1, g_main_context_default(), cb_nice_recv, nullptr);
    gathering.push_back({agent, id, false});
    return id;
}

void ice_set_no_network_handler(void (*handler)(void*), void* data) {
    no_network_handler = handler;
    no_network_data = data;
}

void remove_rtp_stream(NiceAgent* agent, unsigned stream_id) {
    if (!agent || stream_id == 0) return;
    dbg("nice   ::: stream %d: **** nice_agent_remove_stream", stream_id);
    // A stream removed while it gathers is not waited for any more.
    if (auto g = find_gathering(agent, stream_id); g != gathering.end()) gathering.erase(g);
    nice_agent_remove_stream(agent, stream_id);
}

void give_back_rtp_stream(NiceAgent* agent, unsigned stream_id) {
    if (auto g = find_gathering(agent, stream_id); g != gathering.end()) {
        g->given_back = true;
        return;
    }
    remove_rtp_stream(agent, stream_id);
}

int get_selected_port(NiceAgent* agent, unsigned stream_id, GSocket** socket, char* address) {
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    if (!agent || stream_id == 0 || !nice_agent_get_selected_pair(agent, stream_id, 1, &local, &remote) || !remote)
        return 0;
    const int port = static_cast<int>(nice_address_get_port(&remote->addr));
    if (socket) {
        // A new reference; the agent keeps its own until the stream is removed, so the caller
        // may borrow the pointer for as long as it has the stream.
        *socket = util::GRef<GSocket>::adopt(nice_agent_get_selected_socket(agent, stream_id, 1)).get();
    }
    if (address) nice_address_to_string(&remote->addr, address);
    return port;
}

void cb_candidate_gathering_done(NiceAgent* agent, guint stream_id, gpointer) {
    dbg("nice   ::: stream %d: **** cb_candidate_gathering_done", stream_id);
    if (auto g = find_gathering(agent, stream_id); g != gathering.end()) {
        const bool given_back = g->given_back;
        gathering.erase(g);
        if (given_back) {
            remove_once_gathered(agent, stream_id);
            return;
        }
    }
    gchar* ufrag_out = nullptr;
    gchar* pwd_out = nullptr;
    if (!nice_agent_get_local_credentials(agent, stream_id, &ufrag_out, &pwd_out)) return;
    const util::GCharPtr ufrag(ufrag_out), pwd(pwd_out);
    dbg("nice   ::: stream %d: ufrag:%s password:%s", stream_id, ufrag.get(), ice_password_mask);

    dbg("nice   ::: stream %d: **** nice_agent_set_remote_credentials", stream_id);
    if (!nice_agent_set_remote_credentials(agent, stream_id, ufrag.get(), pwd.get())) {
        dbg("nice   ::: stream %d: e: failed to set remote credentials", stream_id);
        return;
    }
    dbg("nice   ::: stream %d: **** nice_agent_get_local_candidates", stream_id);
    const candidate_list locals(nice_agent_get_local_candidates(agent, stream_id, 1));
    if (!locals) return;

    candidate_list remotes;
    NiceCandidate* chosen = nullptr;
    for (GSList* i = locals.get(); i; i = i->next) {
        auto* c = static_cast<NiceCandidate*>(i->data);
        if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP || nice_address_ip_version(&c->addr) != 4) continue;
        char addr[NICE_ADDRESS_STRING_LEN];
        char base[NICE_ADDRESS_STRING_LEN];
        nice_address_to_string(&c->addr, addr);
        nice_address_to_string(&c->base_addr, base);
        dbg("nice   ::: stream %d: foundation: %2s priority: %12u address: %-16s base: %-16s port: %5u  type: %s",
            stream_id, c->foundation, c->priority, addr, base, nice_address_get_port(&c->addr),
            candidate_type_name(c->type));
        NiceCandidate* copy = nice_candidate_copy(c);
        remotes.reset(g_slist_append(remotes.release(), copy));
        if (!chosen || copy->priority < chosen->priority) chosen = copy;
    }
    const NiceCandidate* local_base = chosen ? base_candidate(locals.get(), chosen) : nullptr;

    dbg("nice   ::: stream %d: **** nice_agent_set_remote_candidates", stream_id);
    if (!remotes || nice_agent_set_remote_candidates(agent, stream_id, 1, remotes.get()) < 1) {
        dbg("nice   ::: stream %d: e: failed to set remote candidates", stream_id);
    } else if (!nice_agent_set_selected_remote_candidate(agent, stream_id, 1, chosen)) {
        // Forcing the remote candidate also makes the agent take data from any source: the
        // facility sends from its STUN port, which is none of the candidates.
        dbg("nice   ::: stream %d: e: nice_agent_set_selected_remote_candidate failed", stream_id);
    } else if (!selected_local_is(agent, stream_id, local_base) &&
               (!local_base ||
                !nice_agent_set_selected_pair(agent, stream_id, 1, local_base->foundation, chosen->foundation))) {
        dbg("nice   ::: stream %d: e: nice_agent_set_selected_pair failed", stream_id);
    }
}

void cb_component_state_changed(NiceAgent* agent, guint stream_id, guint, guint state, gpointer) {
    dbg("nice   ::: stream %d: state changed state:%s[%d]", stream_id, component_state_name(state), state);
    if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY)
        dbg("nice   ::: stream %d: Negotiation complete (port %d)", stream_id,
            get_selected_port(agent, stream_id, nullptr, nullptr));
    else if (state == NICE_COMPONENT_STATE_FAILED)
        dbg("nice   ::: stream %d: e: NICE_COMPONENT_STATE_FAILED", stream_id);
}

void cb_new_selected_pair(NiceAgent*, guint stream_id, guint, gchar* lfoundation, gchar* rfoundation, gpointer) {
    dbg("nice   ::: stream %d: selected pair %s %s", stream_id, lfoundation, rfoundation);
}

void cb_nice_recv(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}

util::GRef<GSocket> ice_socket_dup(GSocket* ice) {
    if (!ice) return {};
    int fd = fcntl(g_socket_get_fd(ice), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return {};
    util::GErrorOut err;
    GSocket* s = g_socket_new_from_fd(fd, err.out());
    if (!s) {
        dbg("nice   ::: e: cannot open a second socket on the ICE socket: %s", err.message());
        close(fd);
    }
    return util::GRef<GSocket>::adopt(s);
}
