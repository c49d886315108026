#pragma once
#include <string>

#include "media/media_types.h"

// Make an element named "<prefix>_<factory>" and add it to the bin; ends the process on failure.
GstElement* ma(GstElement* bin, const char* factory, const char* prefix);
void rn(GstElement* bin, GstElement* element);

int cam_setup(cam* c, int force_caps);
void cam_restart(cam* c);
void cam_overlay_text(cam* c, const char* text);
void cam_delete(cam* c);
// The "clients" value of a sender: loopback port P plus the list L.
std::string cam_client_list(int localport, int port, const std::optional<std::string>& list);
