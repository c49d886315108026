#pragma once
// Handlers of the visit screens: the in-visit page, the rules page and the end-reason page.
#include "core/station.h"

void kestrin_gui_video_change_volume(GtkRange* range, gpointer data);
void kestrin_gui_video_clicked_end_call(GtkWidget* button, gpointer data);
void kestrin_gui_video_clicked_end_reason(GtkWidget* button, gpointer data);
gboolean kestrin_gui_video_reason_timeout(gpointer data);
void kestrin_gui_video_clicked_rules_accept(GtkWidget* button, gpointer data);
