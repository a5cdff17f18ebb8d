#include "platform/Clock.h"

#include <algorithm>
#include <ctime>

namespace carwatch {
namespace {

struct Manual {
  bool on = false;
  Clock::time_point steady{};
  WallTime wall{};
};
Manual manual;

struct Scale {
  double factor = 1.0;
  Micros steadyOrigin{};
  WallTime wallOrigin{};
};
Scale scale;

Micros realSteady() {
  return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
}

// Real time elapsed since the scale was set, sped up.
Micros scaledSinceOrigin() {
  return Micros(static_cast<Micros::rep>(
      static_cast<double>((realSteady() - scale.steadyOrigin).count()) * scale.factor));
}

}  // namespace

void setTimeScale(double factor) {
  if (!(factor > 0)) return;
  scale.factor = factor;
  scale.steadyOrigin = realSteady();
  scale.wallOrigin = std::chrono::time_point_cast<Micros>(std::chrono::system_clock::now());
}

Clock::time_point Clock::now() noexcept {
  if (manual.on) return manual.steady;
  if (scale.factor != 1.0) return time_point(scale.steadyOrigin + scaledSinceOrigin());
  return time_point(realSteady());
}

WallTime Clock::wallNow() noexcept {
  if (manual.on) return manual.wall;
  if (scale.factor != 1.0) return scale.wallOrigin + scaledSinceOrigin();
  return std::chrono::time_point_cast<Micros>(std::chrono::system_clock::now());
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::duration& d) {
  if (manual.on) return Clock::duration::zero();
  if (scale.factor != 1.0 && d > Clock::duration::zero())
    return std::max(Micros(1), Micros(static_cast<Micros::rep>(
                                   static_cast<double>(d.count()) / scale.factor)));
  return d;
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::time_point& t) {
  const auto now = Clock::now();
  return to_wait_duration(t > now ? t - now : Clock::duration::zero());
}

void ManualClock::install(WallTime start) {
  manual.on = true;
  manual.steady = Clock::time_point(std::chrono::hours(1));
  manual.wall = start;
}

void ManualClock::uninstall() { manual = Manual{}; }

void ManualClock::advance(Micros by) {
  manual.steady += by;
  manual.wall += by;
}

void ManualClock::shiftWall(Micros by) { manual.wall += by; }

bool ManualClock::installed() { return manual.on; }

LocalTime toLocal(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::floor<std::chrono::seconds>(t)));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

WallTime fromLocal(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const std::time_t secs = std::mktime(&tm);
  return WallTime(std::chrono::duration_cast<Micros>(std::chrono::seconds(secs)));
}

}  // namespace carwatch
