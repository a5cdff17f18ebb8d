// The logbook on a real database file: its mode and journal, the migration from the first
// schema, a process killed in the middle of a drive and of a charge, and the failures that must
// never cost a notice or damage what was stored (a corrupt file, a read-only directory, a file
// that cannot grow).

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/Emulation.h"
#include "logbook/LogBook.h"
#include "logbook/LogTexts.h"
#include "logbook/Sqlite.h"
#include "platform/Log.h"
#include "platform/Timers.h"
#include "support/MonitorFakes.h"

namespace carwatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const WallTime t0 = WallTime(std::chrono::seconds(1'790'000'000));

Json driving(double miles, int level) {
  return Json{{"drive_state", {{"shift_state", "D"}, {"power", 30}}},
              {"vehicle_state", {{"locked", false}, {"odometer", miles}}},
              {"charge_state", {{"battery_level", level}}}};
}
Json parked(double miles, int level) {
  return Json{{"drive_state", {{"shift_state", nullptr}, {"power", 0}}},
              {"vehicle_state", {{"locked", true}, {"odometer", miles}}},
              {"charge_state", {{"battery_level", level}}}};
}
Json charging(double kwh, int level, const char* state = "Charging") {
  return Json{{"charge_state",
               {{"charging_state", state}, {"battery_level", level},
                {"charge_energy_added", kwh}, {"charger_power", 11}}}};
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::int64_t count(const fs::path& db, const std::string& sql) {
  sql::Database d(db.string(), false);
  return d.scalar(sql);
}

class LogBookFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "carwatch-logbook-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
    db = dir / "carwatch.db";
    _previous = log::setSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override {
    log::setSink(std::move(_previous));
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir);
  }

  // A drive from 100 to 110 miles and a charge of 12.5 kWh, closed.
  void recordADay(LogBook& book) {
    book.record(driving(100, 80), t0, {.driving = true});
    book.record(driving(105, 78), t0 + 2min, {.driving = true});
    book.record(parked(110, 76), t0 + 20min, {.driveEnded = DriveEnd::Locked});
    book.record(charging(3, 76), t0 + 1h, {.charging = true});
    book.record(charging(12.5, 90, "Complete"), t0 + 3h, {});
  }

  fs::path dir, db;
  std::vector<std::string> lines;

 private:
  log::Sink _previous;
};

// Runs `body` in a child process without root's powers (root ignores a directory's mode), and
// gives its exit status; as an ordinary user, in a child all the same.
int withoutPrivileges(const fs::path& owned, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0) {
      for (const auto& entry : fs::recursive_directory_iterator(owned))
        (void)::chown(entry.path().c_str(), 65534, 65534);
      (void)::chown(owned.c_str(), 65534, 65534);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// A new file is the owner's alone, in WAL mode, at the current schema version; each reading's
// changes are one transaction and a reading that changes nothing writes nothing.
TEST_F(LogBookFile, NewFileAndItsTransactions) {
  {
    LogBook book(db.string(), 200);
    ASSERT_TRUE(book.usable());
    EXPECT_EQ(fs::status(db).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    recordADay(book);
    const auto walBefore = fs::file_size(dir / "carwatch.db-wal");
    book.record(charging(12.5, 90, "Complete"), t0 + 4h, {});  // the same as the last sample
    EXPECT_EQ(fs::file_size(dir / "carwatch.db-wal"), walBefore);
    EXPECT_FALSE(book.failureToTell());
    const auto entries = book.newest(10);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->drives.size(), 1u);
    EXPECT_NEAR(*driveKm(entries->drives[0]), 10 * kmPerMile, 1e-9);
    EXPECT_EQ(entries->drives[0].endedBy, "locked");
    ASSERT_EQ(entries->charges.size(), 1u);
    EXPECT_EQ(entries->charges[0].costWon, 2500);
  }
  EXPECT_EQ(count(db, "PRAGMA user_version"), LogBook::schemaVersion);
  sql::Database d(db.string(), false);
  sql::Statement mode(d, "PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.text(0), "wal");
  EXPECT_TRUE(lines.empty());
}

// A file of the first schema is brought forward at open, its rows kept.
TEST_F(LogBookFile, MigrationFromTheFirstVersion) {
  {
    sql::Database d(db.string(), true);
    migrateLogBook(d, 1);
    d.exec("INSERT INTO charges (start, end, energy_kwh, cost_won) VALUES (10, 20, 7.5, 1500)");
    EXPECT_EQ(d.scalar("PRAGMA user_version"), 1);
  }
  LogBook book(db.string(), std::nullopt);
  ASSERT_TRUE(book.usable());
  EXPECT_EQ(count(db, "PRAGMA user_version"), LogBook::schemaVersion);
  EXPECT_EQ(count(db, "SELECT count(*) FROM charges WHERE energy_kwh = 7.5 AND cost_won = 1500 "
                      "AND price_won_per_kwh IS NULL"),
            1);
  // A file from a newer carwatch is left alone.
  { sql::Database(db.string(), false).exec("PRAGMA user_version = 9"); }
  LogBook newer(db.string(), std::nullopt);
  EXPECT_FALSE(newer.usable());
  EXPECT_EQ(count(db, "PRAGMA user_version"), 9);
}

// Years of drives and charges: a file of the second schema gains the start-time indexes, and the
// reads of the newest rows and of a month find their rows through them instead of reading all.
TEST_F(LogBookFile, ReadsByStartTimeUseAnIndexFromTheThirdVersionOn) {
  {
    sql::Database d(db.string(), true);
    migrateLogBook(d, 2);
    d.exec("INSERT INTO drives (start, end) VALUES (10, 20)");
  }
  { LogBook book(db.string(), std::nullopt); }
  EXPECT_EQ(count(db, "PRAGMA user_version"), 3);
  EXPECT_EQ(count(db, "SELECT count(*) FROM drives WHERE start = 10 AND end = 20"), 1);
  sql::Database d(db.string(), false);
  for (const char* table : {"drives", "charges"}) {
    for (const std::string where : {"", "WHERE start >= 0 AND start < 100 "}) {
      sql::Statement plan(d, "EXPLAIN QUERY PLAN SELECT * FROM " + std::string(table) + " " +
                                 where + "ORDER BY start DESC, id DESC LIMIT 10");
      std::string text;
      while (plan.step()) text += plan.text(3) + "; ";
      EXPECT_NE(text.find("USING INDEX " + std::string(table) + "_by_start"), std::string::npos)
          << text;
      EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
    }
  }
}

// Killed (SIGKILL) while writing in the middle of a drive and of a charge: the open rows are in
// the file, and the readings after the restart continue or close them, never twice.
TEST_F(LogBookFile, KilledInTheMiddleOfADriveAndACharge) {
  if (test::underEmulation()) GTEST_SKIP() << "a forked copy of an emulated test can hang";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    LogBook book(db.string(), 100);
    book.record(driving(100, 80), t0, {.driving = true, .charging = false});
    book.record(charging(0.5, 80), t0 + 5s, {.driving = true, .charging = true});
    (void)::write(ready[1], "x", 1);
    // Writes on and on until the kill comes, at whatever point of a transaction.
    for (int i = 1;; ++i)
      book.record(charging(0.5 + i * 0.01, 80), t0 + 5s + i * 1min,
                  {.driving = true, .charging = true});
  }
  char x;
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  ::usleep(50'000);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  {
    // The first readings after the restart: the watcher takes the drive up again and it ends;
    // the charge is found complete.
    LogBook book(db.string(), 100);
    ASSERT_TRUE(book.usable());
    ASSERT_TRUE(book.state().drive);
    EXPECT_TRUE(book.state().driveCarried);
    ASSERT_TRUE(book.state().charge);
    const double energyAtKill = book.state().charge->energyAddedKwh;
    EXPECT_GE(energyAtKill, 0.5);
    book.record(driving(104, 78), t0 + 1h, {.driving = true});
    EXPECT_FALSE(book.state().driveCarried);
    book.record(parked(108, 77), t0 + 2h, {.driveEnded = DriveEnd::Locked});
    book.record(charging(0, 77, "Disconnected"), t0 + 2h + 5s, {});
    const auto e = book.newest(10);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->drives.size(), 1u);
    EXPECT_EQ(e->drives[0].start, t0);
    EXPECT_NEAR(*driveKm(e->drives[0]), 8 * kmPerMile, 1e-9);
    ASSERT_EQ(e->charges.size(), 1u);
    EXPECT_EQ(e->charges[0].energyAddedKwh, energyAtKill);  // the largest seen, kept
    EXPECT_EQ(e->charges[0].end, t0 + 2h + 5s);
  }
  EXPECT_EQ(count(db, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"),
            1);
}

// A drive that ended while the process was down is closed by the first reading, parked.
TEST_F(LogBookFile, DriveClosedByTheFirstReadingAfterARestart) {
  { LogBook(db.string(), std::nullopt).record(driving(100, 80), t0, {.driving = true}); }
  LogBook book(db.string(), std::nullopt);
  book.record(parked(103, 79), t0 + 10min, {});
  const auto e = book.newest(10);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->drives.size(), 1u);
  EXPECT_EQ(e->drives[0].end, t0 + 10min);
  EXPECT_EQ(e->drives[0].endedBy, "locked");
}

// A file that is not a database: out of use, one line, told once, the file untouched.
TEST_F(LogBookFile, CorruptFile) {
  const std::string garbage(8192, '\x5a');
  std::ofstream(db, std::ios::binary) << garbage;
  LogBook book(db.string(), std::nullopt);
  EXPECT_FALSE(book.usable());
  EXPECT_TRUE(book.failureToTell());
  EXPECT_FALSE(book.failureToTell());
  recordADay(book);
  EXPECT_FALSE(book.newest(10));
  EXPECT_EQ(slurp(db), garbage);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Error: logbook ")) << lines[0];
}

// A directory carwatch may not write: a new file cannot be made, and an existing one cannot be
// written, and what it holds stays.
TEST_F(LogBookFile, ReadOnlyDirectory) {
  if (test::underEmulation()) GTEST_SKIP() << "a forked copy of an emulated test can hang";
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec |
                           fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(withoutPrivileges(dir, [&] {
              LogBook book(db.string(), std::nullopt);
              return !book.usable() && book.failureToTell() && !fs::exists(db) ? 0 : 1;
            }),
            0);

  fs::permissions(dir, fs::perms::owner_all);
  {
    LogBook book(db.string(), std::nullopt);
    recordADay(book);
  }
  const auto sizeBefore = fs::file_size(db);
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(withoutPrivileges(dir, [&] {
              LogBook book(db.string(), std::nullopt);
              book.record(driving(200, 50), t0 + 24h, {.driving = true});
              return book.failureToTell() && !book.usable() ? 0 : 1;
            }),
            0);
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_EQ(fs::file_size(db), sizeBefore);
  EXPECT_EQ(count(db, "SELECT count(*) FROM drives"), 1);
}

// A file that cannot grow (a full disk, played by the file size limit): the failing write rolls
// back, the logbook rests, and everything stored before is intact.
TEST_F(LogBookFile, FileThatCannotGrow) {
  LogBook book(db.string(), std::nullopt);
  recordADay(book);
  book.record(parked(110, 50), t0 + 5h, {});  // fills the WAL's first pages
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  const rlimit tight{static_cast<rlim_t>(fs::file_size(dir / "carwatch.db-wal")), old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  int written = 0;
  for (; written < 2000 && book.usable(); ++written)
    book.record(parked(110, 50 + written % 2), t0 + 6h + written * 1min, {});
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_FALSE(book.usable());
  EXPECT_TRUE(book.failureToTell());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Error: logbook"); }),
            1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"),
            1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM drives WHERE end IS NOT NULL"), 1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM charges WHERE end IS NOT NULL"), 1);
}

// Another program holding the write lock (a backup, a viewer): the logbook stays in use, and the
// next reading writes what the busy one would have, at its own time; the drive's distance counts
// from the last reading written.
TEST_F(LogBookFile, BusyFileIsWrittenWithTheNextReading) {
  LogBook book(db.string(), std::nullopt);
  book.record(parked(100, 80), t0, {});
  {
    sql::Database other(db.string(), false);
    other.exec("BEGIN IMMEDIATE");
    book.record(driving(101, 79), t0 + 1min, {.driving = true});
    EXPECT_TRUE(book.usable());
    EXPECT_FALSE(book.failureToTell());
    other.exec("COMMIT");
  }
  EXPECT_EQ(count(db, "SELECT count(*) FROM drives"), 0);
  book.record(driving(105, 78), t0 + 2min, {.driving = true});
  book.record(parked(110, 76), t0 + 20min, {.driveEnded = DriveEnd::Locked});
  EXPECT_TRUE(book.usable());
  EXPECT_FALSE(book.failureToTell());
  const auto rows = book.newest(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->drives.size(), 1u);
  EXPECT_EQ(rows->drives[0].start, t0 + 1min);
  EXPECT_DOUBLE_EQ(*rows->drives[0].startKm, 100 * kmPerMile);
  EXPECT_DOUBLE_EQ(*rows->drives[0].endKm, 110 * kmPerMile);
  EXPECT_EQ(rows->drives[0].endedBy, "locked");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Error: logbook ")) << lines[0];
  EXPECT_EQ(lines[0].find("rests"), std::string::npos) << lines[0];
}

// `sqlite3` in a shell holds the write lock while a drive ends: no write waits for it, so the
// loop's timers keep their pace (a reading every tick here); once the test lets go, the next
// reading writes every reading kept meanwhile, in order and at its own time, and the drive is
// kept as it ended.
TEST_F(LogBookFile, BusyFileNeverStallsTheLoop) {
  LogBook book(db.string(), std::nullopt);
  sql::Database other(db.string(), false);
  // Readings 5 s apart in the car's time: driving from 0 to 9, parked and locked from 10 on; the
  // lock is taken before reading 3 and let go after reading 30.
  const auto readingAt = [](int i) {
    return i < 10 ? driving(100 + i, 80 - i / 3) : parked(110, 76);
  };
  const auto verdictAt = [](int i) {
    return i < 10 ? WatcherVerdict{.driving = true, .charging = false, .driveEnded = {}}
                  : WatcherVerdict{.driving = false, .charging = false,
                                   .driveEnded = i == 10 ? std::optional(DriveEnd::Locked)
                                                         : std::nullopt};
  };
  asio::io_context io;
  int tick = 0;
  std::vector<Micros> gaps;
  Clock::time_point last = Clock::now();
  PeriodicTimer::start(
      io.get_executor(), 20ms,
      [&](PeriodicTimer& timer) -> Task<> {
        const Clock::time_point now = Clock::now();
        gaps.push_back(now - last);
        last = now;
        if (tick == 3) other.exec("BEGIN IMMEDIATE");
        book.record(readingAt(tick), t0 + tick * 5s, verdictAt(tick));
        if (tick == 10) EXPECT_EQ(count(db, "SELECT count(*) FROM drives"), 1);  // only its start
        if (tick == 30) other.exec("COMMIT");
        if (++tick == 35) timer.cancel();
        co_return;
      },
      "readings");
  io.run();
  ASSERT_EQ(tick, 35);
  // A second's busy wait per write would stretch these to a second and more.
  EXPECT_LT(*std::max_element(gaps.begin(), gaps.end()), Micros(500ms));
  EXPECT_TRUE(book.usable());
  const auto rows = book.newest(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->drives.size(), 1u);
  const DriveRecord& d = rows->drives[0];
  EXPECT_EQ(d.start, t0);
  EXPECT_EQ(d.end, t0 + 50s);
  EXPECT_DOUBLE_EQ(*d.endKm, 110 * kmPerMile);
  EXPECT_EQ(d.endedBy, "locked");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Error: logbook "); }),
            1);
}

// Busy for longer than the readings kept for it: the newest are left out (logged once), never
// the oldest, so the drive that ended first is kept as it ended.
TEST_F(LogBookFile, BusyForLongKeepsTheOldestReadings) {
  LogBook book(db.string(), std::nullopt);
  sql::Database other(db.string(), false);
  other.exec("BEGIN IMMEDIATE");
  book.record(driving(100, 80), t0, {.driving = true});
  book.record(parked(110, 76), t0 + 20min, {.driveEnded = DriveEnd::Locked});
  for (int i = 1; i <= 200; ++i) book.record(parked(110, 76), t0 + 20min + i * 1min, {});
  other.exec("COMMIT");
  book.record(parked(110, 76), t0 + 5h, {});
  const auto rows = book.newest(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->drives.size(), 1u);
  EXPECT_EQ(rows->drives[0].start, t0);
  EXPECT_EQ(rows->drives[0].end, t0 + 20min);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("left out") != l.npos; }),
            1);
  EXPECT_TRUE(book.usable());
}

// An errand between two readings that no reading saw: one row marked as seen by its distance.
TEST_F(LogBookFile, DistanceBetweenReadingsIsADrive) {
  LogBook book(db.string(), std::nullopt);
  book.record(parked(100, 80), t0, {});
  book.record(parked(112.5, 77), t0 + 40min, {});
  const auto rows = book.newest(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->drives.size(), 1u);
  const DriveRecord& d = rows->drives[0];
  EXPECT_EQ(d.start, t0);
  EXPECT_EQ(d.end, t0 + 40min);
  EXPECT_NEAR(*d.endKm - *d.startKm, 12.5 * kmPerMile, 1e-9);
  EXPECT_EQ(d.endedBy, "distance");
}

}  // namespace
}  // namespace carwatch
