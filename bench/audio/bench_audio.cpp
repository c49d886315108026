// bench_audio: echo cancellation, noise suppression and gain control on the loop bed, measured
// where the facility hears the client: a visit against the facility simulator, whose remote
// party speaks (far end) and which keeps the sound it receives from the client, decoded.
// The speakers are heard by the microphone about 60 ms later and 6 dB down (module-loopback);
// the user's voice (near end) and a room's pink noise are played into the microphone feed.
// Each run makes two visits, processing off and on, on one time line (seconds from the far
// end's first word; the visit's first seconds come before it):
//
//   s           far end   near end   noise   measured
//   join .. 0   -         -          plays   (the visit starts; a room's noise is there all along)
//    0 .. 6     -         from 2.5   plays   0.5..2.5: the noise alone; 3..6: the near end in noise
//    6 .. 11    speaks    -          -       8..11: the echo
//   11 .. 14.5  -         speaks     -       11.5..14.5: the near end alone
//   14.5 .. 18  speaks    speaks     -       15..18: double talk
//
// Figures (for the sound server in use, named in each figure):
//   - echo return loss enhancement: the echo's level off against on;
//   - near end kept, alone, in double talk and in noise: the level of the part of the sent
//     sound that matches the clean near-end voice (its projection at the best lag), on
//     against off;
//   - noise: the noise's level on against off;
//   - CPU of the processor: its streaming thread's CPU time in the processor, as a share of
//     a core.
//
//   build/bench/bench_audio           (inside the test environment; scripts/bench.sh)
//   Data: KESTRIN_SOUND_DATA (the build's tests/sound-data). The loop is loaded here and
//   removed on exit unless KESTRIN_SOUND_LOOP says the bed has one.
#include <gst/gst.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_station.h"
#include "media/capture.h"
#include "media/receive.h"
#include "support/facility.h"

namespace {

std::string data_dir() {
    const char* d = std::getenv("KESTRIN_SOUND_DATA");
    return d ? d : KESTRIN_SOUND_DATA_DIR;
}

std::string run_text(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    char buf[512];
    while (f && fgets(buf, sizeof buf, f)) out += buf;
    if (f) pclose(f);
    return out;
}

std::string sound_server() {
    return run_text("pactl info 2>/dev/null").find("PipeWire") != std::string::npos ? "PipeWire" : "PulseAudio";
}

// The speaker heard by the microphone, for the life of the object.
struct Loop {
    std::string module;
    Loop() {
        if (std::getenv("KESTRIN_SOUND_LOOP")) return;
        module = run_text("pactl load-module module-loopback source=spk1.monitor sink=micfeed latency_msec=60 "
                          "source_dont_move=true sink_dont_move=true");
        while (!module.empty() && (module.back() == '\n')) module.pop_back();
        for (int i = 0; i < 100; i++) {
            std::string idx = run_text("pactl list sink-inputs | awk -v m=" + module +
                                       " '/^Sink Input #/ { i = substr($3, 2) } /Owner Module:/ && $3 == m { print i; exit }'");
            // awk ends its line: left on, the volume went to pactl as a command of its own and
            // the loop stayed at full level.
            while (!idx.empty() && idx.back() == '\n') idx.pop_back();
            if (!idx.empty()) {
                run_text("pactl set-sink-input-volume " + idx + " 0.5");
                return;
            }
            g_usleep(50000);
        }
    }
    ~Loop() {
        if (!module.empty()) run_text("pactl unload-module " + module);
    }
};

// A sound played into the microphone feed until the object goes.
struct Play {
    GstElement* pipe = nullptr;
    explicit Play(const std::string& file) {
        std::string d = "filesrc location=" + file + " ! wavparse ! audioconvert ! audioresample ! pulsesink device=micfeed";
        pipe = gst_parse_launch(d.c_str(), nullptr);
        if (pipe) gst_element_set_state(pipe, GST_STATE_PLAYING);
    }
    ~Play() {
        if (!pipe) return;
        gst_element_set_state(pipe, GST_STATE_NULL);
        gst_object_unref(pipe);
    }
};

std::vector<float> read_s16(const std::string& path, size_t from = 0) {
    std::vector<float> out;
    std::ifstream f(path, std::ios::binary);
    f.seekg(std::streamoff(from * 2));
    int16_t s;
    while (f.read(reinterpret_cast<char*>(&s), 2)) out.push_back(float(s) / 32768.0f);
    return out;
}

// The clean near-end voice at 8000 Hz, as played into the feed.
std::vector<float> clean_near() {
    std::string raw = data_dir() + "/near-8k.s16";
    return read_s16(raw);
}

size_t samples_now(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? size_t(st.st_size) / 2 : 0;
}

double db(double energy_per_sample) { return 10 * std::log10(std::max(energy_per_sample, 1e-12)); }

double level_db(const std::vector<float>& x, size_t a, size_t b) {
    double e = 0;
    b = std::min(b, x.size());
    if (a >= b) return -120;
    for (size_t i = a; i < b; i++) e += double(x[i]) * x[i];
    return db(e / double(b - a));
}

// The level of the part of x[a, b) that matches the near-end voice started `started` samples
// before a (the sound's way through the client adds a lag, searched here up to 0.6 s).
double near_db(const std::vector<float>& x, size_t a, size_t b, const std::vector<float>& near, long started) {
    b = std::min(b, x.size());
    if (a >= b) return -120;
    double best = 0;
    for (long lag = 0; lag < 4800; lag += 2) {
        double xn = 0, nn = 0;
        for (size_t i = a; i < b; i++) {
            long j = long(i - a) + started - lag;
            if (j < 0 || j >= long(near.size())) continue;
            xn += double(x[i]) * near[size_t(j)];
            nn += double(near[size_t(j)]) * near[size_t(j)];
        }
        if (nn > 0) best = std::max(best, xn * xn / nn);
    }
    return db(best / double(b - a));
}

// The processor's CPU time, measured on its streaming thread around its own work.
std::atomic<int64_t> dsp_ns{0};
thread_local int64_t dsp_last = 0;
int64_t thread_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
GstPadProbeReturn dsp_in(GstPad*, GstPadProbeInfo*, gpointer) {
    dsp_last = thread_ns();
    return GST_PAD_PROBE_OK;
}
GstPadProbeReturn dsp_out(GstPad*, GstPadProbeInfo*, gpointer) {
    const int64_t now = thread_ns();
    if (dsp_last) dsp_ns += now - dsp_last;
    dsp_last = now;
    return GST_PAD_PROBE_OK;
}
bool watch_dsp(kestrin_video_station* vs) {
    if (!vs->c.campipe) return false;
    GstElement* dsp = gst_bin_get_by_name(GST_BIN(vs->c.campipe.get()), "mic_webrtcdsp");
    if (!dsp) return false;
    GstPad* in = gst_element_get_static_pad(dsp, "sink");
    GstPad* out = gst_element_get_static_pad(dsp, "src");
    gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, dsp_in, nullptr, nullptr);
    gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, dsp_out, nullptr, nullptr);
    gst_object_unref(in);
    gst_object_unref(out);
    gst_object_unref(dsp);
    return true;
}

struct figures {
    double echo = 0, near_alone = 0, near_double = 0, noise = 0, near_noise = 0, cpu = -1;
    bool ok = false;
};

figures one_visit(bool processing, int round) {
    figures f;
    char tmpl[] = "/tmp/kestrin-bench-audio-XXXXXX";
    if (!mkdtemp(tmpl)) return f;
    const std::string dir = tmpl;
    facility_config cfg;
    cfg.stun = true;
    cfg.scenario_json = R"({"name":"bench_audio","login":{"accept":["*"],"keepalive":10},"visit":{"csn":42},
        "replies":{"visit_rules":{"return_code":0,"visit_rules":""}}})";
    cfg.extra_args = {"--remote-voice", data_dir() + "/far-script.wav", "--keep-audio", dir};
    facility fac(cfg);
    if (!fac.running()) {
        std::fprintf(stderr, "simulator: %s\n", fac.error().c_str());
        return f;
    }
    kestrin_video_station* vs =
        bench::make_station(fac.host(), fac.port(), (std::string("BENCH-AUDIO") + std::to_string(round)).c_str());
    vs->c.voice_processing = processing ? 1 : 0;
    // The room's noise is there when the visit starts, as a steady noise is.
    auto noise = std::make_unique<Play>(data_dir() + "/pink.wav");
    bench::press_join(vs);
    bool dsp_watched = false;
    if (!bench::step_until(vs, [&] { return vs->v.s2.state == stream_state::running && vs->v.s2.audio.sink; }, 30000)) {
        std::fprintf(stderr, "remote sound never played\n%s", bench::log_tail(40).c_str());
        return f;
    }
    auto started = fac.wait_for({facility::ev("media_send_start")}, 1000);
    auto t = started ? facility::number(*started, "t") : std::nullopt;
    if (!t) return f;
    const int64_t voice_us = int64_t(*t * 1e6);
    const std::string kept = dir + "/audio-42.s16";
    auto at = [&](double s) { return voice_us + int64_t(s * 1e6); };
    auto until = [&](double s) {
        bench::step_until(vs, [&] {
            if (processing && !dsp_watched) dsp_watched = watch_dsp(vs);
            return bench::wall_us() >= at(s);
        }, 60000);
        return samples_now(kept);
    };
    std::fprintf(stderr, "remote sound plays %.2f s after the far end's first word\n",
                 double(bench::wall_us() - voice_us) / 1e6);
    const int64_t cpu0 = dsp_ns, wall0 = bench::wall_us();
    std::vector<float> near_ref = clean_near();
    // The near end speaks from `from`; the window [a, b) is measured, with the samples between
    // its start and the window's for the lag search.
    struct window {
        size_t a = 0, b = 0;
        long near_at = 0;
    };
    auto near_speaks = [&](double from, double a, double b) {
        window w;
        until(from);
        const size_t start = samples_now(kept);
        Play near(data_dir() + "/near.wav");
        w.a = until(a);
        w.b = until(b);
        w.near_at = long(w.a - start);
        return w;
    };
    window z;
    z.a = until(0.5);
    z.b = until(2.5);
    const window s = near_speaks(2.5, 3, 6);
    noise.reset();
    window e;
    e.a = until(8);
    e.b = until(11);
    const window n = near_speaks(11, 11.5, 14.5);
    const window d = near_speaks(14.5, 15, 18);
    if (processing && dsp_watched)
        f.cpu = 100.0 * double(dsp_ns - cpu0) / 1000.0 / double(bench::wall_us() - wall0);
    const std::vector<float> x = read_s16(kept);
    f.echo = level_db(x, e.a, e.b);
    f.near_alone = near_db(x, n.a, n.b, near_ref, n.near_at);
    f.near_double = near_db(x, d.a, d.b, near_ref, d.near_at);
    f.noise = level_db(x, z.a, z.b);
    f.near_noise = near_db(x, s.a, s.b, near_ref, s.near_at);
    f.ok = !x.empty();
    std::fprintf(stderr, "%s: echo %.1f, near %.1f, double talk %.1f, noise %.1f, near in noise %.1f dB, cpu %.2f %%\n",
                 processing ? "on" : "off", f.echo, f.near_alone, f.near_double, f.noise, f.near_noise, f.cpu);
    cam_delete(&vs->c);
    video_kill_pipeline(&vs->v);
    if (std::getenv("KESTRIN_BENCH_LOG")) {
        std::fprintf(stderr, "kept %s; windows %zu %zu | %zu %zu | %zu %zu | %zu %zu | %zu %zu\n", kept.c_str(), e.a,
                     e.b, n.a, n.b, d.a, d.b, z.a, z.b, s.a, s.b);
        bench::dump_log();
    } else {
        std::remove(kept.c_str());
        std::remove(dir.c_str());
    }
    return f;
}

}  // namespace

int main() {
    bench::capture_log();
    const char* round = std::getenv("KESTRIN_BENCH_ROUND");
    const int r = round ? std::atoi(round) : 1;
    Loop loop;
    const std::string server = " (" + sound_server() + ")";
    figures off = one_visit(false, r);
    figures on = one_visit(true, r);
    if (!off.ok || !on.ok) return 1;
    bench::result("echo return loss enhancement, far end alone" + server, off.echo - on.echo, std::nullopt, "dB");
    bench::result("near end kept, alone (on - off)" + server, on.near_alone - off.near_alone, std::nullopt, "dB");
    bench::result("near end kept, double talk (on - off)" + server, on.near_double - off.near_double, std::nullopt, "dB");
    bench::result("noise (on - off)" + server, on.noise - off.noise, std::nullopt, "dB");
    bench::result("near end kept in noise (on - off)" + server, on.near_noise - off.near_noise, std::nullopt, "dB");
    bench::result("echo level, processing off" + server, off.echo, std::nullopt, "dBFS");
    bench::result("echo level, processing on" + server, on.echo, std::nullopt, "dBFS");
    if (on.cpu >= 0) bench::result("voice processor CPU" + server, on.cpu, std::nullopt, "% of a core");
    return 0;
}
