/*
 * Draws the checklist page that leads from the version check to joining the visit, and takes it
 * down again. One table drives the four rows, and the widgets made from it are kept in vs->g.boot.
 * Progress is not kept by the page: boot_step_completed decides the paragraph, the marks and which
 * button can be pressed each time the page is drawn. The handlers leave their result in the
 * station record, as a new rflow or lp_state, and do not change pages themselves. Drawing must be
 * paired with kestrin_gui_boot_stop, since a new start overwrites the stored widgets.
 */
#include "gui/boot.h"

#include <cstdio>
#include <iterator>
#include <string>

#include "build_config.h"
#include "gui/pages.h"
#include "gui/page_util.h"
#include "gui/window.h"
#include "util/gref.h"
#include "util/i18n.h"
#include "util/log.h"

/* TRANSLATORS: Pango markup; keep <sup>TM</sup>. Quent, Kestrin and Vantle are names. */
const char* const message_start = N_(
    "Quent will check your equipment and system configuration prior to each visit to ensure your Kestrin visit is "
    "the highest quality possible. Vantle<sup>TM</sup> software installed on your computer has been checked and is "
    "up to date.\n \nSelect \"Configure\" to check your equipment configurations.");
// Set as plain text, unlike message_start, so Pango tags added here would be shown as typed.
const char* const message_post_config = N_(
    "Your webcam, speakers and microphone have all been configured for the highest quality Kestrin visit.\n \nWe "
    "will now test your network to ensure your connectivity, upload and download speeds, and latency meet the "
    "minimum requirements necessary for you to conduct the highest quality Kestrin visit possible. \n \nSelect "
    "\"Test\" to check your network configurations.");
/* TRANSLATORS: %s is the provider's web site. */
const char* const message_post_network = N_(
    "Your equipment and system configurations have been tested and meet the necessary requirements for a Kestrin "
    "visit.\n \nSelect \"Join\" below to connect to your visit if it is time for your scheduled visit.\n \nIf your "
    "visit occurs at a later date, you will need to connect again at the scheduled time. If you would like to "
    "schedule a visit, please login to your account at %s");

namespace {
// One checklist row. The pointers to members let the same loops fill and read different fields of
// boot_elements: for the second row, b.*r.btn is b.btn_config.
struct boot_row {
    const char* label;
    const char* button;
    int pass_at;  // 0: never marked
    // Null for the version row, whose button then does nothing when clicked.
    GCallback handler;
    widget_ref boot_elements::*lbl;
    widget_ref boot_elements::*img;
    widget_ref boot_elements::*btn;
};

// The buttons' texts are translated in the context "checklist button".
const boot_row rows[] = {
    {N_("1.  Version Check"), NC_("checklist button", "Update"), boot_version, nullptr, &boot_elements::lbl_version, &boot_elements::img_version,
     &boot_elements::btn_version},
    {N_("2.  Configuration"), NC_("checklist button", "Configure"), boot_config, G_CALLBACK(kestrin_gui_clicked_config), &boot_elements::lbl_config,
     &boot_elements::img_config, &boot_elements::btn_config},
    {N_("3.  Network"), NC_("checklist button", "Test"), boot_network, G_CALLBACK(kestrin_gui_clicked_network), &boot_elements::lbl_network,
     &boot_elements::img_network, &boot_elements::btn_network},
    {N_("4.  Join Visit"), NC_("checklist button", "Join"), 0, G_CALLBACK(kestrin_gui_clicked_join), &boot_elements::lbl_join,
     &boot_elements::img_join, &boot_elements::btn_join},
};
// Set when the page is drawn again for a new language: the menu keeps the focus, where a
// keyboard user left it.
bool language_refocus = false;

// The user picked a language: it is remembered, put into effect, and the window and this
// page are drawn again in it (the page through the flow, as every change of page goes).
void language_chosen(GtkComboBox* menu, gpointer data) {
    auto* vs = static_cast<kestrin_video_station*>(data);
    const int i = gtk_combo_box_get_active(menu);
    // The index is -1 when the menu has no active entry.
    if (i < 0 || i >= static_cast<int>(std::size(ui_languages))) return;
    const char* code = ui_languages[i].code;
    // Choosing the language already in use ends here, so the page is not drawn again and nothing
    // is saved.
    if (i18n_language() == code) return;
    dbg("boot   ::: Language %s chosen", code);
    i18n_save_choice(code);
    i18n_set_language(code);
    // Applies to widgets that have no direction of their own, so a right-to-left language mirrors
    // the boxes without any layout code on the pages.
    gtk_widget_set_default_direction(i18n_rtl() ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
    kestrin_gui_window_texts(vs);
    language_refocus = true;
    vs->rflow = kestrin_flow_boot;
}

// Builds the menu and lays it over the banner. b.logo must exist already, because it is moved into
// logo_overlay here; the caller then packs the overlay and not the logo.
void make_language_menu(kestrin_video_station* vs) {
    boot_elements& b = vs->g.boot;
    b.box_language = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    b.lbl_language = gtk_label_new(_("Language"));
    b.menu_language = gtk_combo_box_text_new();
    // Stays -1 when the current language is not in the table, and the menu then shows no choice.
    int active = -1;
    for (std::size_t i = 0; i < std::size(ui_languages); i++) {
        // Each language in its own name, so that a reader finds theirs whatever is shown now.
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(b.menu_language.get()), ui_languages[i].own_name);
        if (i18n_language() == ui_languages[i].code) active = static_cast<int>(i);
    }
    gtk_combo_box_set_active(GTK_COMBO_BOX(b.menu_language.get()), active);
    gtk_label_set_mnemonic_widget(GTK_LABEL(b.lbl_language.get()), b.menu_language);
    atk_object_set_name(gtk_widget_get_accessible(b.menu_language), _("Language"));
    kestrin_add_style(b.lbl_language, "myriad12", 1);
    kestrin_add_style(b.lbl_language, "on_banner", 1);
    // Connected after the active entry is set, so that filling the menu does not count as a choice
    // by the user.
    g_signal_connect(b.menu_language, "changed", G_CALLBACK(language_chosen), vs);
    gtk_box_pack_start(GTK_BOX(b.box_language.get()), b.lbl_language, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(b.box_language.get()), b.menu_language, FALSE, FALSE, 0);
    // END follows the text direction: the menu sits at the top right in English and at the top
    // left in a right-to-left language.
    gtk_widget_set_halign(b.box_language, GTK_ALIGN_END);
    gtk_widget_set_valign(b.box_language, GTK_ALIGN_START);
    gtk_widget_set_margin_end(b.box_language, 8);
    gtk_widget_set_margin_top(b.box_language, 8);
    b.logo_overlay = gtk_overlay_new();
    // The logo is the overlay's main child and so gives it its size; the language box floats above
    // without taking room on the page.
    gtk_container_add(GTK_CONTAINER(b.logo_overlay.get()), b.logo);
    gtk_overlay_add_overlay(GTK_OVERLAY(b.logo_overlay.get()), b.box_language);
}
}  // namespace

// Picks the paragraph for the current progress. skip_upgrade comes first, so the debug text
// replaces the step texts whatever has been completed. The steps are compared for equality, so a
// value without a text, such as 0 before the version check, gives an empty paragraph.
void kestrin_gui_boot_set_message(kestrin_video_station* vs) {
    GtkWidget* lbl = vs->g.boot.msg_lbl;
    if (vs->skip_upgrade) {
        std::string shown = vs->authcode.empty() ? std::string(_("not specified")) : vs->authcode.masked();
        /* TRANSLATORS: shown only when support staff start the client with -s. */
        util::GCharPtr text(g_strdup_printf(_("DEBUG MODE\nAuth Code: %s"), shown.c_str()));
        gtk_label_set_text(GTK_LABEL(lbl), text.get());
    } else if (vs->boot_step_completed == boot_version) {
        gtk_label_set_markup(GTK_LABEL(lbl), _(message_start));
    } else if (vs->boot_step_completed == boot_config) {
        gtk_label_set_text(GTK_LABEL(lbl), _(message_post_config));
    } else if (vs->boot_step_completed == boot_network) {
        util::GCharPtr text(g_strdup_printf(_(message_post_network), KESTRIN_PROVIDER_SITE));
        gtk_label_set_text(GTK_LABEL(lbl), text.get());
    } else {
        gtk_label_set_text(GTK_LABEL(lbl), "");
    }
}

// Builds the page from the station record. The window's vbox must exist, and an earlier boot page
// must have been stopped. The widgets are made first and packed afterwards, and the buttons are
// enabled last, once the rows are complete.
void kestrin_gui_boot_start(kestrin_video_station* vs) {
    boot_elements& b = vs->g.boot;
    dbg("boot   ::: Boot start.");
    std::string pass = kestrin_data_path(vs, "pass.png");
    std::string pixel = kestrin_data_path(vs, "pixel.png");
    std::string header = kestrin_data_path(vs, "header.png");

    b.logo = kestrin_banner_new(header);
    b.hbox_page = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    b.vbox_texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    b.vbox_checks = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    b.vbox_buttons = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);

    b.msg_lbl = gtk_label_new("");
    kestrin_gui_boot_set_message(vs);
    gtk_label_set_line_wrap(GTK_LABEL(b.msg_lbl), TRUE);
    gtk_label_set_justify(GTK_LABEL(b.msg_lbl), GTK_JUSTIFY_FILL);
    gtk_widget_set_margin_start(b.msg_lbl, 20);
    gtk_widget_set_margin_end(b.msg_lbl, 20);
    gtk_widget_set_size_request(b.msg_lbl, 600, -1);
    kestrin_add_style(b.msg_lbl, "myriad12", 1);

    for (const boot_row& r : rows) {
        GtkWidget* lbl = gtk_label_new(_(r.label));
        gtk_label_set_xalign(GTK_LABEL(lbl), 0);
        gtk_widget_set_size_request(lbl, 332, 70);
        kestrin_add_style(lbl, "myriad14", 1);
        b.*r.lbl = lbl;

        // NC_ in the table marks the text for the translators and nothing more; the lookup happens
        // here, with the same context, so that a page drawn after a language change gets the new
        // words.
        GtkWidget* btn = gtk_button_new_with_label(g_dpgettext2(nullptr, "checklist button", r.button));
        if (r.handler) g_signal_connect_after(btn, "clicked", r.handler, vs);
        gtk_widget_set_size_request(btn, 200, 70);
        kestrin_style_button(btn, "myriad14");
        // Each button starts out disabled; the block after show_all enables those the current
        // progress allows.
        gtk_widget_set_sensitive(btn, FALSE);
        b.*r.btn = btn;

        // The steps are ordered numbers. With boot_step_completed at 1001 (boot_config), the rows
        // at 1000 and 1001 are marked and Network at 1002 is not. Join has 0 and is never marked.
        bool passed = r.pass_at != 0 && vs->boot_step_completed >= r.pass_at;
        GtkWidget* img = gtk_image_new_from_file(passed ? pass.c_str() : pixel.c_str());
        // The same size is asked for with either picture, so a row without a mark keeps its place
        // in the column.
        gtk_widget_set_size_request(img, 48, 48);
        // The mark is the only sign of progress; a screen reader says it in words.
        atk_object_set_name(gtk_widget_get_accessible(img), passed ? _("Done") : _("Not done"));
        b.*r.img = img;
        // The button says which step it takes and whether that is done: "3.  Network, Not done".
        AtkObject* btn_acc = gtk_widget_get_accessible(btn);
        /* TRANSLATORS: read by a screen reader on a checklist button: the step, then "Done" or "Not done". */
        util::GCharPtr about(g_strdup_printf(_("%s, %s"), _(r.label), passed ? _("Done") : _("Not done")));
        atk_object_set_description(btn_acc, about.get());
        atk_object_add_relationship(btn_acc, ATK_RELATION_LABELLED_BY, gtk_widget_get_accessible(lbl));
        atk_object_add_relationship(btn_acc, ATK_RELATION_DESCRIBED_BY, gtk_widget_get_accessible(img));
    }
    // Three columns, not four row boxes. They line up because labels and buttons both ask for a
    // height of 70 and the three boxes share a spacing of 10; change these together.
    for (const boot_row& r : rows) {
        gtk_box_pack_start(GTK_BOX(b.vbox_texts), b.*r.lbl, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(b.vbox_checks), b.*r.img, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(b.vbox_buttons), b.*r.btn, FALSE, FALSE, 0);
    }
    gtk_widget_set_halign(b.hbox_page, GTK_ALIGN_CENTER);

    GtkBox* page = GTK_BOX(vs->g.window.vbox);
    // Must run before the next line, which packs the overlay made in it.
    make_language_menu(vs);
    gtk_box_pack_start(page, b.logo_overlay, FALSE, FALSE, 20);
    // The paragraph scrolls where the screen is short; the steps below it always show.
    gtk_box_pack_start(page, kestrin_vertical_scroller(b.msg_lbl, true), TRUE, TRUE, 10);
    gtk_box_pack_start(GTK_BOX(b.hbox_page), b.vbox_texts, FALSE, FALSE, 10);
    gtk_box_pack_start(GTK_BOX(b.hbox_page), b.vbox_checks, FALSE, FALSE, 10);
    gtk_box_pack_start(GTK_BOX(b.hbox_page), b.vbox_buttons, FALSE, FALSE, 10);
    gtk_box_pack_start(page, b.hbox_page, FALSE, FALSE, 0);
    gtk_widget_show_all(vs->g.window.window);

    // A client without a version of its own may take the steps in any order. Otherwise just the
    // button that follows the completed step is enabled, and Join also needs an authcode and a
    // poll that is not yet connecting.
    if (!vs->ver) {
        for (const boot_row& r : rows) gtk_widget_set_sensitive(b.*r.btn, TRUE);
    } else if (vs->boot_step_completed == boot_version) {
        gtk_widget_set_sensitive(b.btn_config, TRUE);
    } else if (vs->boot_step_completed == boot_config) {
        gtk_widget_set_sensitive(b.btn_network, TRUE);
    } else if (vs->boot_step_completed == boot_network) {
        // A page drawn again in another language after Join keeps Join pressed.
        if (!vs->authcode.empty() && vs->lp_state == lp_disconnected) gtk_widget_set_sensitive(b.btn_join, TRUE);
    }
    // Enter takes the next step.
    GtkWidget* next = vs->boot_step_completed >= boot_network  ? b.btn_join
                      : vs->boot_step_completed >= boot_config ? b.btn_network
                                                               : b.btn_config;
    // The next step can be disabled, for example Join without an authcode, and then the page has
    // no default button.
    if (gtk_widget_is_sensitive(next)) kestrin_set_default_button(next);
    if (language_refocus) gtk_widget_grab_focus(b.menu_language);
    // Cleared after each drawing, so that an ordinary return to this page does not move the focus
    // to the menu.
    language_refocus = false;
}

// Takes the page down. An empty b.logo means no page is up, which makes a second call harmless.
void kestrin_gui_boot_stop(kestrin_video_station* vs) {
    boot_elements& b = vs->g.boot;
    dbg("boot   ::: boot stop.");
    if (!b.logo) return;
    for (const boot_row& r : rows) {
        gtk_widget_destroy(b.*r.lbl);
        gtk_widget_destroy(b.*r.img);
        gtk_widget_destroy(b.*r.btn);
    }
    gtk_widget_destroy(b.vbox_texts);
    gtk_widget_destroy(b.vbox_checks);
    gtk_widget_destroy(b.vbox_buttons);
    // The paragraph goes with the scroller that holds it.
    if (GtkWidget* s = gtk_widget_get_ancestor(b.msg_lbl, GTK_TYPE_SCROLLED_WINDOW)) gtk_widget_destroy(s);
    if (b.msg_lbl) gtk_widget_destroy(b.msg_lbl);
    gtk_widget_destroy(b.hbox_page);
    gtk_widget_destroy(b.logo);
    kestrin_gui_destroy(&b.box_language);
    kestrin_gui_destroy(&b.logo_overlay);
    // Empties the logo field too, which is what the test at the top relies on.
    b = boot_elements{};
}

// Asks for the configuration wizard through rflow; the boot page is still up when this returns.
void kestrin_gui_clicked_config(GtkWidget*, gpointer data) {
    auto* vs = static_cast<kestrin_video_station*>(data);
    vs->rflow = kestrin_flow_config;
    dbg("boot   ::: Configure clicked");
}

// Works like the Configure handler, asking for the network flow.
void kestrin_gui_clicked_network(GtkWidget*, gpointer data) {
    auto* vs = static_cast<kestrin_video_station*>(data);
    vs->rflow = kestrin_flow_network;
    dbg("boot   ::: Network clicked");
}

// Join leaves rflow alone, so the page stays while the poll connects. lp_state carries the
// request, and it also keeps Join disabled if the page is drawn again meanwhile.
void kestrin_gui_clicked_join(GtkWidget*, gpointer data) {
    auto* vs = static_cast<kestrin_video_station*>(data);
    vs->lp_state = lp_connecting;
    dbg("boot   ::: Join clicked");
    // Prevents a second click from asking for the connection again.
    gtk_widget_set_sensitive(vs->g.boot.btn_join, FALSE);
}
