// Not built yet: every function here stops the process when called.
#include "media/capture.h"
#include "util/unbuilt.h"

GstElement* ma(GstElement* bin, const char* factory, const char* prefix) { kestrin_unbuilt(__func__); }
void rn(GstElement* bin, GstElement* element) { kestrin_unbuilt(__func__); }
int cam_setup(cam* c, int force_caps) { kestrin_unbuilt(__func__); }
void cam_restart(cam* c) { kestrin_unbuilt(__func__); }
void cam_overlay_text(cam* c, const char* text) { kestrin_unbuilt(__func__); }
void cam_delete(cam* c) { kestrin_unbuilt(__func__); }
std::string cam_client_list(int localport, int port, const std::optional<std::string>& list) { kestrin_unbuilt(__func__); }
