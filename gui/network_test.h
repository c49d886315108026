#pragma once
// The network test page: STUN, upload, download and latency, one after the other.
#include "core/station.h"

extern const char* const support_message;

void kestrin_gui_network_clicked_retry(GtkWidget* widget, gpointer data);
void kestrin_gui_network_upload_start(kestrin_video_station* vs);
gboolean kestrin_gui_network_upload_progress_callback(gpointer data);
void kestrin_gui_network_download_start(kestrin_video_station* vs);
gboolean kestrin_gui_network_download_progress_callback(gpointer data);
void kestrin_gui_network_latency_start(kestrin_video_station* vs);
void kestrin_gui_network_set_status(kestrin_video_station* vs, int test, int status, int pct);
// Shows the failure and the Try Again button; the page shows `shown`, or else the
// translation of `msg`, and the log gets `msg` as given.
void kestrin_gui_network_force_retry(kestrin_video_station* vs, int test, const char* msg, const char* shown = nullptr);
void kestrin_send_results(kestrin_video_station* vs);
