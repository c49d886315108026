#pragma once
// The device configuration wizard: its interstitial texts (the echo test shares the last one)
// and its handlers.
#include "core/station.h"

extern const char* const config_text_camera;
extern const char* const config_text_speakers;
extern const char* const config_text_microphone;
extern const char* const config_text_echo;
// What the echo page asks of the user, drawn on the video.
extern const char* const config_text_echo_overlay;

void kestrin_gui_config_clicked_ok(GtkWidget* widget, gpointer data);
void kestrin_gui_config_start_camera_widgets(kestrin_video_station* vs);
void kestrin_gui_config_start_speaker_widgets(kestrin_video_station* vs);
void kestrin_gui_config_start_mic_widgets(kestrin_video_station* vs);
void kestrin_gui_config_stop_camera_widgets(kestrin_video_station* vs);
void kestrin_gui_config_stop_speaker_widgets(kestrin_video_station* vs);
void kestrin_gui_config_stop_mic_widgets(kestrin_video_station* vs);
void kestrin_gui_config_clicked_cam_next(GtkWidget* widget, gpointer data);
void kestrin_gui_config_clicked_spk_next(GtkWidget* widget, gpointer data);
void kestrin_gui_config_clicked_mic_next(GtkWidget* widget, gpointer data);
void kestrin_gui_config_clicked_cam_radio(GtkWidget* widget, gpointer data);
void kestrin_gui_config_clicked_spk_radio(GtkWidget* widget, gpointer data);
void kestrin_gui_config_clicked_mic_radio(GtkWidget* widget, gpointer data);
// "toggled" of the microphone page's "Reduce echo and background noise".
void kestrin_gui_config_clicked_voice(GtkWidget* widget, gpointer data);
// The user's choice of echo and noise reduction, from the settings file (on by default).
bool kestrin_voice_processing_setting();

// "value-changed" of the speaker page's volume, and "clicked" of its "Play sound again".
void kestrin_gui_config_changed_volume(GtkRange* range, gpointer data);
void kestrin_gui_config_clicked_play_again(GtkWidget* widget, gpointer data);

// Whether the microphone is heard: its level (RMS, dB of full scale, one reading a tenth of a
// second) above the threshold for several readings in a row, so that one click or knock does
// not count. Each step takes one reading; true on the one reading that makes it heard.
constexpr double mic_heard_threshold_db = -40;
constexpr int mic_heard_readings = 4;
bool kestrin_mic_heard_step(int& readings, bool& heard, double rms_db);
// Where the level bar stands for a level: 0 at -60 dB and below, 1 at full scale.
double kestrin_level_bar_fraction(double rms_db);
