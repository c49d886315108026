// Visit screens: the rules page, the in-visit page with the composited video, and the
// end-reason page that closes the client.
#include "gui/visit.h"

#include "gui/page_util.h"
#include "gui/pages.h"
#include "gui/quiet_label.h"
#include "gui/window.h"
#include "media/capture.h"
#include "media/devices.h"
#include "media/receive.h"
#include "platform/platform.h"
#include "util/i18n.h"
#include "util/log.h"

namespace {

const char* const reconnecting_text = N_("Reconnecting to the facility\u2026");

const char* const end_call_question =
    N_("Do you really want to end this visit?  You will not be able to start it again.");
const char* const no_reason_text = N_("Your visit has ended.");
const char* const three_minutes_left = N_("Three minutes left in your visit.");
const char* const one_minute_left = N_("One minute left in your visit.");
const char* const reconnected_text = N_("Reconnected to the facility.");
// TRANSLATORS: the visit page's microphone button, which says the microphone's state.
const char* const mic_on_text = N_("Microphone on");
// TRANSLATORS: the same button while the microphone is muted.
const char* const mic_off_text = N_("Microphone off");
const char* const mic_on_said = N_("Your microphone is on.");
const char* const mic_off_said = N_("Your microphone is off. The other person cannot hear you.");
/* TRANSLATORS: the visit page's notice when the facility marks the visit as recorded. */
const char* const recorded_text = N_("This visit is recorded.");
// How the facility marks a recorded visit on the user's own picture.
constexpr const char* recorded_mark = "Recorded visit";
// Most characters of the facility's notice on the page: a line or two, as on the picture.
constexpr std::size_t overlay_notice_limit = 200;

kestrin_video_station* station(gpointer data) { return static_cast<kestrin_video_station*>(data); }

GtkBox* page_area(kestrin_video_station* vs) { return GTK_BOX(vs->g.window.vbox); }

// Full screen: the picture takes the screen, scaled by the sink with its aspect kept; the
// banner makes room, while the time left and End Call stay below the picture.
void set_fullscreen(kestrin_video_station* vs, bool on) {
    visit_elements& e = vs->g.visit;
    if (e.fullscreen == on) return;
    e.fullscreen = on;
    GtkWindow* w = GTK_WINDOW(vs->g.window.window);
    dbg("gui    ::: %s full screen", on ? "Entering" : "Leaving");
    for (GtkWidget* extra : {e.logo, e.lbl_vpad})
        if (extra && GTK_IS_WIDGET(extra)) gtk_widget_set_visible(extra, !on);
    if (on)
        gtk_window_fullscreen(w);
    else
        gtk_window_unfullscreen(w);
}

gboolean video_button_pressed(GtkWidget*, GdkEventButton* ev, gpointer data) {
    auto* vs = station(data);
    if (ev->type != GDK_2BUTTON_PRESS || ev->button != GDK_BUTTON_PRIMARY) return FALSE;
    set_fullscreen(vs, !vs->g.visit.fullscreen);
    return TRUE;
}

// The microphone's state in words and in its icon, for the eye and for a reader alike.
void show_microphone_state(visit_elements& e, bool muted) {
    const char* text = muted ? _(mic_off_text) : _(mic_on_text);
    gtk_label_set_text(GTK_LABEL(e.mute_label.get()), text);
    gtk_image_set_from_icon_name(GTK_IMAGE(e.mute_icon.get()),
                                 muted ? "microphone-sensitivity-muted-symbolic" : "audio-input-microphone-symbolic",
                                 GTK_ICON_SIZE_BUTTON);
    // Set outright, so that the name change reaches assistive technology with the state.
    atk_object_set_name(gtk_widget_get_accessible(e.btn_mute), text);
}

// Every way of muting (pointer, Space, the M key, assistive technology) toggles the button.
void mute_toggled(GtkToggleButton* button, gpointer data) {
    auto* vs = station(data);
    const bool muted = gtk_toggle_button_get_active(button);
    dbg("gui    ::: Microphone %s by the user.", muted ? "off" : "on");
    set_microphone_muted(&vs->c, muted);
    show_microphone_state(vs->g.visit, muted);
    kestrin_announce(GTK_WIDGET(button), muted ? _(mic_off_said) : _(mic_on_said));
}

// The M key. Matched on the key's place as well, so that it works under a layout whose
// letters are not Latin (the first layout is asked instead).
bool is_m_key(GtkWidget* window, const GdkEventKey* ev) {
    guint keyval = ev->keyval;
    if (keyval != GDK_KEY_m && keyval != GDK_KEY_M) {
        GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(window));
        if (!gdk_keymap_translate_keyboard_state(keymap, ev->hardware_keycode, static_cast<GdkModifierType>(0), 0,
                                                 &keyval, nullptr, nullptr, nullptr))
            return false;
    }
    return keyval == GDK_KEY_m || keyval == GDK_KEY_M;
}

// M alone mutes, unless the person is typing.
bool is_mute_key(GtkWidget* window, const GdkEventKey* ev) {
    if (ev->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK)) return false;
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    if (focus && (GTK_IS_EDITABLE(focus) || GTK_IS_TEXT_VIEW(focus))) return false;
    return is_m_key(window, ev);
}

gboolean visit_key_pressed(GtkWidget* window, GdkEventKey* ev, gpointer data) {
    auto* vs = station(data);
    if (GtkWidget* mute = vs->g.visit.btn_mute; mute && is_mute_key(window, ev)) {
        // One toggle per stroke: a key held past the repeat delay would otherwise flip the
        // microphone back and forth.
        if (!vs->g.visit.mute_key_down)
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(mute), !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(mute)));
        vs->g.visit.mute_key_down = true;
        return TRUE;
    }
    if (ev->keyval == GDK_KEY_F11) {
        set_fullscreen(vs, !vs->g.visit.fullscreen);
        return TRUE;
    }
    if (ev->keyval == GDK_KEY_Escape && vs->g.visit.fullscreen) {
        set_fullscreen(vs, false);
        return TRUE;
    }
    return FALSE;
}

gboolean visit_key_released(GtkWidget* window, GdkEventKey* ev, gpointer data) {
    if (is_m_key(window, ev)) station(data)->g.visit.mute_key_down = false;
    return FALSE;
}

// The words under the video follow what the remote tile says while it waits; while the
// reconnecting notice shows, that notice says it.
void update_waiting_words(kestrin_video_station* vs) {
    visit_elements& e = vs->g.visit;
    GtkWidget* lbl = e.lbl_waiting;
    if (!lbl) return;
    kestrin_video_words_set(lbl, video_waiting_text(&vs->v));
    const bool notice = e.lbl_notice && gtk_widget_get_visible(e.lbl_notice);
    gtk_widget_set_visible(lbl, video_remote_waiting(&vs->v) && !notice);
}

// The receive pipeline hands over its display widget after every build; a rebuilt
// pipeline's widget takes the place of the earlier one.
void kestrin_attach_sink_widget(vid* v, void* data) {
    auto* vs = station(data);
    kestrin_place_sink_widget(vs->g.visit.widget_box, &vs->g.visit.da, v->widget_sink, vs->g.window.window);
    GtkWidget* da = vs->g.visit.da;
    if (da && da == v->widget_sink) {
        gtk_widget_add_events(da, GDK_BUTTON_PRESS_MASK);
        g_signal_connect(da, "button-press-event", G_CALLBACK(video_button_pressed), vs);
    }
    // Each build either waits for the other party or shows them.
    update_waiting_words(vs);
}

// The facility's text over the user's own picture, in words on the page: its mark of a
// recorded visit said in the user's language, any other text as it came.
std::string overlay_words(const char* text) {
    if (!text) return "";
    std::string words = kestrin_plain_words(kestrin_outside_text(text, overlay_notice_limit));
    if (g_ascii_strcasecmp(words.c_str(), recorded_mark) == 0) return _(recorded_text);
    return words;
}

// Shows the facility's notice, and says it once: a screen reader would not find it by itself.
void show_overlay_notice(kestrin_video_station* vs) {
    kestrin_gui& g = vs->g;
    GtkWidget* lbl = g.visit.lbl_overlay;
    if (!lbl) return;
    gtk_label_set_text(GTK_LABEL(lbl), g.overlay_notice.c_str());
    gtk_widget_set_visible(lbl, !g.overlay_notice.empty());
    if (!g.overlay_notice.empty() && g.overlay_notice != g.overlay_said) {
        g.overlay_said = g.overlay_notice;
        kestrin_announce(lbl, g.overlay_notice);
    }
}

void end_call_answered(GtkDialog* dialog, gint response, gpointer data) {
    auto* vs = station(data);
    if (response == GTK_RESPONSE_YES) vs->rflow = kestrin_flow_end_call;
    if (vs->g.visit.end_call_dialog == GTK_WIDGET(dialog)) vs->g.visit.end_call_dialog = nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void kestrin_gui_video_start(kestrin_video_station* vs) {
    visit_elements& e = vs->g.visit;
    if (vs->selected_mic_id) vs->c.selected_mic_id = vs->selected_mic_id;
    if (vs->selected_cam_id >= 0) set_cam(vs->selected_cam_id, &vs->c);
    if (vs->selected_spk_id) vs->v.selected_spk_id = vs->selected_spk_id;

    e.logo = kestrin_banner_new(kestrin_data_path(vs, "header.png"));
    gtk_box_pack_start(page_area(vs), e.logo, FALSE, FALSE, 20);

    e.widget_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_pack_start(page_area(vs), e.widget_box, TRUE, TRUE, 0);

    video_new_pipeline_cb = kestrin_attach_sink_widget;
    video_init_pipeline_extra(&vs->v, vs);
    kestrin_video_size(e.da);

    e.lbl_vpad = gtk_label_new("");
    // Both shown only while they have something to say: show_all below must not map them.
    e.lbl_waiting = kestrin_video_words_new(video_waiting_text(&vs->v));
    gtk_widget_set_no_show_all(e.lbl_waiting, TRUE);
    e.lbl_overlay = gtk_label_new("");
    kestrin_add_style(e.lbl_overlay, "myriad12", 1);
    kestrin_add_style(e.lbl_overlay, "visit_notice", 1);
    kestrin_wrap_label(e.lbl_overlay);
    gtk_label_set_justify(GTK_LABEL(e.lbl_overlay), GTK_JUSTIFY_CENTER);
    gtk_widget_set_margin_top(e.lbl_overlay, 4);
    gtk_widget_set_no_show_all(e.lbl_overlay, TRUE);
    e.lbl_notice = gtk_label_new(_(reconnecting_text));
    kestrin_add_style(e.lbl_notice, "myriad14", 1);
    // Hidden but for outages: show_all below must not map it.
    gtk_widget_set_no_show_all(e.lbl_notice, TRUE);
    // Urgent: the visit may be lost. A reader finds it among the page's alerts.
    atk_object_set_role(gtk_widget_get_accessible(e.lbl_notice), ATK_ROLE_ALERT);
    e.bottom_hbox = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    e.speaker_icon = gtk_image_new_from_file(kestrin_data_path(vs, "speaker-small.png").c_str());
    atk_object_set_name(gtk_widget_get_accessible(e.speaker_icon), _("Speaker"));

    e.speaker_range = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
    gtk_scale_set_draw_value(GTK_SCALE(e.speaker_range), FALSE);
    gtk_range_set_value(GTK_RANGE(e.speaker_range), vs->v.s2.audio.vol * 100);
    gtk_widget_set_size_request(e.speaker_range, 100, -1);
    // The slider has no visible label; assistive technology still needs a name.
    atk_object_set_name(gtk_widget_get_accessible(e.speaker_range), _("Volume"));
    // Any change of the value, whatever made it: pointer and keys, but also assistive
    // technology, which sets the value without the input signal "change-value".
    g_signal_connect(e.speaker_range, "value-changed", G_CALLBACK(kestrin_gui_video_change_volume), vs);

    e.btn_end_call = gtk_button_new_with_label(_("End Call"));
    kestrin_style_button(e.btn_end_call, "myriad14");
    gtk_widget_set_size_request(e.btn_end_call, 200, 42);

    e.lbl_duration = kestrin_quiet_label_new("");
    kestrin_add_style(e.lbl_duration, "myriad14", 1);
    // Its name is the time itself; the description says what the figure is.
    atk_object_set_description(gtk_widget_get_accessible(e.lbl_duration), _("Time left"));

    g_signal_connect_after(e.btn_end_call, "clicked", G_CALLBACK(kestrin_gui_video_clicked_end_call), vs);

    // The microphone toggle: its words and icon say the state, pressed while muted. It shows
    // the record's state, which a page rebuilt within the visit keeps.
    e.btn_mute = gtk_toggle_button_new();
    e.mute_icon = gtk_image_new();
    e.mute_label = gtk_label_new("");
    GtkWidget* mute_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_pack_start(GTK_BOX(mute_box), e.mute_icon, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(mute_box), e.mute_label, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(e.btn_mute), mute_box);
    kestrin_style_button(e.btn_mute, "myriad14");
    kestrin_add_style(e.btn_mute, "mic_toggle", 0);
    gtk_widget_set_size_request(e.btn_mute, -1, 42);
    gtk_widget_set_margin_start(e.btn_mute, 10);
    gtk_widget_set_tooltip_text(e.btn_mute, _("Turn your microphone off or on (M)"));
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(e.btn_mute), microphone_muted(&vs->c));
    show_microphone_state(e, microphone_muted(&vs->c));
    g_signal_connect(e.btn_mute, "toggled", G_CALLBACK(mute_toggled), vs);

    gtk_box_pack_start(GTK_BOX(e.bottom_hbox), e.speaker_icon, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(e.bottom_hbox), e.speaker_range, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(e.bottom_hbox), e.btn_mute, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(e.bottom_hbox), e.lbl_duration, TRUE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(e.bottom_hbox), e.btn_end_call, TRUE, FALSE, 0);
    gtk_box_pack_start(page_area(vs), e.lbl_waiting, FALSE, FALSE, 0);
    gtk_box_pack_start(page_area(vs), e.lbl_overlay, FALSE, FALSE, 0);
    gtk_box_pack_start(page_area(vs), e.lbl_notice, FALSE, FALSE, 0);
    gtk_box_pack_start(page_area(vs), e.lbl_vpad, FALSE, FALSE, 0);
    gtk_box_pack_start(page_area(vs), e.bottom_hbox, FALSE, FALSE, 0);

    e.fullscreen = false;
    e.key_handler = g_signal_connect(vs->g.window.window, "key-press-event", G_CALLBACK(visit_key_pressed), vs);
    e.key_release_handler =
        g_signal_connect(vs->g.window.window, "key-release-event", G_CALLBACK(visit_key_released), vs);
    e.mute_key_down = false;
    gtk_widget_show_all(vs->g.window.window);
    // Something holds the focus from the start: the volume, End Call's neighbour (End Call
    // itself would end the visit on a stray Enter).
    gtk_widget_grab_focus(e.speaker_range);
    kestrin_gui_video_show_reconnecting(vs);
    show_overlay_notice(vs);
}

void kestrin_gui_video_show_overlay(kestrin_video_station* vs, const char* text) {
    vs->g.overlay_notice = overlay_words(text);
    show_overlay_notice(vs);
}

void kestrin_gui_video_show_reconnecting(kestrin_video_station* vs) {
    GtkWidget* lbl = vs->g.visit.lbl_notice;
    if (!lbl) return;
    const bool on = vs->lp_reconnecting || vs->media_reconnecting, was = gtk_widget_get_visible(lbl);
    gtk_widget_set_visible(lbl, on);
    // The waiting picture must not promise the scheduled time while the link is down.
    video_set_waiting_text(&vs->v, on ? _(reconnecting_text) : nullptr);
    update_waiting_words(vs);
    if (on && !was) kestrin_announce(lbl, _(reconnecting_text));
    if (!on && was) kestrin_announce(lbl, _(reconnected_text));
}

void kestrin_gui_video_time_left_said(kestrin_video_station* vs, int remaining) {
    GtkWidget* lbl = vs->g.visit.lbl_duration;
    if (!lbl) return;
    kestrin_gui& g = vs->g;
    const int minute = remaining < 0 ? -1 : remaining / 60;
    if (minute != g.time_left_minute) {
        g.time_left_minute = minute;
        kestrin_quiet_label_told(lbl);
    }
    if (!vs->start_timer) return;
    // The colour changes at the same moments; a reader hears it in words, once.
    if (remaining <= 60 && g.time_warned < 2) {
        g.time_warned = 2;
        kestrin_announce(lbl, _(one_minute_left));
    } else if (remaining <= 180 && g.time_warned < 1) {
        g.time_warned = 1;
        kestrin_announce(lbl, _(three_minutes_left));
    }
}

void kestrin_gui_video_stop(kestrin_video_station* vs) {
    visit_elements& e = vs->g.visit;
    dbg("gui    ::: GUI video stop");
    // The question has no page left to end; the window leaves full screen for the next page.
    kestrin_gui_destroy(&e.end_call_dialog);
    if (e.key_handler) {
        g_signal_handler_disconnect(vs->g.window.window, e.key_handler);
        e.key_handler = 0;
    }
    if (e.key_release_handler) {
        g_signal_handler_disconnect(vs->g.window.window, e.key_release_handler);
        e.key_release_handler = 0;
    }
    set_fullscreen(vs, false);
    // The page is keyed on its box as well as on the display: a pipeline that never
    // delivered a sink widget must not leave the page's widgets behind.
    if (e.da || e.widget_box) {
        kestrin_gui_destroy(&e.da);
        kestrin_gui_destroy(&e.widget_box);
        kestrin_gui_destroy(&e.lbl_vpad);
        kestrin_gui_destroy(&e.lbl_waiting);
        kestrin_gui_destroy(&e.lbl_overlay);
        kestrin_gui_destroy(&e.lbl_notice);
        kestrin_gui_destroy(&e.speaker_icon);
        kestrin_gui_destroy(&e.speaker_range);
        kestrin_gui_destroy(&e.btn_end_call);
        kestrin_gui_destroy(&e.btn_mute);  // its icon and label go with it
        kestrin_gui_destroy(&e.lbl_duration);
        kestrin_gui_destroy(&e.bottom_hbox);
    }
    video_kill_pipeline(&vs->v);
    dbg("gui vid::: Finished GUI video stop.");
}

void kestrin_gui_video_change_volume(GtkRange* range, gpointer data) {
    auto* vs = station(data);
    double volume = gtk_range_get_value(range) / 100.0;
    if (volume > 1.0) volume = 1.0;
    if (volume < 0.0) volume = 0.0;
    set_remote_volume(&vs->v, volume);
}

void kestrin_gui_video_clicked_end_call(GtkWidget* button, gpointer data) {
    auto* vs = station(data);
    dbg("gui    ::: Clicked end call.");
    GtkWidget* top = gtk_widget_get_toplevel(button);
    GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    kestrin_gui_destroy(&vs->g.visit.end_call_dialog);
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", _(end_call_question));
    // Our own answers, so that the question speaks the chosen language even where the
    // toolkit has no translation for it.
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), C_("answer", "_No"), GTK_RESPONSE_NO, C_("answer", "_Yes"),
                           GTK_RESPONSE_YES, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // The toolkit names the dialog "Question" in its own words; a screen reader says this.
    atk_object_set_name(gtk_widget_get_accessible(dialog), _("End the visit?"));
    // Enter alone must not end a visit.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    // Answered through its signal rather than a nested loop: the handler returns at once, so
    // assistive technology that pressed End Call gets its answer, and the visit's clock and
    // the server's messages go on while the question is open.
    g_signal_connect(dialog, "response", G_CALLBACK(end_call_answered), vs);
    vs->g.visit.end_call_dialog = dialog;
    gtk_widget_show_all(dialog);
}

void kestrin_gui_video_reason_start(kestrin_video_station* vs) {
    interstitial_elements& i = vs->g.interstitial;
    // A runaway reason must neither flood the log nor stretch the page.
    if (i.msg) i.msg = kestrin_outside_text(*i.msg);
    dbg("gui vid::: Call ended.  Reason '%s'", i.msg ? log_text(*i.msg).c_str() : "");
    kestrin_gui_video_reason_stop(vs, 1);

    vs->g.visit.logo = kestrin_banner_new(kestrin_data_path(vs, "header.png"));
    // The clock running out and End Call give no reason; the page still says what happened.
    i.lbl_message = gtk_label_new(i.msg && !i.msg->empty() ? i.msg->c_str() : _(no_reason_text));
    gtk_label_set_justify(GTK_LABEL(i.lbl_message), GTK_JUSTIFY_CENTER);
    kestrin_wrap_label(i.lbl_message);
    kestrin_add_style(i.lbl_message, "myriad14", 1);
    // A long reason scrolls inside the page instead of growing the window.
    i.scroll_window = kestrin_vertical_scroller(i.lbl_message);

    i.btn_ok = gtk_button_new_with_label(C_("button", "OK"));
    gtk_widget_set_size_request(i.btn_ok, 0, 70);
    // Styled as every other page's button.
    kestrin_style_button(i.btn_ok, "myriad14");
    gtk_widget_set_margin_start(i.btn_ok, 50);
    gtk_widget_set_margin_end(i.btn_ok, 50);
    gtk_widget_set_margin_bottom(i.btn_ok, 10);
    g_signal_connect_after(i.btn_ok, "clicked", G_CALLBACK(kestrin_gui_video_clicked_end_reason), vs);

    gtk_box_pack_start(page_area(vs), vs->g.visit.logo, FALSE, FALSE, 20);
    gtk_box_pack_start(page_area(vs), i.scroll_window, TRUE, TRUE, 0);
    gtk_box_pack_start(page_area(vs), i.btn_ok, FALSE, FALSE, 0);

    i.msg.reset();
    i.duration = util::GSourceId(g_timeout_add(10000, kestrin_gui_video_reason_timeout, vs));
    gtk_widget_show_all(vs->g.window.window);
    kestrin_set_default_button(i.btn_ok);
    // The page replaced the visit without the person doing anything: say why, once.
    const std::string reason = gtk_label_get_text(GTK_LABEL(i.lbl_message));
    const std::string ended = _(no_reason_text);
    kestrin_announce(i.lbl_message, reason == ended ? reason : ended + " " + reason);
    kestrin_scroll_with_keys(i.btn_ok, i.scroll_window);
}

void kestrin_gui_video_reason_stop(kestrin_video_station* vs, int remove_timeout) {
    interstitial_elements& i = vs->g.interstitial;
    dbg("gui vid::: Reason stop");
    kestrin_gui_destroy(&vs->g.visit.logo);
    kestrin_gui_destroy(&i.lbl_message);
    kestrin_gui_destroy(&i.scroll_window);
    kestrin_gui_destroy(&i.btn_ok);
    if (remove_timeout) i.duration.reset();
}

void kestrin_gui_video_clicked_end_reason(GtkWidget*, gpointer) {
    dbg("gui vid::: Reason OK click.");
    platform::exit_process(0);
}

gboolean kestrin_gui_video_reason_timeout(gpointer data) {
    auto* vs = station(data);
    dbg("gui vid::: Reason idle timeout.");
    // This timer ends with its callback: its id is given up, not removed.
    vs->g.interstitial.duration.release();
    kestrin_gui_video_reason_stop(vs, 0);
    platform::exit_process(0);
}

void kestrin_gui_video_rules_start(kestrin_video_station* vs) {
    interstitial_elements& i = vs->g.interstitial;
    dbg("gui vid::: Displaying visit rules.");
    kestrin_gui_video_reason_stop(vs, 1);

    vs->g.visit.logo = kestrin_banner_new(kestrin_data_path(vs, "header.png"));
    i.lbl_message = gtk_label_new(i.msg ? kestrin_outside_text(*i.msg, std::string::npos).c_str() : "");
    kestrin_add_style(i.lbl_message, "myriad10", 1);
    kestrin_wrap_label(i.lbl_message);

    i.btn_ok = gtk_button_new_with_label(C_("button", "Accept"));
    gtk_widget_set_size_request(i.btn_ok, 0, 70);
    g_signal_connect_after(i.btn_ok, "clicked", G_CALLBACK(kestrin_gui_video_clicked_rules_accept), vs);
    kestrin_style_button(i.btn_ok, "myriad12");

    i.scroll_window = kestrin_vertical_scroller(i.lbl_message);

    gtk_box_pack_start(page_area(vs), vs->g.visit.logo, FALSE, FALSE, 20);
    gtk_box_pack_start(page_area(vs), i.scroll_window, TRUE, TRUE, 0);
    gtk_box_pack_start(page_area(vs), i.btn_ok, FALSE, FALSE, 0);

    i.msg.reset();
    gtk_widget_show_all(vs->g.window.window);
    kestrin_set_default_button(i.btn_ok);
    kestrin_scroll_with_keys(i.btn_ok, i.scroll_window);
}

void kestrin_gui_video_clicked_rules_accept(GtkWidget*, gpointer data) {
    dbg("gui vid::: Rules accepted.");
    station(data)->rflow = kestrin_flow_run_cam;
}
