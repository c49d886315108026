#pragma once
// Handlers of the boot checklist's buttons and the paragraph texts.
#include "core/station.h"

extern const char* const message_start;
extern const char* const message_post_config;
extern const char* const message_post_network;

void kestrin_gui_clicked_config(GtkWidget* widget, gpointer data);
void kestrin_gui_clicked_network(GtkWidget* widget, gpointer data);
void kestrin_gui_clicked_join(GtkWidget* widget, gpointer data);
