// The drive and charge watcher: inside the check window that a wake opens, reads the vehicle data
// every 5 seconds and tells the owner when a drive or a charge starts or ends.

#include <chrono>

#include "Notices.h"
#include "TeslaService.h"
#include "platform/Log.h"

namespace carwatch {

using namespace std::chrono_literals;

namespace {
// A window gives this many readings after it opens, or after a drive ends, unless a drive is on.
constexpr std::int64_t windowTicks = 12;
}  // namespace

void TeslaService::startDriveTimer() {
  PeriodicTimer::start(
      _ex, 5s, [this](PeriodicTimer&) { return checkDriveState(); }, "drive and charge watcher");
}

Task<> TeslaService::checkDriveState() {
  if (isDriveCheckPaused) co_return;
  ++driveCheckCount;
  if (driveCheckCount > windowTicks && !isDriving) {
    // Closes the window for the ticks that follow; this one still reads and checks.
    isDriveCheckPaused = true;
    driveCheckCount = 0;
  }
  log::line("드라이브 체크 타이머 " + std::to_string(driveCheckCount));

  const Json reading = co_await _teslaApi->getStatus();
  if (reading.is_null()) co_return;

  // Each flag is tested after the waits before it and changed before its notice goes out, so a
  // tick that overlaps this one cannot announce the same change again.
  if (!isDriving && startsDrive(reading)) {
    isDriving = true;
    co_await _teleService->sendMessage(driveStartNotice(reading));
  }
  if (isDriving && endsDrive(reading)) {
    isDriving = false;
    co_await _teleService->sendMessage(driveEndNotice(reading));
    driveCheckCount = 0;
  }
  if (!isCharging) {
    if (startsCharge(reading)) {
      isCharging = true;
      co_await _teleService->sendMessage(chargeStartNotice(reading));
    }
  } else if (endsCharge(reading)) {
    isCharging = false;
    co_await _teleService->sendMessage(chargeEndNotice(reading));
  }
}

}  // namespace carwatch
