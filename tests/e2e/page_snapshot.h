/*
 * Captures the visible part of a web view as a Cairo image surface and reads colours from it for
 * end-to-end pixel checks. snapshot blocks until WebKit's async callback fills a stack-held
 * result, then hands the surface to a unique_ptr that destroys it. pixel_at maps page coordinates
 * onto that surface, and near and describe compare and print the colours it returns.
 */
#pragma once
// What the user sees of the page, as an image surface, for pixel checks.
#include <cairo.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "support/page_driver.h"

namespace quillmor::e2e {

// Where a test leaves its screenshots: $QUILLMOR_TEST_OUTPUT, else the working folder.
inline std::filesystem::path output_folder() {
  const char* folder = std::getenv("QUILLMOR_TEST_OUTPUT");
  // An empty variable counts as unset.
  std::filesystem::path path = folder && *folder ? std::filesystem::path(folder) : std::filesystem::current_path();
  std::filesystem::create_directories(path);
  return path;
}

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// The visible part of the web view; empty on failure.
inline Surface snapshot(WebKitWebView* view) {
  struct Result {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } result;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* out = static_cast<Result*>(data);
        out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
        out->done = true;
      },
      &result);
  // The callback writes into result on this stack frame, so the loop must be pumped until it runs
  // before returning.
  test_support::pump_until([&] { return result.done; });
  // Flushing makes pending drawing visible before pixel_at reads raw data.
  if (result.surface) cairo_surface_flush(result.surface);
  return Surface(result.surface);
}

using Rgb = std::array<int, 3>;

// The colour at a point given in page (CSS) pixels.
inline Rgb pixel_at(cairo_surface_t* surface, double page_width, const test_support::PageJson& point) {
  // Scales for device pixel density: a 1600-wide surface over an 800 px page gives 2, so point
  // (10.4, 5) reads pixel (21, 10).
  double scale = cairo_image_surface_get_width(surface) / page_width;
  int x = static_cast<int>(std::lround(point.at("x").get<double>() * scale));
  int y = static_cast<int>(std::lround(point.at("y").get<double>() * scale));
  // Out-of-range points give {-1, -1, -1}, which is never a real channel value.
  if (x < 0 || y < 0 || x >= cairo_image_surface_get_width(surface) || y >= cairo_image_surface_get_height(surface))
    return {-1, -1, -1};
  const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
  // Reads one 32-bit word per pixel; the shifts keep red, green and blue and drop the top (alpha)
  // byte.
  std::uint32_t argb = reinterpret_cast<const std::uint32_t*>(row)[x];
  return {static_cast<int>((argb >> 16) & 0xff), static_cast<int>((argb >> 8) & 0xff), static_cast<int>(argb & 0xff)};
}

// Every channel must differ by no more than tolerance, inclusive.
inline bool near(const Rgb& a, const Rgb& b, int tolerance) {
  for (std::size_t i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

inline std::string describe(const Rgb& c) {
  return "(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + ")";
}

}  // namespace quillmor::e2e
