#pragma once
// A PNG that a picture test made, decoded again with cairo to look at its pixels.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cairo.h>

namespace carwatch::test {

class DecodedPng {
 public:
  explicit DecodedPng(const std::string& png) : _png(png) {
    _surface = cairo_image_surface_create_from_png_stream(&DecodedPng::read, this);
  }
  ~DecodedPng() { cairo_surface_destroy(_surface); }
  DecodedPng(const DecodedPng&) = delete;
  DecodedPng& operator=(const DecodedPng&) = delete;

  bool ok() const { return cairo_surface_status(_surface) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(_surface); }
  int height() const { return cairo_image_surface_get_height(_surface); }

  // The pixels within `tolerance` of the colour (r, g, b) in each channel.
  int count(int r, int g, int b, int tolerance = 10) const {
    int n = 0;
    for (int y = 0; y < height(); ++y) n += inRow(y, r, g, b, tolerance);
    return n;
  }
  // Such pixels inside the box [x0, x1) x [y0, y1).
  int countIn(int x0, int y0, int x1, int y1, int r, int g, int b, int tolerance = 10) const {
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(height(), y1); ++y)
      n += inRow(y, r, g, b, tolerance, std::max(0, x0), std::min(width(), x1));
    return n;
  }
  // The most such pixels found in any one row.
  int longestRow(int r, int g, int b, int tolerance = 10) const {
    int best = 0;
    for (int y = 0; y < height(); ++y) best = std::max(best, inRow(y, r, g, b, tolerance));
    return best;
  }

 private:
  int inRow(int y, int r, int g, int b, int tolerance, int x0 = 0, int x1 = -1) const {
    const auto* row =
        cairo_image_surface_get_data(_surface) + y * cairo_image_surface_get_stride(_surface);
    int n = 0;
    for (int x = x0; x < (x1 < 0 ? width() : x1); ++x) {
      std::uint32_t p;
      std::memcpy(&p, row + 4 * x, 4);
      n += std::abs(int((p >> 16) & 0xff) - r) < tolerance &&
           std::abs(int((p >> 8) & 0xff) - g) < tolerance && std::abs(int(p & 0xff) - b) < tolerance;
    }
    return n;
  }
  static cairo_status_t read(void* self, unsigned char* data, unsigned int length) {
    auto* d = static_cast<DecodedPng*>(self);
    if (d->_png.size() - d->_at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, d->_png.data() + d->_at, length);
    d->_at += length;
    return CAIRO_STATUS_SUCCESS;
  }

  const std::string& _png;
  std::size_t _at = 0;
  cairo_surface_t* _surface;
};

}  // namespace carwatch::test
