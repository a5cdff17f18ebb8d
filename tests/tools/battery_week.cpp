// Draws the README's picture (docs/battery-week.png) from the example week, in Seoul's time:
//   build/tests/battery_week docs/battery-week.png [--lettering]
// (--lettering: in Korean where the machine has a font for it, as carwatch-draw draws it)
// Prints the file's size, the picture's width and height, how long drawing took (the first time
// and again) and the process's resident memory before, between and after.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <fstream>
#include <string>

#include "draw/BatteryChart.h"
#include "support/ExampleWeek.h"

namespace {

// VmRSS or VmHWM from /proc/self/status, in KiB.
long statusKib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "--lettering")) {
    std::fprintf(stderr, "usage: %s OUT.png [--lettering]\n", argv[0]);
    return 2;
  }
  setenv("TZ", "Asia/Seoul", 1);
  tzset();
  const auto example = carwatch::test::exampleWeek();
  std::vector<carwatch::LevelSample> samples;
  std::vector<carwatch::Stretch> drives, charges;
  for (const auto& s : example.samples) samples.push_back({s.time, s.level});
  for (const auto& d : example.drives) drives.push_back({d.start, d.end});
  for (const auto& c : example.charges) charges.push_back({c.start, c.end});
  const carwatch::Lettering lettering =
      argc == 3 ? carwatch::findLettering() : carwatch::Lettering{};
  std::optional<std::string> png;
  long rss[3] = {statusKib("VmRSS"), 0, 0};
  double ms[2] = {};
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    png = carwatch::batteryChartPng(samples, drives, charges, example.from, example.to, lettering);
    ms[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
    rss[i + 1] = statusKib("VmRSS");
  }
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
  std::printf("drawn in %.1f ms, then %.1f ms; VmRSS %ld KiB before, %ld after, %ld after again; "
              "VmHWM %ld KiB\n",
              ms[0], ms[1], rss[0], rss[1], rss[2], statusKib("VmHWM"));
  return 0;
}
