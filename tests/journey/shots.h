#pragma once
// Screenshots of the test display (ImageMagick's import) and the few measures the journey
// asserts on: is a region black, moving, different from a reference, and where a tile's
// edges are.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace journey {

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    std::string str() const;
};

class Image {
public:
    static std::optional<Image> load_png(const std::string& path);
    int width() const { return w_; }
    int height() const { return h_; }
    // Luminance 0..255 of one pixel (clamped to the image).
    int luma(int x, int y) const;
    void rgb(int x, int y, int out[3]) const;

private:
    int w_ = 0, h_ = 0;
    std::vector<std::uint8_t> px_;  // RGB, row-major
};

// Captures the whole screen of `display` into `path`; false (with import's output in
// `log_path`) when it failed.
bool screenshot(const std::string& display, const std::string& path, const std::string& log_path);

struct RegionStats {
    double mean_luma = 0;
    double dark = 0;      // fraction of pixels with luminance below 24
    double bright = 0;    // fraction above 200
    double colourful = 0; // fraction whose channels differ by more than 60
    std::string str() const;
};
RegionStats stats(const Image& img, Rect r);
// Mean absolute luminance difference of the region in two images of the same screen.
double difference(const Image& a, const Image& b, Rect r);
// Mean absolute luminance step across the vertical line x-1 | x, over rows y0..y1.
double column_step(const Image& img, int x, int y0, int y1);
// Mean absolute luminance step across the horizontal line y-1 | y, over columns x0..x1.
double row_step(const Image& img, int y, int x0, int x1);
// Columns of the region that hold at least one pixel brighter than 200.
int bright_columns(const Image& img, Rect r);

// WCAG contrast ratio (1 to 21) of two sRGB colours.
double contrast_ratio(const int a[3], const int b[3]);
// The contrast of what is drawn in `r` against its background: the region's most common
// colour is the background, its pixel that differs most from it the ink (text, a line).
double ink_contrast(const Image& img, Rect r);

// Where a w x h picture lands inside a widget that keeps its aspect ratio (centred).
Rect fit(Rect widget, int w, int h);
// A sub-rectangle of a picture shown in `shown` (picture coordinates of a w x h picture).
Rect map_rect(Rect shown, int w, int h, Rect picture_part);

}  // namespace journey
