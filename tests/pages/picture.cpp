/*
 * Reads pixels back from the last sample a display sink kept, so tests can check the composited
 * picture. Both readers go through each_pixel, which maps the buffer, clips the region to the
 * frame and hands over each pixel in RGB order. Without a sample, or with a format other than
 * 32-bit RGB or BGR, the callback is not run and the results keep their defaults.
 */
#include "pages/picture.h"

#include <gst/video/video.h>

#include <algorithm>

namespace pages_test {
namespace {

// Calls fn(x, y, rgb) for every pixel of the region; false when no picture is shown.
template <typename Fn>
bool each_pixel(GstElement* sink, int x0, int y0, int x1, int y1, Fn fn) {
    if (!sink) return false;
    GstSample* sample = nullptr;
    // The property hands over a reference of its own, released once the pixels are read.
    g_object_get(sink, "last-sample", &sample, nullptr);
    if (!sample) return false;
    bool ok = false;
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (caps && buf && gst_video_info_from_caps(&info, caps) && gst_buffer_map(buf, &map, GST_MAP_READ)) {
        GstVideoFormat f = GST_VIDEO_INFO_FORMAT(&info);
        bool bgr = f == GST_VIDEO_FORMAT_BGRx || f == GST_VIDEO_FORMAT_BGRA;
        bool rgb = f == GST_VIDEO_FORMAT_RGBx || f == GST_VIDEO_FORMAT_RGBA;
        if (bgr || rgb) {
            ok = true;
            int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
            int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
            for (int y = std::max(0, y0); y < std::min(h, y1); y++)
                for (int x = std::max(0, x0); x < std::min(w, x1); x++) {
                    // Rows are stride bytes apart, which may be more than width * 4. With a stride
                    // of 2560, pixel (12,12) starts at 12 * 2560 + 48 = 30768.
                    const guint8* p = map.data + y * stride + x * 4;
                    Rgb px = bgr ? Rgb{p[2], p[1], p[0]} : Rgb{p[0], p[1], p[2]};
                    fn(x, y, px);
                }
        }
        gst_buffer_unmap(buf, &map);
    }
    gst_sample_unref(sample);
    return ok;
}

}  // namespace

Rgb shown_pixel(GstElement* sink, int x, int y) {
    Rgb out;
    each_pixel(sink, x, y, x + 1, y + 1, [&](int, int, Rgb p) { out = p; });
    return out;
}

Extent picture_extent(GstElement* sink, int x0, int y0, int x1, int y1) {
    Extent e;
    int last_row = -1;
    each_pixel(sink, x0, y0, x1, y1, [&](int, int y, Rgb p) {
        if (p.r + p.g + p.b < 200) return;
        e.bright++;
        // Pixels arrive row by row, so comparing with the last bright row is enough to count each
        // row once.
        if (y != last_row) {
            e.rows++;
            last_row = y;
        }
    });
    return e;
}

}  // namespace pages_test
