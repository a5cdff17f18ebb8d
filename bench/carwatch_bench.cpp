// carwatch's own costs, measured from inside one process:
//
//   carwatch_bench owner-api --url https://127.0.0.1:PORT [options]
//       TeslaApi::getVehicleData over HttpClient, each request a fresh connection with its TLS
//       handshake. The access token comes first from TeslaApi::refreshAccessToken (not measured).
//       With --logbook FILE, every answer is followed by a reading handed to a logbook kept in
//       FILE, as a commuter's car would give them (drives, charges, samples that move): the
//       resident cost of the logbook beside the requests.
//   carwatch_bench long-poll --url https://127.0.0.1:PORT [options]
//       TelegramBot::getUpdates answered at once with an empty result.
//   carwatch_bench logbook-year --logbook FILE [--days N]
//       A commuter's year kept in a new logbook FILE, as the owner API's watcher reads it: each
//       day two 30-minute drives read every 5 seconds, a window of 13 readings after each, a charge
//       seen in the evening window and ended at the next morning's wake, four more wakes that
//       change nothing. Reports the file's size and the time per reading.
//   carwatch_bench drive-tick|sleep-tick [--ticks N]
//       TeslaService::checkDriveState / checkSleepState with fake collaborators, no network, in
//       the steady state (nothing changes, so no notice goes out). Log lines take the production
//       path (standard output, flushed per line), sent to /dev/null.
//
// The HTTP client is built as production builds it, HttpClient::defaultOptions(): the CA bundle
// comes from SSL_CERT_FILE. The opens of that file are counted.
//
// Prints one JSON line of results (see measure.h).

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "bot/TeleService.h"
#include "logbook/LogBook.h"
#include "measure.h"
#include "monitor/TeslaService.h"
#include "platform/HttpClient.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/TelegramBot.h"
#include "vehicle/TeslaApi.h"

namespace {

using namespace carwatch;

// ---- Requests over HTTPS --------------------------------------------------------------------

struct Outcome {
  long done = 0;
  long failures = 0;
  std::string firstFailure;
};

// Runs `one` (a request that says whether it got the expected answer) `warmup` times, then
// `requests` times under measurement, bounded by `deadline`.
template <typename One>
Task<> measureRequests(One one, long warmup, long requests,
                       std::chrono::steady_clock::time_point deadline, bench::RequestRun& run,
                       Outcome& out) {
  for (long i = 0; i < warmup; ++i)
    if (!co_await one()) ++out.failures;
  run.startMeasuring();
  while (out.done < requests && std::chrono::steady_clock::now() < deadline) {
    if (!co_await one()) ++out.failures;
    run.after(++out.done);
  }
}

// The n-th reading of a commuter's car, one a minute: cycles of 100 with a 30-minute drive, then
// a 30-minute charge, then parked. Each one moves the level or the odometer, so each is written.
void feedLogBook(LogBook& book, long n) {
  const long phase = n % 100;
  const double miles = 10000 + static_cast<double>(n) * 0.2;
  const int level = 50 + static_cast<int>(phase % 40);
  const bool driving = phase < 30, charging = phase >= 31 && phase < 61;
  const Json reading = {
      {"drive_state", {{"shift_state", driving ? Json("D") : Json(nullptr)}, {"power", 0}}},
      {"vehicle_state", {{"locked", !driving}, {"odometer", miles}}},
      {"charge_state",
       {{"battery_level", level},
        {"charging_state", charging ? "Charging" : "Complete"},
        {"charge_energy_added", charging ? static_cast<double>(phase - 30) * 0.3 : 0.0},
        {"charger_power", 11}}}};
  const WallTime at = WallTime(std::chrono::seconds(1'790'000'000)) + std::chrono::minutes(n);
  book.record(reading, at,
              {.driving = driving,
               .charging = charging,
               .driveEnded = phase == 30 ? std::optional(DriveEnd::Locked) : std::nullopt});
}

int logBookYear(const bench::Args& args) {
  using namespace std::chrono_literals;
  const std::string path = args.str("logbook");
  const long days = args.num("days");
  LogBook book(path, 200.0);
  if (!book.usable()) return 1;
  double miles = 10000, level = 80, energy = 0;
  bool driving = false, charging = false;
  long readings = 0;
  const auto read = [&](WallTime at, const char* gear, const char* chargingState,
                        std::optional<DriveEnd> ended = std::nullopt) {
    const Json reading = {
        {"drive_state", {{"shift_state", gear ? Json(gear) : Json(nullptr)}, {"power", 0}}},
        {"vehicle_state", {{"locked", !gear}, {"odometer", miles}}},
        {"charge_state",
         {{"battery_level", static_cast<int>(level)},
          {"charging_state", chargingState},
          {"charge_energy_added", energy},
          {"charger_power", charging ? 7 : 0}}}};
    book.record(reading, at, {.driving = driving, .charging = charging, .driveEnded = ended});
    ++readings;
  };
  const auto window = [&](WallTime at, const char* chargingState) {
    for (int i = 0; i < 13; ++i) read(at + i * 5s, nullptr, chargingState);
  };
  const auto drive = [&](WallTime at) {
    driving = true;
    for (int i = 0; i < 360; ++i) {
      miles += 0.04;  // about 29 mph
      level -= 0.03;
      read(at + i * 5s, "D", "Disconnected");
    }
    driving = false;
    read(at + 30min, nullptr, "Disconnected", DriveEnd::Locked);
    window(at + 30min + 5s, "Disconnected");
  };
  const bench::Cpu cpu0 = bench::cpuNow();
  const WallTime first = WallTime(std::chrono::seconds(1'767'225'600));  // 2026-01-01 UTC
  for (long d = 0; d < days; ++d) {
    const WallTime day = first + d * 24h;
    if (charging) {  // the night's charge, found complete at the morning's wake
      charging = false;
      energy = 14.4;
      level = 80;
      read(day + 7h, nullptr, "Complete");
    }
    window(day + 7h + 1min, "Complete");
    drive(day + 7h + 30min);
    for (int h : {10, 13, 15, 17}) window(day + h * 1h, "Disconnected");
    drive(day + 18h);
    // Plugged in after parking: the window sees the charge start and its first minute.
    charging = true;
    energy = 0;
    for (int i = 0; i < 13; ++i) {
      energy += 0.01;
      level += 0.01;
      read(day + 18h + 32min + i * 5s, nullptr, "Charging");
    }
  }
  const bench::Cpu cpu = bench::cpuNow();
  std::uintmax_t bytes = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path + suffix, ec);
    if (!ec) bytes += size;
  }
  bench::Report r;
  r.add("kind", "logbook-year");
  r.add("days", days);
  r.add("readings", readings);
  r.add("file_bytes", static_cast<long long>(bytes));
  r.add("cpu_us_per_reading", (cpu.total() - cpu0.total()) * 1e6 / static_cast<double>(readings));
  std::printf("%s\n", r.json().c_str());
  return 0;
}

int requestMode(const std::string& kind, const bench::Args& args) {
  const std::string base = args.str("url");
  if (!base.starts_with("https://127.0.0.1:")) {
    std::fprintf(stderr, "need --url https://127.0.0.1:PORT\n");
    return 2;
  }
  const long requests = args.num("requests");
  const long warmup = args.num("warmup");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(args.num("max-seconds"));
  const char* caEnv = std::getenv("SSL_CERT_FILE");
  const std::string ca = caEnv ? caEnv : "";

  // Failures are logged; keep them off the results line.
  std::string firstLogLine;
  log::setSink([&](std::string_view line) {
    if (firstLogLine.empty()) firstLogLine = line;
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });

  bench::RequestRun run(ca, requests, args.num("samples"));
  Outcome out;
  asio::io_context io;
  HttpClient http(io.get_executor(), HttpClient::defaultOptions());
  TeslaApi api(http, base, base);
  TelegramBot bot(http, base, "123456:bench-bot-token");
  std::unique_ptr<LogBook> book;
  if (!args.str("logbook").empty()) {
    book = std::make_unique<LogBook>(args.str("logbook"), 200.0);
    if (!book->usable()) return 1;
  }
  long readings = 0;

  const auto body = [&]() -> Task<> {
    if (kind == "owner-api") {
      co_await api.refreshAccessToken("bench-refresh-token-0123456789abcdef");
      co_await measureRequests(
          [&]() -> Task<bool> {
            const bool ok = co_await api.getVehicleData() == "online";
            if (book) feedLogBook(*book, readings++);
            co_return ok;
          },
          warmup, requests, deadline, run, out);
    } else {
      co_await measureRequests(
          [&]() -> Task<bool> {
            const BotResult r = co_await bot.getUpdates(0);
            if (!r.ok && out.firstFailure.empty()) out.firstFailure = r.description;
            co_return r.ok && r.result.is_array() && r.result.empty();
          },
          warmup, requests, deadline, run, out);
    }
  };
  asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();

  bench::Report r;
  r.add("client", "carwatch");
  r.add("kind", kind);
  r.add("warmup", warmup);
  run.finish(r, out.done, out.failures);
  r.add("stopped_early", out.done < requests);
  if (out.failures > 0)
    r.add("first_error", out.firstFailure.empty() ? firstLogLine : out.firstFailure);
  std::printf("%s\n", r.json().c_str());
  return out.failures == 0 && out.done == requests ? 0 : 1;
}

// ---- Watcher ticks --------------------------------------------------------------------------

// A parked, locked car, not charging: the steady state of the drive and charge watcher.
const char* const kReading = R"({
  "id": 1492931520123456, "vehicle_id": 1350141234, "state": "online",
  "drive_state": {"gps_as_of": 1715331600, "heading": 181, "latitude": 37.5, "longitude": 127.0,
                  "power": 0, "shift_state": null, "speed": null, "timestamp": 1715331600000},
  "charge_state": {"battery_level": 78, "battery_range": 231.4, "charge_energy_added": 12.5,
                   "charge_limit_soc": 80, "charging_state": "Disconnected",
                   "charger_power": 0, "time_to_full_charge": 0.0, "timestamp": 1715331600000},
  "vehicle_state": {"locked": true, "odometer": 12345.6, "sentry_mode": false,
                    "tpms_pressure_fl": 2.9, "tpms_pressure_fr": 2.9, "tpms_pressure_rl": 2.9,
                    "tpms_pressure_rr": 2.9, "timestamp": 1715331600000},
  "climate_state": {"inside_temp": 21.5, "outside_temp": 18.0, "is_climate_on": false}
})";

class BenchTeslaApi : public TeslaApi {
 public:
  BenchTeslaApi() : _reading(*json::parse(kReading)) {}
  Task<RefreshResult> refreshAccessToken(std::string) override {
    co_return RefreshResult{RefreshOutcome::Done, std::nullopt};
  }
  Task<std::string> getVehicleData() override { co_return "online"; }
  Task<Json> getStatus() override { co_return _reading; }
  Task<> awake() override { co_return; }

 private:
  Json _reading;
};

class BenchTeleService : public TeleService {
 public:
  long sent = 0;
  Task<> init() override { co_return; }
  Task<> sendMessage(std::string) override {
    ++sent;
    co_return;
  }
};

int tickMode(const std::string& kind, const bench::Args& args) {
  const long ticks = args.num("ticks");
  const long warmup = args.num("warmup");
  // Results go to the real standard output; the log's lines to /dev/null.
  const int resultsFd = dup(STDOUT_FILENO);
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::fflush(stdout);
  dup2(devnull, STDOUT_FILENO);
  close(devnull);

  const bench::Memory start = bench::memoryNow();
  asio::io_context io;
  auto fakeTele = std::make_unique<BenchTeleService>();
  BenchTeleService* tele = fakeTele.get();
  TeslaService service(io.get_executor(), std::make_unique<BenchTeslaApi>(), std::move(fakeTele),
                       "bench-refresh-token");
  // The state in which a tick reads and compares but nothing changes.
  service.isAwake = true;
  service.isDriving = false;
  service.isCharging = false;

  const bool drive = kind == "drive-tick";
  bench::Cpu cpu0;
  bench::Memory afterWarmup;
  long long heapAfterWarmup = 0;
  const auto body = [&]() -> Task<> {
    for (long i = 0; i < warmup + ticks; ++i) {
      if (i == warmup) {
        afterWarmup = bench::memoryNow();
        heapAfterWarmup = bench::heapInUse();
        cpu0 = bench::cpuNow();
      }
      if (drive) {
        // Keep the check window open; past 12 ticks it would close.
        service.isDriveCheckPaused = false;
        service.driveCheckCount = 0;
        co_await service.checkDriveState();
      } else {
        co_await service.checkSleepState();
      }
    }
  };
  asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  const bench::Cpu cpu = bench::cpuNow();
  const bench::Memory end = bench::memoryNow();

  bench::Report r;
  r.add("client", "carwatch");
  r.add("kind", kind);
  r.add("warmup", warmup);
  r.add("ticks", ticks);
  r.add("cpu_us_per_tick", (cpu.total() - cpu0.total()) * 1e6 / static_cast<double>(ticks));
  r.add("user_us_per_tick", (cpu.user - cpu0.user) * 1e6 / static_cast<double>(ticks));
  r.add("sys_us_per_tick", (cpu.sys - cpu0.sys) * 1e6 / static_cast<double>(ticks));
  r.add("notices_sent", tele->sent);
  r.add("rss_kib_start", start.rssKiB);
  r.add("rss_kib_after_warmup", afterWarmup.rssKiB);
  r.add("rss_kib_end", end.rssKiB);
  r.add("heap_bytes_after_warmup", heapAfterWarmup);
  r.add("heap_bytes_end", bench::heapInUse());
  const std::string line = r.json() + "\n";
  if (write(resultsFd, line.data(), line.size()) < 0) return 1;
  close(resultsFd);
  // Steady state means no notice: one would mean the scenario is not what it claims.
  return tele->sent == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc >= 2 ? argv[1] : "";
  if (kind == "owner-api" || kind == "long-poll") {
    return requestMode(kind, bench::Args(argc, argv, 2,
                                         {{"url", ""},
                                          {"requests", "1000"},
                                          {"warmup", "20"},
                                          {"samples", "20"},
                                          {"max-seconds", "1800"},
                                          {"logbook", ""}}));
  }
  if (kind == "logbook-year")
    return logBookYear(bench::Args(argc, argv, 2, {{"logbook", "carwatch.db"}, {"days", "365"}}));
  if (kind == "drive-tick" || kind == "sleep-tick") {
    return tickMode(kind, bench::Args(argc, argv, 2, {{"ticks", "200000"}, {"warmup", "1000"}}));
  }
  std::fprintf(stderr,
               "usage: %s owner-api|long-poll --url https://127.0.0.1:PORT [--requests N]\n"
               "          [--warmup W] [--samples K] [--max-seconds S] [--logbook FILE]\n"
               "       %s drive-tick|sleep-tick [--ticks N] [--warmup W]\n",
               argv[0], argv[0]);
  return 2;
}
