// The picture of "배터리": a wide PNG under 200 KB over a year of charges, with the estimates,
// the left-out ones and the median each drawn in its own colour.

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <cstring>

#include "draw/BatteryChart.h"

namespace carwatch {
namespace {

using namespace std::chrono_literals;

// The picture decoded again, to count the pixels of one colour.
class Decoded {
 public:
  explicit Decoded(const std::string& png) : _png(png) {
    _surface = cairo_image_surface_create_from_png_stream(&Decoded::read, this);
  }
  ~Decoded() { cairo_surface_destroy(_surface); }
  bool ok() const { return cairo_surface_status(_surface) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(_surface); }
  int height() const { return cairo_image_surface_get_height(_surface); }
  int count(int r, int g, int b) const {
    int n = 0;
    for (int y = 0; y < height(); ++y) {
      const auto* row =
          cairo_image_surface_get_data(_surface) + y * cairo_image_surface_get_stride(_surface);
      for (int x = 0; x < width(); ++x) {
        std::uint32_t p;
        std::memcpy(&p, row + 4 * x, 4);
        n += std::abs(int((p >> 16) & 0xff) - r) < 10 && std::abs(int((p >> 8) & 0xff) - g) < 10 &&
             std::abs(int(p & 0xff) - b) < 10;
      }
    }
    return n;
  }

 private:
  static cairo_status_t read(void* self, unsigned char* data, unsigned int length) {
    auto* d = static_cast<Decoded*>(self);
    if (d->_png.size() - d->_at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, d->_png.data() + d->_at, length);
    d->_at += length;
    return CAIRO_STATUS_SUCCESS;
  }
  const std::string& _png;
  std::size_t _at = 0;
  cairo_surface_t* _surface;
};

const WallTime start = WallTime(std::chrono::seconds(1'700'000'000));

// A charge every eight days for a year, slowly losing capacity, with two odd ones.
// A charge every eight days for a year: a capacity slowly falling, two odd charges left out.
std::vector<CapacityPoint> aYearOfEstimates() {
  std::vector<CapacityPoint> out;
  for (int i = 0; i < 45; ++i) {
    const double median = 75 - i * 0.06;
    const bool odd = i == 15 || i == 31;
    out.push_back({start + i * 192h + 6h, (odd ? 95 : median) + (i % 3) * 0.4, median, odd});
  }
  return out;
}

TEST(CapacityChart, AYearIsAWidePngUnder200KB) {
  const auto estimates = aYearOfEstimates();
  const auto png = capacityChartPng(estimates);
  ASSERT_TRUE(png);
  EXPECT_LT(png->size(), 200u * 1024);
  const Decoded picture(*png);
  ASSERT_TRUE(picture.ok());
  EXPECT_GE(picture.width(), 1000);
  EXPECT_GT(picture.count(23, 92, 181), 1000) << "the estimates' dots";
  EXPECT_GT(picture.count(204, 84, 51), 50) << "the left-out rings";
  EXPECT_GT(picture.count(41, 143, 77), 500) << "the median line";
}

// One estimate (or several at one moment) still has a span and a scale to be drawn on; bad
// numbers and no rows make no picture.
TEST(CapacityChart, EdgeCases) {
  CapacityPoint one{start, 75, 75, false};
  EXPECT_TRUE(capacityChartPng({one}));
  EXPECT_TRUE(capacityChartPng({one, one}));
  EXPECT_FALSE(capacityChartPng({}));
  one.kwh = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(capacityChartPng({one}));
}

}  // namespace
}  // namespace carwatch
