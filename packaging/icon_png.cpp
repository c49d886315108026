// Renders the window icon as the square PNG that desktop icon themes expect.
// usage: kestrin_icon_png INPUT SIZE OUTPUT
#include <cstdio>
#include <cstdlib>

#include <gdk-pixbuf/gdk-pixbuf.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s INPUT SIZE OUTPUT\n", argv[0]);
    return 2;
  }
  int size = std::atoi(argv[2]);
  if (size <= 0 || size > 1024) {
    std::fprintf(stderr, "bad size %s\n", argv[2]);
    return 2;
  }
  GError* err = nullptr;
  GdkPixbuf* src = gdk_pixbuf_new_from_file(argv[1], &err);
  if (!src) {
    std::fprintf(stderr, "%s: %s\n", argv[1], err->message);
    g_error_free(err);
    return 1;
  }
  GdkPixbuf* out = gdk_pixbuf_scale_simple(src, size, size, GDK_INTERP_HYPER);
  g_object_unref(src);
  gboolean ok = gdk_pixbuf_save(out, argv[3], "png", &err, nullptr);
  g_object_unref(out);
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", argv[3], err->message);
    g_error_free(err);
    return 1;
  }
  return 0;
}
