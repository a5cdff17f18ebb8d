#pragma once
// Where the drive and charge watcher's readings are kept, and the chat commands that read them
// back. The monitor knows only this face; the logbook, a part above the monitor, is the one that
// implements it, and the app hands it in when the logbook is kept.

#include <optional>
#include <string>

#include "monitor/Notices.h"
#include "platform/Async.h"
#include "platform/Clock.h"
#include "platform/Json.h"

namespace carwatch {

class TeleService;

// What the drive and charge watcher made of one reading.
struct WatcherVerdict {
  bool driving = false;                // the watcher holds a drive after this reading
  bool charging = false;               // the watcher holds a charge after this reading
  std::optional<DriveEnd> driveEnded;  // the watcher ended a drive on this reading, by this rule
                                       // (never DriveEnd::None)
};

class ReadingLog {
 public:
  virtual ~ReadingLog() = default;

  // Keeps what `reading`, taken at `readAt`, means given the watcher's verdict. Never throws and
  // sends nothing: a failure is the owner's to hear through `failureToTell`.
  virtual void record(const Json& reading, WallTime readAt, const WatcherVerdict& verdict) = 0;
  // True once, after the run's first failure that takes the log out of use.
  virtual bool failureToTell() = 0;
  // What the owner is told then.
  virtual std::string failureNotice() const = 0;
  // True while the log holds a drive that began before this start and that no reading since has
  // taken up or closed: a drive the watcher now sees going on is that one, already told.
  virtual bool holdsDriveFromBefore() const { return false; }
  // Answers one of the log's chat commands through `tele`; false when `text` is none of them.
  virtual Task<bool> answer(const std::string& text, TeleService& tele) = 0;
};

}  // namespace carwatch
