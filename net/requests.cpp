// Not built yet: every function here stops the process when called.
#include "net/requests.h"
#include "util/unbuilt.h"

std::string escape_outside_value(const std::string& v) { kestrin_unbuilt(__func__); }
std::string version(const kestrin_video_station& vs) { kestrin_unbuilt(__func__); }
std::string visit_rules(const kestrin_video_station& vs) { kestrin_unbuilt(__func__); }
std::string visit_end(const kestrin_video_station& vs) { kestrin_unbuilt(__func__); }
std::string vtest_receive(const kestrin_video_station& vs) { kestrin_unbuilt(__func__); }
std::string vtest_send(const kestrin_video_station& vs, const char* ip, int port) { kestrin_unbuilt(__func__); }
std::string vtest_echo_audio(const kestrin_video_station& vs, const char* ip, int aport) { kestrin_unbuilt(__func__); }
std::string vtest_echo(const kestrin_video_station& vs, const char* ip, int aport, int vport) { kestrin_unbuilt(__func__); }
std::string vtest_stop(const kestrin_video_station& vs) { kestrin_unbuilt(__func__); }
std::string visit_remote_log(const kestrin_video_station& vs) { kestrin_unbuilt(__func__); }
std::string visit_login_action(const kestrin_video_station& vs) { kestrin_unbuilt(__func__); }
