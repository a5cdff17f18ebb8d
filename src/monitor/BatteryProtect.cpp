// Battery protection: guards the 12-volt battery against discharge by keeping the car awake for a
// short window some time after it has fallen into deep sleep, then disarms itself.

#include <chrono>

#include "monitor/Notices.h"
#include "monitor/TeslaService.h"
#include "platform/Log.h"

namespace carwatch {

using namespace std::chrono_literals;

namespace {
constexpr Micros protectWait = 10min;
constexpr Micros keepWakeupWindow = 3min;
constexpr Micros keepWakeupPeriod = 1min;
}  // namespace

Task<> TeslaService::startBatteryProtect() {
  if (!is12VMode) co_return;
  co_await _teleService->sendMessage(protectAnnouncement(toLocal(Clock::wallNow() + protectWait)));
  // Armed only after the announcement is out, so the window starts later than announced by the
  // time the send took. An earlier wait timer is left running: each call is its own sequence.
  batteryProtectWaitTimer = PeriodicTimer::start(
      _ex, protectWait, [this](PeriodicTimer& timer) { return protectWaitTick(timer); },
      "battery protection wait");
}

Task<> TeslaService::protectWaitTick(PeriodicTimer& timer) {
  timer.cancel();
  spawn(_ex, startKeepWakeup(), "keep-awake window");
  co_return;
}

Task<> TeslaService::startKeepWakeup() {
  // The end is fixed before the start text is sent, so the window's third tick (three minutes
  // after the completed send) always finds it passed unless the send took no time at all.
  const WallTime start = Clock::wallNow();
  const WallTime end = start + keepWakeupWindow;
  const Clock::time_point elapsedEnd = Clock::now() + keepWakeupWindow;
  co_await _teleService->sendMessage(keepWakeupAnnouncement(toLocal(start), toLocal(end)));
  _lastWakeUpAt = Clock::now();
  spawn(_ex, _teslaApi->awake(), "wake-up");
  batteryKeepWakeupTimer = PeriodicTimer::start(
      _ex, keepWakeupPeriod,
      [this, end, elapsedEnd](PeriodicTimer& timer) {
        return keepWakeupTick(timer, end, elapsedEnd);
      },
      "keep-awake");
}

Task<> TeslaService::keepWakeupTick(PeriodicTimer& timer, WallTime windowEnd,
                                    Clock::time_point elapsedEnd) {
  const WallTime now = Clock::wallNow();
  log::line(wakeupLogLine(toLocal(now)));
  // The last tick wakes the car as well: the request comes before the end test.
  _lastWakeUpAt = Clock::now();
  spawn(_ex, _teslaApi->awake(), "wake-up");
  // The wall clock gives the window's end in the texts; the monotonic one bounds it, so a clock
  // set back during the window cannot keep waking the car.
  if (now <= windowEnd && Clock::now() <= elapsedEnd) co_return;
  timer.cancel();
  is12VMode = false;
  co_await _teleService->sendMessage(std::string(protectEndNotice));
}

}  // namespace carwatch
