/*
 * Runs private audio servers, picks free loopback ports and counts what arrives in RTP receivers,
 * so that a sending pipeline can be tested without touching the user's session. Each server lives
 * in its own temporary directory: start builds the directory and calls launch, a crash is
 * simulated by killing the daemons, and restart calls launch again on the same directory and
 * address until stop deletes it. The receivers are GStreamer pipelines whose probes and handoff
 * callbacks write into a receiver struct from streaming threads while the test waits. Almost every
 * wait goes through one polling helper that also turns the default GLib main context.
 */
#include "media_send/send_support.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/log.h"

namespace send_test {

// Sources on the default main context are dispatched between checks, so callbacks of the code
// under test can run inside this call and make pred true. It has to be called from a thread that
// may iterate that context.
bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
    gint64 end = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (!pred()) {
        // The deadline is looked at only after pred has failed, so a condition that came true
        // during the last sleep still counts as success. The time pred itself takes is not cut
        // short.
        if (g_get_monotonic_time() > end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(5000);
    }
    return true;
}

namespace {
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
}  // namespace

// Gives the current log size in bytes, to be handed to log_since or log_lines_with later. If there
// is no log path or stat fails it gives 0, which makes those two read from the start of the file.
size_t log_mark() {
    // The log file opens with the first line; make sure there is one to measure from.
    if (dbg_log_path().empty()) dbg("test   ::: log opened by the test");
    std::string p = dbg_log_path();
    if (p.empty()) return 0;
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}

// A mark at or past the end of the file gives an empty string, which also avoids the exception
// substr throws for a start beyond the size.
std::string log_since(size_t mark) {
    std::string p = dbg_log_path();
    if (p.empty()) return {};
    std::string all = read_file(p);
    return mark < all.size() ? all.substr(mark) : std::string();
}

std::vector<std::string> log_lines_with(size_t mark, const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(log_since(mark));
    std::string line;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
}

namespace {
// Port 0 lets the kernel choose. Address reuse is off, so a port that is already taken makes the
// bind fail and an empty reference comes back; callers use that as the test for a free port.
util::GRef<GSocket> bind_udp(int port) {
    auto s = util::GRef<GSocket>::adopt(
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr));
    if (!s) return {};
    auto lo = util::GRef<GInetAddress>::adopt(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    auto a = util::GRef<GSocketAddress>::adopt(g_inet_socket_address_new(lo.get(), port));
    if (!g_socket_bind(s.get(), a.get(), FALSE, nullptr)) return {};
    return s;
}

int local_port(GSocket* s) {
    auto a = util::GRef<GSocketAddress>::adopt(g_socket_get_local_address(s, nullptr));
    return a ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(a.get())) : 0;
}
}  // namespace

// The probing socket closes on return, so the port is only known to have been free at that moment
// and the caller should bind it soon. 0 means that none could be had.
int free_port() {
    util::GRef<GSocket> s = bind_udp(0);
    return s ? local_port(s.get()) : 0;
}

// Returns the upper port of two neighbours, the layout start_preview_receivers expects. If the
// kernel hands out 40001, the call succeeds only when 40000 can be bound too; otherwise another
// port is tried, up to 50 times, and 0 reports failure.
int free_port_pair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        util::GRef<GSocket> s = bind_udp(0);
        if (!s) continue;
        // s still holds p while p - 1 is probed, so both are free at the same time. With p above
        // 1024 the lower port is at least 1024, outside the privileged range.
        int p = local_port(s.get());
        // Both closed on the way out: the caller binds them itself.
        if (p > 1024 && bind_udp(p - 1)) return p;
    }
    return 0;
}

// Writes a startup script for a daemon with the given number of null sinks and microphones, then
// launches it. Nothing can play into a microphone directly: each one is a remap of the monitor of
// the sink "feed", so sound played to feed is heard on all of them.
bool private_pulse::start(int mics, int speakers, std::string& err) {
    char tmpl[] = "/tmp/kestrin-send-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) {
        err = "mkdtemp failed";
        return false;
    }
    dir_ = tmpl;
    std::string run = dir_ + "/run";
    mkdir(run.c_str(), 0700);
    mkdir((run + "/pulse").c_str(), 0700);
    std::string sock = run + "/pulse/native";
    std::ostringstream pa;
    pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << sock << "\n";
    for (int i = 1; i <= speakers; ++i)
        pa << "load-module module-null-sink sink_name=spk" << i << " sink_properties=device.description=Send_Speaker_"
           << i << "\n";
    // The feed must be loaded before the remap sources below, because they name feed.monitor as
    // their master.
    pa << "load-module module-null-sink sink_name=feed sink_properties=device.description=Send_Feed\n";
    for (int i = 1; i <= mics; ++i)
        pa << "load-module module-remap-source master=feed.monitor source_name=mic" << i
           << " source_properties=device.description=Send_Mic_" << i << "\n";
    std::ofstream(dir_ + "/send.pa") << pa.str();
    // launch reads server_ and last_source_, so both are set before it is called. They stay valid
    // for restart, which does not pass through here again.
    server_ = "unix:" + sock;
    // The socket exists before the modules after it are loaded; the last one shows the end.
    last_source_ = mics > 0 ? "mic" + std::to_string(mics) : "feed.monitor";
    if (launch(err)) return true;
    // err already carries the log text by now; stop deletes the directory the logs are in.
    stop();
    return false;
}

// Needs dir_, server_ and last_source_ from start. Success takes two steps: the socket file
// appears, then pactl lists the last source of the script.
bool private_pulse::launch(std::string& err) {
    const std::string run = dir_ + "/run", sock = run + "/pulse/native";
    kt::child_spec spec;
    spec.argv = {"pulseaudio", "-n", "-F", dir_ + "/send.pa", "--daemonize=no", "--exit-idle-time=-1",
                 "--use-pid-file=no", "--log-target=file:" + dir_ + "/pulse.log"};
    // Off the session bus: the shared daemon holds the bus name a second one would claim,
    // and losing that race makes a daemon exit.
    const std::vector<std::string> dropped = {"HOME", "XDG_RUNTIME_DIR", "PULSE_SERVER", "DISPLAY",
                                              "DBUS_SESSION_BUS_ADDRESS"};
    // Inherited values are removed before new ones are added, so no key appears twice.
    // PULSE_SERVER and DISPLAY are dropped without a replacement; the other three are pointed into
    // the private directory, the bus address at a path where nothing is created.
    for (const std::string& kv : kt::environment()) {
        const std::string key = kv.substr(0, kv.find('='));
        if (std::find(dropped.begin(), dropped.end(), key) == dropped.end()) spec.env.push_back(kv);
    }
    spec.env.insert(spec.env.end(), {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + run,
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus"});
    spec.err_path = dir_ + "/pulse.stderr";
    spec.death_signal = SIGTERM;  // no daemon outlives a test that was killed
    daemon_ = kt::child(spec);
    if (!daemon_.started()) {
        err = "cannot start pulseaudio";
        return false;
    }
    // On a restart after SIGKILL the old socket file is still there and this wait ends at once.
    // The source listing further down is then what shows that the new daemon answers.
    bool up = wait_until([&] { return access(sock.c_str(), F_OK) == 0; }, 5000);
    if (!up) {
        err = "the daemon did not open " + sock + "; log: " + read_file(dir_ + "/pulse.log") +
              read_file(dir_ + "/pulse.stderr");
        return false;
    }
    // g_spawn_command_line_sync uses no shell, so a leading VAR=value would be taken for the
    // program name; env sets the variable instead.
    std::string cmd = "env PULSE_SERVER=" + server_ + " pactl list short sources";
    std::string seen;
    up = wait_until(
        [&] {
            gchar* out = nullptr;
            g_spawn_command_line_sync(cmd.c_str(), &out, nullptr, nullptr, nullptr);
            util::GCharPtr owned(out);
            seen = out ? out : "";
            return seen.find(last_source_) != std::string::npos;
        },
        5000);
    if (!up) {
        err = "the daemon never listed " + last_source_ + "; it listed: " + seen;
        return false;
    }
    return true;
}

// Waiting for the exit matters as much as the signal: restart refuses to go on while the daemon is
// still running.
bool private_pulse::kill_daemon() {
    if (!daemon_.started()) return false;
    // As a crash: no goodbye to the clients, the socket file left behind.
    ::kill(daemon_.pid(), SIGKILL);
    return daemon_.wait(std::chrono::seconds(5)).has_value();
}

bool private_pulse::restart(std::string& err) {
    if (!daemon_.started() || daemon_.running()) {
        err = "the daemon is not down";
        return false;
    }
    return launch(err);
}

namespace {

// Shared by the bus and the three PipeWire processes, so that all see the same home, runtime
// directory and bus. Standard output and error go to one log file in dir, which the failure
// messages quote.
kt::child_spec pipewire_spec(const std::string& dir, const std::string& bus, std::vector<std::string> argv,
                             const std::string& log) {
    kt::child_spec spec;
    spec.argv = std::move(argv);
    const std::vector<std::string> dropped = {"HOME", "XDG_RUNTIME_DIR", "PULSE_SERVER", "DISPLAY",
                                              "DBUS_SESSION_BUS_ADDRESS", "PIPEWIRE_RUNTIME_DIR"};
    for (const std::string& kv : kt::environment()) {
        const std::string key = kv.substr(0, kv.find('='));
        if (std::find(dropped.begin(), dropped.end(), key) == dropped.end()) spec.env.push_back(kv);
    }
    spec.env.insert(spec.env.end(), {"HOME=" + dir, "XDG_RUNTIME_DIR=" + dir + "/run",
                                     "DBUS_SESSION_BUS_ADDRESS=" + bus});
    spec.out_path = spec.err_path = dir + "/" + log;
    spec.death_signal = SIGKILL;
    return spec;
}

}  // namespace

// The session bus is started here and not in launch, so it survives kill_daemons and serves the
// daemons of a later restart.
bool private_pipewire::start(std::string& err) {
    char tmpl[] = "/tmp/kestrin-send-pw-XXXXXX";
    if (!mkdtemp(tmpl)) {
        err = "mkdtemp failed";
        return false;
    }
    dir_ = tmpl;
    mkdir((dir_ + "/run").c_str(), 0700);
    bus_address_ = "unix:path=" + dir_ + "/bus";
    server_ = "unix:" + dir_ + "/run/pulse/native";
    bus_ = kt::child(pipewire_spec(dir_, bus_address_,
                                   {"dbus-daemon", "--session", "--nofork", "--address=" + bus_address_}, "bus.log"));
    if (!bus_.started() || !wait_until([&] { return access((dir_ + "/bus").c_str(), F_OK) == 0; }, 5000)) {
        // The log has to be read before stop, which removes the directory.
        err = "no session bus: " + read_file(dir_ + "/bus.log");
        stop();
        return false;
    }
    if (launch(err)) return true;
    stop();
    return false;
}

// Starts the daemons in order of dependence: pipewire first, and the other two once its socket
// file exists. The devices are then made through pactl, and this is repeated on every launch
// because they are gone with the killed daemons.
bool private_pipewire::launch(std::string& err) {
    pipewire_ = kt::child(pipewire_spec(dir_, bus_address_, {"pipewire"}, "pipewire.log"));
    if (!pipewire_.started() ||
        !wait_until([&] { return access((dir_ + "/run/pipewire-0").c_str(), F_OK) == 0; }, 5000)) {
        err = "pipewire did not start: " + read_file(dir_ + "/pipewire.log");
        return false;
    }
    wireplumber_ = kt::child(pipewire_spec(dir_, bus_address_, {"wireplumber"}, "wireplumber.log"));
    pulse_ = kt::child(pipewire_spec(dir_, bus_address_, {"pipewire-pulse"}, "pipewire-pulse.log"));
    const std::string pactl = "env PULSE_SERVER=" + server_ + " pactl ";
    // An empty string stands for failure: a nonzero exit, a failed spawn or no output. That fits
    // the load-module calls, since pactl prints the index of a module it has loaded.
    auto run = [](const std::string& cmd) {
        gchar* out = nullptr;
        gint status = -1;
        g_spawn_command_line_sync(cmd.c_str(), &out, nullptr, &status, nullptr);
        util::GCharPtr owned(out);
        return status == 0 && out ? std::string(out) : std::string();
    };
    if (!wait_until([&] { return !run(pactl + "info").empty(); }, 5000)) {
        err = "pipewire-pulse does not answer: " + read_file(dir_ + "/pipewire-pulse.log");
        return false;
    }
    // The order counts: mic1 is remapped from feed.monitor, so feed has to exist first.
    for (const char* m : {"module-null-sink sink_name=spk1 sink_properties=device.description=Send_Speaker_1",
                          "module-null-sink sink_name=feed sink_properties=device.description=Send_Feed",
                          "module-remap-source master=feed.monitor source_name=mic1 "
                          "source_properties=device.description=Send_Mic_1"})
        if (run(pactl + "load-module " + m).empty()) {
            err = std::string("cannot load ") + m;
            return false;
        }
    std::string seen;
    if (!wait_until([&] { return (seen = run(pactl + "list short sources")).find("mic1") != std::string::npos; },
                    5000)) {
        err = "the server never listed mic1; it listed: " + seen;
        return false;
    }
    // As the PulseAudio daemon's own order makes them: the speaker and the microphone are the
    // defaults, not the feed.
    run(pactl + "set-default-sink spk1");
    run(pactl + "set-default-source mic1");
    return true;
}

bool private_pipewire::kill_daemons() {
    bool ok = true;
    for (kt::child* c : {&pulse_, &wireplumber_, &pipewire_}) {
        if (!c->started()) continue;
        ::kill(c->pid(), SIGKILL);
        // wait stands on the left of &&, so each killed child is waited for even when an earlier
        // one has already failed.
        ok = c->wait(std::chrono::seconds(5)).has_value() && ok;
    }
    return ok;
}

// Reuses the directory, bus and server address from start, so clients can reconnect to the same
// address.
bool private_pipewire::restart(std::string& err) {
    if (pipewire_.running() || pulse_.running()) {
        err = "the daemons are not down";
        return false;
    }
    return launch(err);
}

// Stops the clients before pipewire and the bus last. Clearing dir_ means a second call has no
// directory left to remove.
void private_pipewire::stop() {
    for (kt::child* c : {&pulse_, &wireplumber_, &pipewire_, &bus_}) c->stop(std::chrono::seconds(2));
    if (!dir_.empty()) {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
        dir_.clear();
    }
}

void private_pulse::stop() {
    daemon_.stop(std::chrono::seconds(2));
    if (!dir_.empty()) {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
        dir_.clear();
    }
}

// Going to NULL ends the streaming threads before the pipeline is released, so the callbacks no
// longer touch this object afterwards. They hold a raw pointer to it, so it must not be moved or
// destroyed before this has run. The counts gathered so far are kept.
void rtp_receiver::stop() {
    if (pipe) gst_element_set_state(pipe.get(), GST_STATE_NULL);
    pipe.reset();
}

namespace {

GstPadProbeReturn count_rtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* r = static_cast<rtp_receiver*>(data);
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo m;
    if (b && gst_buffer_map(b, &m, GST_MAP_READ)) {
        // 12 bytes is the fixed RTP header; shorter buffers are not counted.
        if (m.size >= 12) {
            // The top bit of this byte is the marker, not part of the payload type: 0xE0 gives 96.
            int pt = m.data[1] & 0x7f;
            // Big-endian 16-bit number: 0x12, 0x34 gives 4660. It wraps from 65535 to 0, so
            // last_seq can be smaller than first_seq.
            int seq = (m.data[2] << 8) | m.data[3];
            {
                std::lock_guard<std::mutex> lk(r->mu);
                r->payload_types.insert(pt);
            }
            if (r->first_seq < 0) r->first_seq = seq;
            r->last_seq = seq;
            r->packets++;
        }
        gst_buffer_unmap(b, &m);
    }
    return GST_PAD_PROBE_OK;
}

// Watches the parsed H.264 before decoding and measures the distance between key frames. A key
// frame sets since_key to 1 and each delta frame adds one, so a key frame, 29 delta frames and
// another key frame give a gap of 30. While since_key is negative, delta frames are left out of
// the measure. A gap is recorded only when the next key frame closes it.
GstPadProbeReturn count_frames(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* r = static_cast<video_receiver*>(data);
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!b) return GST_PAD_PROBE_OK;
    bool key = !GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
    std::lock_guard<std::mutex> lk(r->mu);
    // Taken from the first buffer for which the pad has caps, then left alone; later caps changes
    // do not show here.
    if (r->h264_caps.empty()) {
        if (util::GstCapsPtr c{gst_pad_get_current_caps(pad)})
            r->h264_caps = util::GCharPtr(gst_caps_to_string(c.get())).get();
    }
    if (key) {
        if (r->since_key >= 0 && r->since_key > r->max_key_gap) r->max_key_gap = r->since_key;
        r->since_key = 1;
        r->key_frames++;
    } else if (r->since_key >= 0) {
        r->since_key++;
    }
    r->frames++;
    return GST_PAD_PROBE_OK;
}

// Keeps only the latest decoded picture. Size and pixels change under one lock, so a reader
// holding it sees a matching set.
void on_picture(GstElement*, GstBuffer* b, GstPad* pad, gpointer data) {
    auto* r = static_cast<video_receiver*>(data);
    int w = 0, h = 0;
    if (util::GstCapsPtr c{gst_pad_get_current_caps(pad)}) {
        GstStructure* s = gst_caps_get_structure(c.get(), 0);
        gst_structure_get_int(s, "width", &w);
        gst_structure_get_int(s, "height", &h);
    }
    GstMapInfo m;
    if (!gst_buffer_map(b, &m, GST_MAP_READ)) return;
    std::lock_guard<std::mutex> lk(r->mu);
    r->width = w;
    r->height = h;
    // GRAY8 has one byte per pixel, so 320x240 takes at most 76800 bytes. The minimum keeps the
    // copy inside the mapped buffer, and missing caps leave w and h at 0 and the picture empty.
    r->gray.assign(m.data, m.data + std::min<size_t>(m.size, size_t(w) * h));
    gst_buffer_unmap(b, &m);
}

void on_audio(GstElement*, GstBuffer* buf, GstPad* pad, gpointer data) {
    auto* r = static_cast<audio_receiver*>(data);
    GstMapInfo m;
    if (gst_buffer_map(buf, &m, GST_MAP_READ)) {
        int peak = 0;
        // Samples are read as little-endian signed 16-bit. Widening to int before abs matters for
        // 0x8000: -32768 becomes 32768, which int16_t cannot hold. The bound i + 1 skips an odd
        // last byte.
        for (gsize i = 0; i + 1 < m.size; i += 2)
            peak = std::max(peak, std::abs(int(int16_t(m.data[i] | (m.data[i + 1] << 8)))));
        gst_buffer_unmap(buf, &m);
        int seen = r->max_peak.load();
        // Atomic maximum: a failed exchange reloads seen, and the loop ends once the stored peak
        // is at least as high.
        while (peak > seen && !r->max_peak.compare_exchange_weak(seen, peak)) {
        }
    }
    if (util::GstCapsPtr c{gst_pad_get_current_caps(pad)}) {
        util::GCharPtr s(gst_caps_to_string(c.get()));
        std::lock_guard<std::mutex> lk(r->mu);
        r->decoded_caps = s.get();
    }
    r->decoded++;
}

// Builds the pipeline without starting it, so the caller can attach its remaining callbacks before
// the first packet. desc must name its source element "src", as the RTP probe is put on that
// element's output.
bool launch(rtp_receiver& r, const std::string& desc, std::string& err) {
    util::GErrorOut e;
    r.pipe = util::GRef<GstElement>::ref_sink(gst_parse_launch(desc.c_str(), e.out()));
    if (!r.pipe) {
        err = e ? e.message() : "parse failed";
        return false;
    }
    auto src = util::GRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(r.pipe.get()), "src"));
    auto pad = util::GRef<GstPad>::adopt(gst_element_get_static_pad(src.get(), "src"));
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, count_rtp, &r, nullptr);
    return true;
}

}  // namespace

// Three taps feed r: RTP packets at udpsrc, encoded frames after h264parse and gray pictures at
// the sink. With sync=false the sink does not wait for timestamps, so pictures are reported as
// they are decoded. If starting fails, r.pipe stays set until stop is called.
bool start_video_receiver(video_receiver& r, int port, std::string& err) {
    std::string desc = "udpsrc name=src address=127.0.0.1 port=" + std::to_string(port) +
                       " caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264\" ! "
                       "rtph264depay ! h264parse name=parse ! avdec_h264 max-threads=1 ! videoconvert ! "
                       "video/x-raw,format=GRAY8 ! fakesink name=out signal-handoffs=true sync=false";
    if (!launch(r, desc, err)) return false;
    auto parse = util::GRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(r.pipe.get()), "parse"));
    auto pad = util::GRef<GstPad>::adopt(gst_element_get_static_pad(parse.get(), "src"));
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, count_frames, &r, nullptr);
    auto out = util::GRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(r.pipe.get()), "out"));
    g_signal_connect(out.get(), "handoff", G_CALLBACK(on_picture), &r);
    if (gst_element_set_state(r.pipe.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        err = "video receiver did not start on port " + std::to_string(port);
        return false;
    }
    return true;
}

// Works like the video receiver, but with only the RTP probe and the decoded sound at the sink.
bool start_audio_receiver(audio_receiver& r, int port, std::string& err) {
    std::string desc = "udpsrc name=src address=127.0.0.1 port=" + std::to_string(port) +
                       " caps=\"application/x-rtp,media=audio,clock-rate=8000,encoding-name=SPEEX\" ! "
                       "rtpspeexdepay ! speexdec ! fakesink name=out signal-handoffs=true sync=false";
    if (!launch(r, desc, err)) return false;
    auto out = util::GRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(r.pipe.get()), "out"));
    g_signal_connect(out.get(), "handoff", G_CALLBACK(on_audio), &r);
    if (gst_element_set_state(r.pipe.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        err = "audio receiver did not start on port " + std::to_string(port);
        return false;
    }
    return true;
}

// Video is expected on localport and audio one below it: 40001 means video on 40001 and audio on
// 40000. If only the audio side fails, the video receiver is left running and the caller has to
// stop it.
bool start_preview_receivers(video_receiver& v, audio_receiver& a, int localport, std::string& err) {
    return start_video_receiver(v, localport, err) && start_audio_receiver(a, localport - 1, err);
}

}  // namespace send_test
