// How the logbook answers after years of use: a commuter's five years (two drives a working day,
// one at weekends, a charge every other night, a battery sample a minute while driving and at
// every level a charge reaches) written to a fresh carwatch.db, then the reads behind "기록" and
// "이번달" (with their texts) timed with the file as this build keeps it, and again with the
// start-time indexes dropped, as the file was before they came. Also the write-ahead log's size
// after the bulk write, and after the logbook's next write has checkpointed it.
//   build/tests/logbook_years [DIR]      (DIR: where the file is made; default /tmp)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "logbook/LogBook.h"
#include "logbook/LogTexts.h"
#include "logbook/Sqlite.h"

using namespace carwatch;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int years = 5;
constexpr int runs = 300;

std::int64_t seconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

struct Counts {
  long drives = 0, charges = 0, samples = 0;
};

// Rows as the logbook writes them, straight into the tables (the logbook's own path writes one
// reading a transaction: years of them would take the benchmark hours).
Counts fill(const std::string& path, WallTime firstDay) {
  sql::Database db(path, false);
  db.exec("PRAGMA synchronous = OFF");
  sql::Statement drive(db, "INSERT INTO drives (start, end, start_km, end_km, start_level, "
                           "end_level, ended_by) VALUES (?, ?, ?, ?, ?, ?, 'locked')");
  sql::Statement charge(db, "INSERT INTO charges (start, end, start_level, end_level, "
                            "energy_kwh, max_power_kw, fast_charger, cost_won, "
                            "price_won_per_kwh) VALUES (?, ?, ?, ?, ?, 7.4, 0, ?, 250)");
  sql::Statement sample(db, "INSERT OR REPLACE INTO samples (time, level, odometer_km) "
                            "VALUES (?, ?, ?)");
  Counts n;
  double km = 12000, level = 80;
  sql::Transaction t(db);
  for (int day = 0; day < years * 365 + 1; ++day) {
    const WallTime midnight = firstDay + day * 24h;
    const bool weekend = (day % 7) >= 5;
    std::vector<std::pair<Micros, Micros>> trips;
    if (weekend)
      trips = {{11h, 90min}};
    else
      trips = {{8h + 5min, 40min}, {18h + 10min, 45min}};
    for (const auto& [at, length] : trips) {
      const WallTime start = midnight + at;
      const double distance = weekend ? 60 : 23.5;
      const double used = distance * 0.16;
      drive.reset();
      drive.bind(1, seconds(start));
      drive.bind(2, seconds(start + length));
      drive.bind(3, km);
      drive.bind(4, km + distance);
      drive.bind(5, level);
      drive.bind(6, level - used);
      drive.step();
      ++n.drives;
      const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(length).count();
      for (long m = 0; m <= minutes; ++m) {
        sample.reset();
        sample.bind(1, seconds(start + std::chrono::minutes(m)));
        sample.bind(2, level - used * m / minutes);
        sample.bind(3, km + distance * m / minutes);
        sample.step();
        ++n.samples;
      }
      km += distance;
      level -= used;
    }
    if (day % 2 == 1) {
      const WallTime start = midnight + 22h;
      const double from = level, to = 90;
      const double kwh = (to - from) * 0.75;
      charge.reset();
      charge.bind(1, seconds(start));
      charge.bind(2, seconds(start + std::chrono::minutes(static_cast<int>(kwh / 7.4 * 60))));
      charge.bind(3, from);
      charge.bind(4, to);
      charge.bind(5, kwh);
      charge.bind(6, kwh * 250);
      charge.step();
      ++n.charges;
      for (int l = static_cast<int>(from) + 1; l <= to; ++l) {
        sample.reset();
        sample.bind(1, seconds(start + std::chrono::minutes(static_cast<int>((l - from) * 6))));
        sample.bind(2, static_cast<double>(l));
        sample.bind(3, km);
        sample.step();
        ++n.samples;
      }
      level = to;
    }
  }
  t.commit();
  return n;
}

struct Timing {
  double medianMs = 0, maxMs = 0;
};

template <typename Read>
Timing time(Read read) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!read()) {
      std::fprintf(stderr, "a read failed\n");
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                           start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

long kib(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return ec ? 0 : static_cast<long>(size / 1024);
}

void report(const char* what, LogBook& book, WallTime now) {
  const Timing history = time([&] {
    const auto entries = book.newest(10);
    return entries && !historyText(*entries, now, std::nullopt, 250.0).empty();
  });
  const Month month = monthOf(now);
  const Timing thisMonth = time([&] {
    const auto entries = book.between(month.from, month.to);
    return entries && !monthText(month, *entries, 250.0).empty();
  });
  std::printf("%-28s 기록 %.3f ms (max %.3f)   이번달 %.3f ms (max %.3f)\n", what,
              history.medianMs, history.maxMs, thisMonth.medianMs, thisMonth.maxMs);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? argv[1] : "/tmp";
  const fs::path file = dir / ("carwatch-years-" + std::to_string(::getpid()) + ".db");
  const fs::path wal = file.string() + "-wal";
  const WallTime firstDay = fromLocal(2021, 12, 20, 0, 0, 0);
  const WallTime now = firstDay + (years * 365 + 1) * 24h - 1h;
  {
    // The service's connection stays open throughout, as it does for months: the write-ahead
    // log is never deleted by a last connection closing.
    LogBook book(file.string(), 250.0);  // creates the file at this build's schema
    if (!book.usable()) return 1;
    const Counts n = fill(file.string(), firstDay);
    std::printf("%d years: %ld drives, %ld charges, %ld samples; file %ld KiB\n", years,
                n.drives, n.charges, n.samples, kib(file));
    std::printf("write-ahead log after writing them in one go: %ld KiB\n", kib(wal));
    // The logbook's next writes restart the checkpointed log, which it holds to its limit.
    for (const double level : {55.0, 56.0})
      book.record(Json::parse("{\"charge_state\":{\"battery_level\":" + std::to_string(level) +
                              ",\"charging_state\":\"Stopped\"}}"),
                  now, WatcherVerdict{});
    std::printf("write-ahead log after the logbook's next writes: %ld KiB\n", kib(wal));
    report("with the start-time indexes", book, now);
  }
  {
    sql::Database db(file.string(), false);
    db.exec("DROP INDEX drives_by_start; DROP INDEX charges_by_start");
  }
  {
    LogBook book(file.string(), 250.0);  // schema version unchanged: the indexes stay away
    report("without them (as before)", book, now);
  }
  fs::remove(file);
  fs::remove(wal);
  fs::remove(file.string() + "-shm");
  return 0;
}
