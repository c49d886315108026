// Draws the application icon for desktop icon themes: a PNG of any size, or the scalable
// SVG. The shape is the window icon's (data/favicon.ico, made by tools/make-data-images.sh):
// a navy rounded square with a white play mark, on a 384-unit canvas.
// usage: kestrin_icon_png SIZE OUTPUT.png | kestrin_icon_png svg OUTPUT.svg
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// The square runs from 8 to 376, a side of 368. Both draw and write_svg take their geometry from
// these constants, but each has its own copy of the colours, so a colour change must be made in
// both.
constexpr double canvas = 384, inset = 8, radius = 72;
constexpr double play[3][2] = {{140, 100}, {140, 284}, {292, 192}};

void draw(cairo_t* cr) {
    double a = inset, b = canvas - inset, r = radius;
    // Starts without a current point, so cairo adds no stray line to the first arc. Each later arc
    // is joined to the one before by a straight edge; the corner centres lie at 80 and 304.
    cairo_new_sub_path(cr);
    cairo_arc(cr, b - r, a + r, r, -M_PI / 2, 0);
    cairo_arc(cr, b - r, b - r, r, 0, M_PI / 2);
    cairo_arc(cr, a + r, b - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, a + r, a + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0x1f / 255.0, 0x3a / 255.0, 0x5f / 255.0);
    cairo_fill(cr);
    // The mark must come after the square's fill, because it is painted over it.
    cairo_move_to(cr, play[0][0], play[0][1]);
    cairo_line_to(cr, play[1][0], play[1][1]);
    cairo_line_to(cr, play[2][0], play[2][1]);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
}

int write_svg(const char* out) {
    FILE* f = std::fopen(out, "w");
    if (!f) {
        std::perror(out);
        return 1;
    }
    std::fprintf(f,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"384\" height=\"384\" viewBox=\"0 0 384 384\">\n"
                 "  <rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" rx=\"%g\" ry=\"%g\" fill=\"#1f3a5f\"/>\n"
                 "  <polygon points=\"%g,%g %g,%g %g,%g\" fill=\"#ffffff\"/>\n"
                 "</svg>\n",
                 inset, inset, canvas - 2 * inset, canvas - 2 * inset, radius, radius, play[0][0], play[0][1],
                 play[1][0], play[1][1], play[2][0], play[2][1]);
    // Buffered text may reach the disk only here, so a failed close counts as a failed write.
    return std::fclose(f) == 0 ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SIZE OUTPUT.png | %s svg OUTPUT.svg\n", argv[0], argv[0]);
        return 2;
    }
    if (std::strcmp(argv[1], "svg") == 0) return write_svg(argv[2]);
    // Text without a leading number gives 0, which the range check below refuses.
    int size = std::atoi(argv[1]);
    if (size <= 0 || size > 1024) {
        std::fprintf(stderr, "bad size %s\n", argv[1]);
        return 2;
    }
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(s);
    // Maps canvas units to pixels: at size 48 the factor is 0.125, so the inset of 8 becomes 1
    // pixel and the radius 9.
    cairo_scale(cr, size / canvas, size / canvas);
    draw(cr);
    cairo_destroy(cr);
    // A surface that could not be created is an error object, not null, and its status comes back
    // from this call.
    cairo_status_t st = cairo_surface_write_to_png(s, argv[2]);
    cairo_surface_destroy(s);
    if (st != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "%s: %s\n", argv[2], cairo_status_to_string(st));
        return 1;
    }
    return 0;
}
