#pragma once
// The echo test: the user's own picture and sound through the server and back.
#include <string>

#include "core/station.h"

void kestrin_gui_echo_clicked_continue(GtkWidget* widget, gpointer data);
void kestrin_gui_echo_clicked_help(GtkWidget* widget, gpointer data);
// The help page's address: HTTPS on the configured help host.
std::string kestrin_echo_help_uri();
