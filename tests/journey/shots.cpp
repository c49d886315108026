#include "journey/shots.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "journey/proc.h"

namespace journey {

std::string Rect::str() const {
    return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
}

std::optional<Image> Image::load_png(const std::string& path) {
    GError* err = nullptr;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &err);
    if (!pb) {
        if (err) g_error_free(err);
        return std::nullopt;
    }
    Image img;
    img.w_ = gdk_pixbuf_get_width(pb);
    img.h_ = gdk_pixbuf_get_height(pb);
    // Source rows may be padded and pixels may carry alpha, so reads go by stride and channel
    // count, while px_ is packed at three bytes a pixel.
    int stride = gdk_pixbuf_get_rowstride(pb);
    int nch = gdk_pixbuf_get_n_channels(pb);
    const guchar* src = gdk_pixbuf_read_pixels(pb);
    img.px_.resize(static_cast<std::size_t>(img.w_) * img.h_ * 3);
    for (int y = 0; y < img.h_; ++y)
        for (int x = 0; x < img.w_; ++x)
            for (int c = 0; c < 3; ++c)
                img.px_[(static_cast<std::size_t>(y) * img.w_ + x) * 3 + c] = src[y * stride + x * nch + c];
    g_object_unref(pb);
    return img;
}

void Image::rgb(int x, int y, int out[3]) const {
    // The image must hold at least one pixel, since clamp needs an upper bound no lower than 0.
    x = std::clamp(x, 0, w_ - 1);
    y = std::clamp(y, 0, h_ - 1);
    const std::uint8_t* p = &px_[(static_cast<std::size_t>(y) * w_ + x) * 3];
    out[0] = p[0], out[1] = p[1], out[2] = p[2];
}

int Image::luma(int x, int y) const {
    int c[3];
    rgb(x, y, c);
    // The weights add up to 1000, so white gives exactly 255; pure green gives 149.
    return (299 * c[0] + 587 * c[1] + 114 * c[2]) / 1000;
}

bool screenshot(const std::string& display, const std::string& path, const std::string& log_path) {
    Env env = current_env();
    env["DISPLAY"] = display;
    int rc = run({"import", "-display", display, "-window", "root", path}, env, log_path, std::chrono::seconds(20));
    return rc == 0;
}

std::string RegionStats::str() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "mean luma %.1f, dark %.3f, bright %.3f, colourful %.3f", mean_luma, dark, bright,
                  colourful);
    return buf;
}

RegionStats stats(const Image& img, Rect r) {
    RegionStats s;
    long n = 0;
    double sum = 0;
    long dark = 0, bright = 0, colour = 0;
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) {
            int c[3];
            img.rgb(x, y, c);
            int l = img.luma(x, y);
            sum += l;
            dark += l < 24;
            bright += l > 200;
            int mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
            // The spread between channels stands for colour: 200,150,130 spreads 70 and counts,
            // while a grey spreads 0.
            colour += (mx - mn) > 60;
            ++n;
        }
    // An empty region returns all zeros instead of dividing by zero.
    if (n == 0) return s;
    s.mean_luma = sum / n;
    s.dark = static_cast<double>(dark) / n;
    s.bright = static_cast<double>(bright) / n;
    s.colourful = static_cast<double>(colour) / n;
    return s;
}

double difference(const Image& a, const Image& b, Rect r) {
    long n = 0;
    double sum = 0;
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) {
            sum += std::abs(a.luma(x, y) - b.luma(x, y));
            ++n;
        }
    return n ? sum / n : 0;
}

double column_step(const Image& img, int x, int y0, int y1) {
    long n = 0;
    double sum = 0;
    for (int y = y0; y <= y1; ++y) {
        // At x = 0 both reads clamp to the same pixel, so the screen's left border measures 0.
        // Both row ends are included, unlike in a Rect.
        sum += std::abs(img.luma(x, y) - img.luma(x - 1, y));
        ++n;
    }
    return n ? sum / n : 0;
}

double row_step(const Image& img, int y, int x0, int x1) {
    long n = 0;
    double sum = 0;
    for (int x = x0; x <= x1; ++x) {
        sum += std::abs(img.luma(x, y) - img.luma(x, y - 1));
        ++n;
    }
    return n ? sum / n : 0;
}

int bright_columns(const Image& img, Rect r) {
    int cols = 0;
    for (int x = r.x; x < r.x + r.w; ++x)
        for (int y = r.y; y < r.y + r.h; ++y)
            if (img.luma(x, y) > 200) {
                ++cols;
                // One bright pixel settles the column; going on would count it again.
                break;
            }
    return cols;
}

namespace {
double luminance(const int c[3]) {
    double l[3];
    for (int i = 0; i < 3; ++i) {
        const double v = c[i] / 255.0;
        l[i] = v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
}
}  // namespace

double contrast_ratio(const int a[3], const int b[3]) {
    double la = luminance(a), lb = luminance(b);
    if (la < lb) std::swap(la, lb);
    return (la + 0.05) / (lb + 0.05);
}

double ink_contrast(const Image& img, Rect r) {
    std::map<int, int> count;
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) {
            int c[3];
            img.rgb(x, y, c);
            ++count[(c[0] << 16) | (c[1] << 8) | c[2]];
        }
    int bg_key = 0, most = -1;
    for (const auto& [k, n] : count)
        if (n > most) most = n, bg_key = k;
    const int bg[3] = {(bg_key >> 16) & 255, (bg_key >> 8) & 255, bg_key & 255};
    double best = 1;
    for (const auto& [k, n] : count) {
        const int c[3] = {(k >> 16) & 255, (k >> 8) & 255, k & 255};
        // A lone pixel may be a blend at a glyph's edge; the ink is drawn in more than a few.
        if (n >= 4) best = std::max(best, contrast_ratio(c, bg));
    }
    return best;
}

Rect fit(Rect widget, int w, int h) {
    // The smaller ratio keeps the whole picture inside. A 640x480 picture in an 800x480 widget has
    // ratios 1.25 and 1, so it stays 640x480 and starts 80 pixels in.
    double scale = std::min(static_cast<double>(widget.w) / w, static_cast<double>(widget.h) / h);
    Rect r;
    r.w = static_cast<int>(std::lround(w * scale));
    r.h = static_cast<int>(std::lround(h * scale));
    r.x = widget.x + (widget.w - r.w) / 2;
    r.y = widget.y + (widget.h - r.h) / 2;
    return r;
}

Rect map_rect(Rect shown, int w, int h, Rect part) {
    // Each axis has its own scale. With a 320x240 picture shown as 640x480 at x = 80, a part at x
    // = 100 and 50 wide lands at x = 280, 100 wide.
    double sx = static_cast<double>(shown.w) / w, sy = static_cast<double>(shown.h) / h;
    Rect r;
    r.x = shown.x + static_cast<int>(std::lround(part.x * sx));
    r.y = shown.y + static_cast<int>(std::lround(part.y * sy));
    r.w = static_cast<int>(std::lround(part.w * sx));
    r.h = static_cast<int>(std::lround(part.h * sy));
    return r;
}

}  // namespace journey
