#include "core/startup.h"
#include "gui/config.h"

#include <glib/gi18n.h>
#include <gst/gst.h>
#include <gtk/gtk.h>

#include <cstring>

#include "build_config.h"
#include "core/control.h"
#include "core/flow.h"
#include "core/options.h"
#include "gui/window.h"
#include "media/capture.h"
#include "platform/platform.h"
#include "util/gref.h"
#include "util/i18n.h"
#include "util/log.h"
#include "util/sysinfo.h"

const char* const client_version = KESTRIN_VERSION;
const char* const client_release = KESTRIN_VERSION;

namespace {
constexpr const char* instance_name = "4e99ea6a-0ff9-40a0-b323-aef29aac6248";
}

// Gives nullopt for a null or empty name and when no stamp can be read. "kestrin" has no slash, so
// it is looked up in the executable's directory.
std::optional<version> get_version(const char* fname) {
    if (!fname || !*fname) return std::nullopt;
    // A bare file name is looked up beside the running executable, where the client lives.
    std::string path = std::strchr(fname, '/') ? std::string(fname) : platform::executable_dir() + "/" + fname;
    auto stamp = platform::read_version_stamp(path.c_str());
    if (!stamp) return std::nullopt;
    return version{stamp->major, stamp->minor, stamp->rev};
}

void is_already_running(kestrin_video_station* vs) {
    int err = 0;
    switch (platform::acquire_single_instance(instance_name, &err)) {
        case platform::instance_lock::acquired: return;
        case platform::instance_lock::failed:
            dbg("kestrin::: Failed to create mutex. %lu\n", static_cast<unsigned long>(err));
            kestrin_gui_fatal(vs, 0, N_("Failed to create mutex."));
        case platform::instance_lock::already_running:
            dbg("kestrin::: Already running.");
            kestrin_gui_fatal(vs, 0, N_("Vantle is already running."));
    }
}

int kestrin_main(int argc, char** argv) {
    progname = "kestrin";
    platform::tune_allocator();
    // One record for the whole process, never released.
    auto* vs = new kestrin_video_station{};
    // The code stays in the record until the process ends, so Join can be pressed again.
    authcode_wipe_at_exit(&vs->authcode);

    vs->ver = get_version("kestrin");
    vs->guid = platform::new_uuid();
    vs->cport = 443;
    vs->c.localport = local_video_port;
    vs->c.voice_processing = kestrin_voice_processing_setting() ? 1 : 0;
    vs->v.udp_timeout = 2000000;
    bindir = platform::executable_dir();
    std::strncpy(vs->dirname, bindir.c_str(), sizeof vs->dirname - 1);

    // The log is what support staff read of a run; the client does not start without one.
    // Opened first, before any line would end the process with nothing on the screen.
    std::optional<std::string> log_problem = dbg_open_log();
    startup_options opts = read_options(argc, argv, vs);
    if (!opts.ok) usage(argv[0]);
    // The language comes before the first text shown and before the toolkit starts, which
    // reads it (its own texts, the text direction).
    i18n_init(bindir);
    gtk_disable_setlocale();
    if (log_problem) {
        gtk_init(&argc, &argv);
        util::GCharPtr msg(g_strdup_printf(
            _("Vantle cannot start, because it cannot write its log file:\n\n%s\n\nYour home folder may be full "
              "or read-only. Free some space on the disk, or ask whoever looks after this computer for help, "
              "then start Vantle again."),
            log_problem->c_str()));
        kestrin_gui_fatal(vs, -1, msg.get());
    }
    parse_proto(argc, argv, vs);
    wipe_code_arguments(argc, argv, opts);

    if (vs->ver) {
        if (vs->skip_upgrade) {
            dbg("kestrin::: Skipping upgrade.");
            vs->ver.reset();
        } else {
            dbg("kestrin::: File Version %d.%d.%d", vs->ver->major, vs->ver->minor, vs->ver->rev);
        }
    }

    vs->v.udp_timeout *= 1000;
    vs->protocol = vs->cport == 443 ? "https" : "http";

    dbg("kestrin::: Starting client version %s", client_version);
    dbg("kestrin::: GUID %s", vs->guid.c_str());
    dbg("kestrin::: Cam Localport %d", vs->c.localport);

    sys_everything();

    platform::set_env("GST_PLUGIN_PATH", vs->dirname);
    dbg("kestrin::: Setting plugin path to %s", vs->dirname);

    gtk_init(&argc, &argv);
    gtk_widget_set_default_direction(i18n_rtl() ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
    media::init(&argc, &argv);

    is_already_running(vs);

    if (vs->chost.empty()) kestrin_gui_fatal(vs, 1, N_("Please specify a host."));

    dbg("kestrin::: Control Host %s", vs->chost.c_str());
    dbg("kestrin::: Control Port %d", vs->cport);

    vs->rflow = 0;
    kestrin_gui_init(vs);
    vs->rflow = opts.first_flow;
    if (vs->rflow == kestrin_flow_echo_start) get_agent(vs);

    for (;;) main_step(vs);
}
