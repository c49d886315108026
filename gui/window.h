#pragma once
#include "core/station.h"

void kestrin_gui_init(kestrin_video_station* vs);
gboolean kestrin_gui_every_second(gpointer data);
gboolean kestrin_app_close(GtkWidget* widget, GdkEvent* event, gpointer data);
void kestrin_gui_flush();
// Sizes the window to its page within the monitor's work area, once pending changes settled.
void kestrin_gui_fit(kestrin_video_station* vs);
void kestrin_add_style(GtkWidget* widget, const char* cls, int children);
void kestrin_del_style(GtkWidget* widget, const char* cls, int children);
void kestrin_style_button(GtkWidget* button, const char* cls);
// The dialog shows `shown`, or else the translation of `msg`; the log gets `msg` as given.
[[noreturn]] void kestrin_gui_fatal(kestrin_video_station* vs, int rc, const char* msg, const char* shown = nullptr);
// The window's own texts (title, version) in the language in effect.
void kestrin_gui_window_texts(kestrin_video_station* vs);
void kestrin_gui_error_start(kestrin_video_station* vs);
void kestrin_gui_error_stop(kestrin_video_station* vs);
// "<dirname>/<file>" cut to `limit` characters, as the pages compose image paths.
std::string kestrin_data_path(const kestrin_video_station* vs, const char* file, int limit = 99);
