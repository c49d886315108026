// Not built yet: every function here stops the process when called.
#include "media/devices.h"
#include "util/unbuilt.h"

int get_mics(cam* c) { kestrin_unbuilt(__func__); }
int get_spks(vid* v) { kestrin_unbuilt(__func__); }
int get_cams() { kestrin_unbuilt(__func__); }
device* get_mic_by_name(const char* name, cam* c) { kestrin_unbuilt(__func__); }
device* get_spk_by_name(const char* name, vid* v) { kestrin_unbuilt(__func__); }
void next_mic(cam* c) { kestrin_unbuilt(__func__); }
void next_cam(cam* c) { kestrin_unbuilt(__func__); }
void set_cam(int index, cam* c) { kestrin_unbuilt(__func__); }
void next_spk(vid* v) { kestrin_unbuilt(__func__); }
