// The long poll's reading side over arbitrary bytes: the bounded write callback, the framing
// check, the reader and every server message applied to a station record. The first byte
// picks the buffer's bound, the second how the bytes are cut into the pieces libcurl would
// hand over; a piece the bound refuses ends that poll the way the pump does, and the bytes go
// on into the next one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/messages.h"
#include "core/station.h"
#include "fuzz_env.h"
#include "net/destination.h"
#include "net/http.h"
#include "net/longpoll.h"

// The request helpers name the client's version in their user agent.
extern const char* const client_version = "0.0.0";

namespace {

// The destination check with its real rules, but names stand for one made-up address instead
// of going to the system resolver: the fuzz run stays off the network.
std::optional<std::string> check_offline(const std::string&, const char*, const char* text) {
    dest::policy p;
    p.allow_loopback = true;
    dest::result r = dest::check(text, p, [](const std::string&) { return std::optional<uint32_t>(0x0a010203); });
    if (!r.ok()) return std::nullopt;
    return r.text();
}

bool valid_flow_after_message(int rflow) {
    return rflow == 0 || rflow == kestrin_flow_rules || rflow == kestrin_flow_error ||
           rflow == kestrin_flow_end_reason;
}

void check_station(kestrin_video_station* vs, const server_effects& fx) {
    if (vs->time_left < visit_seconds_min || vs->time_left > visit_seconds_max) std::abort();
    if (vs->c.audio_clients && !media_host_form_ok(vs->c.audio_clients->c_str())) std::abort();
    if (vs->c.video_clients && !media_host_form_ok(vs->c.video_clients->c_str())) std::abort();
    if (vs->visit_info_seen && !(vs->c.audio_clients && vs->c.video_clients)) std::abort();
    if (vs->lp_state != lp_connecting && vs->lp_state != lp_disconnected) std::abort();
    if (!valid_flow_after_message(vs->rflow)) std::abort();
    if (vs->rflow == kestrin_flow_end_reason && (!vs->g.interstitial.msg || vs->g.interstitial.msg->empty()))
        std::abort();
    if (fx.stop_visit && vs->rflow != kestrin_flow_end_reason) std::abort();
    if (fx.overlay && fx.overlay->size() > (std::size_t(1) << 20)) std::abort();
}

// One pass of the reader as the visit control loop makes it.
void read_pass(kestrin_video_station* vs) {
    if (!get_data_waiting() || memblock_len(long_poll.async_chunk_gl) == 0) return;
    std::string reply;
    lp_frame f = long_poll_take(&reply);
    if (f == lp_frame::complete) {
        if (reply.empty() || reply[0] != '{') std::abort();
        if (memblock_len(long_poll.async_chunk_gl) != 0 || get_data_waiting()) std::abort();
        server_messages_apply(vs, reply, check_station);
        // The loop runs a flow pass after each message; the request is taken there.
        vs->rflow = 0;
    } else if (f == lp_frame::no_brace) {
        if (memblock_len(long_poll.async_chunk_gl) != 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_env_init();
    if (size < 2) return 0;
    static kestrin_video_station* vs = nullptr;
    visit_destination_check = check_offline;
    if (!long_poll.async_chunk_gl) {
        util::CurlEasy h;
        curl_init(h, &long_poll.async_chunk_gl);
        h.reset();
    }
    delete vs;
    vs = new kestrin_video_station();
    vs->lp_state = lp_connecting;
    memblock_release(long_poll.async_chunk_gl);
    set_data_waiting(0);
    // Small bounds reach the overflow path with small inputs; 0 keeps the real one.
    std::size_t limit = data[0] == 0 ? long_poll_reply_limit : std::size_t(data[0]) * 4;
    long_poll.async_chunk_gl->limit = limit;
    unsigned seed = data[1];
    const char* p = reinterpret_cast<const char*>(data + 2);
    std::size_t left = size - 2;
    for (unsigned i = 0; left > 0; ++i) {
        std::size_t n = (seed * (i + 1)) % 61 + 1;
        if (n > left) n = left;
        std::size_t took = curl_write(const_cast<char*>(p), 1, n, long_poll.async_chunk_gl);
        if (memblock_len(long_poll.async_chunk_gl) > limit) std::abort();
        if (took != n) {
            // What the pump does when libcurl reports the refused write.
            if (took != 0 || !long_poll.async_chunk_gl->overflowed) std::abort();
            memblock_release(long_poll.async_chunk_gl);
            set_data_waiting(0);
        }
        p += n;
        left -= n;
        read_pass(vs);
    }
    return 0;
}
