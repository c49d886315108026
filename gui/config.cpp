// Device configuration wizard: camera, speakers and microphone, each introduced by an
// interstitial and tried on a device page with the looped-back media.
#include "gui/config.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gui/page_util.h"
#include "gui/pages.h"
#include "gui/window.h"
#include "media/capture.h"
#include "media/devices.h"
#include "media/receive.h"
#include "platform/devices.h"
#include "util/gref.h"
#include "util/i18n.h"
#include "util/log.h"
#include "util/settings.h"

// The interstitial texts double as the wizard's state: kestrin_gui_config_clicked_ok compares the
// label's text with the translation of each to learn which page was accepted. They must therefore
// differ from one another in every language, and must stay free of markup, since the label is
// filled as plain text.
const char* const config_text_camera = N_(
    "First we will choose your webcam.\n \nThe next screen will display your camera in the upper left corner. It "
    "may take a few seconds to start. If you have multiple cameras connected, you can choose which one you want to "
    "use by clicking \"Camera\".");
// Shown after the camera page is accepted, when the capture has already been restarted with
// testmic set to 1.
const char* const config_text_speakers = N_(
    "Next we will choose your speakers.\n \nPlease make sure your speakers are turned on and are not muted.\n \nWe "
    "will play a beep on the next screen. Please listen to which speakers the beep is coming from, then adjust the "
    "volume to a comfortable level.\n \nIf you have multiple speakers (using headphones is highly recommended), you "
    "can choose which one you want to use by clicking \"Speaker\".");
// Shown after the speaker page is accepted, when the capture has been restarted with testmic back
// at 0.
const char* const config_text_microphone = N_(
    "Next we will choose your microphone.\n \nPlease speak into your microphone and watch the screen. We will play "
    "your microphone through the speakers and display it on the screen.\n \nA flat line means you are speaking into "
    "the wrong microphone. Click \"Microphone\" to change your microphone.\n \nSpeak normally and move the "
    "microphone until you are comfortable with the volume. Your visitation partner will hear you at this level.");
// Accepting this text ends the configuration page and passes control to
// kestrin_gui_echo_really_start; boot_step_completed is not changed on that path.
const char* const config_text_echo = N_(
    "Your network is configured for the highest quality Kestrin visit.\n \nFinally we will perform a final analysis "
    "which will test all components as they work together: webcam, speaker, microphone, connectivity, upload and "
    "download speed, and latency.\n \nOn the next screen you should see yourself clearly in both the top left corner "
    "and in the main video screen. You should speak into your microphone and should hear yourself clearly through "
    "your speakers. If you have to talk over yourself, you may want to turn the volume down on your speakers. Using "
    "headphones is highly recommended.\n \nThe test will last for approximately one minute, at which time the main "
    "video screen will turn black.\n \nPlease click \"Continue\" below to proceed with the final analysis.");

// Replaces the echo page's words once its media has arrived. kestrin_gui_config_enable_next puts
// it both on the picture and in the label, so an edit here changes the two together.
const char* const config_text_echo_overlay = N_(
    "\n \n \n \nIf you can see and hear yourself clearly, click \"Continue\" to complete the test.\n \nIf you cannot "
    "see or hear yourself clearly, click \"Help\".");

namespace {

/* TRANSLATORS: said by a screen reader once the test's picture and sound come back. */
const char* const echo_arrived_text = N_(
    "Your picture and sound are back from the facility. If you can see and hear yourself clearly, choose Continue. "
    "If not, choose Help.");

/* TRANSLATORS: drawn over the camera picture; the tabs move the first two lines beside
   the small picture in the corner, so keep them. */
const char* const camera_overlay = N_(
    "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tYou should see your\n\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\twebcam to the "
    "left.\n\n\n\nClick \"Camera\" to change cameras.\nClick \"Continue\" below to\ncontinue.");

// The cast is unchecked, so each signal and callback that uses it must be registered with the
// station record as its data.
kestrin_video_station* station(gpointer data) { return static_cast<kestrin_video_station*>(data); }

// What differs between the three device rows.
struct device_row {
    const char* button_text;
    // Also serves as the sign of which device page is up: clicked_ok tests these buttons one after
    // the other, and stop_row returns early when its button is empty.
    widget_ref config_elements::*next_btn;
    widget_ref config_elements::*radios;
    // Head of a linked list with one entry per radio, in device order. start_row allocates the
    // entries and stop_row deletes them.
    rl* config_elements::*list;
    GCallback next_handler;
    GCallback radio_handler;
    // True connects radio_handler with g_signal_connect_after, false with g_signal_connect.
    bool radio_after;
    // Passed to kestrin_gui_fatal when a client that has a version finds no device of this kind.
    const char* missing_message;
};

// The buttons' texts are translated in the context "device button".
const device_row camera_row = {NC_("device button", "Camera"),
                               &config_elements::btn_cam_next,
                               &config_elements::box_cam_radios,
                               &config_elements::rad_cams,
                               G_CALLBACK(kestrin_gui_config_clicked_cam_next),
                               G_CALLBACK(kestrin_gui_config_clicked_cam_radio),
                               true,
                               N_("Please plug in your webcam and try again.")};
// The speaker and microphone rows find their devices by name, while the camera row goes by
// position in the list.
const device_row speaker_row = {NC_("device button", "Speaker"),
                                &config_elements::btn_spk_next,
                                &config_elements::box_spk_radios,
                                &config_elements::rad_spks,
                                G_CALLBACK(kestrin_gui_config_clicked_spk_next),
                                G_CALLBACK(kestrin_gui_config_clicked_spk_radio),
                                false,
                                N_("Please plug in your speakers and try again.")};
const device_row mic_row = {NC_("device button", "Microphone"),
                            &config_elements::btn_mic_next,
                            &config_elements::box_mic_radios,
                            &config_elements::rad_mics,
                            G_CALLBACK(kestrin_gui_config_clicked_mic_next),
                            G_CALLBACK(kestrin_gui_config_clicked_mic_radio),
                            false,
                            N_("Please plug in your microphone and try again.")};

// What each radio of a row says: the device's display name (cameras by their position
// when the system names none), numbered where two devices share one name.
std::vector<std::string> display_names(int count, const device* names) {
    // Returns exactly `count` texts, in the order of the radios, because start_row indexes the
    // result with its own counter.
    std::vector<std::string> out;
    const device* dev = names;
    for (int i = 0; i < count; i++) {
        std::string n;
        if (names) {
            if (dev && dev->name) n = dev->name;
            // Should the list end before `count`, dev stays null and the remaining entries fall
            // through to the numbered names.
            if (dev) dev = dev->next;
        } else {
            n = platform::camera_name(i);
        }
        // A radio must not be blank, so an empty name is replaced by its position: index 2 without
        // a name becomes "Device 3", or "Camera 3" on the camera page.
        if (n.empty()) {
            /* TRANSLATORS: a device the system gives no name; %d counts from 1. */
            util::GCharPtr unnamed(g_strdup_printf(names ? _("Device %d") : _("Camera %d"), i + 1));
            n = unnamed.get();
        }
        out.push_back(n);
    }
    for (std::size_t i = 0; i < out.size(); i++) {
        int same = 0, seen = 0;
        for (std::size_t j = 0; j < out.size(); j++) {
            if (out[j] != out[i]) continue;
            same++;
            if (j < i) seen++;
        }
        if (same > 1) out[i] += " (" + std::to_string(seen + 1) + ")";
    }
    return out;
}

// The chosen device's name in bold, the others plain; runs for every radio that toggles.
void embolden_chosen(GtkToggleButton* any, gpointer) {
    // Any radio leads to the whole group, so one call redraws both the name that lost the choice
    // and the one that gained it.
    for (GSList* g = gtk_radio_button_get_group(GTK_RADIO_BUTTON(any)); g; g = g->next) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(g->data));
        if (!label || !GTK_IS_LABEL(label)) continue;
        // Returns the text without its markup, so the bold tags of an earlier call do not pile up.
        std::string text = gtk_label_get_text(GTK_LABEL(label));
        const bool chosen = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(g->data));
        // Escaping is needed because a device name may hold characters such as & or <, which would
        // otherwise break the markup.
        gchar* markup = g_markup_printf_escaped(chosen ? "<b>%s</b>" : "%s", text.c_str());
        gtk_label_set_markup(GTK_LABEL(label), markup);
        g_free(markup);
    }
}

// `names` is the head of the device list for speakers and microphones, null for cameras.
void start_row(kestrin_video_station* vs, const device_row& row, int count, const device* names) {
    config_elements& e = vs->g.config;
    // References into the page's record, so the assignments below store the widgets and the list
    // head where stop_row and the handlers look for them.
    widget_ref& next = e.*row.next_btn;
    widget_ref& radios = e.*row.radios;
    rl*& list = e.*row.list;

    next = gtk_button_new_with_label(g_dpgettext2(nullptr, "device button", row.button_text));
    gtk_widget_set_size_request(next, 200, 0);
    kestrin_add_style(next, "myriad12", 1);
    g_signal_connect_after(next, "clicked", row.next_handler, vs);

    // One device a line: a row of names side by side would not fit the column.
    radios = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_valign(radios, GTK_ALIGN_CENTER);
    gtk_widget_set_halign(radios, GTK_ALIGN_CENTER);

    // box_buttons comes from kestrin_gui_config_make_widgets called with a null msg, which must
    // have run before.
    gtk_box_pack_start(GTK_BOX(e.box_buttons), next, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(e.box_buttons), radios, TRUE, TRUE, 0);

    // A client without a version skips this check and shows the page with no radios, so it can be
    // walked through without the device.
    if (count <= 0 && vs->ver) {
        // The page is taken down and the pending drawing is done before the message, so that the
        // message does not appear over a half-built page.
        kestrin_gui_config_stop(vs);
        kestrin_gui_flush();
        kestrin_gui_fatal(vs, 1, row.missing_message);
    }
    // With one device there is nothing to choose, so Next and the radio are shown disabled. A
    // client without a version keeps them enabled.
    const bool single = count == 1 && vs->ver;
    if (single) gtk_widget_set_sensitive(next, FALSE);

    rl* tail = nullptr;
    const device* dev = names;
    const std::vector<std::string> shown = display_names(count, names);
    for (int i = 0; i < count; i++) {
        auto* entry = new rl;
        if (!tail) {
            // The first radio founds the group and is active from the start, as GTK does for a new
            // group. The others join it through the list head, which keeps exactly one of them
            // chosen.
            entry->btn = gtk_radio_button_new(nullptr);
            gtk_widget_set_valign(entry->btn, GTK_ALIGN_CENTER);
            gtk_widget_set_halign(entry->btn, GTK_ALIGN_START);
        } else {
            entry->btn = gtk_radio_button_new_from_widget(GTK_RADIO_BUTTON(list->btn));
        }
        gtk_box_pack_start(GTK_BOX(radios), entry->btn, FALSE, FALSE, 0);
        if (names) {
            // Borrowed from the device list, not copied, so that list must outlive the row. It is
            // the key by which the Next button and the radio handlers find the device; cameras get
            // none.
            entry->dev_name = dev ? dev->name : nullptr;
            if (dev) dev = dev->next;
        }
        // The device's name beside its radio, and the same name for assistive technology.
        GtkWidget* label = gtk_label_new(shown[static_cast<std::size_t>(i)].c_str());
        gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
        // Longer names are cut with an ellipsis, so one long name cannot widen the column; the
        // tooltip below carries the full text.
        gtk_label_set_max_width_chars(GTK_LABEL(label), 22);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_container_add(GTK_CONTAINER(entry->btn), label);
        gtk_widget_set_tooltip_text(entry->btn, shown[static_cast<std::size_t>(i)].c_str());
        atk_object_set_name(gtk_widget_get_accessible(entry->btn), shown[static_cast<std::size_t>(i)].c_str());
        // The tooltip (for a name cut short) would be read again as the description.
        atk_object_set_description(gtk_widget_get_accessible(entry->btn), "");
        g_signal_connect(entry->btn, "toggled", G_CALLBACK(embolden_chosen), nullptr);
        entry->prev = tail;
        if (tail)
            tail->next = entry;
        else
            list = entry;
        tail = entry;
    }
    // The first radio was active before "toggled" was connected, so its name would stay plain
    // without this call.
    if (list) embolden_chosen(GTK_TOGGLE_BUTTON(list->btn), nullptr);
    // The handlers are connected once the list is complete, because they walk it from the head to
    // find the active radio.
    for (rl* r = list; r; r = r->next) {
        if (single) gtk_widget_set_sensitive(r->btn, FALSE);
        if (row.radio_after)
            g_signal_connect_after(r->btn, "clicked", row.radio_handler, vs);
        else
            g_signal_connect(r->btn, "clicked", row.radio_handler, vs);
    }
    gtk_widget_show_all(vs->g.window.window);
}

// Frees the radios' entries and removes the row's widgets. Run it before kestrin_gui_config_stop,
// which does not free the entries.
void stop_row(kestrin_video_station* vs, const device_row& row) {
    config_elements& e = vs->g.config;
    widget_ref& next = e.*row.next_btn;
    if (!next) return;
    rl*& list = e.*row.list;
    for (rl* r = list; r;) {
        // Read before the entry is deleted, since r->next is gone afterwards.
        rl* following = r->next;
        kestrin_gui_destroy(&r->btn);
        delete r;
        r = following;
    }
    list = nullptr;
    kestrin_gui_destroy(&next);
    kestrin_gui_destroy(&(e.*row.radios));
}

// Set while a Next button marks the radio of the device it has just switched to: that
// switch has restarted the pipeline already, and the radios' handlers must not do it again.
bool marking = false;

// GTK emits the signals from inside gtk_toggle_button_set_active, so the flag covers exactly the
// handlers this change sets off. It is cleared before the user can click again.
void mark(GtkWidget* radio) {
    marking = true;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(radio), TRUE);
    marking = false;
}

// Marks the radio whose device name equals `name`, without running the radio handlers.
void mark_by_name(rl* list, const char* name) {
    // Without a name no radio is touched, and the previous mark stays.
    if (!name) return;
    for (rl* r = list; r; r = r->next) {
        if (r->dev_name && std::strcmp(r->dev_name, name) == 0) {
            mark(r->btn);
            return;
        }
    }
}

// A radio handler acts once per user action: for the radio switched on by the user. Switching
// one radio on also switches the group's other one off, and that one reports a click too.
bool user_chose(GtkWidget* radio) {
    // Three cases are turned away: a mark set by mark(), an object that is not a toggle button,
    // and the radio that has just been switched off. Without the last test, one choice would
    // switch the device twice.
    return !marking && GTK_IS_TOGGLE_BUTTON(radio) && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(radio));
}

// The looped-back display of the device pages.
void kestrin_attach_sink_widget(vid* v, void* data) {
    auto* vs = station(data);
    // The address of da goes along so that the call can store the placed widget there;
    // kestrin_gui_config_stop destroys it with the page.
    kestrin_place_sink_widget(vs->g.config.widget_box, &vs->g.config.da, v->widget_sink, vs->g.window.window);
}

// Continue waits for the local picture and, where the page tries the sound (kestrin 1), for
// the looped-back sound as well.
void wait_for_media(kestrin_video_station* vs, int kestrin) {
    // Nothing is enabled here. The request stays in the station record, and
    // kestrin_gui_config_enable_next later makes the button usable.
    vs->flow_on_state_room = kestrin_flow_enable_next_button;
    vs->flow_on_state_room_local = 1;
    vs->flow_on_state_room_kestrin = kestrin;
}

// Deletes the capture and sets it up again. Callers change fields such as testmic or
// voice_processing first, so that the new set-up starts with the new values.
void restart_capture(kestrin_video_station* vs) {
    cam_delete(&vs->c);
    cam_setup(&vs->c, 1);
}

// The one key for both saving the check box and reading it back; renaming it would lose the
// choices already saved.
constexpr const char* voice_setting = "reduce_echo_and_noise";

// Packs `w` into the page between the display and the row of buttons.
void pack_above_buttons(kestrin_video_station* vs, GtkWidget* w) {
    // A new child is first added at the end and then moved to the buttons' place, which pushes the
    // buttons down. With banner, display and buttons at 0, 1 and 2, w arrives at 3 and moves to 2.
    // A second widget lands at 3, below the first and still above the buttons.
    GtkBox* area = GTK_BOX(vs->g.window.vbox);
    gtk_box_pack_start(area, w, FALSE, FALSE, 4);
    GValue pos = G_VALUE_INIT;
    g_value_init(&pos, G_TYPE_INT);
    gtk_container_child_get_property(GTK_CONTAINER(area), vs->g.config.box_buttons, "position", &pos);
    gtk_box_reorder_child(area, w, g_value_get_int(&pos));
    g_value_unset(&pos);
}

// The microphone page's check box, above its row of buttons.
void add_voice_check(kestrin_video_station* vs) {
    config_elements& e = vs->g.config;
    e.chk_voice = gtk_check_button_new_with_label(_("Reduce echo and background noise"));
    // Set before "toggled" is connected, so that showing the current state neither saves it nor
    // restarts the capture.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(e.chk_voice), vs->c.voice_processing != 0);
    gtk_widget_set_halign(e.chk_voice, GTK_ALIGN_CENTER);
    kestrin_add_style(e.chk_voice, "myriad12", 1);
    g_signal_connect(e.chk_voice, "toggled", G_CALLBACK(kestrin_gui_config_clicked_voice), vs);
    pack_above_buttons(vs, e.chk_voice);
    gtk_widget_show_all(vs->g.window.window);
}

// The speaker page's row: "Volume", its slider and "Play sound again". The slider sets the
// level of the sound received, which the echo test and the visit then keep.
void add_sound_row(kestrin_video_station* vs) {
    config_elements& e = vs->g.config;
    e.box_sound = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_halign(e.box_sound, GTK_ALIGN_CENTER);
    e.lbl_volume = gtk_label_new(_("Volume"));
    kestrin_add_style(e.lbl_volume, "myriad12", 1);
    e.scale_volume = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
    gtk_scale_set_draw_value(GTK_SCALE(e.scale_volume), FALSE);
    // vol runs from 0 to 1 and the slider from 0 to 100, so 0.5 shows as 50. It is set before
    // "value-changed" is connected, so opening the page does not change the volume.
    gtk_range_set_value(GTK_RANGE(e.scale_volume), vs->v.s2.audio.vol * 100);
    gtk_widget_set_size_request(e.scale_volume, 200, -1);
    gtk_widget_set_valign(e.scale_volume, GTK_ALIGN_CENTER);
    // The label beside it names it, for assistive technology too.
    gtk_label_set_mnemonic_widget(GTK_LABEL(e.lbl_volume), e.scale_volume);
    atk_object_set_name(gtk_widget_get_accessible(e.scale_volume), _("Volume"));
    // Any change of the value, also one made by assistive technology.
    g_signal_connect(e.scale_volume, "value-changed", G_CALLBACK(kestrin_gui_config_changed_volume), vs);
    e.btn_play_again = gtk_button_new_with_label(C_("button", "Play sound again"));
    kestrin_add_style(e.btn_play_again, "myriad12", 1);
    g_signal_connect_after(e.btn_play_again, "clicked", G_CALLBACK(kestrin_gui_config_clicked_play_again), vs);
    gtk_box_pack_start(GTK_BOX(e.box_sound), e.lbl_volume, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(e.box_sound), e.scale_volume, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(e.box_sound), e.btn_play_again, FALSE, FALSE, 0);
    pack_above_buttons(vs, e.box_sound);
    gtk_widget_show_all(vs->g.window.window);
}

/* TRANSLATORS: shown and said once the microphone's sound has come back loud enough. */
const char* const heard_text = N_("We can hear you");

// Makes the page wait for the voice again: the count, the heard flag, the words and the bar are
// all reset. Called when the row is built and after each change of microphone. The tests allow for
// a page that has no level row.
void hide_heard(kestrin_video_station* vs) {
    config_elements& e = vs->g.config;
    e.heard_readings = 0;
    e.heard = false;
    if (e.lbl_heard) gtk_widget_hide(e.lbl_heard);
    if (e.bar_level) gtk_level_bar_set_value(GTK_LEVEL_BAR(e.bar_level.get()), 0);
}

// The looped-back microphone's level, on the main thread (the receive pipeline's bus watch).
void mic_level(double rms_db, void* data) {
    auto* vs = station(data);
    config_elements& e = vs->g.config;
    // A reading that comes when there is no bar is dropped.
    if (!e.bar_level) return;
    gtk_level_bar_set_value(GTK_LEVEL_BAR(e.bar_level.get()), kestrin_level_bar_fraction(rms_db));
    // True once for each reset by hide_heard, so the words are announced a single time even though
    // readings keep coming.
    if (kestrin_mic_heard_step(e.heard_readings, e.heard, rms_db)) {
        dbg("config ::: The microphone is heard.");
        gtk_widget_show(e.lbl_heard);
        kestrin_announce(e.lbl_heard, _(heard_text));
    }
}

// The microphone page's row: "Microphone level", the live bar and, once heard, the words.
void add_level_row(kestrin_video_station* vs) {
    config_elements& e = vs->g.config;
    e.box_level = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_halign(e.box_level, GTK_ALIGN_CENTER);
    e.lbl_level = gtk_label_new(_("Microphone level"));
    kestrin_add_style(e.lbl_level, "myriad12", 1);
    // The range matches kestrin_level_bar_fraction, which returns values from 0 to 1.
    e.bar_level = gtk_level_bar_new_for_interval(0, 1);
    // One colour for the whole fill (the style sheet's): the toolkit's marks would paint the
    // loud end orange and red, as if loud were wrong.
    for (const char* mark : {GTK_LEVEL_BAR_OFFSET_LOW, GTK_LEVEL_BAR_OFFSET_HIGH, GTK_LEVEL_BAR_OFFSET_FULL})
        gtk_level_bar_remove_offset_value(GTK_LEVEL_BAR(e.bar_level.get()), mark);
    gtk_widget_set_size_request(e.bar_level, 200, 16);
    gtk_widget_set_valign(e.bar_level, GTK_ALIGN_CENTER);
    atk_object_set_name(gtk_widget_get_accessible(e.bar_level), _("Microphone level"));
    e.lbl_heard = gtk_label_new(_(heard_text));
    kestrin_add_style(e.lbl_heard, "myriad12", 1);
    kestrin_add_style(e.lbl_heard, "heard", 1);
    // Hidden until the user is heard: show_all must not map it.
    gtk_widget_set_no_show_all(e.lbl_heard, TRUE);
    gtk_box_pack_start(GTK_BOX(e.box_level), e.lbl_level, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(e.box_level), e.bar_level, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(e.box_level), e.lbl_heard, FALSE, FALSE, 0);
    pack_above_buttons(vs, e.box_level);
    // Clears the count left by an earlier visit to this page, before the first reading can arrive.
    hide_heard(vs);
    // Connected after the bar and the label exist, since mic_level uses both.
    // kestrin_gui_config_stop takes it away again.
    vs->v.level_cb = mic_level;
    vs->v.level_data = vs;
    gtk_widget_show_all(vs->g.window.window);
    // Realized though hidden: assistive technology asks where its text lies, which an
    // unrealized label cannot answer (the toolkit then complains about a missing window).
    gtk_widget_realize(e.lbl_heard);
}

// The camera page's instructions, as words under the video as well as on the picture.
void add_video_words(kestrin_video_station* vs, const char* text) {
    config_elements& e = vs->g.config;
    // The text must come translated already, unlike the msg of kestrin_gui_config_make_widgets,
    // which is translated there.
    e.lbl_words = kestrin_video_words_new(text);
    pack_above_buttons(vs, e.lbl_words);
    gtk_widget_show_all(vs->g.window.window);
}

}  // namespace

bool kestrin_voice_processing_setting() { return settings_get_bool(voice_setting, true); }

// Decides when the microphone counts as heard: enough readings in a row above the threshold, so a
// single knock is not taken for a voice. If mic_heard_readings were 3, the run loud, loud, quiet,
// loud, loud, loud would count 1, 2, 0, 1, 2, 3 and give true at the sixth reading.
bool kestrin_mic_heard_step(int& readings, bool& heard, double rms_db) {
    readings = rms_db > mic_heard_threshold_db ? readings + 1 : 0;
    // Once heard, it stays heard and returns false from then on; clearing the flag is left to the
    // caller.
    if (heard || readings < mic_heard_readings) return false;
    heard = true;
    return true;
}

// Maps decibels to the bar, linearly from -60 to 0: -60 and below give 0, -30 gives 30/60 = 0.5,
// -15 gives 45/60 = 0.75, and 0 or more gives 1.
double kestrin_level_bar_fraction(double rms_db) {
    constexpr double floor_db = -60;
    if (!(rms_db > floor_db)) return 0;  // also a reading that is not a number
    return rms_db >= 0 ? 1 : (rms_db - floor_db) / -floor_db;
}

// Opens the wizard with words alone; the capture and the loop are started when the user accepts
// this first text.
void kestrin_gui_config_start(kestrin_video_station* vs) {
    dbg("config ::: config start");
    kestrin_gui_config_make_widgets(vs, config_text_camera);
}

// Builds one of two layouts: with msg an interstitial, without it a device page with display and
// button row. msg is the untranslated source text. Both layouts share btn_ok and its handler,
// which tells them apart by e.interstitial, so the previous page must be stopped first.
void kestrin_gui_config_make_widgets(kestrin_video_station* vs, const char* msg) {
    config_elements& e = vs->g.config;
    GtkBox* area = GTK_BOX(vs->g.window.vbox);
    e.logo = kestrin_banner_new(kestrin_data_path(vs, "header.png"));
    gtk_box_pack_start(area, e.logo, FALSE, FALSE, 20);

    if (msg) {
        dbg("config ::: Making widgets with label '%s'.", log_text(msg).c_str());
        e.int_hbox = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        e.int_vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 30);
        e.interstitial = gtk_label_new(_(msg));
        gtk_widget_set_size_request(e.interstitial, 500, -1);
        gtk_widget_set_margin_start(e.interstitial, 50);
        gtk_widget_set_margin_end(e.interstitial, 50);
        kestrin_add_style(e.interstitial, "myriad12", 1);
        gtk_label_set_line_wrap(GTK_LABEL(e.interstitial), TRUE);
        gtk_label_set_justify(GTK_LABEL(e.interstitial), GTK_JUSTIFY_FILL);

        e.btn_ok = gtk_button_new_with_label(C_("button", "Continue"));
        gtk_widget_set_size_request(e.btn_ok, 0, 70);
        gtk_widget_set_margin_start(e.btn_ok, 50);
        gtk_widget_set_margin_end(e.btn_ok, 50);
        kestrin_add_style(e.btn_ok, "myriad12", 1);
        g_signal_connect_after(e.btn_ok, "clicked", G_CALLBACK(kestrin_gui_config_clicked_ok), vs);

        gtk_box_pack_start(area, e.int_hbox, TRUE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(e.int_hbox), e.int_vbox, TRUE, FALSE, 0);
        // A long text (or a large one) scrolls above Continue instead of pushing it off screen.
        gtk_box_pack_start(GTK_BOX(e.int_vbox), kestrin_vertical_scroller(e.interstitial, true), TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(e.int_vbox), e.btn_ok, FALSE, TRUE, 0);
    } else {
        dbg("config ::: Making widgets with drawing area.");
        e.widget_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_box_pack_start(area, e.widget_box, TRUE, TRUE, 0);
        // Set before the pipeline is initialized, so that its sink widget is placed on this page;
        // widget_box must exist by then, as the callback puts the picture into it.
        video_new_pipeline_cb = kestrin_attach_sink_widget;
        video_init_pipeline_extra(&vs->v, vs);

        e.box_buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        // Equal widths give Next, the radios and Continue a column each, however long the device
        // names are.
        gtk_box_set_homogeneous(GTK_BOX(e.box_buttons), TRUE);
        e.btn_ok = gtk_button_new_with_label(C_("button", "Continue"));
        gtk_widget_set_size_request(e.btn_ok, 200, 0);
        kestrin_add_style(e.btn_ok, "myriad12", 1);
        g_signal_connect_after(e.btn_ok, "clicked", G_CALLBACK(kestrin_gui_config_clicked_ok), vs);
        // Stays disabled until the media asked for with wait_for_media arrives, so a device cannot
        // be accepted before it has been tried.
        gtk_widget_set_sensitive(e.btn_ok, FALSE);
        gtk_box_pack_start(area, e.box_buttons, FALSE, FALSE, 10);
        // Packed from the end, so Continue stays last although start_row adds its widgets
        // afterwards.
        gtk_box_pack_end(GTK_BOX(e.box_buttons), e.btn_ok, FALSE, FALSE, 0);
    }
    gtk_widget_show_all(vs->g.window.window);
    // On a device page the button is still disabled here; kestrin_gui_config_enable_next makes it
    // the default later.
    if (msg) kestrin_set_default_button(e.btn_ok);
}

// Takes down either layout, so some of the fields destroyed here belong to the other one and are
// empty. An empty logo means no page is up. The radio entries are not freed here.
void kestrin_gui_config_stop(kestrin_video_station* vs) {
    config_elements& e = vs->g.config;
    dbg("config ::: config stop");
    if (!e.logo) return;
    kestrin_gui_destroy(&e.logo);
    kestrin_gui_destroy(&e.btn_ok);
    kestrin_gui_destroy(&e.da);
    kestrin_gui_destroy(&e.widget_box);
    kestrin_gui_destroy(&e.interstitial);
    kestrin_gui_destroy(&e.int_vbox);
    kestrin_gui_destroy(&e.int_hbox);
    kestrin_gui_destroy(&e.box_buttons);
    kestrin_gui_destroy(&e.chk_voice);
    // The rows' children go with them.
    kestrin_gui_destroy(&e.box_sound);
    // Removed only while it is still this page's own, so a level callback installed by other code
    // is left in place.
    if (vs->v.level_cb == mic_level) {
        vs->v.level_cb = nullptr;
        vs->v.level_data = nullptr;
    }
    kestrin_gui_destroy(&e.box_level);
    kestrin_gui_destroy(&e.lbl_words);
}

void kestrin_gui_config_start_camera_widgets(kestrin_video_station* vs) {
    // A null list makes start_row name the cameras by position and leave dev_name unset.
    start_row(vs, camera_row, vs->c.num_cams, nullptr);
}
void kestrin_gui_config_start_speaker_widgets(kestrin_video_station* vs) {
    // dev_out is itself the first device of the list, not an empty head: its name goes to the
    // first radio.
    start_row(vs, speaker_row, vs->v.num_spks, &vs->v.dev_out);
}
void kestrin_gui_config_start_mic_widgets(kestrin_video_station* vs) {
    start_row(vs, mic_row, vs->c.num_mics, &vs->c.dev_in);
}
void kestrin_gui_config_stop_camera_widgets(kestrin_video_station* vs) { stop_row(vs, camera_row); }
void kestrin_gui_config_stop_speaker_widgets(kestrin_video_station* vs) { stop_row(vs, speaker_row); }
void kestrin_gui_config_stop_mic_widgets(kestrin_video_station* vs) { stop_row(vs, mic_row); }

void kestrin_gui_config_clicked_cam_next(GtkWidget*, gpointer data) {
    auto* vs = station(data);
    dbg("config ::: Next cam clicked.");
    // Switches the camera first; cam_id then gives the new one, and the loop marks the radio at
    // that position. Marking goes through mark(), so the radio's handler does not switch again.
    next_cam(&vs->c);
    int pos = 0;
    for (rl* r = vs->g.config.rad_cams; r; r = r->next, pos++) {
        if (pos == vs->c.cam_id) {
            mark(r->btn);
            break;
        }
    }
}

void kestrin_gui_config_clicked_spk_next(GtkWidget*, gpointer data) {
    auto* vs = station(data);
    dbg("config ::: Next spk clicked.");
    // Changes spk_id, which the next line reads to find the radio to mark.
    next_spk(&vs->v);
    mark_by_name(vs->g.config.rad_spks, vs->v.spk_id);
}

void kestrin_gui_config_clicked_mic_next(GtkWidget*, gpointer data) {
    auto* vs = station(data);
    dbg("config ::: Next mic clicked.");
    next_mic(&vs->c);
    mark_by_name(vs->g.config.rad_mics, vs->c.mic_id);
    hide_heard(vs);  // another microphone must be heard for itself
}

void kestrin_gui_config_clicked_cam_radio(GtkWidget* radio, gpointer data) {
    auto* vs = station(data);
    if (!user_chose(radio)) return;
    dbg("config ::: Camera radio clicked");
    if (vs->c.num_cams <= 1) return;
    int pos = 0;
    // The radios stand in camera order, so the position of the active one is the camera's id: the
    // third radio gives 2.
    for (rl* r = vs->g.config.rad_cams; r; r = r->next, pos++)
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(r->btn))) break;
    dbg("config ::: Setting cam id to %d", pos);
    select_cam(&vs->c, pos);
}

void kestrin_gui_config_clicked_spk_radio(GtkWidget* radio, gpointer data) {
    auto* vs = station(data);
    if (!user_chose(radio)) return;
    dbg("config ::: Speaker radio clicked");
    for (rl* r = vs->g.config.rad_spks; r; r = r->next) {
        if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(r->btn))) continue;
        // The name is turned into a device at the moment of the click. If it is not found, the
        // speaker in use stays.
        device* d = r->dev_name ? get_spk_by_name(r->dev_name, &vs->v) : nullptr;
        if (!d) continue;
        dbg("config ::: Setting speaker to %s, %s", d->name, d->guid ? d->guid : "");
        select_speaker(&vs->v, d);
    }
}

void kestrin_gui_config_clicked_mic_radio(GtkWidget* radio, gpointer data) {
    auto* vs = station(data);
    if (!user_chose(radio)) return;
    dbg("config ::: Microphone radio clicked");
    for (rl* r = vs->g.config.rad_mics; r; r = r->next) {
        if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(r->btn))) continue;
        device* d = r->dev_name ? get_mic_by_name(r->dev_name, &vs->c) : nullptr;
        if (!d) continue;
        dbg("config ::: Setting microphone to %s", d->name);
        select_mic(&vs->c, d);
        // The words "We can hear you" belonged to the previous microphone, so the new one has to
        // earn them again.
        hide_heard(vs);
    }
}

void kestrin_gui_config_changed_volume(GtkRange* range, gpointer data) {
    // Turns the slider's 0 to 100 into a volume from 0 to 1, so 35 becomes 0.35; the clamp keeps
    // the result in range whatever the widget reports.
    set_remote_volume(&station(data)->v, std::clamp(gtk_range_get_value(range) / 100.0, 0.0, 1.0));
}

void kestrin_gui_config_clicked_play_again(GtkWidget*, gpointer data) {
    dbg("config ::: Play sound again clicked.");
    cam_restart_test_sound(&station(data)->c);
}

void kestrin_gui_config_clicked_voice(GtkWidget* check, gpointer data) {
    auto* vs = station(data);
    const bool on = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check));
    dbg("config ::: Echo and noise reduction %s.", on ? "on" : "off");
    // Must be set before restart_capture below, whose set-up is what puts it into effect. The
    // saved copy is written at once, so the choice is kept even if the wizard is not finished.
    vs->c.voice_processing = on ? 1 : 0;
    settings_set_bool(voice_setting, on);
    // The microphone branch is made at set-up, so the capture starts again with or without
    // the processor; then the receive pipeline, so the probe starts afresh with it.
    restart_capture(vs);
    vs->v.needs_reset = 1;
}

// Drives the whole wizard, one step a click. With an interstitial up, its text decides which
// device page comes next. On a device page, the row's Next button tells which device was accepted,
// the choice is stored, and the following interstitial is made. The order is camera, speakers,
// microphone, and then back to the checklist.
void kestrin_gui_config_clicked_ok(GtkWidget*, gpointer data) {
    auto* vs = station(data);
    config_elements& e = vs->g.config;
    dbg("config ::: Config step accepted.  Moving to next step");

    if (e.interstitial && GTK_IS_LABEL(e.interstitial)) {
        // Owned by the label, so it must not be read once a branch has called
        // kestrin_gui_config_stop.
        const char* text = gtk_label_get_text(GTK_LABEL(e.interstitial));
        if (std::strcmp(text, _(config_text_camera)) == 0) {
            dbg("config ::: Camera interstitial accepted.");
            kestrin_gui_config_stop(vs);
            // Both streams are sent to this computer itself, so that the receiving side can show
            // the user's own picture. The addresses are set before the loop starts.
            vs->c.audio_clients = "127.0.0.1:9996";
            vs->c.video_clients = "127.0.0.1:9997";
            start_local_loop(&vs->c, &vs->v);
            // Both ports of s2 are zero while the camera is tried; accepting the camera page sets
            // aport for the sound pages.
            vs->v.s2.vport = 0;
            vs->v.s2.aport = 0;
            vs->v.cam_running = 1;
            vs->c.running = 1;
            vs->v.absx = 0.8;
            vs->v.absy = 0.12;
            vs->v.custom_msg = _(camera_overlay);
            // Comes after the fields of vs->v are set, since it hands them to the pipeline's
            // set-up, and before the words and the camera row, which are packed around its
            // box_buttons.
            kestrin_gui_config_make_widgets(vs, nullptr);
            add_video_words(vs, _(camera_overlay));
            kestrin_gui_config_start_camera_widgets(vs);
            // The camera page tries the picture alone, so it does not wait for looped-back sound
            // as the next two pages do.
            wait_for_media(vs, 0);
        } else if (std::strcmp(text, _(config_text_speakers)) == 0) {
            dbg("config ::: Speaker interstitial accepted.");
            kestrin_gui_config_stop(vs);
            kestrin_gui_config_make_widgets(vs, nullptr);
            kestrin_gui_config_start_speaker_widgets(vs);
            add_sound_row(vs);
            wait_for_media(vs, 1);
        } else if (std::strcmp(text, _(config_text_microphone)) == 0) {
            dbg("config ::: Microphone interstitial accepted.");
            kestrin_gui_config_stop(vs);
            kestrin_gui_config_make_widgets(vs, nullptr);
            kestrin_gui_config_start_mic_widgets(vs);
            // The level row is added before the check box and so ends up above it, because each
            // goes directly over the buttons.
            add_level_row(vs);
            add_voice_check(vs);
            wait_for_media(vs, 1);
        } else if (std::strcmp(text, _(config_text_echo)) == 0) {
            dbg("config ::: Echo interstitial accepted.");
            kestrin_gui_config_stop(vs);
            kestrin_gui_echo_really_start(vs);
        } else {
            dbg("config ::: e: Unhandled interstitial.");
        }
        // Needed because the branch above has already built the next page: going on would find the
        // new btn_cam_next and accept the camera before the user has seen it.
        return;
    }

    if (e.btn_cam_next) {
        dbg("config ::: Camera accepted.  Creating interstitial for speakers.");
        vs->selected_cam_id = vs->c.cam_id;
        // The row goes first, while its widgets and entries are still in the record;
        // kestrin_gui_config_stop then removes the rest of the page.
        kestrin_gui_config_stop_camera_widgets(vs);
        vs->c.testmic = 1;
        // From here on the loop carries sound: the audio port is set, the video port stays 0, and
        // audioasvideo is switched on. The speaker and microphone pages both use these values.
        vs->v.s2.aport = local_audio_port;
        vs->v.s2.vport = 0;
        vs->v.s2.audioasvideo = 1;
        vs->v.custom_msg = _("Please wait.");
        // Follows the change of testmic, which the new capture has to start with.
        restart_capture(vs);
        // The pipeline goes before the page that holds its sink widget. Resetting both stream
        // states lets the next device page begin anew instead of counting the old streams as
        // running.
        video_kill_pipeline(&vs->v);
        vs->v.s1.state = stream_state::not_started;
        vs->v.s2.state = stream_state::not_started;
        kestrin_gui_config_stop(vs);
        kestrin_gui_config_make_widgets(vs, config_text_speakers);
        vs->flow_check_pending = 1;
    } else if (e.btn_spk_next) {
        dbg("config ::: Speakers accepted.  Creating interstitial for microphones.");
        if (vs->v.spk_id) {
            // Copied into strings of the record, so the choice no longer depends on the device
            // entry that spk_id came from.
            vs->selected_spk_id = vs->v.spk_id;
            vs->v.selected_spk_id = vs->selected_spk_id;
        } else {
            vs->selected_spk_id.reset();
        }
        kestrin_gui_config_stop_speaker_widgets(vs);
        // Ends the test sound of the speaker page, so that the restarted capture brings the user's
        // own microphone.
        vs->c.testmic = 0;
        restart_capture(vs);
        video_kill_pipeline(&vs->v);
        vs->v.s1.state = stream_state::not_started;
        vs->v.s2.state = stream_state::not_started;
        kestrin_gui_config_stop(vs);
        kestrin_gui_config_make_widgets(vs, config_text_microphone);
        vs->flow_check_pending = 1;
    } else if (e.btn_mic_next) {
        dbg("config ::: Microphone accepted.");
        if (vs->c.mic_id)
            vs->selected_mic_id = vs->c.mic_id;
        else
            vs->selected_mic_id.reset();
        kestrin_gui_config_stop_mic_widgets(vs);
        // Marked here and nowhere earlier in the wizard, so leaving before the microphone is
        // accepted keeps the step open. The checklist then ticks Configuration and enables
        // Network.
        vs->boot_step_completed = boot_config;
        vs->rflow = kestrin_flow_boot;
        // The capture is deleted and not set up again, as the checklist shows no media.
        cam_delete(&vs->c);
        video_kill_pipeline(&vs->v);
        kestrin_gui_config_stop(vs);
    }
}

// Runs when the awaited media has arrived, for whichever page is waiting: a configuration page is
// recognized by btn_ok, the echo page by its two buttons. If neither is up, nothing happens.
void kestrin_gui_config_enable_next(kestrin_video_station* vs) {
    dbg("config ::: Room state detected so enable the OK button.");
    if (vs->g.config.btn_ok) {
        gtk_widget_set_sensitive(vs->g.config.btn_ok, TRUE);
        // Left until now because a disabled button could not answer Enter.
        kestrin_set_default_button(vs->g.config.btn_ok);
    } else if (vs->g.echo.btn_continue && vs->g.echo.btn_help) {
        dbg("config ::: Changing text overlay on video for echo");
        gtk_widget_set_sensitive(vs->g.echo.btn_continue, TRUE);
        gtk_widget_set_sensitive(vs->g.echo.btn_help, TRUE);
        kestrin_set_default_button(vs->g.echo.btn_continue);
        vs->v.custom_msg = _(config_text_echo_overlay);
        kestrin_video_words_set(vs->g.echo.lbl_words, _(config_text_echo_overlay));
        // The change on the picture and in the label is silent, so it is also announced for a user
        // who cannot see it.
        kestrin_announce(vs->g.echo.btn_continue, _(echo_arrived_text));
    }
}
