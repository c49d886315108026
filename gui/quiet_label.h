#pragma once
// A text that changes every second (the time left, the facility clock), drawn like a label
// and styled by the same classes, but quiet for assistive technology: a screen reader reads
// its current text whenever it asks, and is not told of each change, which would have it
// speak (or queue) a clock every second.
#include <gtk/gtk.h>

#include <string>

GtkWidget* kestrin_quiet_label_new(const char* text);
// Also takes a plain GtkLabel, so that callers need not know which one a page made.
void kestrin_quiet_label_set_text(GtkWidget* w, const char* text);
std::string kestrin_quiet_label_get_text(GtkWidget* w);
// Tells assistive technology that the text changed (one name-change event), so that a reader
// that keeps what it read refreshes it; callers do it seldom (once a minute).
void kestrin_quiet_label_told(GtkWidget* w);
bool kestrin_is_quiet_label(GtkWidget* w);
