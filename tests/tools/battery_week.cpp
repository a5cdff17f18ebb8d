// Draws the README's picture (docs/battery-week.png) from the example week, in Seoul's time:
//   build/tests/battery_week docs/battery-week.png
// Prints the file's size and the picture's width and height.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "BatteryChart.h"
#include "unit/ExampleWeek.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  setenv("TZ", "Asia/Seoul", 1);
  tzset();
  const auto week = carwatch::test::exampleWeek();
  const auto png = carwatch::batteryChartPng(week.samples, week.drives, week.charges, week.from,
                                             week.to);
  if (!png) {
    std::fprintf(stderr, "the picture could not be drawn\n");
    return 1;
  }
  std::ofstream(argv[1], std::ios::binary) << *png;
  const auto be32 = [&](std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(png->data() + at);
    return (unsigned(b[0]) << 24) | (unsigned(b[1]) << 16) | (unsigned(b[2]) << 8) | b[3];
  };
  std::printf("%s: %zu bytes, %u x %u\n", argv[1], png->size(), be32(16), be32(20));
  return 0;
}
