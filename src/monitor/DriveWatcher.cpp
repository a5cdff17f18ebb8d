// The drive and charge watcher: inside the check window that a wake opens, reads the vehicle data
// every 5 seconds and tells the owner when a drive or a charge starts or ends. Past the window,
// while the car stays awake, it reads now and then, and follows a charge to its end.

#include <algorithm>

#include "monitor/Notices.h"
#include "monitor/TeslaService.h"
#include "platform/Log.h"

namespace carwatch {


// On a road whose drive end opens the window after it (the Fleet API's), the reading that saw the
// end is that window's first, as a wake's first reading is; otherwise the count starts over
// after it, and the window after a drive takes one reading more than the one after a wake.
std::int64_t TeslaService::windowCountAfterDriveEnd() const {
  return _road.driveEndOpensWindow ? 1 : 0;
}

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
  // A window gives `windowTicks` readings after it opens, or after a drive ends (on a road whose
  // drive end opens the window, the end's reading the first of them), plus the closing one,
  // unless a drive is on.
  if (driveCheckCount > _road.windowTicks && !isDriving) {
    // Closes the window for the ticks that follow; this one still reads and checks.
    isDriveCheckPaused = true;
    driveCheckCount = 0;
  }
  log::line("드라이브 체크 타이머 " + std::to_string(driveCheckCount));
  co_await readAndAct();
}

void TeslaService::setAwakeReads(Micros interval) { _awakeReadInterval = interval; }

AwakeWatch TeslaService::awakeWatch() const {
  return AwakeWatch{.online = isAwake && _lastState == "online",
                    .protecting = is12VMode,
                    .windowOpen = !isDriveCheckPaused,
                    .charging = _lastReadCharging,
                    .lastRead = std::max(_lastReadAt, _lastWakeUpAt),
                    .hoursToFull = _lastHoursToFull};
}

void TeslaService::noteReading(const Json& reading, WallTime readAt) {
  _lastReadAt = Clock::now();
  noteCarSays(reading, readAt);
}

void TeslaService::noteCarSays(const Json& reading, WallTime readAt) {
  if (reading.is_object()) _lastPluginReading = pluginReadingOf(reading, readAt);
  _lastHoursToFull = hoursToFull(reading);
  _lastReadCharging = chargingNow(reading);
  if (_observer) _observer->carReading(reading, readAt);
}

// Waits for each reading's due time as `nextAwakeRead` gives it, looking again at least once per
// state query: a wake, a window's close or a charge's start can bring the due time forward, and
// a reading of any kind pushes it back.
Task<> TeslaService::watchAwake() {
  const AwakeCadence cadence{_awakeReadInterval, _road.chargeFollowMax};
  // After a reading that failed, the next try waits as `failedReadWait` says.
  Clock::time_point notBefore{};
  Micros failedWait{};
  std::optional<Clock::time_point> failingSince;
  for (;;) {
    const Clock::time_point now = Clock::now();
    // A reading of any kind that worked (the window's too) ends the outage.
    if (failingSince && _lastReadAt && *_lastReadAt >= *failingSince) {
      log::line("Reading the awake car works again");
      failingSince.reset();
      failedWait = Micros::zero();
      notBefore = {};
    }
    auto due = nextAwakeRead(awakeWatch(), cadence, now);
    if (due) due = std::max(*due, notBefore);
    if (due && *due <= now && !mayRead()) {
      notBefore = now + _road.statePeriod;
      continue;
    }
    if (due && *due <= now) {
      log::line(std::string(_lastReadCharging ? "Reading the charge" : "Reading the awake car") +
                (_lastReadAt ? ", " + std::to_string(wholeMinutes(now - *_lastReadAt)) +
                                   " min after the last reading"
                             : std::string(", never read yet")));
      co_await readAndAct();
      if (!_lastReadAt || *_lastReadAt < now) {
        failedWait = failedReadWait(failedWait, _road.statePeriod, _awakeReadInterval);
        if (!failingSince) {
          failingSince = now;
          log::line("Reading the awake car failed: trying again in " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(failedWait)
                                       .count()) +
                    " s, then each wait twice the last, up to " +
                    std::to_string(wholeMinutes(_awakeReadInterval)) + " min");
        }
        notBefore = Clock::now() + failedWait;
      }
      continue;
    }
    const Clock::time_point recheck = now + _road.statePeriod;
    co_await sleepUntil(due ? std::min(*due, recheck) : recheck);
  }
}

Task<> TeslaService::readAndAct() {
  if (!mayRead()) co_return;
  const std::uint64_t asked = ++_driveReadingsAsked;
  const Clock::time_point askedAt = Clock::now();
  const Json reading = co_await _teslaApi->getStatus();
  if (reading.is_null()) co_return;
  // An answer that took longer than a newer one, or that the car took before the one acted on
  // while it was on its way, is older than what has been acted on: a drive that it shows as
  // going on has already been seen to end. It still restarted the car's count to sleep.
  const std::optional<std::int64_t> carMs = carTimeMs(reading);
  if (olderThanActedOn(asked, carMs,
                       {.asked = _driveReadingApplied, .askedBy = _readingActedOn.askedBy,
                        .carMs = _readingActedOn.carMs})) {
    _lastReadAt = Clock::now();
    co_return;
  }
  _driveReadingApplied = asked;
  _readingActedOn = {.asked = asked, .askedBy = _driveReadingsAsked, .carMs = carMs};
  noteReading(reading, Clock::wallNow());
  co_await actOn(reading, askedAt, false);
}

Task<> TeslaService::actOn(const Json& reading, Clock::time_point askedAt, bool streamed) {
  // Decided in the order of the readings, as they come; told after this reading's notices.
  ReadingAlerts alerts = readingAlerts(_alerts, reading, isCharging, _readingAlertState);
  _readingAlertState = alerts.next;
  // What this reading saw and did, for the logbook: the flags as the reading found them, changed
  // as it changes them (an overlapping tick's changes are its own to report).
  const WallTime readAt = Clock::wallNow();
  WatcherVerdict verdict{.driving = isDriving, .charging = isCharging, .driveEnded = {}};
  std::vector<std::string> texts;
  std::vector<CarEventKind> kinds;  // what each text is about, for the observer
  const auto tell = [&](CarEventKind kind, std::string text) {
    texts.push_back(std::move(text));
    kinds.push_back(kind);
  };

  // Every flag is changed before any notice goes out, so a reading that overlaps this one
  // cannot announce the same change again.
  if (!isDriving && startsDrive(reading)) {
    isDriving = verdict.driving = true;
    // A drive seen past the window (by a reading of the awake car) opens it again, so that its
    // end is told as for any drive.
    if (_road.driveStartKeepsWindowOpen || (isDriveCheckPaused && _awakeReadInterval > Micros::zero())) {
      if (isDriveCheckPaused) driveCheckCount = 0;
      isDriveCheckPaused = false;
    }
    // After a restart in the middle of a drive the logbook still holds it open: the same drive
    // goes on, its start told by the run before; only its end is told. Only the run's first
    // drive can be that one.
    if (!_droveThisRun && _logBook && _logBook->holdsDriveFromBefore())
      log::line("The drive from before the start goes on");
    else
      tell(CarEventKind::DriveStart, driveStartNotice(reading));
    _droveThisRun = true;
  }
  // Which rule ended a drive on this reading, if one did.
  DriveEnd driveEnd = DriveEnd::None;
  std::optional<std::size_t> driveEndAt;
  if (isDriving) {
    const DriveEndCheck check = checkDriveEnd(reading, _standingSince, askedAt);
    _standingSince = check.standingSince;
    driveEnd = check.end;
  }
  if (driveEnd != DriveEnd::None) {
    isDriving = verdict.driving = false;
    verdict.driveEnded = driveEnd;
    // The window after the drive counts from here: the ticks during the notice's send must not
    // find a drive's worth of count and close it at once.
    driveCheckCount = windowCountAfterDriveEnd();
    driveEndAt = texts.size();
    tell(CarEventKind::DriveEnd, driveEndNotice(reading));
  }
  if (!isCharging) {
    if (startsCharge(reading)) {
      isCharging = verdict.charging = true;
      tell(CarEventKind::ChargeStart, chargeStartNotice(reading));
    }
  } else if (endsCharge(reading)) {
    isCharging = verdict.charging = false;
    tell(CarEventKind::ChargeEnd, chargeEndNotice(reading));
  }
  for (std::string& text : parkedAlerts(_alerts, reading, driveEnd)) tell(CarEventKind::Alert, std::move(text));
  for (std::string& text : alerts.texts) tell(CarEventKind::Alert, std::move(text));

  // Kept before anything is sent: a slow Bot API, or a stop while a notice is on its way, must
  // not delay or lose what the reading means for the logbook.
  if (!streamed || streamSampleDue(verdict, readAt, reading))
    keepInLogBook(reading, readAt, verdict);
  for (std::size_t i = 0; i < texts.size(); ++i) observe(kinds[i], texts[i]);

  for (std::size_t i = 0; i < texts.size(); ++i) {
    co_await _teleService->sendMessage(std::move(texts[i]));
    // The window's count starts over once the drive's end has been told.
    if (driveEndAt == i) driveCheckCount = windowCountAfterDriveEnd();
  }
}

}  // namespace carwatch
