// Languages: the catalogs' plural forms, the clock in each language, the settings file, and
// the checklist's language menu with a real window.
#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "core/flow.h"
#include "core/version_check.h"
#include "gui/pages.h"
#include "pages/pages_env.h"
#include "util/i18n.h"
#include "util/log.h"
#include "util/settings.h"

namespace {

// A configuration directory of the test's own, so that no real settings file is read.
class ConfigDir {
public:
    ConfigDir() {
        char tmpl[] = "/tmp/kestrin-i18n-XXXXXX";
        dir_ = g_mkdtemp(tmpl);
        g_setenv("XDG_CONFIG_HOME", dir_.c_str(), TRUE);
    }
    ~ConfigDir() {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
    }
    void write(const std::string& text) const {
        g_mkdir_with_parents((dir_ + "/kestrin").c_str(), 0700);
        std::ofstream(settings_path()) << text;
    }
    std::string read() const {
        std::ifstream in(settings_path());
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    std::string dir_;
};

// The log lines written while it lives.
class LogLines {
public:
    LogLines() { dbg_observe(collect, this); }
    ~LogLines() { dbg_observe(nullptr, nullptr); }
    int count(const std::string& part) const {
        int n = 0;
        for (const auto& l : lines_) n += l.find(part) != std::string::npos;
        return n;
    }

private:
    static void collect(const std::string& line, void* self) { static_cast<LogLines*>(self)->lines_.push_back(line); }
    std::vector<std::string> lines_;
};

void start_with(const char* language_env) {
    if (language_env)
        g_setenv("LANGUAGE", language_env, TRUE);
    else
        g_unsetenv("LANGUAGE");
    i18n_init(KESTRIN_BUILD_ROOT "/bin");
}

const char* const stalled_one = "The download stalled: less than %d bytes a second for %d second.";
const char* const stalled_many = "The download stalled: less than %d bytes a second for %d seconds.";

// The plural form each language's catalog gives for 0, 1, 2, 3, 11 and 100 seconds: two
// forms in Spanish (0 takes the plural), six in Arabic.
TEST(Plurals, EachLanguageChoosesItsFormForTheNumber) {
    ConfigDir config;
    start_with(nullptr);
    struct Case {
        const char* lang;
        int n;
        const char* ending;  // the end of the translation, after the figure
    };
    const Case cases[] = {
        {"en", 0, "for %d seconds."},  {"en", 1, "for %d second."},   {"en", 2, "for %d seconds."},
        {"en", 3, "for %d seconds."},  {"en", 11, "for %d seconds."}, {"en", 100, "for %d seconds."},
        {"es", 0, "%d segundos."},     {"es", 1, "%d segundo."},      {"es", 2, "%d segundos."},
        {"es", 3, "%d segundos."},     {"es", 11, "%d segundos."},    {"es", 100, "%d segundos."},
        {"ar", 0, "%d ثانية."},        {"ar", 1, "%d ثانية واحدة."},  {"ar", 2, "%d ثانيتين."},
        {"ar", 3, "%d ثوانٍ."},        {"ar", 11, "%d ثانيةً."},      {"ar", 100, "%d ثانية."},
    };
    for (const Case& c : cases) {
        i18n_set_language(c.lang);
        ASSERT_EQ(i18n_language(), c.lang);
        std::string got = g_dngettext(nullptr, stalled_one, stalled_many, static_cast<unsigned long>(c.n));
        const std::string ending = c.ending;
        EXPECT_TRUE(got.size() >= ending.size() && got.compare(got.size() - ending.size(), ending.size(), ending) == 0)
            << c.lang << " " << c.n << ": " << got;
    }
}

// What the language sets beyond the texts: the direction and the header of every request.
TEST(Languages, DirectionAndAcceptLanguageFollowTheLanguage) {
    ConfigDir config;
    start_with(nullptr);
    const struct {
        const char* lang;
        bool rtl;
        const char* header;
    } cases[] = {{"en", false, "Accept-Language: en"},
                 {"es", false, "Accept-Language: es, en;q=0.5"},
                 {"ar", true, "Accept-Language: ar, en;q=0.5"}};
    for (const auto& c : cases) {
        i18n_set_language(c.lang);
        EXPECT_EQ(i18n_rtl(), c.rtl) << c.lang;
        EXPECT_STREQ(i18n_accept_language(), c.header) << c.lang;
    }
}

// The desktop's language is the default: LANGUAGE first, then LC_ALL, LC_MESSAGES, LANG;
// one that is not offered gives English.
TEST(Languages, TheDesktopsLanguageIsTheDefault) {
    ConfigDir config;
    const struct {
        const char* language;
        const char* lang;
        const char* wanted;
    } cases[] = {{"es:en", nullptr, "es"},          {nullptr, "ar_EG.UTF-8", "ar"}, {"fr:ar", nullptr, "ar"},
                 {nullptr, "de_DE.UTF-8", "en"},    {nullptr, nullptr, "en"}};
    for (const auto& c : cases) {
        g_unsetenv("LC_ALL");
        g_unsetenv("LC_MESSAGES");
        if (c.lang) g_setenv("LANG", c.lang, TRUE); else g_unsetenv("LANG");
        start_with(c.language);
        EXPECT_EQ(i18n_language(), c.wanted) << (c.language ? c.language : "") << " " << (c.lang ? c.lang : "");
    }
    g_unsetenv("LANG");
}

// The 12-hour form loses its AM/PM in a locale that has none: it becomes the 24-hour one.
TEST(Clock, ATwelveHourFormatWithoutAmPmBecomesTheTwentyFourHourOne) {
    const struct {
        const char* format;
        bool has_ampm;
        const char* wanted;
    } cases[] = {
        {"%I:%M:%S %p", true, "%I:%M:%S %p"},
        {"%I:%M:%S %p", false, "%H:%M:%S"},
        {"%A, %B %d, %Y %I:%M:%S %p", false, "%A, %B %d, %Y %H:%M:%S"},
        {"%l:%M %P", false, "%k:%M"},
        {"%H:%M:%S", false, "%H:%M:%S"},
        {"%I%%%p", false, "%H%%"},
    };
    for (const auto& c : cases) EXPECT_EQ(i18n_time_format(c.format, c.has_ampm), c.wanted) << c.format;
}

// The facility clock under each language, with the locales made for the test: 24 hours in
// Spanish and Arabic, AM/PM in English, and never a 12-hour time without it; also when the
// desktop's locale has no AM/PM and the user chose English.
TEST(Clock, EveryLanguageShowsAnUnambiguousTime) {
    char tmpl[] = "/tmp/kestrin-locales-XXXXXX";
    std::string dir = g_mkdtemp(tmpl);
    bool made = true;
    for (const char* l : {"es_ES", "ar_EG", "en_US"}) {
        // Run from the empty directory: localedef reads a file of the current directory whose
        // name matches a locale source it includes ("i18n", this test's own name).
        std::string cmd = "cd '" + dir + "' && localedef -i " + l + " -f UTF-8 " + dir + "/" + l + ".UTF-8 >>" + dir + "/log 2>&1";
        made = made && std::system(cmd.c_str()) == 0;
    }
    if (!made) {
        std::ifstream in(dir + "/log");
        std::string why{std::istreambuf_iterator<char>(in), {}};
        std::system(("rm -rf '" + dir + "'").c_str());
        GTEST_SKIP() << "localedef could not make es_ES, ar_EG and en_US (is the locales package installed?): " << why;
    }
    g_setenv("LOCPATH", (dir + ":/usr/lib/locale").c_str(), TRUE);
    ConfigDir config;
    start_with(nullptr);
    static const std::regex twelve_with_ampm("^(0[1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9] (AM|PM)$");
    static const std::regex twenty_four("^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]$");
    auto hour_now = [] {
        std::time_t t = std::time(nullptr);
        struct tm tmv;
        localtime_r(&t, &tmv);
        return tmv.tm_hour;
    };
    const struct {
        const char* lang;
        const char* time_locale;  // LC_TIME set after the language, as a desktop's could be
        bool twelve;
    } cases[] = {{"en", nullptr, true}, {"es", nullptr, false}, {"ar", nullptr, false}, {"en", "es_ES.UTF-8", false}};
    for (const auto& c : cases) {
        i18n_set_language(c.lang);
        if (c.time_locale) ASSERT_TRUE(std::setlocale(LC_TIME, c.time_locale)) << c.time_locale;
        std::string shown = kestrin_get_human_datetime(1);
        std::string date = kestrin_get_human_datetime(0);
        const int h = hour_now();
        std::smatch m;
        if (c.twelve) {
            EXPECT_TRUE(std::regex_match(shown, m, twelve_with_ampm)) << c.lang << ": " << shown;
        } else {
            ASSERT_TRUE(std::regex_match(shown, m, twenty_four)) << c.lang << ": " << shown;
            // A minute boundary may pass between the two readings, an hour's only rarely.
            const int shown_h = std::stoi(m[1]);
            EXPECT_TRUE(shown_h == h || shown_h == (h + 23) % 24) << c.lang << ": " << shown << " at hour " << h;
        }
        const bool date_ampm = date.find(" AM") != std::string::npos || date.find(" PM") != std::string::npos;
        EXPECT_EQ(date_ampm, c.twelve) << c.lang << ": " << date;
        if (std::string(c.lang) == "es" && !c.time_locale) {
            // Day and month in Spanish, from the locale made for the test.
            static const std::regex es_date("^(lunes|martes|miércoles|jueves|viernes|sábado|domingo), [0-9]{2} de [a-z]+ de [0-9]{4}, [0-9:]{8}$");
            EXPECT_TRUE(std::regex_match(date, es_date)) << date;
        }
    }
    g_unsetenv("LOCPATH");
    std::setlocale(LC_TIME, "C");
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(Settings, ValuesSurviveAndKeepEachOther) {
    ConfigDir config;
    EXPECT_EQ(settings_get_string("language", "fallback"), "fallback") << "no file yet";
    EXPECT_TRUE(settings_get_bool("echo_cancel", true));
    ASSERT_TRUE(settings_set_string("language", "es"));
    ASSERT_TRUE(settings_set_bool("echo_cancel", false));
    EXPECT_EQ(settings_get_string("language", ""), "es");
    EXPECT_FALSE(settings_get_bool("echo_cancel", true));
    EXPECT_NE(config.read().find("language=es"), std::string::npos) << config.read();
    struct stat st;
    ASSERT_EQ(g_stat(g_path_get_dirname(settings_path().c_str()), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the settings directory is private";
}

// A file that is not a key file, a value of the wrong kind and a language not offered give
// the defaults, each with one log line however often it is read.
TEST(Settings, UnreadableOrUnknownValuesFallBackWithOneLogLine) {
    ConfigDir config;
    {
        config.write("this is [not a key file\n\x01\x02");
        LogLines log;
        EXPECT_EQ(settings_get_string("language", "dflt"), "dflt");
        EXPECT_EQ(settings_get_string("language", "dflt"), "dflt");
        EXPECT_EQ(log.count("setting::: w: cannot read"), 1);
    }
    {
        config.write("[kestrin]\necho_cancel=maybe\nlanguage=tlh\n");
        LogLines log;
        EXPECT_TRUE(settings_get_bool("echo_cancel", true));
        EXPECT_FALSE(settings_get_bool("echo_cancel", false));
        EXPECT_EQ(log.count("echo_cancel is not true or false"), 1);
        g_setenv("LANGUAGE", "es", TRUE);
        start_with("es");
        EXPECT_EQ(i18n_language(), "es") << "an unknown choice gives the desktop's language";
        EXPECT_EQ(i18n_saved_choice(), "");
        EXPECT_EQ(log.count("unknown language 'tlh'"), 1);
    }
}

// The checklist's menu: each language in its own name; a choice redraws the page in it at
// once, mirrored under Arabic, and is the language of the next start.
TEST(LanguageMenu, AChoiceRedrawsTheChecklistAndSurvivesARestart) {
    ConfigDir config;
    g_unsetenv("LANG");
    start_with(nullptr);
    ASSERT_EQ(i18n_language(), "en");
    ASSERT_TRUE(pages_test::init_toolkits()) << "no display";
    kestrin_video_station* vs = pages_test::new_station();
    vs->boot_step_completed = boot_version;
    vs->rflow = kestrin_flow_boot;
    ASSERT_TRUE(pages_test::flow_until(vs, [&] { return vs->g.boot.menu_language != nullptr; }, std::chrono::seconds(10)));
    boot_elements& b = vs->g.boot;
    GtkComboBox* menu = GTK_COMBO_BOX(b.menu_language.get());
    GtkTreeModel* model = gtk_combo_box_get_model(menu);
    std::vector<std::string> names;
    GtkTreeIter it;
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
        gchar* s = nullptr;
        gtk_tree_model_get(model, &it, 0, &s, -1);
        names.push_back(s ? s : "");
        g_free(s);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"English", "Español", "العربية"}));
    EXPECT_EQ(gtk_combo_box_get_active(menu), 0);
    EXPECT_EQ(pages_test::label_text(b.lbl_config), "2.  Configuration");

    gtk_combo_box_set_active(menu, 1);
    ASSERT_TRUE(pages_test::flow_until(vs, [&] { return b.lbl_config && pages_test::label_text(b.lbl_config) == "2.  Cámara y sonido"; },
                                       std::chrono::seconds(10)))
        << "the checklist was not drawn again in Spanish: " << pages_test::label_text(b.lbl_config);
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(b.btn_config.get())), std::string("Configurar"));
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(vs->g.window.window)), std::string("Vantle: edición para Linux"));
    EXPECT_NE(config.read().find("language=es"), std::string::npos) << config.read();

    gtk_combo_box_set_active(GTK_COMBO_BOX(b.menu_language.get()), 2);
    ASSERT_TRUE(pages_test::flow_until(vs, [&] { return b.lbl_config && pages_test::label_text(b.lbl_config) == "2.  الكاميرا والصوت"; },
                                       std::chrono::seconds(10)));
    EXPECT_EQ(gtk_widget_get_direction(b.lbl_config), GTK_TEXT_DIR_RTL);
    pages_test::pump_for(std::chrono::milliseconds(300));
    GtkAllocation label, button;
    gtk_widget_get_allocation(b.lbl_config, &label);
    gtk_widget_get_allocation(b.btn_config, &button);
    int lx = 0, bx = 0, y = 0;
    gtk_widget_translate_coordinates(b.lbl_config, vs->g.window.window, 0, 0, &lx, &y);
    gtk_widget_translate_coordinates(b.btn_config, vs->g.window.window, 0, 0, &bx, &y);
    EXPECT_GT(lx, bx + button.width) << "under Arabic the step's name stands right of its button";
    EXPECT_GE(gtk_combo_box_get_active(GTK_COMBO_BOX(b.menu_language.get())), 2);

    // The next start reads the choice; a file that cannot be read gives the desktop's.
    g_setenv("LANGUAGE", "es", TRUE);
    start_with("es");
    EXPECT_EQ(i18n_language(), "ar") << "the saved choice wins over the desktop's language";
    config.write("\xff\xfe[[[");
    start_with("es");
    EXPECT_EQ(i18n_language(), "es");
    i18n_set_language("en");
    gtk_widget_set_default_direction(GTK_TEXT_DIR_LTR);
    pages_test::close_station(vs);
}

}  // namespace
