#pragma once
// Every control request, built from its template in one place. Values that did not come
// from the client itself are percent-escaped when they hold anything but URL-unreserved
// characters.
#include <string>

struct kestrin_video_station;

namespace req {
std::string escape_outside_value(const std::string& v);

std::string version(const kestrin_video_station& vs);
std::string visit_rules(const kestrin_video_station& vs);
std::string visit_end(const kestrin_video_station& vs);
std::string visit_remote_ports(const kestrin_video_station& vs, const char* aaddr, int aport, const char* vaddr,
                               int vport);
std::string vtest_receive(const kestrin_video_station& vs);
std::string vtest_send(const kestrin_video_station& vs, const char* ip, int port);
std::string vtest_echo_audio(const kestrin_video_station& vs, const char* ip, int aport);
std::string vtest_echo(const kestrin_video_station& vs, const char* ip, int aport, int vport);
std::string vtest_stop(const kestrin_video_station& vs);
std::string visit_remote_log(const kestrin_video_station& vs);
// The action text of the long poll: "visit_login&id=%s&auth_code=%s" with the whole code, escaped.
std::string visit_login_action(const kestrin_video_station& vs);
// The launch link that reopens this visit after an upgrade: "vantle://%s%s" with the host and
// "/visit/<code>/" when a code is known; the second form masks the code for the log.
std::string relaunch_link(const kestrin_video_station& vs);
std::string relaunch_link_for_log(const kestrin_video_station& vs);
}  // namespace req
