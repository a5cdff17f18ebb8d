#pragma once
// The one seam for time. Every timer waits on `Clock` and every "now" comes from it, so tests can
// swap the system clocks for a manual one and run a 13-minute sequence in microseconds.
//
// Two readings share the seam:
// - `Clock::now()` is monotonic and drives the timers, so a wall-clock jump never fires one early.
// - `Clock::wallNow()` is the local date-time (system clock, microseconds) used for texts and
//   for durations between events; the difference of two readings may be negative.
// In manual mode both advance together, only when a test calls `ManualClock::advance`.

#include <chrono>
#include <cstdint>

#include <asio/basic_waitable_timer.hpp>
#include <asio/wait_traits.hpp>

namespace carwatch {

using Micros = std::chrono::microseconds;
using WallTime = std::chrono::sys_time<Micros>;

struct Clock {
  using duration = Micros;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
  static WallTime wallNow() noexcept;
};

// Lets Asio wait for the real remaining time in production and not at all in manual mode, where
// a test advances the clock and then polls the loop.
struct ClockWaitTraits {
  static Clock::duration to_wait_duration(const Clock::duration& d);
  static Clock::duration to_wait_duration(const Clock::time_point& t);
};

using Timer = asio::basic_waitable_timer<Clock, ClockWaitTraits>;

// Runs the system clocks faster by `factor` from the moment of the call (1 is real time).
// For demonstrations and end-to-end tests of the real binary, where the minute-long timers
// would otherwise take minutes; set from CARWATCH_TIME_SCALE by main.
void setTimeScale(double factor);

// Test control of the clock. While installed, time stands still until advanced.
struct ManualClock {
  static void install(WallTime start);
  static void uninstall();
  static void advance(Micros by);
  // Moves the wall clock alone, as an administrator or a time service setting the clock does.
  static void shiftWall(Micros by);
  static bool installed();
};

// Local broken-down time, for texts ("14:5:2") and for the 22:00 arithmetic.
struct LocalTime {
  int year, month, day;   // month 1..12
  int hour, minute, second;
};
LocalTime toLocal(WallTime t);
// The instant of the given local date and time (second resolution), in the machine's time zone.
WallTime fromLocal(int year, int month, int day, int hour, int minute, int second);

}  // namespace carwatch
