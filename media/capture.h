#pragma once
#include <string>

#include "media/media_types.h"

namespace media {

// Make an element named "<prefix>_<factory>" and add it to the bin; ends the process on failure.
// The element belongs to the bin: a record that names it takes a reference of its own (held).
GstElement* ma(GstElement* bin, const char* factory, const char* prefix);
// Stops an element and takes it out of the bin. A record that named it still holds it until it
// lets go of its reference.
void rn(GstElement* bin, GstElement* element);
// A reference of a record's own to an element its pipeline holds.
inline util::GRef<GstElement> held(GstElement* e) { return util::GRef<GstElement>::ref(e); }

}  // namespace media

int cam_setup(cam* c, int force_caps);
void cam_restart(cam* c);
void cam_overlay_text(cam* c, const char* text);
void cam_delete(cam* c);
// The "clients" value of a sender: loopback port P plus the list L.
std::string cam_client_list(int localport, int port, const std::optional<std::string>& list);
