/*
 * Turns the state of a station into the text of its control requests and relaunch link; it sends
 * nothing and changes nothing in the station. Most requests go through one printf-style helper
 * with a fixed buffer, while texts that carry the auth code are joined as strings so that their
 * length is not bounded. Addresses and the code are percent-escaped on the way in, whereas the
 * host, guid and numbers are inserted as they are.
 */
#include "net/requests.h"

#include <cstdarg>
#include <cstdio>

#include "core/authcode.h"
#include "core/station.h"

namespace req {
namespace {
// Request texts are built in a 1000-byte buffer, so at most 999 characters.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// The result is a copy, so it outlives the buffer. Callers may pass c_str() of a temporary,
// because that temporary lives until the whole call expression ends.
std::string fmt(const char* f, ...) {
    char buf[1000];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Compares against ASCII ranges instead of using isalnum, so the locale cannot change which bytes
// are escaped.
bool unreserved(unsigned char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '.' || ch == '_' || ch == '~';
}

// Addresses and codes that came from outside; the host itself was checked at start-up.
std::string ev(const char* v) { return escape_outside_value(v ? v : ""); }

const char* host(const kestrin_video_station& vs) { return vs.chost.c_str(); }
}  // namespace

std::string escape_outside_value(const std::string& v) {
    std::string out;
    out.reserve(v.size());
    static const char hex[] = "0123456789ABCDEF";
    // Bytes are read as unsigned: a negative char from 0x80 up would give a negative index into
    // hex.
    for (unsigned char ch : v) {
        if (unreserved(ch)) {
            out.push_back(static_cast<char>(ch));
        } else {
            out.push_back('%');
            // High half first, then low: "/" is 0x2F, so 2 and 15 give "%2F". A "%" becomes "%25",
            // so text must be escaped only once.
            out.push_back(hex[ch >> 4]);
            out.push_back(hex[ch & 15]);
        }
    }
    return out;
}

std::string version(const kestrin_video_station& vs) {
    return fmt("%s://%s:%d/vproxy?action=version", vs.protocol, host(vs), vs.cport);
}

std::string visit_rules(const kestrin_video_station& vs) {
    return fmt("%s://%s:%d/vproxy?action=visit_rules&csn=%d", vs.protocol, host(vs), vs.cport, vs.csn);
}

std::string visit_end(const kestrin_video_station& vs) {
    return fmt("%s://%s:%d/vproxy?action=visit_end&csn=%d&id=%s", vs.protocol, host(vs), vs.cport, vs.csn,
               vs.guid.c_str());
}

std::string visit_remote_ports(const kestrin_video_station& vs, const char* aaddr, int aport, const char* vaddr,
                               int vport) {
    // Escaping turns the colons of an address into "%3A", which leaves the one before the port as
    // the only plain colon. A null address gives an empty host part.
    return fmt("%s://%s:%d/vproxy?action=visit_remote_ports&csn=%d&ahost0=%s:%d&vhost0=%s:%d", vs.protocol,
               host(vs), vs.cport, vs.csn, ev(aaddr).c_str(), aport, ev(vaddr).c_str(), vport);
}

std::string vtest_receive(const kestrin_video_station& vs) {
    return fmt("%s://%s:%d/vproxy/?action=vtest_receive&id=%s", vs.protocol, host(vs), vs.cport, vs.guid.c_str());
}

std::string vtest_send(const kestrin_video_station& vs, const char* ip, int port) {
    return fmt("%s://%s:%d/vproxy?action=vtest_send&id=%s&host=%s:%d", vs.protocol, host(vs), vs.cport,
               vs.guid.c_str(), ev(ip).c_str(), port);
}

// Uses the same action name as vtest_echo, but leaves out the vhost pair.
std::string vtest_echo_audio(const kestrin_video_station& vs, const char* ip, int aport) {
    return fmt("%s://%s:%d/vproxy?action=vtest_echo&id=%s&ahost=%s:%d", vs.protocol, host(vs), vs.cport,
               vs.guid.c_str(), ev(ip).c_str(), aport);
}

std::string vtest_echo(const kestrin_video_station& vs, const char* ip, int aport, int vport) {
    std::string e = ev(ip);
    return fmt("%s://%s:%d/vproxy?action=vtest_echo&id=%s&ahost=%s:%d&vhost=%s:%d", vs.protocol, host(vs),
               vs.cport, vs.guid.c_str(), e.c_str(), aport, e.c_str(), vport);
}

std::string vtest_stop(const kestrin_video_station& vs) {
    return fmt("%s://%s:%d/vproxy?action=vtest_stop&id=%s", vs.protocol, host(vs), vs.cport, vs.guid.c_str());
}

std::string visit_remote_log(const kestrin_video_station& vs) {
    static const char* const names[] = {"stun", "upload", "download", "latency"};
    const network& n = vs.net;
    // Outside this range the failure_reason parameter is omitted whole. Inside it the value
    // indexes names directly, so the table must keep the order of the test constants.
    bool failed = n.failure_reason >= test_stun && n.failure_reason <= test_latency;
    // Byte counts become whole kilobytes, rounded down: 2047 bytes are reported as 1.
    return fmt(
        "%s://%s:%d/vproxy?action=visit_remote_log&down_sent_kb=%d&down_received_kb=%ld&up_sent_kb=%ld"
        "&up_received_kb=%d&id=%s&ip_addr=%s&latency_ms=%d%s%s",
        vs.protocol, host(vs), vs.cport, n.vtest_sent, static_cast<long>(n.bytes_downloaded / 1024),
        static_cast<long>(n.bytes_uploaded / 1024), n.vtest_received, vs.guid.c_str(), ev(n.stun_ip).c_str(),
        n.latency_ms, failed ? "&failure_reason=" : "", failed ? names[n.failure_reason] : "");
}

std::string visit_login_action(const kestrin_video_station& vs) {
    // Built whole, not in the 1000-byte request buffer: the code (up to 99 characters, each
    // perhaps escaped to three) reaches the server complete.
    std::string code = escape_outside_value(std::string(vs.authcode.reveal_for_request()));
    // Starts with the bare action name because curl_poll puts it right after "?action=". Only the
    // code is escaped; the separators must stay plain.
    return "visit_login&id=" + vs.guid + "&auth_code=" + code;
}

std::string relaunch_link(const kestrin_video_station& vs) {
    std::string part;
    // Without a code the link ends at the host. An escaped code stays one path segment: "a/b"
    // gives "/visit/a%2Fb/".
    if (!vs.authcode.empty())
        part = "/visit/" + escape_outside_value(std::string(vs.authcode.reveal_for_request())) + "/";
    return "vantle://" + vs.chost + part;
}

std::string relaunch_link_for_log(const kestrin_video_station& vs) { return link_for_log(relaunch_link(vs)); }
}  // namespace req
