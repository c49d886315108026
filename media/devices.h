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
// Points the microphone source at the device whose description is mic_id; an unknown name
// leaves it on the system's default microphone. Does nothing for a test tone source.
void mic_select_device(cam* c);
