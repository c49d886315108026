#pragma once
// Small helpers shared by the pages of the wizard, the tests and the visit screens.
#include <gtk/gtk.h>

#include <cstddef>
#include <string>

#include "gui/widget_ref.h"
#include "util/i18n.h"

// The banner at the top of every page: the picture, named for assistive technology, with
// the tagline below the name in the user's language (the picture carries no words but the
// name).
inline GtkWidget* kestrin_banner_new(const std::string& path) {
    GtkWidget* logo = gtk_image_new_from_file(path.c_str());
    atk_object_set_name(gtk_widget_get_accessible(logo), _("Vantle video visits"));
    GtkWidget* tagline = gtk_label_new(_("Video Visits"));
    // Lettered like the picture's own name: sized in pixels, so that it stays inside the
    // 96 pixels of the picture under any text size.
    gtk_style_context_add_class(gtk_widget_get_style_context(tagline), "banner_tagline");
    // At its place on the picture, under the name, in every language: the picture reads left
    // to right, and a fixed place does not mirror (the tagline's own text still runs in its
    // language's direction).
    GtkWidget* place = gtk_fixed_new();
    gtk_fixed_put(GTK_FIXED(place), tagline, 94, 64);
    GtkWidget* banner = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(banner), logo);
    gtk_overlay_add_overlay(GTK_OVERLAY(banner), place);
    // The picture's size, wherever the page puts it.
    gtk_widget_set_halign(banner, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(banner, GTK_ALIGN_CENTER);
    return banner;
}

// Says `text` once to assistive technology (AT-SPI "object:announcement"), as coming from
// `source`: for what changes without moving the focus, which a screen reader would not read.
inline void kestrin_announce(GtkWidget* source, const std::string& text) {
    if (!source || text.empty()) return;
    if (AtkObject* a = gtk_widget_get_accessible(source)) g_signal_emit_by_name(a, "announcement", text.c_str());
}

// Destroys a widget when it is still alive and clears the reference. A widget that went with
// a parent destroyed earlier has already cleared it.
inline void kestrin_gui_destroy(widget_ref* w) {
    if (GtkWidget* alive = w->get()) gtk_widget_destroy(alive);
    *w = nullptr;
}

// The video display asks for its picture's own size (640 x 480) where there is room; on a
// short screen it gives way down to half of that, the sink keeping the picture's aspect.
inline void kestrin_video_size(GtkWidget* da) {
    if (da) gtk_widget_set_size_request(da, 320, 240);
}

// Places the receive pipeline's sink widget in a page's box, replacing the widget an earlier
// build put there. Every page that shows the video attaches its display this way.
inline void kestrin_place_sink_widget(GtkWidget* box, widget_ref* da, GtkWidget* sink, GtkWidget* window) {
    if (!box || !sink) return;
    if (*da) gtk_container_remove(GTK_CONTAINER(box), *da);
    *da = sink;
    // Not a Tab stop: it does nothing with the keyboard (F11 works from anywhere on the page).
    gtk_widget_set_can_focus(*da, FALSE);
    // Named for assistive technology, which otherwise meets an anonymous drawing area.
    atk_object_set_name(gtk_widget_get_accessible(*da), _("Video"));
    kestrin_video_size(*da);
    gtk_box_pack_start(GTK_BOX(box), *da, TRUE, TRUE, 0);
    gtk_widget_show_all(window);
}

// Most characters of a server's reason that a page shows: enough for any real message, and
// a bound on what one runaway message can do to the page.
constexpr std::size_t kestrin_outside_text_limit = 2000;

// Text that came from outside (the server), ready for a label: valid UTF-8 (the toolkit
// refuses anything else) and cut to its first `limit` characters.
inline std::string kestrin_outside_text(const std::string& text, std::size_t limit = kestrin_outside_text_limit) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out = valid;
    g_free(valid);
    if (static_cast<std::size_t>(g_utf8_strlen(out.c_str(), -1)) > limit) {
        const char* end = g_utf8_offset_to_pointer(out.c_str(), static_cast<glong>(limit));
        out.resize(static_cast<std::size_t>(end - out.c_str()));
    }
    return out;
}

// A label that shows outside text wraps at words, and inside a word too long for a line,
// so that no text asks for more width than the window has.
inline void kestrin_wrap_label(GtkWidget* label) {
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    // Without a bound the label's natural width is its whole text on one line.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
}

// A text drawn into a picture, as words for a label: its tabs and line breaks (which place it
// on the picture) become single blanks.
inline std::string kestrin_plain_words(const std::string& text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// The words of a picture's instructions, as a label under the video: read by assistive
// technology, sized with the desktop's text and wrapped to the page.
inline GtkWidget* kestrin_video_words_new(const std::string& text) {
    GtkWidget* label = gtk_label_new(kestrin_plain_words(text).c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(label), "myriad12");
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    kestrin_wrap_label(label);
    gtk_widget_set_margin_start(label, 20);
    gtk_widget_set_margin_end(label, 20);
    gtk_widget_set_margin_top(label, 6);
    return label;
}

inline void kestrin_video_words_set(GtkWidget* label, const std::string& text) {
    if (label && GTK_IS_LABEL(label)) gtk_label_set_text(GTK_LABEL(label), kestrin_plain_words(text).c_str());
}

// A scrolled window that shows `child` in the window's width and scrolls it vertically.
// With `natural` it asks for the child's whole height, which the window gives where the
// screen has room; without, it takes only the room its page leaves it.
inline GtkWidget* kestrin_vertical_scroller(GtkWidget* child, bool natural = false) {
    GtkWidget* s = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(s), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(s), FALSE);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(s), natural);
    // Not a Tab stop of its own: it would hold the focus where the page's button should, and
    // the keys that read the text reach it through the button (kestrin_scroll_with_keys).
    gtk_widget_set_can_focus(s, FALSE);
    atk_object_set_name(gtk_widget_get_accessible(s), _("Text"));
    gtk_container_add(GTK_CONTAINER(s), child);
    // The scroll bar is a control of its own for assistive technology.
    if (GtkWidget* bar = gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(s)))
        atk_object_set_name(gtk_widget_get_accessible(bar), _("Scroll the text"));
    return s;
}

// Makes `button` the page's default: Enter activates it wherever the focus is (except on
// another button, which Enter presses instead). It also takes the focus, so that Space
// presses it too, unless the user has put the focus on another live control of the page.
inline void kestrin_set_default_button(GtkWidget* button) {
    if (!button || !GTK_IS_WIDGET(button)) return;
    GtkWidget* top = gtk_widget_get_toplevel(button);
    if (!GTK_IS_WINDOW(top)) return;
    gtk_widget_set_can_default(button, TRUE);
    gtk_widget_grab_default(button);
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(top));
    const bool focus_elsewhere = focus && focus != button && gtk_widget_is_sensitive(focus) && gtk_widget_get_mapped(focus);
    if (gtk_widget_is_sensitive(button) && !focus_elsewhere) gtk_widget_grab_focus(button);
}

// Lets the keys that read a long text (arrows, Page Up/Down, Home, End) scroll `scroller`
// while `button`, the page's only other control, holds the focus: the text itself cannot
// take the focus, so without this a keyboard user could not read past its first screen.
inline gboolean kestrin_scroll_key(GtkWidget*, GdkEventKey* ev, gpointer scroller) {
    if (!GTK_IS_SCROLLED_WINDOW(scroller)) return FALSE;
    GtkAdjustment* a = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
    const double v = gtk_adjustment_get_value(a), page = gtk_adjustment_get_page_size(a);
    const double step = page / 10 > 20 ? page / 10 : 20;
    double to = v;
    switch (ev->keyval) {
    case GDK_KEY_Down: case GDK_KEY_KP_Down: to = v + step; break;
    case GDK_KEY_Up: case GDK_KEY_KP_Up: to = v - step; break;
    case GDK_KEY_Page_Down: case GDK_KEY_KP_Page_Down: to = v + page * 0.9; break;
    case GDK_KEY_Page_Up: case GDK_KEY_KP_Page_Up: to = v - page * 0.9; break;
    case GDK_KEY_Home: case GDK_KEY_KP_Home: to = gtk_adjustment_get_lower(a); break;
    case GDK_KEY_End: case GDK_KEY_KP_End: to = gtk_adjustment_get_upper(a); break;
    default: return FALSE;
    }
    gtk_adjustment_set_value(a, to);  // clamped to the text by the adjustment
    return TRUE;
}
inline void kestrin_scroll_with_keys(GtkWidget* button, GtkWidget* scroller) {
    g_signal_connect(button, "key-press-event", G_CALLBACK(kestrin_scroll_key), scroller);
}
