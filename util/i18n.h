#pragma once
// The client's languages, through gettext: the text domain, the language in effect and what
// follows from it (text direction, the clock's conventions, the header that lets a server
// localise its own texts). One language for the whole process, changed on the main thread.
#include <glib/gi18n.h>

#include <cstddef>
#include <string>

inline constexpr const char* i18n_domain = "vantle";

// The languages the user can choose, in the menu's order, each written in its own name.
struct ui_language {
    const char* code;
    const char* own_name;
    bool rtl;
};
inline constexpr ui_language ui_languages[] = {
    {"en", "English", false},
    {"es", "Espa\u00f1ol", false},
    {"ar", "\u0627\u0644\u0639\u0631\u0628\u064a\u0629", true},
};
// Generated at build time from the template and never shipped: every text bracketed and
// lengthened, to find unmarked and clipped texts. Chosen only through the environment.
inline constexpr const char* pseudo_language = "qps";

// Key of the choice in the settings file; an empty value means the desktop's language.
inline constexpr const char* language_setting = "language";

// Binds the text domain to the catalogs beside the executable (a build tree) or to the
// installed ones, takes the locale from the environment and applies the saved choice, or
// else the desktop's language. Call once, before the toolkit is initialised.
void i18n_init(const std::string& exe_dir);
// The directory whose <lang>/LC_MESSAGES/vantle.mo files are used.
const std::string& i18n_locale_dir();
// The language of the desktop (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) among those offered,
// English when it offers none of them.
const std::string& i18n_desktop_language();

// Puts a language into effect for every text shown from now on; an empty or unknown code
// means the desktop's language.
void i18n_set_language(const std::string& code);
// The code in effect: one of ui_languages, or the pseudo language.
const std::string& i18n_language();
bool i18n_rtl();
// The value of the Accept-Language header of every request.
const char* i18n_accept_language();

// The choice in the settings file: a code of ui_languages, or "" for the desktop's language
// (also when the file holds a value that is not a language offered, with one log line).
std::string i18n_saved_choice();
bool i18n_save_choice(const std::string& code);

// A time format for the locale in effect: a 12-hour format whose locale has no AM/PM is
// turned into the 24-hour one, since a time without it is ambiguous by twelve hours.
std::string i18n_time_format(const char* format, bool locale_has_ampm);
