#include "logbook/LogBook.h"

#include <algorithm>
#include <functional>
#include <fcntl.h>
#include <unistd.h>
#include <sqlite3.h>

#include "logbook/Sqlite.h"
#include "platform/Log.h"

namespace carwatch {

using sql::SqliteError;
using sql::Statement;

namespace {

// Times are whole seconds since the Unix epoch (UTC); the texts convert them to local time.
std::int64_t seconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}
WallTime fromSeconds(std::int64_t s) { return WallTime(std::chrono::seconds(s)); }

// Each step brings the schema from the version before it to its own (index + 1).
constexpr const char* migrations[] = {
    // 1: the three tables. A sample's time is its row id: the samples are read in time order
    // without an index, and two in one second keep the newer.
    R"(CREATE TABLE drives (
         id INTEGER PRIMARY KEY,
         start INTEGER NOT NULL, end INTEGER,
         start_km REAL, end_km REAL,
         start_level REAL, end_level REAL,
         ended_by TEXT NOT NULL DEFAULT '');
       CREATE TABLE charges (
         id INTEGER PRIMARY KEY,
         start INTEGER NOT NULL, end INTEGER,
         start_level REAL, end_level REAL,
         energy_kwh REAL NOT NULL DEFAULT 0,
         max_power_kw REAL,
         fast_charger INTEGER NOT NULL DEFAULT 0,
         cost_won REAL);
       CREATE TABLE samples (
         time INTEGER PRIMARY KEY,
         level REAL NOT NULL,
         odometer_km REAL);)",
    // 2: the price a charge's cost was reckoned at, so that a cost can be checked later.
    "ALTER TABLE charges ADD COLUMN price_won_per_kwh REAL;",
    // 3: the reads by start time (the newest, a month's) find their rows instead of reading
    // years of them; `id` breaks ties as the reads order them.
    "CREATE INDEX drives_by_start ON drives (start, id);"
    "CREATE INDEX charges_by_start ON charges (start, id);",
};
static_assert(std::size(migrations) == LogBook::schemaVersion);

constexpr const char* driveColumns =
    "id, start, end, start_km, end_km, start_level, end_level, ended_by";
constexpr const char* chargeColumns =
    "id, start, end, start_level, end_level, energy_kwh, max_power_kw, fast_charger, cost_won";

DriveRecord driveRow(const Statement& s) {
  DriveRecord d;
  d.id = s.integer(0);
  d.start = fromSeconds(s.integer(1));
  if (!s.isNull(2)) d.end = fromSeconds(s.integer(2));
  d.startKm = s.optionalReal(3);
  d.endKm = s.optionalReal(4);
  d.startLevel = s.optionalReal(5);
  d.endLevel = s.optionalReal(6);
  d.endedBy = s.text(7);
  return d;
}

ChargeRecord chargeRow(const Statement& s) {
  ChargeRecord c;
  c.id = s.integer(0);
  c.start = fromSeconds(s.integer(1));
  if (!s.isNull(2)) c.end = fromSeconds(s.integer(2));
  c.startLevel = s.optionalReal(3);
  c.endLevel = s.optionalReal(4);
  c.energyAddedKwh = s.real(5);
  c.maxPowerKw = s.optionalReal(6);
  c.fastCharger = s.integer(7) != 0;
  c.costWon = s.optionalReal(8);
  return c;
}

// SQLite creates a new file with the umask's mode; the logbook's is the owner's alone, and the
// write-ahead log and shared-memory files take their mode from it.
void createPrivately(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

void migrateLogBook(sql::Database& db, int target) {
  const auto version = db.scalar("PRAGMA user_version");
  if (version > LogBook::schemaVersion)
    throw SqliteError(1, "the file's schema version " + std::to_string(version) +
                             " is newer than this carwatch's " +
                             std::to_string(LogBook::schemaVersion));
  for (auto v = version; v < target; ++v) {
    sql::Transaction t(db);
    db.exec(migrations[v]);
    db.exec("PRAGMA user_version = " + std::to_string(v + 1));
    t.commit();
  }
}

struct LogBook::Statements {
  explicit Statements(sql::Database& db)
      : openDrive(db, "INSERT INTO drives (start, start_km, start_level) VALUES (?, ?, ?)"),
        closeDrive(db, "UPDATE drives SET end = ?, end_km = ?, end_level = ?, ended_by = ? "
                       "WHERE id = ?"),
        openCharge(db, "INSERT INTO charges (start, start_level, energy_kwh, max_power_kw, "
                       "fast_charger) VALUES (?, ?, ?, ?, ?)"),
        updateCharge(db, "UPDATE charges SET energy_kwh = ?, max_power_kw = ?, fast_charger = ? "
                         "WHERE id = ?"),
        closeCharge(db, "UPDATE charges SET end = ?, end_level = ?, energy_kwh = ?, "
                        "max_power_kw = ?, fast_charger = ?, cost_won = ?, "
                        "price_won_per_kwh = ? WHERE id = ?"),
        sample(db, "INSERT OR REPLACE INTO samples (time, level, odometer_km) VALUES (?, ?, ?)") {}
  Statement openDrive, closeDrive, openCharge, updateCharge, closeCharge, sample;
};

LogBook::LogBook(std::string path, std::optional<double> kwhPrice)
    : _path(std::move(path)), _kwhPrice(kwhPrice) {
  try {
    createPrivately(_path);
    _db = std::make_unique<sql::Database>(_path, false);
    // At the start, before the loop runs, another program's lock (a backup, `sqlite3` in a
    // shell) is waited out for a moment rather than put the logbook out of use for the run.
    _db->busyTimeout(1000);
    // A file that is not a database fails here, before anything is written to it.
    _db->scalar("PRAGMA user_version");
    if (_db->scalar("SELECT count(*) FROM pragma_journal_mode() WHERE journal_mode = 'wal'") == 0)
      _db->exec("PRAGMA journal_mode = WAL");
    // In WAL mode NORMAL keeps the file consistent through a crash or a power cut; only the
    // newest transactions may be lost to a power cut.
    _db->exec("PRAGMA synchronous = NORMAL; PRAGMA cache_size = -256");
    // After a checkpoint the write-ahead log is cut back to this instead of keeping the size of
    // its busiest moment (an export, a migration) for the rest of the run.
    _db->exec("PRAGMA journal_size_limit = 1048576");
    migrateLogBook(*_db);
    _sql = std::make_unique<Statements>(*_db);
    loadState();
    // From here on the loop runs: a write never waits for a lock (every timer and the chat
    // would wait behind it); a busy file keeps the readings for later instead.
    _db->busyTimeout(0);
  } catch (const std::exception& e) {
    _sql.reset();
    failed("cannot be opened", e.what(), true);
  }
}

LogBook::~LogBook() = default;

void LogBook::loadState() {
  Statement drive(*_db, std::string("SELECT ") + driveColumns +
                            " FROM drives WHERE end IS NULL ORDER BY id DESC LIMIT 1");
  if (drive.step()) {
    _state.drive = driveRow(drive);
    _state.driveCarried = true;
  }
  Statement charge(*_db, std::string("SELECT ") + chargeColumns +
                             " FROM charges WHERE end IS NULL ORDER BY id DESC LIMIT 1");
  if (charge.step()) {
    _state.charge = chargeRow(charge);
    _state.chargeCarried = true;
  }
  Statement sample(*_db, "SELECT time, level, odometer_km FROM samples ORDER BY time DESC LIMIT 1");
  if (sample.step())
    _state.lastSample = BatterySample{fromSeconds(sample.integer(0)), sample.real(1),
                                      sample.optionalReal(2)};
  // Where the car was last seen: the furthest odometer kept. An odometer never runs back, while
  // the clock may have (set back, or a sped-up run started again), so the newest sample by time
  // need not be the last position.
  Statement furthest(*_db, "SELECT time, level, odometer_km FROM samples "
                           "WHERE odometer_km IS NOT NULL ORDER BY odometer_km DESC LIMIT 1");
  if (furthest.step())
    _state.lastReading = ReadingMark{fromSeconds(furthest.integer(0)), furthest.real(1),
                                     furthest.optionalReal(2)};
}

void LogBook::failed(const char* kind, const std::string& what, bool outOfUse) {
  if (std::find(_kindsLogged.begin(), _kindsLogged.end(), kind) == _kindsLogged.end()) {
    _kindsLogged.emplace_back(kind);
    log::line("Error: logbook " + _path + " " + kind + " (" + what + ")" +
              (outOfUse ? "; the logbook rests until carwatch is restarted" : ""));
  }
  if (outOfUse) {
    _failed = true;
    _pending.clear();
    _sql.reset();
    _db.reset();
  }
}

bool LogBook::failureToTell() {
  if (!_failed || _failureTold) return false;
  _failureTold = true;
  return true;
}

void LogBook::record(const Json& reading, WallTime now, const WatcherVerdict& verdict) {
  if (!usable()) return;
  _lastChargeReading = chargeReadingOf(reading, now);
  // Readings kept while the file was busy go first, in their order and with their own times.
  if (writePending() && write(reading, now, verdict)) return;
  // Past the limit the newest readings are left out rather than the oldest, which hold what
  // began or ended first: the first reading written afterwards finds the gap, as after a stop.
  if (_pending.size() == maxPendingReadings) {
    failed("is busy for so long that readings are left out",
           std::to_string(maxPendingReadings) + " readings kept for it", false);
    return;
  }
  _pending.push_back({reading, now, verdict});
}

bool LogBook::writePending() {
  while (!_pending.empty()) {
    const PendingReading& p = _pending.front();
    if (!write(p.reading, p.time, p.verdict)) return false;
    _pending.pop_front();
  }
  return true;
}

bool LogBook::write(const Json& reading, WallTime now, const WatcherVerdict& verdict) {
  if (!usable()) return true;
  LogChanges changes = logChanges(_state, reading, now, verdict, _kwhPrice);
  try {
    if (!changes.empty()) store(changes);
  } catch (const SqliteError& e) {
    // The transaction rolled back: the file holds what it held, and the state is not advanced.
    // Another program holding a lock (a backup, a viewer) lets go again: the reading is written
    // from the same state with the next one.
    const bool busy = e.code() == SQLITE_BUSY || e.code() == SQLITE_LOCKED;
    failed(busy ? "is busy, written again with the next reading" : "cannot be written", e.what(),
           !busy);
    return !busy;
  } catch (const std::exception& e) {
    failed("cannot be written", e.what(), true);
    return true;
  }
  _state = applyChanges(std::move(_state), changes);
  return true;
}

void LogBook::store(LogChanges& c) {
  sql::Transaction t(*_db);
  auto& s = *_sql;
  for (const auto* closed : {&c.closeDrive, &c.lengthenDrive})
    if (*closed) {
      const auto& d = **closed;
      s.closeDrive.bind(1, seconds(*d.end)).bind(2, d.endKm).bind(3, d.endLevel)
          .bind(4, d.endedBy).bind(5, d.id).run();
    }
  if (c.openDrive) {
    const auto& d = *c.openDrive;
    s.openDrive.bind(1, seconds(d.start)).bind(2, d.startKm).bind(3, d.startLevel).run();
    c.openDrive->id = _db->lastInsertId();
  }
  if (c.updateCharge) {
    const auto& ch = *c.updateCharge;
    s.updateCharge.bind(1, ch.energyAddedKwh).bind(2, ch.maxPowerKw)
        .bind(3, std::int64_t{ch.fastCharger}).bind(4, ch.id).run();
  }
  if (c.closeCharge) {
    const auto& ch = *c.closeCharge;
    s.closeCharge.bind(1, seconds(*ch.end)).bind(2, ch.endLevel).bind(3, ch.energyAddedKwh)
        .bind(4, ch.maxPowerKw).bind(5, std::int64_t{ch.fastCharger}).bind(6, ch.costWon)
        .bind(7, ch.costWon ? _kwhPrice : std::nullopt).bind(8, ch.id).run();
  }
  if (c.openCharge) {
    const auto& ch = *c.openCharge;
    s.openCharge.bind(1, seconds(ch.start)).bind(2, ch.startLevel).bind(3, ch.energyAddedKwh)
        .bind(4, ch.maxPowerKw).bind(5, std::int64_t{ch.fastCharger}).run();
    c.openCharge->id = _db->lastInsertId();
  }
  if (c.distanceDrive) {
    const auto& d = *c.distanceDrive;
    s.openDrive.bind(1, seconds(d.start)).bind(2, d.startKm).bind(3, d.startLevel).run();
    s.closeDrive.bind(1, seconds(*d.end)).bind(2, d.endKm).bind(3, d.endLevel)
        .bind(4, d.endedBy).bind(5, _db->lastInsertId()).run();
  }
  if (c.sample)
    s.sample.bind(1, seconds(c.sample->time)).bind(2, c.sample->level)
        .bind(3, c.sample->odometerKm).run();
  t.commit();
}

template <typename Read>
auto LogBook::reading(Read read) -> std::optional<decltype(read())> {
  if (!usable()) return std::nullopt;
  try {
    return read();
  } catch (const std::exception& e) {
    failed("cannot be read", e.what(), false);
    return std::nullopt;
  }
}

// Both lists of one query's rows, newest first; `where` binds from parameter 1 on.
LogEntries LogBook::entries(const std::string& where, const std::string& limit,
                            const std::function<void(Statement&)>& bind) {
  LogEntries e;
  Statement d(*_db, std::string("SELECT ") + driveColumns + " FROM drives " + where +
                        " ORDER BY start DESC, id DESC " + limit);
  bind(d);
  while (d.step()) e.drives.push_back(driveRow(d));
  Statement c(*_db, std::string("SELECT ") + chargeColumns + " FROM charges " + where +
                        " ORDER BY start DESC, id DESC " + limit);
  bind(c);
  while (c.step()) e.charges.push_back(chargeRow(c));
  return e;
}

std::optional<LogEntries> LogBook::newest(int count) {
  return reading([&] {
    return entries("", "LIMIT ?", [&](Statement& s) { s.bind(1, std::int64_t{count}); });
  });
}

std::optional<LogEntries> LogBook::between(WallTime from, WallTime to) {
  return reading([&] {
    return entries("WHERE start >= ? AND start < ?", "", [&](Statement& s) {
      s.bind(1, seconds(from)).bind(2, seconds(to));
    });
  });
}

std::optional<std::vector<BatterySample>> LogBook::samples(WallTime from, WallTime to) {
  return reading([&] {
    std::vector<BatterySample> out;
    Statement s(*_db, "SELECT time, level, odometer_km FROM samples WHERE time >= ? AND time < ? "
                      "ORDER BY time");
    s.bind(1, seconds(from)).bind(2, seconds(to));
    while (s.step())
      out.push_back(BatterySample{fromSeconds(s.integer(0)), s.real(1), s.optionalReal(2)});
    return out;
  });
}

}  // namespace carwatch
