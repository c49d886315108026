// The upgrade page: download through the simulator with a progress bar, the signature
// check against a key made here, and the detached install command. Each download runs in
// a child copy of this binary, since the page ends the process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "gui/pages.h"
#include "gui/upgrade.h"
#include "platform/upgrade.h"
#include "support/facility.h"
#include "support/ui.h"
#include "tests/core/core_support.h"
#include "tests/core/station_fixture.h"

using coretest::label_text;

namespace {

constexpr const char* code = "UPG-C0DE-77";

std::string env_or(const char* name, const char* fallback = "") {
    const char* v = getenv(name);
    return v ? v : fallback;
}

// Prints every status text and fraction the page shows, for the parent to read.
gboolean observe_page(gpointer data) {
    static std::string last;
    auto* vs = static_cast<kestrin_video_station*>(data);
    // Gives way once a dialog is up: an always-ready source would starve its modal loop.
    GList* tops = gtk_window_list_toplevels();
    guint n = g_list_length(tops);
    g_list_free(tops);
    if (n > 1) return G_SOURCE_REMOVE;
    if (!vs->g.upgrade.lbl_status) return G_SOURCE_CONTINUE;
    char now[200];
    std::snprintf(now, sizeof now, "page: status=%s fraction=%.2f\n", label_text(vs->g.upgrade.lbl_status).c_str(),
                  gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(vs->g.upgrade.progress)));
    if (last != now) {
        std::fputs(now, stderr);
        last = now;
    }
    return G_SOURCE_CONTINUE;
}

void run_upgrade_child() {
    kestrin_video_station* vs = coretest::make_station(env_or("SIM_HOST"), atoi(env_or("SIM_PORT", "0").c_str()));
    vs->ver = version{9, 3, 5};
    vs->server_ver = version{9, 4, 0};
    static std::string url = env_or("UPGRADE_URL");
    vs->upgrade_url = url.c_str();
    vs->authcode.set(code);
    platform::upgrade_config().key_file = env_or("UPGRADE_KEY");
    platform::upgrade_config().install_cmd = {env_or("INSTALL_RECORDER")};
    // High priority: it runs in every iteration of the download loop.
    g_idle_add_full(G_PRIORITY_HIGH, observe_page, vs, nullptr);
    kt::click_button_later("OK", 20000);
    kestrin_gui_upgrade_start(vs);
}

class Upgrade : public testing::Test {
protected:
    void SetUp() override {
        if (coretest::is_child()) return;
        dir = coretest::scratch() + "/upgrade-" + testing::UnitTest::GetInstance()->current_test_info()->name();
        g_mkdir_with_parents((dir + "/apps").c_str(), 0700);
        g_mkdir_with_parents((dir + "/config").c_str(), 0700);
        g_mkdir_with_parents((dir + "/nodata").c_str(), 0700);
        installer = std::string(3 << 20, '\0');
        for (size_t i = 0; i < installer.size(); ++i) installer[i] = char((i * 7919) >> 5);
        coretest::write_file(dir + "/pkg.deb", installer);
        coretest::write_file(dir + "/key.pem", key.public_pem());
        record = dir + "/install-args";
        link_record = dir + "/link-args";
        write_script(dir + "/install-recorder", record);
        write_script(dir + "/link-recorder", link_record);
        // A private default handler for the launch link, which records it.
        g_mkdir_with_parents((dir + "/apps/applications").c_str(), 0700);
        coretest::write_file(dir + "/apps/applications/vantle-test.desktop",
                             "[Desktop Entry]\nType=Application\nName=Vantle test\nExec=" + dir +
                                 "/link-recorder %u\nMimeType=x-scheme-handler/vantle;\n");
        coretest::write_file(dir + "/config/mimeapps.list",
                             "[Default Applications]\nx-scheme-handler/vantle=vantle-test.desktop\n");
    }
    static void write_script(const std::string& path, const std::string& out) {
        coretest::write_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + out + ".tmp\nmv " +
                                       out + ".tmp " + out + "\n");
        chmod(path.c_str(), 0755);
    }
    // Serves pkg.deb and `sig` from a simulator and runs the upgrade page in a child.
    kt::process run(const std::string& sig, std::vector<std::string> sim_args = {}) {
        coretest::write_file(dir + "/pkg.deb.sig", sig);
        sim_args.insert(sim_args.end(), {"--installer", dir + "/pkg.deb", "--installer-sig", dir + "/pkg.deb.sig"});
        fac = std::make_unique<facility>(coretest::sim_args(sim_args));
        if (!fac->running()) ADD_FAILURE() << fac->error();
        return coretest::run_child({"SIM_HOST=" + fac->host(), "SIM_PORT=" + std::to_string(fac->port()),
                                    "UPGRADE_URL=" + fac->url("/download/vantle-setup.msi"),
                                    "UPGRADE_KEY=" + dir + "/key.pem", "INSTALL_RECORDER=" + dir + "/install-recorder",
                                    "XDG_DATA_HOME=" + dir + "/apps", "XDG_DATA_DIRS=" + dir + "/nodata:/usr/local/share:/usr/share",
                                    "XDG_CONFIG_HOME=" + dir + "/config"});
    }
    bool wait_file(const std::string& path, int ms) {
        return coretest::spin_until([&] { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }, ms);
    }
    std::string dir, installer, record, link_record;
    coretest::test_key key;
    std::unique_ptr<facility> fac;
};

TEST_F(Upgrade, AVerifiedInstallerIsInstalledAndTheVisitReopened) {
    if (coretest::is_child()) return run_upgrade_child();
    kt::process child = run(key.sign(installer));
    ASSERT_TRUE(child.wait(30000)) << child.describe();
    EXPECT_EQ(child.exit_code(), 0) << child.describe();
    std::string saved = child.log_dir() + "/vantle-setup.msi";
    ASSERT_TRUE(wait_file(record, 5000)) << child.describe();
    EXPECT_EQ(coretest::read_file(record), saved + "\n");
    EXPECT_EQ(coretest::read_file(saved), installer);
    struct stat st;
    ASSERT_EQ(stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(wait_file(link_record, 5000)) << child.describe();
    EXPECT_EQ(coretest::read_file(link_record), "vantle://" + fac->host() + "/visit/" + code + "/\n");

    std::string log = child.log_text();
    EXPECT_NE(log.find("upgrade::: Downloading installer to " + saved), std::string::npos) << log;
    EXPECT_NE(log.find("upgrade::: Launching " + dir + "/install-recorder " + saved + ", then vantle://" +
                       fac->host() + "/visit/***********/"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(code), std::string::npos);
    EXPECT_EQ(child.out().find(code), std::string::npos);
    // The page showed the download's progress.
    EXPECT_NE(child.err().find("page: status=Download not started. fraction=0.00"), std::string::npos);
    EXPECT_TRUE(fac->wait_for({facility::ev("download"), facility::kv("file", "signature")}, 1000));
}

TEST_F(Upgrade, WithoutATotalSizeTheBarStaysAtZero) {
    if (coretest::is_child()) return run_upgrade_child();
    kt::process child = run(key.sign(installer), {"--no-content-length"});
    ASSERT_TRUE(child.wait(30000)) << child.describe();
    EXPECT_EQ(child.exit_code(), 0) << child.describe();
    EXPECT_NE(child.err().find("page: status=Download not started. fraction=0.00"), std::string::npos)
        << child.describe();
    EXPECT_EQ(child.err().find("Downloading"), std::string::npos) << child.err();
    EXPECT_TRUE(fac->wait_for({facility::ev("download"), facility::kv("file", "installer"),
                               "\"content_length\":false"},
                              1000))
        << fac->describe();
    EXPECT_TRUE(wait_file(record, 5000));
}

TEST_F(Upgrade, AnUnverifiedInstallerIsDeletedAndNeverRun) {
    if (coretest::is_child()) return run_upgrade_child();
    coretest::test_key stranger;
    std::string tampered = installer;
    tampered[1000] ^= 0x40;
    struct {
        const char* what;
        std::string sig;
        bool drop_key;
    } cases[] = {
        {"signed by another key", stranger.sign(installer), false},
        {"signature of other bytes", key.sign(tampered), false},
        {"no signature", "", false},
        {"no public key", key.sign(installer), true},
    };
    for (const auto& c : cases) {
        if (c.drop_key) unlink((dir + "/key.pem").c_str());
        kt::process child = run(c.sig);
        ASSERT_TRUE(child.wait(30000)) << child.describe();
        EXPECT_EQ(child.exit_code(), 1) << c.what << child.describe();
        std::string log = child.log_text();
        EXPECT_NE(log.find("gui    ::: f: exiting with code 1.  The downloaded update could not be verified."),
                  std::string::npos)
            << c.what << log;
        EXPECT_FALSE(g_file_test((child.log_dir() + "/vantle-setup.msi").c_str(), G_FILE_TEST_EXISTS)) << c.what;
        EXPECT_FALSE(g_file_test(record.c_str(), G_FILE_TEST_EXISTS)) << c.what;
        EXPECT_EQ(log.find("upgrade::: Launching"), std::string::npos) << c.what;
    }
}

TEST_F(Upgrade, PageTextsAndProgress) {
    if (coretest::is_child()) return;
    kestrin_video_station* vs = coretest::make_station("127.0.0.1", 9);
    vs->ver = version{9, 3, 6};
    vs->server_ver = version{9, 4, 0};
    // The page without its download: build the widgets as the upgrade start does.
    upgrade_elements& u = vs->g.upgrade;
    u.progress = gtk_progress_bar_new();
    u.lbl_status = gtk_label_new("Download not started.");
    int changes = 0;
    g_signal_connect(u.lbl_status, "notify::label", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer n) {
                         ++*static_cast<int*>(n);
                     }),
                     &changes);
    struct {
        double total, now;
        const char* status;
        double fraction;
        int changes;
    } steps[] = {
        {0, 500, "Download not started.", 0, 0},      // no total size: nothing changes
        {1000, 0, "Download not started.", 0, 0},     // nothing yet
        {1000, 500, "Downloading 50%", 0.5, 1},
        {1000, 504, "Downloading 50%", 0.504, 1},     // the text changes with the whole percentage only
        {1000, 519, "Downloading 51%", 0.519, 2},
        {1000, 1000, "Downloading 100%", 1.0, 3},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(kestrin_gui_upgrade_tick(vs, s.total, s.now, 0, 0), 0);
        EXPECT_EQ(label_text(u.lbl_status), s.status) << s.now;
        EXPECT_NEAR(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(u.progress)), s.fraction, 1e-9) << s.now;
        EXPECT_EQ(changes, s.changes) << s.now;
    }
    gtk_widget_destroy(u.progress);
    gtk_widget_destroy(u.lbl_status);
    u = upgrade_elements{};

    kestrin_gui_version_start(vs);
    EXPECT_EQ(label_text(u.lbl_message), "Confirming you have the latest version...");
    kestrin_gui_version_stop(vs);
    EXPECT_FALSE(u.logo);
    EXPECT_FALSE(u.lbl_message);
    kestrin_gui_version_stop(vs);
    coretest::retire_station(vs);
}

TEST_F(Upgrade, ExplanationNamesBothVersions) {
    if (coretest::is_child()) {
        // No address to fetch: the page is built, then the download fails through the dialog.
        kestrin_video_station* vs = coretest::make_station("127.0.0.1", 9);
        vs->ver = version{9, 3, 6};
        vs->server_ver = version{9, 4, 0};
        vs->upgrade_url = nullptr;
        g_timeout_add(5, +[](gpointer data) -> gboolean {
            auto* vs = static_cast<kestrin_video_station*>(data);
            if (!vs->g.upgrade.lbl_message) return G_SOURCE_CONTINUE;
            std::fprintf(stderr, "explanation: [%s]\nbutton: %d\n", label_text(vs->g.upgrade.lbl_message).c_str(),
                         kt::find_button(vs->g.window.window, "Upgrade") != nullptr);
            return G_SOURCE_REMOVE;
        }, vs);
        kt::click_button_later("OK", 15000);
        kestrin_gui_upgrade_start(vs);
    }
    kt::process child = coretest::run_child({});
    ASSERT_TRUE(child.wait(30000)) << child.describe();
    EXPECT_EQ(child.exit_code(), 1) << child.describe();
    EXPECT_NE(child.err().find("You have version 9.3.6.\nThe minimum required version is 9.4.0.\n"), std::string::npos)
        << child.err();
    EXPECT_NE(child.err().find("button: 1"), std::string::npos);
    EXPECT_NE(child.log_text().find("gui    ::: f: exiting with code 1.  curl error: "), std::string::npos)
        << child.describe();
}

}  // namespace
