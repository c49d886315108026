#include "util/i18n.h"

#include <glib.h>
#include <langinfo.h>
#include <libintl.h>

#include <clocale>
#include <cstring>

#include "util/log.h"
#include "util/settings.h"

namespace {

std::string locale_dir;
std::string desktop_language = "en";
std::string current = "en";
// LC_TIME as the environment set it, kept where it suits the chosen language.
std::string desktop_time_locale = "C";

const ui_language* find_language(const std::string& code) {
    for (const ui_language& l : ui_languages)
        if (code == l.code) return &l;
    return nullptr;
}

bool is_dir(const std::string& p) { return g_file_test(p.c_str(), G_FILE_TEST_IS_DIR); }

// The language part of a locale name: "es" of "es_MX.UTF-8", "ar" of "ar_EG@latin".
std::string language_part(const char* name) {
    std::string s = name ? name : "";
    return s.substr(0, s.find_first_of("_.@"));
}

std::string find_desktop_language() {
    // GLib reads LANGUAGE, LC_ALL, LC_MESSAGES and LANG in that order, with every fallback.
    for (const gchar* const* n = g_get_language_names(); *n; ++n) {
        std::string lang = language_part(*n);
        if (lang == pseudo_language || find_language(lang)) return lang;
    }
    return "en";
}

// LC_TIME for a language: the desktop's own when it is that language (its regional
// conventions), else a locale of the language that this system has, else the neutral one.
void set_time_locale(const std::string& lang) {
    static const char* const candidates_en[] = {"en_US.UTF-8", "en_GB.UTF-8", "C.UTF-8", nullptr};
    static const char* const candidates_es[] = {"es_ES.UTF-8", "es_MX.UTF-8", "es_US.UTF-8", "C.UTF-8", nullptr};
    static const char* const candidates_ar[] = {"ar_EG.UTF-8", "ar_SA.UTF-8", "ar_AE.UTF-8", "C.UTF-8", nullptr};
    if (lang == pseudo_language || language_part(desktop_time_locale.c_str()) == lang) {
        std::setlocale(LC_TIME, desktop_time_locale.c_str());
        return;
    }
    const char* const* c = lang == "es" ? candidates_es : lang == "ar" ? candidates_ar : candidates_en;
    for (; *c; ++c)
        if (std::setlocale(LC_TIME, *c)) return;
    std::setlocale(LC_TIME, "C");
}

}  // namespace

void i18n_init(const std::string& exe_dir) {
    // Catalogs beside the executable belong to a build tree; an installed client finds them
    // under share/ of its prefix (/usr/lib/vantle -> /usr/share/locale).
    const std::string candidates[] = {exe_dir + "/locale", exe_dir + "/../../share/locale", "/usr/share/locale"};
    locale_dir = candidates[2];
    for (const std::string& c : candidates) {
        if (!exe_dir.empty() && is_dir(c)) {
            locale_dir = c;
            break;
        }
    }
    std::setlocale(LC_ALL, "");
    if (const char* t = std::setlocale(LC_TIME, nullptr)) desktop_time_locale = t;
    desktop_language = find_desktop_language();
    bindtextdomain(i18n_domain, locale_dir.c_str());
    bind_textdomain_codeset(i18n_domain, "UTF-8");
    textdomain(i18n_domain);
    dbg("kestrin::: Translations from %s; desktop language %s", locale_dir.c_str(), desktop_language.c_str());
    i18n_set_language(i18n_saved_choice());
}

const std::string& i18n_locale_dir() { return locale_dir; }
const std::string& i18n_desktop_language() { return desktop_language; }

void i18n_set_language(const std::string& code) {
    const bool offered = code == pseudo_language || find_language(code);
    current = offered ? code : desktop_language;
    // LANGUAGE chooses the catalogs, ours and the toolkit's alike; gettext ignores it under
    // the plain C locale, which the neutral UTF-8 one replaces.
    g_setenv("LANGUAGE", current.c_str(), TRUE);
    const char* msgs = std::setlocale(LC_MESSAGES, nullptr);
    if (!msgs || std::strcmp(msgs, "C") == 0 || std::strcmp(msgs, "POSIX") == 0) std::setlocale(LC_MESSAGES, "C.UTF-8");
    set_time_locale(current);
    // Setting the domain again makes gettext forget the texts it looked up before.
    textdomain(i18n_domain);
    dbg("kestrin::: Language %s", current.c_str());
}

const std::string& i18n_language() { return current; }

bool i18n_rtl() {
    const ui_language* l = find_language(current);
    return l && l->rtl;
}

const char* i18n_accept_language() {
    // English after the chosen language: a server without it should fall back to the source.
    if (current == "es") return "Accept-Language: es, en;q=0.5";
    if (current == "ar") return "Accept-Language: ar, en;q=0.5";
    return "Accept-Language: en";
}

std::string i18n_saved_choice() {
    std::string v = settings_get_string(language_setting, "");
    if (v.empty() || find_language(v)) return v;
    static bool said = false;
    if (!said) dbg("setting::: w: unknown language '%s'; using the desktop's", log_text(v).c_str());
    said = true;
    return "";
}

bool i18n_save_choice(const std::string& code) { return settings_set_string(language_setting, code); }

std::string i18n_time_format(const char* format, bool locale_has_ampm) {
    std::string f = format ? format : "";
    if (locale_has_ampm) return f;
    const bool twelve = f.find("%I") != std::string::npos || f.find("%l") != std::string::npos;
    if (!twelve) return f;
    std::string out;
    for (std::size_t i = 0; i < f.size(); i++) {
        if (f[i] == '%' && i + 1 < f.size()) {
            char c = f[i + 1];
            i++;
            if (c == 'I') out += "%H";
            else if (c == 'l') out += "%k";
            else if (c == 'p' || c == 'P') {
                // The blank that separated it goes with it.
                while (!out.empty() && out.back() == ' ') out.pop_back();
            } else {
                out += '%';
                out += c;
            }
            continue;
        }
        out += f[i];
    }
    return out;
}
