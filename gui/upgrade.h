#pragma once
// The version notice and the upgrade page: download, verification and installation.
#include <string>

#include "core/station.h"

// Starts the download; what follows (the check, the install, the visit's reopening) runs from
// the main loop as each part ends.
void get_msi(kestrin_video_station* vs);
int kestrin_gui_upgrade_tick(void* data, double dltotal, double dlnow, double ultotal, double ulnow);
void kestrin_gui_clicked_upgrade(GtkWidget* widget, gpointer data);
// The address of an installer's detached signature: the installer address with ".sig"
// appended to its path (its query kept). Empty for an address that does not parse.
std::string upgrade_signature_url(const std::string& url);
