#include "TeslaService.h"

#include <chrono>

#include "platform/HttpClient.h"

namespace carwatch {

using namespace std::chrono_literals;

TeslaService::TeslaService(asio::any_io_executor ex, HttpClient& http, const Endpoints& endpoints,
                           std::string teleKey, std::string refreshToken,
                           TeleService::FatalHandler onFatal)
    : TeslaService(ex, std::make_unique<TeslaApi>(http, endpoints.ownerApiUrl, endpoints.authUrl),
                   std::make_unique<TeleService>(ex, http, endpoints.botApiUrl,
                                                 std::move(teleKey), std::move(onFatal)),
                   std::move(refreshToken)) {}

TeslaService::TeslaService(asio::any_io_executor ex, std::unique_ptr<TeslaApi> teslaApi,
                           std::unique_ptr<TeleService> teleService, std::string refreshToken)
    : _ex(std::move(ex)),
      _teslaApi(std::move(teslaApi)),
      _teleService(std::move(teleService)),
      _refreshToken(std::move(refreshToken)) {
  spawn(_ex, _teleService->init(), "bot service");
}

void TeslaService::isEnable12VMode() { is12VMode = true; }

Task<> TeslaService::start() {
  co_await _teslaApi->refreshAccessToken(_refreshToken);
  PeriodicTimer::start(
      _ex, 7h, [this](PeriodicTimer&) { return refreshTick(); }, "token refresh");
  _teleService->addListener([this](const std::string& text) {
    spawn(_ex, onCommand(text), "chat command");
  });
  PeriodicTimer::start(
      _ex, 10s, [this](PeriodicTimer&) { return checkSleepState(); }, "sleep and wake watcher");
  startDriveTimer();
}

Task<> TeslaService::refreshTick() { co_await _teslaApi->refreshAccessToken(_refreshToken); }

}  // namespace carwatch
