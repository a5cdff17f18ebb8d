#include "TeslaService.h"

#include <algorithm>
#include <chrono>

#include "Notices.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"

namespace carwatch {

using namespace std::chrono_literals;

namespace {
constexpr Micros refreshPeriod = 7h;
constexpr Micros firstRefreshRetry = 1min;
constexpr Micros longestRefreshRetry = 30min;
}  // namespace

TeslaService::TeslaService(asio::any_io_executor ex, HttpClient& http, const Endpoints& endpoints,
                           std::string teleKey, std::string refreshToken,
                           TeleService::FatalHandler onFatal, Road road, FleetAccess fleet)
    : TeslaService(ex,
                   std::make_unique<TeslaApi>(http, endpoints.ownerApiUrl, endpoints.authUrl,
                                              road),
                   std::make_unique<TeleService>(ex, http, endpoints.botApiUrl,
                                                 std::move(teleKey), std::move(onFatal)),
                   std::move(refreshToken), road, std::move(fleet)) {}

TeslaService::TeslaService(asio::any_io_executor ex, std::unique_ptr<TeslaApi> teslaApi,
                           std::unique_ptr<TeleService> teleService, std::string refreshToken,
                           Road road, FleetAccess fleet)
    : _ex(std::move(ex)),
      _teslaApi(std::move(teslaApi)),
      _teleService(std::move(teleService)),
      _refreshToken(std::move(refreshToken)),
      _road(std::move(road)),
      _keepRefreshToken(std::move(fleet.keepRefreshToken)) {
  if (fleet.accessToken) {
    _teslaApi->setAccessToken(*fleet.accessToken);
    _refreshesToken = false;
  }
  if (!fleet.regionUrl.empty()) _teslaApi->findRegionAt(fleet.regionUrl);
  _teslaApi->onOwnerNotice([this](std::string text) {
    spawn(_ex, tellOwner(std::move(text)), "owner notice");
  });
  _teslaApi->onRotation([this](const std::string& token) {
    _refreshToken = token;
    if (!_keepRefreshToken) return;
    if (const auto error = _keepRefreshToken(token)) {
      log::line("Error: the new refresh token could not be saved (" + *error +
                "); it is kept in memory until carwatch stops");
      spawn(_ex, tellOwner(std::string(tokenNotSavedNotice)), "owner notice");
    }
  });
  spawn(_ex, _teleService->init(), "bot service");
}

void TeslaService::isEnable12VMode() { is12VMode = true; }

void TeslaService::enableAlerts(AlertSet alerts) { _alerts = alerts; }

Task<> TeslaService::start() {
  if (_refreshesToken) {
    _refreshRetryDelay = firstRefreshRetry;
    co_await refreshNow(_refreshRound);
    PeriodicTimer::start(
        _ex, refreshPeriod, [this](PeriodicTimer&) { return refreshTick(); }, "token refresh");
  }
  _teleService->addListener([this](const std::string& text) {
    spawn(_ex, onCommand(text), "chat command");
  });
  PeriodicTimer::start(
      _ex, _road.statePeriod, [this](PeriodicTimer&) { return checkSleepState(); },
      "sleep and wake watcher");
  startDriveTimer();
  if (_road.billed)
    PeriodicTimer::start(
        _ex, 24h,
        [this](PeriodicTimer&) -> Task<> {
          log::line(_teslaApi->meter().summary(Clock::wallNow()));
          co_return;
        },
        "billing summary");
}

// A new round: the retries of the round before stop here.
Task<> TeslaService::refreshTick() {
  ++_refreshRound;
  _refreshRetryDelay = firstRefreshRetry;
  co_await refreshNow(_refreshRound);
}

Task<> TeslaService::refreshNow(std::uint64_t round) {
  // With a refresh still on its way (a slow answer at the 7-hour tick), a second one would send
  // the same refresh token again, which a road that rotates them refuses.
  if (_refreshing) co_return;
  _refreshing = true;
  RefreshOutcome outcome;
  {
    const ClearOnExit inFlight(_refreshing);
    outcome = co_await _teslaApi->refreshAccessToken(_refreshToken);
  }

  switch (outcome) {
    case RefreshOutcome::Done:
      _refusalTold = false;
      break;
    case RefreshOutcome::Refused:
      // Trying again will not help until the owner puts a new token in; the next round still
      // tries, in case the refusal was the service's mistake.
      if (!_refusalTold) {
        _refusalTold = true;
        spawn(_ex, tellOwner(std::string(tokenRefusedNotice)), "owner notice");
      }
      break;
    case RefreshOutcome::Failed: {
      const Micros delay = _refreshRetryDelay;
      _refreshRetryDelay = std::min(delay * 2, longestRefreshRetry);
      startOneShot(
          _ex, delay,
          [this, round]() -> Task<> {
            if (round == _refreshRound) co_await refreshNow(round);
          },
          "token refresh retry");
      break;
    }
  }
}

Task<> TeslaService::tellOwner(std::string text) {
  co_await _teleService->whenRunning();
  co_await _teleService->sendMessage(std::move(text));
}

}  // namespace carwatch
