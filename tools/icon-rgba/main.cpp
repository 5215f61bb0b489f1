// icon-rgba PNG OUT: decodes the application icon at build time into raw
// RGBA pixels (8 bits per channel, rows top to bottom, no padding), which the
// program then carries in its read-only data.
#include <cstdio>

#include <gdk-pixbuf/gdk-pixbuf.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: icon-rgba PNG OUT\n");
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!image) {
    std::fprintf(stderr, "icon-rgba: %s\n", error ? error->message : "cannot read the icon");
    return 1;
  }
  if (!gdk_pixbuf_get_has_alpha(image) || gdk_pixbuf_get_bits_per_sample(image) != 8) {
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(image, FALSE, 0, 0, 0);
    g_object_unref(image);
    image = rgba;
  }
  int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
  int stride = gdk_pixbuf_get_rowstride(image);
  const guint8* pixels = gdk_pixbuf_read_pixels(image);
  std::FILE* out = std::fopen(argv[2], "wb");
  if (!out) {
    std::perror(argv[2]);
    return 1;
  }
  for (int row = 0; row < height; ++row)
    std::fwrite(pixels + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride), 1,
                static_cast<std::size_t>(width) * 4, out);
  bool written = std::fclose(out) == 0;
  g_object_unref(image);
  return written ? 0 : 1;
}
