// carwatch's own costs, measured from inside one process:
//
//   carwatch_bench owner-api --url https://127.0.0.1:PORT [options]
//       TeslaApi::getVehicleData over HttpClient, each request a fresh connection with its TLS
//       handshake. The access token comes first from TeslaApi::refreshAccessToken (not measured).
//   carwatch_bench long-poll --url https://127.0.0.1:PORT [options]
//       TelegramBot::getUpdates answered at once with an empty result.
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
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "TeleService.h"
#include "TeslaApi.h"
#include "TeslaService.h"
#include "measure.h"
#include "platform/HttpClient.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/TelegramBot.h"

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

  const auto body = [&]() -> Task<> {
    if (kind == "owner-api") {
      co_await api.refreshAccessToken("bench-refresh-token-0123456789abcdef");
      co_await measureRequests(
          [&]() -> Task<bool> { co_return co_await api.getVehicleData() == "online"; }, warmup,
          requests, deadline, run, out);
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
                                          {"max-seconds", "1800"}}));
  }
  if (kind == "drive-tick" || kind == "sleep-tick") {
    return tickMode(kind, bench::Args(argc, argv, 2, {{"ticks", "200000"}, {"warmup", "1000"}}));
  }
  std::fprintf(stderr,
               "usage: %s owner-api|long-poll --url https://127.0.0.1:PORT [--requests N]\n"
               "          [--warmup W] [--samples K] [--max-seconds S]\n"
               "       %s drive-tick|sleep-tick [--ticks N] [--warmup W]\n",
               argv[0], argv[0]);
  return 2;
}
