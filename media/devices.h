#pragma once
#include "media/media_types.h"

int get_mics(cam* c);
int get_spks(vid* v);
int get_cams();
device* get_mic_by_name(const char* name, cam* c);
device* get_spk_by_name(const char* name, vid* v);
void next_mic(cam* c);
void next_cam(cam* c);
void set_cam(int index, cam* c);
void next_spk(vid* v);

// The user's choice of a device; every way of choosing one (a radio, a next-device button)
// goes through these. Each records the choice in its record, so that later builds of the
// pipeline keep it, and moves a running pipeline onto it: stop, set the device, play. (A
// sound server stream that still exists would be moved instead, and its late event could put
// the old device back.) A device not in the record's list, or an index that names no camera,
// changes nothing and gives false.
bool select_speaker(vid* v, const device* d);
bool select_mic(cam* c, const device* d);
bool select_cam(cam* c, int index);
// Points the microphone source at the device whose description is mic_id; an unknown name
// leaves it on the system's default microphone. Does nothing for a test tone source.
void mic_select_device(cam* c);
