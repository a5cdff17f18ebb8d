// The drive and charge watcher: inside the check window that a wake opens, reads the vehicle data
// every 5 seconds and tells the owner when a drive or a charge starts or ends.

#include "monitor/Notices.h"
#include "monitor/TeslaService.h"
#include "platform/Log.h"

namespace carwatch {

void TeslaService::startDriveTimer() {
  _driveTimer = PeriodicTimer::start(
      _ex, _road.drivePeriod, [this](PeriodicTimer&) { return checkDriveState(); },
      "drive and charge watcher");
}

// On a road whose readings are billed the window is short: the reading at the wake and one more.
// The timer starts over from the wake, so that the closing reading comes a whole period after
// it; on its old phase it could come a moment after the wake and close the window before the
// owner has pulled away.
void TeslaService::openWindowNow() {
  if (const auto timer = _driveTimer.lock()) timer->cancel();
  startDriveTimer();
  spawn(_ex, checkDriveState(), "drive and charge watcher");
}

Task<> TeslaService::checkDriveState() {
  if (isDriveCheckPaused) co_return;
  ++driveCheckCount;
  // A window gives `windowTicks` readings after it opens, or after a drive ends, plus the closing
  // one, unless a drive is on.
  if (driveCheckCount > _road.windowTicks && !isDriving) {
    // Closes the window for the ticks that follow; this one still reads and checks.
    isDriveCheckPaused = true;
    driveCheckCount = 0;
  }
  log::line("드라이브 체크 타이머 " + std::to_string(driveCheckCount));

  const std::uint64_t asked = ++_driveReadingsAsked;
  const Clock::time_point askedAt = Clock::now();
  const Json reading = co_await _teslaApi->getStatus();
  if (reading.is_null()) co_return;
  // An answer that took longer than a newer one is older than what has been acted on: a drive
  // that it shows as going on has already been seen to end.
  if (asked < _driveReadingApplied) co_return;
  _driveReadingApplied = asked;
  // Decided in the order of the readings, as they come; told after this reading's notices.
  ReadingAlerts alerts = readingAlerts(_alerts, reading, isCharging, _readingAlertState);
  _readingAlertState = alerts.next;
  // What this tick saw and did, for the logbook: the flags as the reading found them, changed
  // as this tick changes them (an overlapping tick's changes are its own to report).
  const WallTime readAt = Clock::wallNow();
  noteReading(reading, readAt);
  WatcherVerdict verdict{.driving = isDriving, .charging = isCharging, .driveEnded = {}};

  // Each flag is tested after the waits before it and changed before its notice goes out, so a
  // tick that overlaps this one cannot announce the same change again.
  if (!isDriving && startsDrive(reading)) {
    isDriving = verdict.driving = true;
    if (_road.driveStartKeepsWindowOpen) isDriveCheckPaused = false;
    co_await _teleService->sendMessage(driveStartNotice(reading));
  }
  // Which rule ended a drive on this reading, if one did.
  DriveEnd driveEnd = DriveEnd::None;
  if (isDriving) {
    const DriveEndCheck check = checkDriveEnd(reading, _standingSince, askedAt);
    _standingSince = check.standingSince;
    driveEnd = check.end;
  }
  if (driveEnd != DriveEnd::None) {
    isDriving = verdict.driving = false;
    verdict.driveEnded = driveEnd;
    co_await _teleService->sendMessage(driveEndNotice(reading));
    driveCheckCount = 0;
  }
  if (!isCharging) {
    if (startsCharge(reading)) {
      isCharging = verdict.charging = true;
      co_await _teleService->sendMessage(chargeStartNotice(reading));
    }
  } else if (endsCharge(reading)) {
    isCharging = verdict.charging = false;
    co_await _teleService->sendMessage(chargeEndNotice(reading));
  }

  keepInLogBook(reading, readAt, verdict);
  std::vector<std::string> texts = parkedAlerts(_alerts, reading, driveEnd);
  texts.insert(texts.end(), std::make_move_iterator(alerts.texts.begin()),
               std::make_move_iterator(alerts.texts.end()));
  for (std::string& text : texts) co_await _teleService->sendMessage(std::move(text));
}

}  // namespace carwatch
