#include "core/options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/authcode.h"
#include "core/startup.h"
#include "net/destination.h"
#include "platform/platform.h"
#include "util/log.h"

namespace {

constexpr std::string_view link_prefix = "vantle://";

const option long_options[] = {
    {"host", required_argument, nullptr, opt_host},
    {"port", required_argument, nullptr, opt_port},
    {"verbose", no_argument, nullptr, opt_verbose},
    {"gst-debug-level", required_argument, nullptr, opt_gst_debug},
    {"gtk-debug", required_argument, nullptr, opt_gtk_debug},
    {"gdk-debug", required_argument, nullptr, opt_gdk_debug},
    {"skip-upgrade", no_argument, nullptr, opt_skip_upgrade},
    {"network", no_argument, nullptr, opt_network},
    {"config", no_argument, nullptr, opt_config},
    {"echo", no_argument, nullptr, opt_echo},
    {nullptr, 0, nullptr, 0},
};

// Splits off the segment that starts at `pos`: up to the next '/' or the end.
std::string_view segment(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return {};
    std::size_t slash = s.find('/', pos);
    return s.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A segment as it was meant: each "%XX" decoded, once. The link is split at its own slashes
// first, so an escaped "/" stays inside its segment. A '%' without two hex digits behind it
// stays as written, and so does "%00": no code or word holds a NUL.
std::string unescape_segment(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        int hi = -1, lo = -1;
        if (s[i] == '%' && i + 2 < s.size()) {
            hi = hex_digit(s[i + 1]);
            lo = hex_digit(s[i + 2]);
        }
        if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

void set_host(kestrin_video_station* vs, std::string_view host) {
    if (host_is_acceptable(host)) {
        vs->chost.assign(host);
    } else {
        vs->chost.clear();
        dbg("kestrin::: e: Ignoring a host that is neither a host name nor an address.");
    }
}

}  // namespace

bool host_is_acceptable(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.size() < 4 || host.back() != ']') return false;
        std::string inner(host.substr(1, host.size() - 2));
        in6_addr a;
        return inet_pton(AF_INET6, inner.c_str(), &a) == 1;
    }
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
    }
    // An address no control server can have (broadcast, multicast, unspecified, link-local):
    // the STUN and test traffic to the control host would go to the whole network.
    std::string h(host);
    in_addr a4;
    if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
        dest::policy any_loopback;
        any_loopback.allow_loopback = true;
        return dest::classify(ntohl(a4.s_addr), any_loopback) == dest::refusal::none;
    }
    return true;
}

startup_options read_options(int argc, char** argv, kestrin_video_station* vs) {
    startup_options r;
    optind = 0;  // full re-initialisation of GNU getopt, so the parser can run more than once
    opterr = 0;  // the usage text explains; getopt's own message would only repeat the argument
    int c;
    while ((c = getopt_long(argc, argv, "C:H:kp:sv", long_options, nullptr)) != -1) {
        switch (c) {
            case 'C':
                vs->authcode.set(optarg);
                r.secret_args.push_back(optarg);
                break;
            case 'H':
            case opt_host: set_host(vs, optarg); break;
            case 'p':
            case opt_port: vs->cport = std::atoi(optarg); break;
            case 'v':
            case opt_verbose:
                verbose_mode = 1;
                debug_flags |= D_VERBOSE;
                break;
            case opt_gst_debug:
            case opt_gtk_debug:
            case opt_gdk_debug: break;  // the toolkits read these themselves
            case 's':
            case opt_skip_upgrade: vs->skip_upgrade = 1; break;
            case opt_network: r.first_flow = kestrin_flow_network; break;
            case opt_config: r.first_flow = kestrin_flow_config; break;
            case opt_echo: r.first_flow = kestrin_flow_echo_start; break;
            default: r.ok = false; return r;  // '?', ':' and 'k'
        }
    }
    return r;
}

void parse_proto(int argc, char** argv, kestrin_video_station* vs) {
    if (argc < 2 || !argv[1]) return;
    std::string_view link(argv[1]);
    if (link.substr(0, link_prefix.size()) != link_prefix) return;
    dbg("kestrin::: Running from protocol.  %s", link_for_log(link).c_str());

    std::size_t pos = link_prefix.size();
    std::string_view host = segment(link, pos);
    if (host.empty()) return;
    if (!host_is_acceptable(host)) {
        dbg("kestrin::: e: Ignoring a host that is neither a host name nor an address.");
        return;
    }
    vs->chost.assign(host);
    dbg("kestrin::: Parsed chost %s", vs->chost.c_str());
    pos += host.size();
    if (pos >= link.size()) return;  // no "/" after the host
    ++pos;

    // The host is taken as written: a host name has nothing to escape, and the check above
    // refuses a '%'. The other segments arrive percent-escaped when a browser or the relaunch
    // after an upgrade made the link; they are decoded here and nowhere else.
    std::string_view raw_action = segment(link, pos);
    if (raw_action.empty()) return;
    std::string action = unescape_segment(raw_action);
    vs->action = action;
    // Any other word may be a code in the wrong place (a missing host or action): not shown.
    dbg("kestrin::: Parsed action %s", action == "visit" ? "visit" : "(not shown)");
    if (action != "visit") {
        dbg("kestrin::: Ignoring action.");
        return;
    }
    pos += raw_action.size();
    if (pos >= link.size()) return;
    ++pos;

    std::string_view raw_code = segment(link, pos);
    if (raw_code.empty()) return;
    std::string code = unescape_segment(raw_code);
    vs->authcode.set(code);
    explicit_bzero(code.data(), code.size());
    dbg("kestrin::: Parsed authcode");
    pos += raw_code.size();

    std::string_view rest = link.substr(pos);
    if (rest.empty() || rest == "/") return;
    std::string fourth = unescape_segment(segment(link, pos + 1));
    if (!fourth.empty() && fourth.front() == 's') vs->skip_upgrade = 1;
}

void wipe_code_arguments(int argc, char** argv, const startup_options& opts) {
    // Every local user can read /proc/PID/cmdline; the code is already copied into the record.
    for (char* a : opts.secret_args) explicit_bzero(a, std::strlen(a));
    if (argc < 2 || !argv[1]) return;
    std::string_view link(argv[1]);
    if (link.substr(0, link_prefix.size()) != link_prefix) return;
    // Keep the scheme and host, so the process list still tells which server; blank the rest,
    // and any further argument (a link with blanks may arrive split).
    std::size_t keep = link.find('/', link_prefix.size());
    if (keep != std::string_view::npos) explicit_bzero(argv[1] + keep, link.size() - keep);
    for (int i = 2; i < argc; i++)
        if (argv[i]) explicit_bzero(argv[i], std::strlen(argv[i]));
}

void usage(const char* progname_arg) {
    dbg("Usage: %s \n", progname_arg ? progname_arg : "kestrin");
    dbg("\t-H <server>, --host <server>    Control hostname.\n");
    dbg("\t-p <int>, --port <int>          Control port.\n");
    dbg("\n");
    dbg("\t-s, --skip-upgrade              Skip the version check.\n");
    dbg("\t-v, --verbose                   Verbose mode.\n");
    dbg("\t-C <confirmation_cd>            Login with confirmation code.\n");
    dbg("\n");
    dbg("  --config                        go directly to configuration\n");
    dbg("  --network                       go directly to the network test\n");
    dbg("  --echo                          go directly to the echo test\n");
    dbg("\t--gst-debug-level <int>         gstreamer debug.  Passed through to API.\n");
    dbg("\t--gtk-debug <flags>             GTK debug flags.  Passed through to API.\n");
    dbg("\t--gdk-debug <flags>             GDK debug flags.  Passed through to API.\n");
    platform::exit_process(0);
}
