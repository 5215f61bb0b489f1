#pragma once
// What the user sees of the page, as an image surface, for pixel checks.
#include <cairo.h>

#include <memory>

#include "support/page_driver.h"

namespace quillmor::e2e {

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
  test_support::pump_until([&] { return result.done; });
  if (result.surface) cairo_surface_flush(result.surface);
  return Surface(result.surface);
}

}  // namespace quillmor::e2e
