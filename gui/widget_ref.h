#pragma once
// A page record's reference to one of its widgets. It does not keep the widget alive: it
// becomes null when the widget is finalized, whether its page's stop destroyed it or a
// parent destroyed first took it along. So "is it still there?" is a plain null test, never
// a type check on memory that may already be freed.
#include <gtk/gtk.h>

class widget_ref {
public:
    widget_ref() = default;
    widget_ref(GtkWidget* w) { watch(w); }  // implicit: `e.logo = gtk_image_new()` reads as before
    widget_ref(const widget_ref& o) { watch(o.w_); }
    widget_ref& operator=(GtkWidget* w) {
        watch(w);
        return *this;
    }
    widget_ref& operator=(const widget_ref& o) {
        if (this != &o) watch(o.w_);
        return *this;
    }
    ~widget_ref() { watch(nullptr); }

    GtkWidget* get() const { return w_; }
    operator GtkWidget*() const { return w_; }
    // For GLib's type-checking casts (GTK_BOX(e.vbox), G_OBJECT(e.logo)).
    explicit operator GTypeInstance*() const { return reinterpret_cast<GTypeInstance*>(w_); }

private:
    void watch(GtkWidget* w) {
        if (w_ == w) return;
        if (w_) g_object_remove_weak_pointer(G_OBJECT(w_), reinterpret_cast<gpointer*>(&w_));
        w_ = w;
        if (w_) g_object_add_weak_pointer(G_OBJECT(w_), reinterpret_cast<gpointer*>(&w_));
    }
    GtkWidget* w_ = nullptr;
};
