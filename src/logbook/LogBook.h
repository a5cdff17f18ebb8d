#pragma once
// The logbook: every drive and charge, and the battery level over time, kept in a SQLite file
// (`carwatch.db` in the working directory). Fed by the drive and charge watcher's readings
// through `record`; read by the logbook's chat commands.
//
// Never fails towards its callers, and never costs a notice: a file that cannot be opened or is
// not a database, and a write that fails (a full disk, a read-only directory), put the logbook
// out of use for the rest of the run with one log line, and nothing stored before is touched.
// Each reading's changes are one transaction; a reading that changes nothing writes nothing. A
// file another program holds locked is never waited for: the readings are kept and written, in
// their order, with the first reading that finds it free.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logbook/BatteryHealth.h"
#include "logbook/LogDecision.h"
#include "logbook/LogRecords.h"
#include "logbook/Pictures.h"
#include "platform/Clock.h"
#include "platform/Json.h"

namespace carwatch {

namespace sql {
class Database;
class Statement;
}

// Drives and charges, each list newest first.
struct LogEntries {
  std::vector<DriveRecord> drives;
  std::vector<ChargeRecord> charges;
};

// The logbook: the store of drives, charges and battery samples, fed by the monitor through
// `ReadingLog` (its chat side is in LogBookChat.cpp).
class LogBook final : public ReadingLog {
 public:
  // The schema version this build writes; older files are brought forward at open.
  static constexpr int schemaVersion = 3;

  // Opens `path`, creating it (mode 0600) when missing. Never throws: see `usable`.
  LogBook(std::string path, std::optional<double> kwhPrice);
  ~LogBook() override;

  // False once the file could not be opened or a write failed.
  bool usable() const { return _db != nullptr; }

  // Records what `reading`, taken at `now`, means given the watcher's verdict.
  void record(const Json& reading, WallTime now, const WatcherVerdict& verdict) override;
  // True once, after the run's first failure: the owner is told once.
  bool failureToTell() override;
  std::string failureNotice() const override;
  bool holdsDriveFromBefore() const override {
    return usable() && _state.drive && _state.driveCarried;
  }
  // The chat commands "기록", "이번달", "지난달", "그래프", "내보내기", "배터리" and "충전".
  Task<bool> answer(const std::string& text, TeleService& tele) override;

  // Reads; nothing when the logbook is out of use or the read fails.
  // The newest `count` drives and the newest `count` charges.
  std::optional<LogEntries> newest(int count);
  // Rows that start in [from, to).
  std::optional<LogEntries> between(WallTime from, WallTime to);
  std::optional<std::vector<BatterySample>> samples(WallTime from, WallTime to);

  const LogState& state() const { return _state; }
  // The program that draws the pictures; carwatch-draw beside this one unless told otherwise.
  void useDrawer(std::string path) { _drawer = Drawer(std::move(path)); }
  const Drawer& drawer() const { return _drawer; }
  std::optional<double> kwhPrice() const { return _kwhPrice; }
  // The charge as the newest reading showed it; nothing before the run's first reading.
  const std::optional<ChargeReading>& lastChargeReading() const { return _lastChargeReading; }

 private:
  struct Statements;
  // Logs `what` once per kind of failure; a failed write or open puts the logbook out of use.
  void failed(const char* kind, const std::string& what, bool outOfUse);
  void store(LogChanges& changes);
  // One reading's changes written and the state advanced; false when the file is busy (nothing
  // written, the state as it was). Any other failure puts the logbook out of use.
  bool write(const Json& reading, WallTime now, const WatcherVerdict& verdict);
  // Writes the readings kept while the file was busy, oldest first; false while it still is.
  bool writePending();
  void loadState();
  // Runs a read; nothing when out of use or when it fails (logged once).
  template <typename Read>
  auto reading(Read read) -> std::optional<decltype(read())>;
  LogEntries entries(const std::string& where, const std::string& limit,
                     const std::function<void(sql::Statement&)>& bind);

  std::string _path;
  std::optional<double> _kwhPrice;
  std::unique_ptr<sql::Database> _db;
  std::unique_ptr<Statements> _sql;
  LogState _state;
  std::optional<ChargeReading> _lastChargeReading;
  // Readings that came while another program held the file's lock, for the next write; a
  // quarter of an hour of the window's readings (hours of the readings past it) at most.
  struct PendingReading {
    Json reading;
    WallTime time;
    WatcherVerdict verdict;
  };
  static constexpr std::size_t maxPendingReadings = 180;
  std::deque<PendingReading> _pending;
  std::vector<std::string> _kindsLogged;
  Drawer _drawer{Drawer::besideThisProgram()};
  bool _failed = false;  // a write or the open failed: the owner is to be told
  bool _failureTold = false;
};

// Brings the database to `target` (the first version is 1); exposed for the migration's test.
void migrateLogBook(sql::Database& db, int target = LogBook::schemaVersion);

}  // namespace carwatch
