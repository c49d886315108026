#pragma once
// The version notice and the upgrade page: download, verification and installation.
#include "core/station.h"

[[noreturn]] void get_msi(kestrin_video_station* vs);
int kestrin_gui_upgrade_tick(void* data, double dltotal, double dlnow, double ultotal, double ulnow);
void kestrin_gui_clicked_upgrade(GtkWidget* widget, gpointer data);
