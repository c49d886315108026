/* ice_baseline STUN_ADDR ROUNDS: the bare libnice cost of what the client's ICE does for one
 * stream, as the baseline of bench_ice: an agent with the client's settings, then per round a
 * stream with one component, candidate gathering with a receive callback attached, and the
 * self-pairing (own credentials and candidates as the remote ones, the lowest-priority one
 * forced as selected). Prints one line per round: milliseconds from adding the stream to its
 * selected pair. The settings must follow create_agent and create_rtp_stream. */
#include <nice/agent.h>
#include <stdio.h>
#include <stdlib.h>

static GMainLoop* loop;
static gint64 t0;

static void on_recv(NiceAgent* a, guint s, guint c, guint len, gchar* buf, gpointer d) {
    (void)a, (void)s, (void)c, (void)len, (void)buf, (void)d;
}

static void on_gathered(NiceAgent* agent, guint id, gpointer data) {
    (void)data;
    gchar *ufrag = NULL, *pwd = NULL;
    nice_agent_get_local_credentials(agent, id, &ufrag, &pwd);
    nice_agent_set_remote_credentials(agent, id, ufrag, pwd);
    GSList* locals = nice_agent_get_local_candidates(agent, id, 1);
    GSList* remotes = NULL;
    NiceCandidate* chosen = NULL;
    for (GSList* i = locals; i; i = i->next) {
        NiceCandidate* c = i->data;
        if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP || nice_address_ip_version(&c->addr) != 4) continue;
        NiceCandidate* copy = nice_candidate_copy(c);
        remotes = g_slist_append(remotes, copy);
        if (!chosen || copy->priority < chosen->priority) chosen = copy;
    }
    if (remotes && nice_agent_set_remote_candidates(agent, id, 1, remotes) > 0)
        nice_agent_set_selected_remote_candidate(agent, id, 1, chosen);
    NiceCandidate *l = NULL, *r = NULL;
    if (nice_agent_get_selected_pair(agent, id, 1, &l, &r))
        printf("%.3f\n", (double)(g_get_monotonic_time() - t0) / 1000.0);
    else
        printf("-1\n");
    fflush(stdout);
    g_free(ufrag);
    g_free(pwd);
    g_slist_free_full(locals, (GDestroyNotify)nice_candidate_free);
    g_slist_free_full(remotes, (GDestroyNotify)nice_candidate_free);
    g_main_loop_quit(loop);
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    int rounds = atoi(argv[2]);
    loop = g_main_loop_new(NULL, FALSE);
    NiceAgent* agent = nice_agent_new(NULL, NICE_COMPATIBILITY_RFC5245);
    g_object_set(agent, "stun-server", argv[1], "stun-server-port", 3478u, "controlling-mode", TRUE,
                 "stun-initial-timeout", 100u, "stun-max-retransmissions", 3u, "upnp", FALSE, NULL);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathered), NULL);
    for (int i = 0; i < rounds; i++) {
        t0 = g_get_monotonic_time();
        guint id = nice_agent_add_stream(agent, 1);
        nice_agent_gather_candidates(agent, id);
        nice_agent_attach_recv(agent, id, 1, NULL, on_recv, NULL);
        g_main_loop_run(loop);
        nice_agent_remove_stream(agent, id);
    }
    g_object_unref(agent);
    g_main_loop_unref(loop);
    return 0;
}
