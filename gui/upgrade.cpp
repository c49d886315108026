#include "gui/upgrade.h"

#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "gui/page_util.h"
#include "gui/pages.h"
#include "gui/window.h"
#include "net/http.h"
#include "net/requests.h"
#include "platform/install_helper.h"
#include "platform/platform.h"
#include "platform/upgrade.h"
#include "util/gref.h"
#include "util/i18n.h"
#include "util/log.h"

namespace {
// Drops the result of fclose, so get_msi closes the file by hand where a late write error matters.
struct file_close { void operator()(FILE* f) const { std::fclose(f); } };

// For the log only: arguments are not quoted, so {"a b", "c"} and {"a", "b", "c"} both read "a b
// c".
std::string join_args(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// Adapts curl's integer counters to the tick's doubles. The result goes back to curl, which aborts
// the transfer on anything but 0.
int xferinfo(void* data, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    return kestrin_gui_upgrade_tick(data, static_cast<double>(dltotal), static_cast<double>(dlnow),
                                    static_cast<double>(ultotal), static_cast<double>(ulnow));
}

[[noreturn]] void unverified(kestrin_video_station* vs, const std::string& path, const std::string& why) {
    dbg("upgrade::: e: %s", why.c_str());
    unlink(path.c_str());
    kestrin_gui_fatal(vs, 1, N_("The downloaded update could not be verified."));
}
}  // namespace

std::string upgrade_signature_url(const std::string& url) {
    util::CurlUrl u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    char* path = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK || !path) return {};
    std::string sig_path = std::string(path) + ".sig";
    curl_free(path);
    // The query and anything else of the address stay as they are.
    if (curl_url_set(u.get(), CURLUPART_PATH, sig_path.c_str(), 0) != CURLUE_OK) return {};
    curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
    char* out = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return {};
    std::string result = out;
    curl_free(out);
    return result;
}

void kestrin_gui_version_start(kestrin_video_station* vs) {
    upgrade_elements& u = vs->g.upgrade;
    dbg("upgrade::: Version start");
    u.logo = kestrin_banner_new(kestrin_data_path(vs, "header.png"));
    u.lbl_message = gtk_label_new(_("Confirming you have the latest version..."));
    kestrin_add_style(u.lbl_message, "myriad12", 1);
    gtk_box_pack_start(GTK_BOX(vs->g.window.vbox), u.logo, FALSE, FALSE, 20);
    gtk_box_pack_start(GTK_BOX(vs->g.window.vbox), u.lbl_message, FALSE, FALSE, 20);
    gtk_widget_show_all(vs->g.window.window);
}

void kestrin_gui_version_stop(kestrin_video_station* vs) {
    upgrade_elements& u = vs->g.upgrade;
    // The logo stands for the whole notice: null means none is up, which makes a second stop
    // harmless.
    if (!u.logo) return;
    gtk_widget_destroy(u.logo);
    gtk_widget_destroy(u.lbl_message);
    u.logo = nullptr;
    u.lbl_message = nullptr;
}

void kestrin_gui_upgrade_start(kestrin_video_station* vs) {
    upgrade_elements& u = vs->g.upgrade;
    dbg("upgrade::: Upgrade start");
    u.logo = kestrin_banner_new(kestrin_data_path(vs, "header.png"));
    u.hbox_pad = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    u.vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);

    version own = vs->ver.value_or(version{});
    version min = vs->server_ver.value_or(version{});
    char text[1000];
    /* TRANSLATORS: the first three %d are the version of this client, the last three the
       version the facility asks for (9.3.6 and 9.4.0, say). */
    std::snprintf(text, sizeof text,
                  _("A new version of Vantle is available.\n\nYou have version %d.%d.%d.\nThe minimum required version "
                    "is %d.%d.%d.\n\nAfter the update is downloaded it will be automatically installed.  If your visit "
                    "does not automatically start after the install, please try to start your visit again by clicking "
                    "\"Join\"."),
                  own.major, own.minor, own.rev, min.major, min.minor, min.rev);
    u.lbl_message = gtk_label_new(text);
    kestrin_add_style(u.lbl_message, "myriad12", 1);
    gtk_label_set_justify(GTK_LABEL(u.lbl_message), GTK_JUSTIFY_CENTER);
    gtk_label_set_line_wrap(GTK_LABEL(u.lbl_message), TRUE);

    u.progress = gtk_progress_bar_new();
    atk_object_set_name(gtk_widget_get_accessible(u.progress), _("Download progress"));
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(u.progress), 0);
    u.lbl_status = gtk_label_new(_("Download not started."));

    u.btn_url = gtk_button_new_with_label(C_("button", "Upgrade"));
    g_signal_connect_after(u.btn_url, "clicked", G_CALLBACK(kestrin_gui_clicked_upgrade), vs);
    kestrin_add_style(u.btn_url, "myriad12", 1);

    GtkBox* page = GTK_BOX(vs->g.window.vbox);
    gtk_box_pack_start(page, u.logo, FALSE, FALSE, 20);
    gtk_box_pack_start(page, u.hbox_pad, FALSE, FALSE, 60);
    gtk_box_pack_start(GTK_BOX(u.hbox_pad), u.vbox, TRUE, FALSE, 20);
    gtk_box_pack_start(GTK_BOX(u.vbox), u.lbl_message, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(u.vbox), u.progress, TRUE, TRUE, 10);
    gtk_box_pack_start(GTK_BOX(u.vbox), u.lbl_status, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(u.vbox), u.btn_url, FALSE, FALSE, 20);
    gtk_widget_show_all(vs->g.window.window);
    get_msi(vs);
}

void kestrin_gui_upgrade_stop(kestrin_video_station* vs) {
    upgrade_elements& u = vs->g.upgrade;
    u.run.reset();
    kestrin_gui_destroy(&u.btn_url);
    kestrin_gui_destroy(&u.lbl_status);
    kestrin_gui_destroy(&u.progress);
    kestrin_gui_destroy(&u.lbl_message);
    kestrin_gui_destroy(&u.vbox);
    kestrin_gui_destroy(&u.hbox_pad);
    kestrin_gui_destroy(&u.logo);
}

namespace {
// The file being written, with the size cap that also holds when no Content-Length came.
struct download_sink {
    // Borrowed from the unique_ptr in get_msi, which has to keep the file open for as long as the
    // transfer runs.
    FILE* out = nullptr;
    curl_off_t written = 0;
    curl_off_t cap = 0;
    // Tells a body over the cap from a failed disk write; curl reports both as the same write
    // error.
    bool too_big = false;
};

// Refuses a chunk whole if it would pass the cap: with a cap of 100 and 90 written, 10 more bytes
// are accepted and 11 are not.
size_t write_capped(char* ptr, size_t size, size_t nmemb, void* data) {
    auto* d = static_cast<download_sink*>(data);
    size_t n = size * nmemb;
    if (d->written + static_cast<curl_off_t>(n) > d->cap) {
        d->too_big = true;
        return 0;  // ends the transfer with a write error
    }
    // A short write returns less than n, which curl also takes as an error; too_big then stays
    // false.
    size_t put = std::fwrite(ptr, 1, n, d->out);
    d->written += static_cast<curl_off_t>(put);
    return put;
}

// The shift divides by 1048576 and rounds down, so 1572864 bytes read "1 MiB".
std::string mib(long long bytes) { return std::to_string(bytes >> 20) + " MiB"; }

template <typename... Args>
std::string format(const char* fmt, Args... args) {
    util::GCharPtr t(g_strdup_printf(fmt, args...));
    return t.get();
}

// What a failed transfer means for the person waiting for the update: in English for the
// log, or in the language in effect for the dialog.
std::string transfer_failure(CURLcode rc, bool too_big, bool shown) {
    const platform::upgrade_settings& cfg = platform::upgrade_config();
    auto tr = [shown](const char* s) { return shown ? _(s) : s; };
    /* TRANSLATORS: %s is the download library's own description of the error, in English. */
    std::string text = format(tr(N_("curl error: %s")), curl_easy_strerror(rc));
    const long long max_mib = static_cast<long long>(cfg.max_bytes) >> 20;
    if (too_big || rc == CURLE_FILESIZE_EXCEEDED)
        text += "\n" + (shown ? format(_("The update is larger than %lld MiB, the most this client downloads."), max_mib)
                              : "The update is larger than " + mib(cfg.max_bytes) + ", the most this client downloads.");
    else if (rc == CURLE_OPERATION_TIMEDOUT)
        text += "\n" + (shown ? format(g_dngettext(nullptr, "The download stalled: less than %d bytes a second for %d second.",
                                                     "The download stalled: less than %d bytes a second for %d seconds.",
                                                     static_cast<unsigned long>(cfg.stall_seconds)),
                                         static_cast<int>(cfg.stall_bytes_per_second), static_cast<int>(cfg.stall_seconds))
                              : "The download stalled: less than " + std::to_string(cfg.stall_bytes_per_second) +
                                    " bytes a second for " + std::to_string(cfg.stall_seconds) + " seconds.");
    else if (rc == CURLE_TOO_MANY_REDIRECTS)
        text += std::string("\n") + tr(N_("The download was redirected more than 5 times."));
    else if (rc == CURLE_UNSUPPORTED_PROTOCOL)
        text += std::string("\n") + tr(N_("The download was sent to an address that is not https."));
    return text;
}

// Keeps itself running; get_msi bounds it by the scope of the GSourceId that holds the timer.
gboolean pulse_bar(gpointer data) {
    auto* vs = static_cast<kestrin_video_station*>(data);
    if (vs->g.upgrade.progress) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(vs->g.upgrade.progress));
    return G_SOURCE_CONTINUE;
}
}  // namespace

// The download and the install, each driven from the main loop: libcurl's sockets and its
// timer are sources of the default context, and the install's end comes as a child watch.
struct upgrade_run {
    kestrin_video_station* vs = nullptr;
    std::string url, path;
    std::unique_ptr<FILE, file_close> out;
    download_sink sink;
    util::CurlEasy h;
    util::CurlMulti multi;
    std::map<curl_socket_t, util::GSourceId> sockets;
    util::GSourceId curl_timer;
    util::GSourceId pulse;
    bool installing = false;

    upgrade_run() = default;
    upgrade_run(const upgrade_run&) = delete;
    upgrade_run& operator=(const upgrade_run&) = delete;
    // The transfer leaves its multi handle, whose clean-up still calls the socket callback,
    // before the sources it armed go.
    void end_transfer() {
        if (multi && h) curl_multi_remove_handle(multi.get(), h.get());
        multi.reset();
        h.reset();
        sockets.clear();
        curl_timer.reset();
    }
    // A page that goes during the download leaves no partial file; the install, once started,
    // has the file until it ends.
    ~upgrade_run() {
        end_transfer();
        if (out) {
            out.reset();
            unlink(path.c_str());
        }
    }
};

namespace {

// Every way out of a failed download removes what was written. The dialog shows `shown`, or
// else the translation of `text`.
[[noreturn]] void fail(upgrade_run& r, const std::string& text, const std::string& shown = {}) {
    r.end_transfer();
    r.out.reset();
    unlink(r.path.c_str());
    kestrin_gui_fatal(r.vs, 1, text.c_str(), shown.empty() ? nullptr : shown.c_str());
}

void download_finished(upgrade_run& r, CURLcode result);

// What libcurl did just now may have ended the transfer.
void after_curl(upgrade_run& r, int running) {
    if (running) return;
    dbg("upgrade::: Transfer is done.");
    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(r.multi.get(), &left))
        if (m->msg == CURLMSG_DONE && m->data.result != CURLE_OK) result = m->data.result;
    download_finished(r, result);
}

gboolean curl_socket_ready(gint fd, GIOCondition cond, gpointer data) {
    auto* r = static_cast<upgrade_run*>(data);
    int ev = 0;
    if (cond & (G_IO_IN | G_IO_HUP)) ev |= CURL_CSELECT_IN;
    if (cond & G_IO_OUT) ev |= CURL_CSELECT_OUT;
    if (cond & (G_IO_ERR | G_IO_NVAL)) ev |= CURL_CSELECT_ERR;
    int running = 1;
    curl_multi_socket_action(r->multi.get(), fd, ev, &running);
    after_curl(*r, running);
    return G_SOURCE_CONTINUE;  // unless libcurl gave the socket up meanwhile, which removed it
}

gboolean curl_time_out(gpointer data) {
    auto* r = static_cast<upgrade_run*>(data);
    r->curl_timer.release();  // this source ends as it returns; libcurl may ask for another
    int running = 1;
    curl_multi_socket_action(r->multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    after_curl(*r, running);
    return G_SOURCE_REMOVE;
}

int on_curl_socket(CURL*, curl_socket_t fd, int what, void* data, void*) {
    auto* r = static_cast<upgrade_run*>(data);
    if (what == CURL_POLL_REMOVE) {
        r->sockets.erase(fd);
        return 0;
    }
    int cond = G_IO_ERR | G_IO_HUP;
    if (what & CURL_POLL_IN) cond |= G_IO_IN;
    if (what & CURL_POLL_OUT) cond |= G_IO_OUT;
    r->sockets[fd] = util::GSourceId(g_unix_fd_add(fd, GIOCondition(cond), curl_socket_ready, r));
    return 0;
}

int on_curl_timer(CURLM*, long timeout_ms, void* data) {
    auto* r = static_cast<upgrade_run*>(data);
    r->curl_timer.reset();
    if (timeout_ms >= 0) r->curl_timer = util::GSourceId(g_timeout_add(guint(timeout_ms), curl_time_out, r));
    return 0;
}

}  // namespace

void get_msi(kestrin_video_station* vs) {
    const platform::upgrade_settings& cfg = platform::upgrade_config();
    auto run = std::make_shared<upgrade_run>();
    upgrade_run& r = *run;
    r.vs = vs;
    r.url = vs->upgrade_url ? vs->upgrade_url : "";
    // The server's name for the file is only shown: the file is one of our own making, so
    // no name can point it at the log or anything else of the client's.
    int fd = platform::create_download_file(&r.path);
    if (r.path.empty()) r.path = platform::upgrade_download_dir();
    if (r.path.empty()) r.path = platform::private_dir_path() + "/downloads";
    dbg("upgrade::: Downloading installer to %s", r.path.c_str());
    dbg("upgrade::: The server names it %s", log_text(platform::upgrade_server_name(r.url)).c_str());

    r.out.reset(fd >= 0 ? fdopen(fd, "wb") : nullptr);
    if (!r.out) {
        if (fd >= 0) close(fd);
        char msg[1100];
        std::snprintf(msg, sizeof msg, "Failed to open file for writing.\n%s", r.path.c_str());
        /* TRANSLATORS: %s is the path of the file. */
        std::string shown = format(_("Failed to open file for writing.\n%s"), r.path.c_str());
        kestrin_gui_fatal(vs, 1, msg, shown.c_str());
    }

    curl_init(r.h, &single_chunk);
    if (!r.h) fail(r, N_("Failed to initialize curl."));
    r.sink.out = r.out.get();
    r.sink.cap = static_cast<curl_off_t>(cfg.max_bytes);
    CURL* h = r.h.get();
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    http_apply_download_redirects(h, r.url);
    http_apply_tls(h);
    // A larger Content-Length is refused before the body is read; the sink holds the same
    // cap for a body of unknown length.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, r.sink.cap);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_capped);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.sink);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, cfg.stall_bytes_per_second);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, cfg.stall_seconds);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, cfg.stall_seconds);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, xferinfo);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, vs);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);

    dbg("upgrade::: Setting curl multi handle.");
    r.multi.reset(curl_multi_init());
    curl_multi_setopt(r.multi.get(), CURLMOPT_SOCKETFUNCTION, on_curl_socket);
    curl_multi_setopt(r.multi.get(), CURLMOPT_SOCKETDATA, &r);
    curl_multi_setopt(r.multi.get(), CURLMOPT_TIMERFUNCTION, on_curl_timer);
    curl_multi_setopt(r.multi.get(), CURLMOPT_TIMERDATA, &r);
    curl_multi_add_handle(r.multi.get(), h);
    vs->g.upgrade.run = std::move(run);
    // The page is drawn and its button and close box work while libcurl's sources run.
    int running = 1;
    curl_multi_socket_action(r.multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    dbg("upgrade::: Taking control of main loop.");
    after_curl(r, running);
}

namespace {

// The install's end reaches the page only while the page is there; once it went, the copy is
// done with all the same.
struct install_watch {
    std::weak_ptr<upgrade_run> run;
    std::string path;
};

void install_ended(int code, void* data);
void start_install(const std::shared_ptr<upgrade_run>& r, const std::string& sig);

void download_finished(upgrade_run& r, CURLcode result) {
    kestrin_video_station* vs = r.vs;
    if (result != CURLE_OK) {
        dbg("upgrade::: e: download failed after %lld bytes", static_cast<long long>(r.sink.written));
        fail(r, transfer_failure(result, r.sink.too_big, false), transfer_failure(result, r.sink.too_big, true));
    }
    dbg("upgrade::: Finished reading messages.");
    long status = 0;
    curl_easy_getinfo(r.h.get(), CURLINFO_RESPONSE_CODE, &status);
    r.end_transfer();
    if (status >= 300 && status < 400)
        fail(r, N_("The update's address redirects, and redirects are followed only from https to https."));
    if (std::fclose(r.out.release()) != 0) unverified(vs, r.path, "the download could not be written");

    // Nothing runs before its signature is checked. The signature comes the way the file did.
    std::string sig_url = upgrade_signature_url(r.url);
    std::optional<std::string> sig;
    if (!sig_url.empty()) sig = http::get(sig_url, {.download_redirects = true});
    std::string why;
    if (!platform::verify_download(r.path, sig.value_or(""), platform::upgrade_key_path(), &why))
        unverified(vs, r.path, why);
    dbg("upgrade::: Signature verified.");
    start_install(vs->g.upgrade.run, *sig);
}

// The visit is reopened only by the installed client: after the install has finished.
void start_install(const std::shared_ptr<upgrade_run>& r, const std::string& sig) {
    kestrin_video_station* vs = r->vs;
    std::vector<std::string> cmd = platform::install_command(r->path, sig);
    dbg("upgrade::: Launching %s, then %s", join_args(cmd).c_str(), req::relaunch_link_for_log(*vs).c_str());
    upgrade_elements& u = vs->g.upgrade;
    if (u.lbl_status) gtk_label_set_text(GTK_LABEL(u.lbl_status), _("Installing update\u2026"));
    // The browser download would race the install.
    if (u.btn_url) gtk_widget_set_sensitive(u.btn_url, FALSE);
    auto* watch = new install_watch{r, r->path};
    if (!platform::spawn_watched(cmd, install_ended, watch)) {
        delete watch;
        kestrin_gui_fatal(vs, 1, N_("The update could not be started."));
    }
    r->installing = true;
    // No time limit: the installer first asks for the administrator's password, and the
    // person takes as long as they take. The window stays responsive meanwhile.
    r->pulse = util::GSourceId(g_timeout_add(100, pulse_bar, vs));
}

void install_ended(int code, void* data) {
    std::unique_ptr<install_watch> w(static_cast<install_watch*>(data));
    std::shared_ptr<upgrade_run> r = w->run.lock();
    if (!r) {
        unlink(w->path.c_str());
        return;
    }
    kestrin_video_station* vs = r->vs;
    r->pulse.reset();
    dbg("upgrade::: Install finished with status %d.", code);
    // Installed or not, this copy is done with: a new attempt downloads afresh.
    unlink(r->path.c_str());
    if (code == install_helper::unverified)
        unverified(vs, r->path, "the install helper found that its copy of the update does not verify");
    if (code != 0) {
        const char* failed = N_("The update could not be installed: the installer ended with status %d.\n"
                                "Please try again, or install the update from the provider's web site.");
        char msg[1100];
        std::snprintf(msg, sizeof msg, failed, code);
        std::string shown = format(_(failed), code);
        kestrin_gui_fatal(vs, 1, msg, shown.c_str());
    }
    if (!platform::open_launch_link(req::relaunch_link(*vs)))
        dbg("upgrade::: w: the visit link could not be opened; start the visit again after the install.");
    platform::exit_process(0);
}

}  // namespace

int kestrin_gui_upgrade_tick(void* data, double dltotal, double dlnow, double, double) {
    auto* vs = static_cast<kestrin_video_station*>(data);
    if (dlnow == 0 || dltotal == 0) return 0;
    double f = dlnow / dltotal;
    if (f > 1) f = 1;
    upgrade_elements& u = vs->g.upgrade;
    if (u.progress) gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(u.progress), f);
    char text[64];
    std::snprintf(text, sizeof text, _("Downloading %d%%"), static_cast<int>(f * 100));
    if (u.lbl_status && std::strcmp(gtk_label_get_text(GTK_LABEL(u.lbl_status)), text) != 0)
        gtk_label_set_text(GTK_LABEL(u.lbl_status), text);
    return 0;
}

// Runs from inside get_msi's loop while the download is under way. Ending the process ends that
// transfer too, and the browser takes over.
void kestrin_gui_clicked_upgrade(GtkWidget*, gpointer data) {
    auto* vs = static_cast<kestrin_video_station*>(data);
    const char* url = vs->upgrade_url ? vs->upgrade_url : "";
    dbg("upgrade::: Going to %s", log_text(url).c_str());
    platform::open_uri(url);
    platform::exit_process(0);
}
