#pragma once
// Small helpers shared by the pages of the wizard, the tests and the visit screens.
#include <gtk/gtk.h>

// Destroys a widget when it is still alive and clears the reference.
inline void kestrin_gui_destroy(GtkWidget** w) {
    if (*w && GTK_IS_WIDGET(*w)) gtk_widget_destroy(*w);
    *w = nullptr;
}

// Places the receive pipeline's sink widget in a page's box, replacing the widget an earlier
// build put there. Every page that shows the video attaches its display this way.
inline void kestrin_place_sink_widget(GtkWidget* box, GtkWidget** da, GtkWidget* sink, GtkWidget* window) {
    if (!box || !GTK_IS_WIDGET(box) || !sink) return;
    if (*da) gtk_container_remove(GTK_CONTAINER(box), *da);
    *da = sink;
    gtk_widget_set_size_request(*da, 640, 480);
    gtk_box_pack_start(GTK_BOX(box), *da, TRUE, TRUE, 0);
    gtk_widget_show_all(window);
}
