#pragma once
// Small helpers shared by the pages of the wizard, the tests and the visit screens.
#include <gtk/gtk.h>

// Destroys a widget when it is still alive and clears the reference.
inline void kestrin_gui_destroy(GtkWidget** w) {
    if (*w && GTK_IS_WIDGET(*w)) gtk_widget_destroy(*w);
    *w = nullptr;
}
