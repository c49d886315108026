/*
 * Draws a short text itself on a drawing area, so that changing it sends no name change to
 * assistive technology. The setter stores the text and queues a resize or a redraw; GTK then calls
 * the size and draw handlers, which each build a fresh Pango layout from the stored text. A paired
 * accessible type reads that same text on request, and one separate call announces it. The setter
 * and getter also accept a GtkLabel.
 */
#include "gui/quiet_label.h"

#include <gtk/gtk-a11y.h>

#include <algorithm>
#include <cstring>

namespace {

struct QuietLabel {
    GtkDrawingArea parent;
    // Owned by the widget and never null from init to finalize; an empty text is an allocated "".
    gchar* text;
    int widest;  // the widest text so far: a clock's width must not change with its digits
};
struct QuietLabelClass {
    GtkDrawingAreaClass parent_class;
};
struct QuietLabelAccessible {
    GtkWidgetAccessible parent;
};
struct QuietLabelAccessibleClass {
    GtkWidgetAccessibleClass parent_class;
};

GType quiet_label_get_type();
G_DEFINE_TYPE(QuietLabelAccessible, quiet_label_accessible, GTK_TYPE_WIDGET_ACCESSIBLE)
G_DEFINE_TYPE(QuietLabel, quiet_label, GTK_TYPE_DRAWING_AREA)

QuietLabel* quiet(GtkWidget* w) { return reinterpret_cast<QuietLabel*>(w); }

// The name is the text as it is now: read when asked, never announced by a change.
const gchar* accessible_name(AtkObject* obj) {
    // A name set explicitly on the accessible wins; the drawn text is only the fallback.
    if (const gchar* set = ATK_OBJECT_CLASS(quiet_label_accessible_parent_class)->get_name(obj); set && *set) return set;
    // The accessible can outlive its widget, and then has no text to give.
    GtkWidget* w = gtk_accessible_get_widget(GTK_ACCESSIBLE(obj));
    return w ? quiet(w)->text : nullptr;
}

void accessible_initialize(AtkObject* obj, gpointer data) {
    ATK_OBJECT_CLASS(quiet_label_accessible_parent_class)->initialize(obj, data);
    obj->role = ATK_ROLE_LABEL;
}

void quiet_label_accessible_class_init(QuietLabelAccessibleClass* klass) {
    AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
    atk->get_name = accessible_name;
    atk->initialize = accessible_initialize;
}

void quiet_label_accessible_init(QuietLabelAccessible*) {}

PangoLayout* make_layout(GtkWidget* w) { return gtk_widget_create_pango_layout(w, quiet(w)->text); }

void text_size(GtkWidget* w, int* width, int* height) {
    PangoLayout* l = make_layout(w);
    pango_layout_get_pixel_size(l, width, height);
    g_object_unref(l);
}

void preferred_width(GtkWidget* w, int* min, int* nat) {
    int width = 0, height = 0;
    text_size(w, &width, &height);
    // Only grows until the style changes: after a text 60 pixels wide, one of 52 still requests
    // 60, so neighbours do not shift.
    quiet(w)->widest = std::max(quiet(w)->widest, width);
    *min = *nat = quiet(w)->widest;
}

void preferred_height(GtkWidget* w, int* min, int* nat) {
    int width = 0, height = 0;
    text_size(w, &width, &height);
    *min = *nat = height;
}

gboolean draw(GtkWidget* w, cairo_t* cr) {
    PangoLayout* l = make_layout(w);
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(l, &tw, &th);
    // Centres the text in the space given: 52 pixels of text in a width of 60 starts at x = 4.
    const int x = (gtk_widget_get_allocated_width(w) - tw) / 2, y = (gtk_widget_get_allocated_height(w) - th) / 2;
    gtk_render_layout(gtk_widget_get_style_context(w), cr, x, y, l);
    g_object_unref(l);
    return FALSE;
}

void style_updated(GtkWidget* w) {
    GTK_WIDGET_CLASS(quiet_label_parent_class)->style_updated(w);
    quiet(w)->widest = 0;  // a new font measures anew
    gtk_widget_queue_resize(w);
}

void finalize(GObject* o) {
    g_free(reinterpret_cast<QuietLabel*>(o)->text);
    G_OBJECT_CLASS(quiet_label_parent_class)->finalize(o);
}

void quiet_label_class_init(QuietLabelClass* klass) {
    GtkWidgetClass* wc = GTK_WIDGET_CLASS(klass);
    wc->get_preferred_width = preferred_width;
    wc->get_preferred_height = preferred_height;
    wc->draw = draw;
    wc->style_updated = style_updated;
    G_OBJECT_CLASS(klass)->finalize = finalize;
    gtk_widget_class_set_accessible_type(wc, quiet_label_accessible_get_type());
    // Theme rules written for the "label" node match this widget too.
    gtk_widget_class_set_css_name(wc, "label");
}

// The first set_text compares against this string, so it must exist before any caller's text
// arrives.
void quiet_label_init(QuietLabel* self) { self->text = g_strdup(""); }

}  // namespace

GtkWidget* kestrin_quiet_label_new(const char* text) {
    GtkWidget* w = GTK_WIDGET(g_object_new(quiet_label_get_type(), nullptr));
    kestrin_quiet_label_set_text(w, text);
    return w;
}

bool kestrin_is_quiet_label(GtkWidget* w) { return w && G_TYPE_CHECK_INSTANCE_TYPE(w, quiet_label_get_type()); }

void kestrin_quiet_label_set_text(GtkWidget* w, const char* text) {
    if (!w) return;
    if (GTK_IS_LABEL(w)) {
        gtk_label_set_text(GTK_LABEL(w), text);
        return;
    }
    if (!kestrin_is_quiet_label(w)) return;
    QuietLabel* q = quiet(w);
    // Null counts as empty, and an unchanged text costs neither a layout nor a redraw.
    if (std::strcmp(q->text, text ? text : "") == 0) return;
    int before_w = 0, before_h = 0, after_w = 0, after_h = 0;
    // The old size must be measured before the text is replaced, since the layout is built from
    // the stored string.
    text_size(w, &before_w, &before_h);
    g_free(q->text);
    q->text = g_strdup(text ? text : "");
    text_size(w, &after_w, &after_h);
    if (before_w != after_w || before_h != after_h)
        gtk_widget_queue_resize(w);
    else
        gtk_widget_queue_draw(w);
}

std::string kestrin_quiet_label_get_text(GtkWidget* w) {
    if (w && GTK_IS_LABEL(w)) return gtk_label_get_text(GTK_LABEL(w));
    return kestrin_is_quiet_label(w) ? quiet(w)->text : "";
}

void kestrin_quiet_label_told(GtkWidget* w) {
    // The text itself does not travel with the signal: a listener that asks for the name again
    // reaches accessible_name.
    if (kestrin_is_quiet_label(w)) g_object_notify(G_OBJECT(gtk_widget_get_accessible(w)), "accessible-name");
}
