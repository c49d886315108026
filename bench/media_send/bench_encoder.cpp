// bench_encoder [seconds]: picture quality and CPU of each x264 speed preset from ultrafast to
// medium, with the capture pipeline's other encoder settings (High profile, 512 kbit/s, at most
// 30 frames between key frames, zero latency), on a generated webcam-like scene: a textured
// room with a bookshelf, a person who sways and nods in front of it, a camera that drifts a
// little, and sensor noise. The moving-ball test picture is almost flat and flatters every
// preset.
//
// For each preset: PSNR (luma, and the 6:1:1 weighted YUV figure) and SSIM (luma, 8x8 windows)
// of the decoded picture against its source, the bit rate reached, and the encoder's CPU per
// frame expressed as the share of one core at 30 frames per second (median of three passes,
// the cost of reading the raw frames subtracted).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gst/gst.h>

namespace {

constexpr int W = 640, H = 480, FPS = 30;
// One I420 frame: 307200 luma bytes, then two quarter-size chroma planes of 76800, together
// 460800.
constexpr size_t YS = size_t(W) * H, CS = YS / 4, FRAME = YS + 2 * CS;

// A xorshift generator: the seed must not be zero, because zero would yield zero for ever. Fixed
// seeds make every run draw the same scene.
struct rng {
    uint64_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t(s >> 16);
    }
    // Keeps 24 bits and divides by 2^24, so the result is at least 0 and always below 1.
    double unit() { return (next() & 0xffffff) / double(0x1000000); }
};

// Smooth value noise over a lattice of the given cell size, several octaves.
struct noise_field {
    int gw, gh;
    std::vector<float> g;
    explicit noise_field(uint64_t seed, int w = 64, int h = 64) : gw(w), gh(h), g(size_t(w) * h) {
        rng r{seed};
        for (auto& x : g) x = float(r.unit());
    }
    // Floor, not truncation, keeps the fractions between 0 and 1 for negative coordinates too,
    // which the head and shirt patterns use.
    float at(double x, double y) const {
        int x0 = int(std::floor(x)), y0 = int(std::floor(y));
        double fx = x - x0, fy = y - y0;
        // Smoothstep flattens the slope at lattice points, so cell borders leave no creases: a
        // fraction of 0.25 becomes 0.156.
        fx = fx * fx * (3 - 2 * fx);
        fy = fy * fy * (3 - 2 * fy);
        // The double modulo wraps negative indices as well: with 64 columns, -1 becomes 63.
        auto v = [&](int i, int j) { return g[size_t(((j % gh) + gh) % gh) * gw + ((i % gw) + gw) % gw]; };
        double a = v(x0, y0) + (v(x0 + 1, y0) - v(x0, y0)) * fx;
        double b = v(x0, y0 + 1) + (v(x0 + 1, y0 + 1) - v(x0, y0 + 1)) * fx;
        return float(a + (b - a) * fy);
    }
    // Each octave halves the amplitude, so the sum stays below 1: three octaves reach at most
    // 0.875. The factor 2.03 instead of 2 keeps the octaves' lattices from lining up.
    float fractal(double x, double y, int oct) const {
        float sum = 0, amp = 0.5f;
        for (int o = 0; o < oct; o++) {
            sum += amp * at(x, y);
            x *= 2.03;
            y *= 2.03;
            amp *= 0.5f;
        }
        return sum;
    }
};

// A room larger than the picture, so the drifting camera shows different parts of it.
struct room {
    static constexpr int RW = 720, RH = 540;
    std::vector<float> y, u, v;
    room() : y(size_t(RW) * RH), u(size_t(RW) * RH), v(size_t(RW) * RH) {
        noise_field wall(7), wood(11), books(13);
        rng r{99};
        // Book spines: runs of random width and colour.
        std::vector<float> spine_y(RW), spine_u(RW), spine_v(RW);
        // The inner loop advances x, so the outer one has no step. Books are 6 to 23 columns wide
        // and the last is cut off at the room's edge.
        for (int x = 0; x < RW;) {
            int w = 6 + int(r.next() % 18);
            float yy = 40 + 160 * float(r.unit()), uu = 128 + 50 * float(r.unit() - 0.5), vv = 128 + 60 * float(r.unit() - 0.5);
            for (int i = 0; i < w && x < RW; i++, x++) {
                // The first column of each book is dark and reads as the gap to its neighbour.
                spine_y[x] = i == 0 ? 20 : yy;
                spine_u[x] = uu;
                spine_v[x] = vv;
            }
        }
        for (int j = 0; j < RH; j++)
            for (int i = 0; i < RW; i++) {
                size_t k = size_t(j) * RW + i;
                float Y, U = 128, V = 128;
                if (i > 430 && j < 360) {  // the bookshelf
                    // Shelves repeat every 90 rows, the top 8 being the board: row 200 is shelf 2,
                    // 20 rows down, among the books.
                    int shelf = j / 90;
                    int in = j % 90;
                    if (in < 8) {
                        Y = 90 + 40 * wood.fractal(i / 7.0, j / 2.0, 3);
                        U = 115;
                        V = 140;
                    } else {
                        float h = 0.9f + 0.1f * float(std::sin(i * 0.7 + shelf));
                        // Each shelf starts 137 columns further along the spines, wrapping at RW,
                        // so the shelves do not repeat one another. The last 9 rows of a shelf are
                        // darkened.
                        Y = spine_y[(i + shelf * 137) % RW] * h * (in > 80 ? 0.6f : 1.0f);
                        U = spine_u[(i + shelf * 137) % RW];
                        V = spine_v[(i + shelf * 137) % RW];
                    }
                } else if (j > 400) {  // a wooden table
                    Y = 70 + 90 * wood.fractal(i / 40.0, j / 3.0, 4);
                    U = 110;
                    V = 145;
                } else {  // a painted, slightly uneven wall with a picture frame
                    Y = 150 + 60 * (wall.fractal(i / 25.0, j / 25.0, 5) - 0.5f);
                    U = 122;
                    V = 132;
                    if (i > 80 && i < 260 && j > 60 && j < 200) {
                        // Together with the enclosing test this leaves a border 11 pixels wide on
                        // all four sides.
                        bool border = i < 92 || i > 248 || j < 72 || j > 188;
                        Y = border ? 45 : 60 + 150 * books.fractal(i / 12.0, j / 12.0, 5);
                        U = border ? 120 : 100 + 60 * books.at(i / 30.0, j / 30.0);
                        // Swapped coordinates give V a different pattern from U out of the same
                        // noise field.
                        V = border ? 135 : 110 + 50 * books.at(j / 30.0, i / 30.0);
                    }
                }
                y[k] = Y;
                u[k] = U;
                v[k] = V;
            }
    }
    void sample(double x, double yy, float& Y, float& U, float& V) const {
        // The limit keeps the right and lower neighbours inside the planes: x is at most 718.999,
        // so x0 + 1 is at most 719, the last column.
        x = std::clamp(x, 0.0, RW - 1.001);
        yy = std::clamp(yy, 0.0, RH - 1.001);
        int x0 = int(x), y0 = int(yy);
        double fx = x - x0, fy = yy - y0;
        auto bil = [&](const std::vector<float>& p) {
            size_t k = size_t(y0) * RW + x0;
            double a = p[k] + (p[k + 1] - p[k]) * fx, b = p[k + RW] + (p[k + RW + 1] - p[k + RW]) * fx;
            return float(a + (b - a) * fy);
        };
        Y = bil(y);
        U = bil(u);
        V = bil(v);
    }
};

// Clamping comes before rounding, so the largest value is 255.5, which truncates to 255 and does
// not wrap.
uint8_t clip(float x) { return uint8_t(std::clamp(x, 0.f, 255.f) + 0.5f); }

// Writes the scene as raw I420 frames.
bool write_scene(const std::string& path, int frames, double grain_amp) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    room rm;
    noise_field skin(23), shirt(29), hair(31);
    // One generator runs through all frames, so the grain differs from frame to frame but repeats
    // from run to run.
    rng grain{12345};
    std::vector<float> Yf(YS), Uf(YS), Vf(YS);
    std::vector<uint8_t> out(FRAME);
    for (int n = 0; n < frames; n++) {
        double t = double(n) / FPS;
        // The offsets stay within 12 to 68 across and 16 to 44 down, so the view ends at most at
        // column 707 and row 523, inside the room. Larger swings would reach the clamp in sample
        // and smear the edge.
        double camx = 40 + 25 * std::sin(t * 0.7) + 3 * std::sin(t * 5.1), camy = 30 + 12 * std::sin(t * 0.45) + 2 * std::cos(t * 4.3);
        double px = 300 + 70 * std::sin(t * 1.3), py = 230 + 12 * std::sin(t * 2.1);  // the head's centre
        double tilt = 0.15 * std::sin(t * 1.7);
        double mouth = 0.5 + 0.5 * std::sin(t * 11.0) * std::sin(t * 2.3);
        for (int j = 0; j < H; j++)
            for (int i = 0; i < W; i++) {
                float Y, U, V;
                // Only the room is shifted by the camera; the person is placed in picture
                // coordinates.
                rm.sample(i + camx, j + camy, Y, U, V);
                // Head: an ellipse, turned a little, with shading, hair, eyes and a mouth.
                double dx = i - px, dy = j - py;
                // Rotates the offset into the head's own axes, so hair, eyes and mouth tilt with
                // it.
                double rx = dx * std::cos(tilt) + dy * std::sin(tilt), ry = -dx * std::sin(tilt) + dy * std::cos(tilt);
                // An ellipse with half-axes 62 and 82: e is 0 at the centre and 1 on the outline.
                double e = (rx * rx) / (62.0 * 62.0) + (ry * ry) / (82.0 * 82.0);
                if (e < 1.0) {
                    // Darkens towards the outline and to the right: level with the centre, the
                    // left edge gets 0.85 and the right edge 0.45.
                    float shade = float(1.0 - 0.35 * e - 0.2 * rx / 62.0);
                    Y = (150 + 30 * skin.fractal(rx / 6.0, ry / 6.0, 3)) * shade;
                    U = 110;
                    V = 152;
                    if (ry < -40 + 8 * std::sin(rx / 9.0)) {
                        Y = 30 + 40 * hair.fractal(rx / 2.0 + 100, ry / 9.0, 4);
                        U = 124;
                        V = 134;
                    }
                    for (int side : {-1, 1}) {
                        double ex = rx - side * 22, ey = ry + 8;
                        // The eye is an ellipse about 9.5 by 5.5 pixels in half-axes, with a dark
                        // pupil of radius 4 in it.
                        if (ex * ex / 90 + ey * ey / 30 < 1) Y = (ex * ex + ey * ey < 16) ? 20 : 225;
                    }
                    // The mouth's half-height moves between 3 and 10 pixels, so mh is never zero
                    // in the division below.
                    double my = ry - 38, mh = 3 + 7 * mouth;
                    if (rx * rx / 400 + my * my / (mh * mh) < 1) {
                        Y = 60;
                        V = 160;
                    }
                } else if (j > py + 70) {
                    // Shoulders in a striped shirt, following the head.
                    double sx = i - px, sy = j - (py + 70);
                    // The shirt widens by 1.6 pixels per row on each side. It starts above the
                    // chin, but the head is tested first and so covers it.
                    if (std::abs(sx) < 70 + sy * 1.6) {
                        // Floor keeps the stripes even across the centre line; truncation would
                        // merge the two next to zero into one of double width.
                        float stripe = (int(std::floor((sx + sy * 0.2) / 7.0)) & 1) ? 1.0f : 0.75f;
                        Y = (60 + 60 * shirt.fractal(sx / 15.0, sy / 15.0, 3)) * stripe;
                        U = 150;
                        V = 118;
                    }
                }
                // Sensor grain, as a webcam in indoor light shows.
                Y += float((grain.unit() + grain.unit() + grain.unit() - 1.5) * grain_amp);
                size_t k = size_t(j) * W + i;
                Yf[k] = Y;
                Uf[k] = U;
                Vf[k] = V;
            }
        for (size_t k = 0; k < YS; k++) out[k] = clip(Yf[k]);
        for (int j = 0; j < H / 2; j++)
            for (int i = 0; i < W / 2; i++) {
                // Index of the top left pixel of a 2x2 block; chroma is the mean of its four
                // values. For i = 1, j = 1 it is 2 * 640 + 2 = 1282.
                size_t a = size_t(2 * j) * W + 2 * i;
                out[YS + size_t(j) * (W / 2) + i] = clip((Uf[a] + Uf[a + 1] + Uf[a + W] + Uf[a + W + 1]) / 4);
                out[YS + CS + size_t(j) * (W / 2) + i] = clip((Vf[a] + Vf[a + 1] + Vf[a + W] + Vf[a + W + 1]) / 4);
            }
        if (std::fwrite(out.data(), 1, FRAME, f) != FRAME) {
            std::fclose(f);
            return false;
        }
    }
    // Buffered data may reach the disk only on closing, so a full disk can show up here first.
    return std::fclose(f) == 0;
}

double cpu_secs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs a pipeline to its end; false on an error.
bool run_to_eos(GstElement* p) {
    gst_element_set_state(p, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(p);
    // Blocks until the end of the stream, an error or ten minutes. A time-out leaves m null and
    // counts as a failure.
    GstMessage* m =
        gst_bus_timed_pop_filtered(bus, 600 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    bool ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    if (m && !ok) {
        GError* err = nullptr;
        gst_message_parse_error(m, &err, nullptr);
        std::fprintf(stderr, "pipeline error: %s\n", err ? err->message : "?");
        if (err) g_error_free(err);
    }
    if (m) gst_message_unref(m);
    gst_object_unref(bus);
    // An element must be back in the NULL state before its last reference goes. This also stops
    // the streaming threads, so the caller may then read what the callbacks gathered.
    gst_element_set_state(p, GST_STATE_NULL);
    return ok;
}

std::string encoder(const char* preset) {
    // The name lets main find the encoder and tap its output. The same string serves the quality
    // run and the CPU runs, so both measure the same settings.
    return std::string("x264enc name=enc speed-preset=") + preset +
           " tune=zerolatency key-int-max=30 bitrate=512 ! video/x-h264,profile=high";
}

std::string source(const std::string& scene) {
    // The raw file has no header, so these figures must agree with W, H and FPS, or frames would
    // be cut at the wrong offsets.
    return "filesrc location=" + scene + " ! rawvideoparse width=640 height=480 format=i420 framerate=30/1";
}

// Median CPU seconds of a pipeline run to its end.
double cpu_of(const std::string& desc, int passes) {
    std::vector<double> v;
    for (int i = 0; i < passes; i++) {
        GError* err = nullptr;
        GstElement* p = gst_parse_launch(desc.c_str(), &err);
        if (!p) {
            std::fprintf(stderr, "%s\n", err ? err->message : "parse error");
            std::exit(1);
        }
        // Taken after parsing, so building the pipeline is not counted, while its start and
        // shutdown are.
        double c0 = cpu_secs();
        if (!run_to_eos(p)) std::exit(1);
        v.push_back(cpu_secs() - c0);
        gst_object_unref(p);
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Sums over the compared frames, divided by their number only in main. frames is also the index of
// the next source frame.
struct quality {
    const std::vector<uint8_t>* scene = nullptr;
    int frames = 0;
    double mse_y = 0, mse_yuv = 0, ssim = 0;
    guint64 bytes = 0;
};

double ssim_y(const uint8_t* a, const uint8_t* b) {
    // The usual SSIM constants for 8-bit samples, (0.01 * 255)^2 and (0.03 * 255)^2; they keep the
    // quotient defined on flat or black blocks.
    const double c1 = 6.5025, c2 = 58.5225;
    double sum = 0;
    int n = 0;
    for (int by = 0; by + 8 <= H; by += 8)
        for (int bx = 0; bx + 8 <= W; bx += 8) {
            double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
            for (int j = 0; j < 8; j++)
                for (int i = 0; i < 8; i++) {
                    double x = a[(by + j) * W + bx + i], y = b[(by + j) * W + bx + i];
                    sa += x;
                    sb += y;
                    saa += x * x;
                    sbb += y * y;
                    sab += x * y;
                }
            double ma = sa / 64, mb = sb / 64;
            // Variance as mean square minus squared mean, which needs only one pass over the
            // block. Identical blocks score exactly 1.
            double va = saa / 64 - ma * ma, vb = sbb / 64 - mb * mb, cov = sab / 64 - ma * mb;
            sum += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
            n++;
        }
    return sum / n;
}

void on_decoded(GstElement*, GstBuffer* buf, GstPad*, gpointer data) {
    auto* q = static_cast<quality*>(data);
    const size_t idx = size_t(q->frames);
    // Frames are paired with the source by order of arrival, so the decoder must deliver each one
    // in sequence. Any beyond the end of the scene are ignored.
    if ((idx + 1) * FRAME > q->scene->size()) return;
    GstMapInfo m;
    if (!gst_buffer_map(buf, &m, GST_MAP_READ)) return;
    if (m.size >= FRAME) {
        const uint8_t* src = q->scene->data() + idx * FRAME;
        double ey = 0, ec = 0;
        for (size_t k = 0; k < YS; k++) {
            double d = double(src[k]) - m.data[k];
            ey += d * d;
        }
        for (size_t k = YS; k < FRAME; k++) {
            double d = double(src[k]) - m.data[k];
            ec += d * d;
        }
        double mse_y = ey / YS, mse_u_v = ec / (2 * CS);
        q->mse_y += mse_y;
        // mse_u_v already averages both chroma planes, so it counts twice to give 6:1:1. With 10
        // for luma and 4 for chroma the result is (60 + 8) / 8 = 8.5.
        q->mse_yuv += (6 * mse_y + 2 * mse_u_v) / 8;
        q->ssim += ssim_y(src, m.data);
        q->frames++;
    }
    gst_buffer_unmap(buf, &m);
}

GstPadProbeReturn on_encoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
    static_cast<quality*>(data)->bytes += gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
    return GST_PAD_PROBE_OK;
}

// The floor avoids dividing by zero for identical pictures and caps the figure near 138 dB. An
// error of 65.025 gives 30 dB.
double psnr(double mse) { return 10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9)); }

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    const int frames = seconds * FPS;
    char scene_path[] = "/tmp/kestrin-scene-XXXXXX";
    // Creates the file and writes its unique name into scene_path; the descriptor is not needed,
    // as the file is reopened by name.
    int fd = mkstemp(scene_path);
    if (fd < 0) return 1;
    close(fd);
    // KESTRIN_SCENE_GRAIN: the sensor grain's amplitude (4 by default, 0 for a clean camera).
    const char* grain = std::getenv("KESTRIN_SCENE_GRAIN");
    if (!write_scene(scene_path, frames, grain ? std::atof(grain) : 4.0)) {
        std::fprintf(stderr, "cannot write the scene\n");
        unlink(scene_path);
        return 1;
    }
    // The whole scene is held in memory for on_decoded: ten seconds are 300 frames, about 138 MB.
    std::vector<uint8_t> scene(FRAME * size_t(frames));
    {
        FILE* f = std::fopen(scene_path, "rb");
        if (!f || std::fread(scene.data(), 1, scene.size(), f) != scene.size()) return 1;
        std::fclose(f);
    }

    // Cost of reading and parsing alone, subtracted below so that the encoder's share remains.
    const double read_cpu = cpu_of(source(scene_path) + " ! fakesink", 3);
    const char* presets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium"};
    struct row {
        const char* preset;
        double psnr_y, psnr_yuv, ssim, kbps, core;
    };
    std::vector<row> rows;
    for (const char* preset : presets) {
        quality q;
        q.scene = &scene;
        const std::string desc = source(scene_path) + " ! " + encoder(preset) +
                                 " ! avdec_h264 ! video/x-raw,format=I420 ! "
                                 "fakesink name=out signal-handoffs=true sync=false";
        GstElement* p = gst_parse_launch(desc.c_str(), nullptr);
        GstElement* out = gst_bin_get_by_name(GST_BIN(p), "out");
        GstElement* enc = gst_bin_get_by_name(GST_BIN(p), "enc");
        // Handoffs are emitted because the description turns signal-handoffs on. The callbacks
        // keep a pointer to q, which outlives the run.
        g_signal_connect(out, "handoff", G_CALLBACK(on_decoded), &q);
        GstPad* enc_src = gst_element_get_static_pad(enc, "src");
        gst_pad_add_probe(enc_src, GST_PAD_PROBE_TYPE_BUFFER, on_encoded, &q, nullptr);
        gst_object_unref(enc_src);
        if (!run_to_eos(p) || q.frames == 0) return 1;
        gst_object_unref(out);
        gst_object_unref(enc);
        gst_object_unref(p);
        // Measured in runs of its own, since the quality run also spends CPU on decoding and on
        // comparing pictures.
        const double cpu = cpu_of(source(scene_path) + " ! " + encoder(preset) + " ! fakesink", 3) - read_cpu;
        // CPU per frame times 30 gives the share of a core: 2 s for 300 frames is 20%.
        rows.push_back({preset, psnr(q.mse_y / q.frames), psnr(q.mse_yuv / q.frames), q.ssim / q.frames,
                        double(q.bytes) * 8 / 1000 / seconds, 100.0 * cpu / frames * FPS});
    }
    unlink(scene_path);

    // Relies on medium being the last preset in the list; it is the baseline of every comparison
    // below.
    const row& med = rows.back();
    std::printf("%-10s %9s %10s %8s %8s %14s\n", "preset", "PSNR-Y dB", "PSNR-YUV", "SSIM-Y", "kbit/s", "CPU %core@30");
    for (const row& r : rows)
        std::printf("%-10s %9.2f %10.2f %8.4f %8.0f %14.1f\n", r.preset, r.psnr_y, r.psnr_yuv, r.ssim, r.kbps, r.core);
    const row* pick = &med;
    // Goes from fastest to slowest and stops at the first preset that meets either limit. If
    // medium has 36.0 dB, one with 35.6 dB is taken whatever its SSIM. Medium itself always
    // qualifies.
    for (const row& r : rows)
        if (med.psnr_yuv - r.psnr_yuv <= 0.5 || med.ssim - r.ssim <= 0.005) {
            pick = &r;
            break;
        }
    std::printf("fastest preset within 0.5 dB PSNR or 0.005 SSIM of medium: %s\n", pick->preset);
    for (const row& r : rows) {
        std::printf("RESULT\tx264 %s PSNR-YUV\t%.2f\t%.2f\tdB\n", r.preset, r.psnr_yuv, med.psnr_yuv);
        std::printf("RESULT\tx264 %s SSIM-Y\t%.4f\t%.4f\t-\n", r.preset, r.ssim, med.ssim);
        std::printf("RESULT\tx264 %s encoder CPU at 30 fps\t%.1f\t%.1f\t%% core\n", r.preset, r.core, med.core);
    }
    return 0;
}
