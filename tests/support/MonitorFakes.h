#pragma once
// Fakes of the monitor's two collaborators and a fixture that runs a `TeslaService` on a private
// event loop in virtual time: nothing waits for real time, a test advances the manual clock and
// the loop runs whatever has become due.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "monitor/TeslaService.h"
#include "platform/Clock.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/TelegramBot.h"  // TeleService's inline default constructor needs it complete
#include "platform/Timers.h"

namespace carwatch::test {

using namespace std::chrono_literals;

// Answers from scripts, taken in call order; when a script runs dry the fallback answers.
class FakeTeslaApi : public TeslaApi {
 public:
  static constexpr const char* vin = "5YJ3E1EA7KF000001";
  FakeTeslaApi() { setWatchedVin(vin); }

  std::deque<std::string> states;
  std::string stateFallback = "offline";
  Micros stateLatency{0};

  std::deque<Json> readings;
  Json readingFallback = nullptr;
  Micros statusLatency{0};

  int stateRequests = 0;
  int statusRequests = 0;
  int awakeRequests = 0;

  std::vector<std::string> refreshes;  // the refresh token of each refresh, in call order
  std::vector<Micros> refreshTimes;    // since the manual clock was installed
  Micros refreshLatency{0};
  std::deque<RefreshOutcome> refreshOutcomes;
  RefreshOutcome refreshFallback = RefreshOutcome::Done;
  // A refresh that works gives an access token living this long (expires_in), when set.
  std::optional<Micros> refreshLifetime;
  // A refresh that works on a rotating road hands on "rotated-<n>" (n counts from 1) at its end.
  bool rotates = false;
  int rotations = 0;
  // The product list is answered 401 (the access token refused): "" and the client's news.
  bool stateUnauthorized = false;

  Task<RefreshResult> refreshAccessToken(std::string refreshToken) override {
    refreshes.push_back(std::move(refreshToken));
    refreshTimes.push_back(Clock::now().time_since_epoch());
    RefreshOutcome outcome = refreshFallback;
    if (!refreshOutcomes.empty()) {
      outcome = refreshOutcomes.front();
      refreshOutcomes.pop_front();
    }
    if (refreshLatency > Micros::zero()) co_await sleepFor(refreshLatency);
    if (outcome != RefreshOutcome::Done) co_return RefreshResult{outcome, std::nullopt};
    if (rotates) rotated("rotated-" + std::to_string(++rotations));
    co_return RefreshResult{outcome, refreshLifetime};
  }

  Task<std::string> getVehicleData() override {
    ++stateRequests;
    if (stateUnauthorized) {
      unauthorized();
      co_return "";
    }
    std::string state = stateFallback;
    if (!states.empty()) {
      state = states.front();
      states.pop_front();
    }
    if (stateLatency > Micros::zero()) co_await sleepFor(stateLatency);
    co_return state;
  }

  std::vector<Micros> statusTimes;  // since the manual clock was installed

  Task<Json> getStatus() override {
    ++statusRequests;
    statusTimes.push_back(Clock::now().time_since_epoch());
    Json reading = readingFallback;
    if (!readings.empty()) {
      reading = readings.front();
      readings.pop_front();
    }
    if (statusLatency > Micros::zero()) co_await sleepFor(statusLatency);
    co_return reading;
  }

  Task<> awake() override {
    ++awakeRequests;
    co_return;
  }
};

// Records every text handed to it, in call order; a send takes `latency` of virtual time.
class FakeTeleService : public TeleService {
 public:
  std::vector<std::string> sent;
  int delivered = 0;
  Micros latency{0};
  // Called as a send begins, to look at the monitor's state at that moment.
  std::function<void(const std::string&)> onSend;
  // The next send throws instead of returning, as a bug below the monitor would.
  bool throwOnNextSend = false;

  // An upload handed to sendPhoto or sendDocument.
  struct SentFile {
    std::string bytes, fileName, caption;
  };
  std::vector<SentFile> photos, documents;

  Task<> init() override { co_return; }

  Task<> sendPhoto(std::string png, std::string fileName, std::string caption) override {
    photos.push_back({std::move(png), std::move(fileName), std::move(caption)});
    if (latency > Micros::zero()) co_await sleepFor(latency);
  }

  Task<> sendDocument(std::string bytes, std::string fileName, std::string caption) override {
    documents.push_back({std::move(bytes), std::move(fileName), std::move(caption)});
    if (latency > Micros::zero()) co_await sleepFor(latency);
  }

  Task<> sendMessage(std::string text) override {
    sent.push_back(text);
    if (onSend) onSend(text);
    if (throwOnNextSend) {
      throwOnNextSend = false;
      throw std::runtime_error("send blew up");
    }
    if (latency > Micros::zero()) co_await sleepFor(latency);
    ++delivered;
  }
};

class MonitorTest : public ::testing::Test {
 protected:
  // A fixed local date in a fixed zone, so local clock times in texts are predictable.
  static WallTime at(int hour, int minute, int second) {
    return fromLocal(2024, 5, 10, hour, minute, second);
  }

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ManualClock::install(at(9, 0, 0));
    _previousSink = log::setSink([this](std::string_view line) { logLines.emplace_back(line); });
    auto fakeApi = std::make_unique<FakeTeslaApi>();
    auto fakeTele = std::make_unique<FakeTeleService>();
    api = fakeApi.get();
    tele = fakeTele.get();
    io = std::make_unique<asio::io_context>();
    service = std::make_unique<TeslaService>(io->get_executor(), std::move(fakeApi),
                                             std::move(fakeTele), "refresh-token");
    drain();
  }

  // Rebuilds the service on `road`, with fresh fakes; before anything has run.
  void useRoad(Road road, FleetAccess fleet = {}) {
    auto fakeApi = std::make_unique<FakeTeslaApi>();
    auto fakeTele = std::make_unique<FakeTeleService>();
    api = fakeApi.get();
    tele = fakeTele.get();
    service.reset();
    io = std::make_unique<asio::io_context>();
    service = std::make_unique<TeslaService>(io->get_executor(), std::move(fakeApi),
                                             std::move(fakeTele), "refresh-token",
                                             std::move(road), std::move(fleet));
    drain();
  }

  void TearDown() override {
    // The timers belong to the loop, and suspended handlers refer to the service: drop the
    // service's timers, then the loop (destroying what is still suspended), then the service.
    service->batteryProtectWaitTimer.reset();
    service->batteryKeepWakeupTimer.reset();
    io.reset();
    service.reset();
    log::setSink(std::move(_previousSink));
    ManualClock::uninstall();
  }

  // Moves the wall clock to `t`; only before anything has been armed.
  void setClock(WallTime t) { ManualClock::install(t); }

  // Runs everything that is due now.
  void drain() {
    for (int rounds = 0; rounds < 10000; ++rounds) {
      io->restart();
      if (io->poll() == 0) return;
    }
    FAIL() << "the event loop never settles";
  }

  // Moves virtual time on in small steps, running what falls due after each.
  void advance(Micros by, Micros step = 100ms) {
    while (by > Micros::zero()) {
      const Micros s = std::min(step, by);
      ManualClock::advance(s);
      by -= s;
      drain();
    }
  }

  void run(Task<> task) {
    spawn(io->get_executor(), std::move(task), "test");
    drain();
  }

  std::vector<std::string> logSince(std::size_t from) const {
    return {logLines.begin() + static_cast<std::ptrdiff_t>(from), logLines.end()};
  }

  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<TeslaService> service;
  FakeTeslaApi* api = nullptr;
  FakeTeleService* tele = nullptr;
  std::vector<std::string> logLines;

 private:
  log::Sink _previousSink;
};

}  // namespace carwatch::test
