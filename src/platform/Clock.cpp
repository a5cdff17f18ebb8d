#include "platform/Clock.h"

#include <ctime>

namespace carwatch {
namespace {

struct Manual {
  bool on = false;
  Clock::time_point steady{};
  WallTime wall{};
};
Manual manual;

}  // namespace

Clock::time_point Clock::now() noexcept {
  if (manual.on) return manual.steady;
  return time_point(std::chrono::duration_cast<duration>(
      std::chrono::steady_clock::now().time_since_epoch()));
}

WallTime Clock::wallNow() noexcept {
  if (manual.on) return manual.wall;
  return std::chrono::time_point_cast<Micros>(std::chrono::system_clock::now());
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::duration& d) {
  return manual.on ? Clock::duration::zero() : d;
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::time_point& t) {
  if (manual.on) return Clock::duration::zero();
  const auto now = Clock::now();
  return t > now ? t - now : Clock::duration::zero();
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
