#include "monitor/TeslaService.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <asio/redirect_error.hpp>

#include "monitor/Notices.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"

namespace carwatch {

using namespace std::chrono_literals;

namespace {
constexpr Micros refreshPeriod = 7h;
constexpr Micros firstRefreshRetry = 1min;
constexpr Micros longestRefreshRetry = 30min;
constexpr Micros unauthorizedRefreshSpacing = 10min;
constexpr Micros saveRetryPeriod = 1min;
}  // namespace

TeslaService::TeslaService(asio::any_io_executor ex, HttpClient& http, const Endpoints& endpoints,
                           std::string teleKey, std::string refreshToken,
                           TeleService::FatalHandler onFatal, Road road, FleetAccess fleet,
                           std::optional<std::int64_t> ownerChatId)
    : TeslaService(ex,
                   std::make_unique<TeslaApi>(http, endpoints.ownerApiUrl, endpoints.authUrl,
                                              road),
                   std::make_unique<TeleService>(ex, http, endpoints.botApiUrl,
                                                 std::move(teleKey), std::move(onFatal),
                                                 ownerChatId),
                   std::move(refreshToken), road, std::move(fleet)) {}

TeslaService::TeslaService(asio::any_io_executor ex, std::unique_ptr<TeslaApi> teslaApi,
                           std::unique_ptr<TeleService> teleService, std::string refreshToken,
                           Road road, FleetAccess fleet)
    : _ex(std::move(ex)),
      _teslaApi(std::move(teslaApi)),
      _teleService(std::move(teleService)),
      _refreshToken(std::move(refreshToken)),
      _road(std::move(road)),
      _keepRefreshToken(std::move(fleet.keepRefreshToken)),
      _storedRefreshToken(std::move(fleet.storedRefreshToken)),
      _otherRefreshToken(std::move(fleet.otherRefreshToken)),
      _otherRefreshTokenIs(std::move(fleet.otherRefreshTokenIs)) {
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
    if (_keepRefreshToken) keepRefreshToken(token);
  });
  _teslaApi->onUnauthorized([this] { refreshAfterUnauthorized(); });
  spawn(_ex, _teleService->init(), "bot service");
}

void TeslaService::isEnable12VMode() { is12VMode = true; }

void TeslaService::enableAlerts(AlertSet alerts) { _alerts = alerts; }

Task<> TeslaService::start() {
  if (_refreshesToken) {
    _refreshRetryDelay = firstRefreshRetry;
    co_await refreshNow();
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
  if (_alerts.plugin) armPluginReminder();
  if (_awakeReadInterval > Micros::zero()) spawn(_ex, watchAwake(), "awake watcher");
  if (_road.billed)
    PeriodicTimer::start(
        _ex, 24h,
        [this](PeriodicTimer&) -> Task<> {
          log::line(_teslaApi->meter().summary(Clock::wallNow()));
          co_return;
        },
        "billing summary");
}

// A new round: its retries start again at a minute.
Task<> TeslaService::refreshTick() {
  _refreshRetryDelay = firstRefreshRetry;
  co_await refreshNow();
}

Task<> TeslaService::refreshNow() {
  // With a refresh still on its way (a slow answer at the 7-hour tick), a second one would send
  // the same refresh token again, which a road that rotates them refuses.
  if (_refreshing) co_return;
  _refreshing = true;
  const std::uint64_t attempt = ++_refreshAttempts;
  RefreshResult result;
  {
    const ClearOnExit inFlight(_refreshing);
    result = co_await _teslaApi->refreshAccessToken(_refreshToken);
  }
  if (const auto ended = _refreshEnded.lock()) ended->cancel();

  if (result.outcome == RefreshOutcome::Done) {
    _refusalTold = false;
    _rejectedInARow = 0;
    _refreshRetryDelay = firstRefreshRetry;
    ++_refreshesDone;
    armEarlyRefresh(result.lifetime);
    co_return;
  }
  _rejectedInARow = result.outcome == RefreshOutcome::Rejected ? _rejectedInARow + 1 : 0;
  // `carwatch check` or `carwatch login` beside the service may have spent the token in use and
  // kept its successor in the token file: after a refusal, that one is the token to try.
  if (result.outcome != RefreshOutcome::Failed && _storedRefreshToken)
    if (auto stored = _storedRefreshToken();
        stored && *stored != _refreshToken && *stored != _storedRefreshTokenTried) {
      _storedRefreshTokenTried = *stored;
      _otherRefreshToken = std::move(*stored);
      _otherRefreshTokenIs = "the newer one in the token file";
    }
  switch (afterFailedRefresh(result.outcome, _rejectedInARow, !_otherRefreshToken.empty(),
                             _refusalTold)) {
    case AfterRefresh::RetrySoon: {
      // Tagged with this attempt, not with a round: a round that began while it was in flight
      // started no attempt of its own, and this retry carries on for it.
      const Micros delay = _refreshRetryDelay;
      _refreshRetryDelay = std::min(delay * 2, longestRefreshRetry);
      startOneShot(
          _ex, delay,
          [this, attempt]() -> Task<> {
            if (attempt == _refreshAttempts) co_await refreshNow();
          },
          "token refresh retry");
      break;
    }
    case AfterRefresh::TryOtherToken:
      log::line("Error: the refresh token in use was refused; trying " + _otherRefreshTokenIs +
                " instead");
      _refreshToken = std::exchange(_otherRefreshToken, std::string());
      _rejectedInARow = 0;
      co_await refreshNow();
      break;
    case AfterRefresh::TellOwner:
      _refusalTold = true;
      spawn(_ex, tellOwner(std::string(_road.tokenRefusedNotice)), "owner notice");
      break;
    case AfterRefresh::WaitForRound:
      break;
  }
}

void TeslaService::armEarlyRefresh(std::optional<Micros> lifetime) {
  const auto after = earlyRefreshAfter(lifetime);
  if (!after) return;
  startOneShot(
      _ex, *after,
      [this, done = _refreshesDone]() -> Task<> {
        if (done == _refreshesDone) co_await refreshNow();
      },
      "early token refresh");
}

// Not while a refresh is on its way, nor after a refusal (until the next round or a new token).
void TeslaService::refreshAfterUnauthorized() {
  if (!_refreshesToken || _refreshing || _refusalTold) return;
  const auto now = Clock::now();
  if (_lastUnauthorizedRefresh && now - *_lastUnauthorizedRefresh < unauthorizedRefreshSpacing)
    return;
  _lastUnauthorizedRefresh = now;
  log::line("The access token was refused (401); refreshing it now");
  spawn(_ex, refreshNow(), "token refresh");
}

void TeslaService::keepRefreshToken(const std::string& token) {
  const auto error = _keepRefreshToken(token);
  if (!error) {
    _lastSaveError.clear();
    if (_unsavedRefreshToken) {
      _unsavedRefreshToken.reset();
      log::line("The new refresh token is saved now");
      spawn(_ex, tellOwner(std::string(tokenSavedNotice)), "owner notice");
    }
    return;
  }
  // A failure that goes on is logged once, not every minute.
  if (*error != _lastSaveError)
    log::line("Error: the new refresh token could not be saved (" + *error +
              "); it is kept in memory, and saving it is tried again every minute");
  _lastSaveError = *error;
  const bool spellBegins = !_unsavedRefreshToken;
  _unsavedRefreshToken = token;
  if (!spellBegins) return;
  spawn(_ex, tellOwner(std::string(tokenNotSavedNotice)), "owner notice");
  // The timer of a spell that a rotation ended may not have ticked its last yet.
  if (const auto timer = _saveRetryTimer.lock(); timer && timer->isActive()) return;
  _saveRetryTimer = PeriodicTimer::start(
      _ex, saveRetryPeriod,
      [this](PeriodicTimer& timer) -> Task<> {
        if (_unsavedRefreshToken) {
          const std::string newest = *_unsavedRefreshToken;
          keepRefreshToken(newest);
        }
        if (!_unsavedRefreshToken) timer.cancel();
        co_return;
      },
      "token save retry");
}

Task<> TeslaService::whenNoRefreshInFlight() {
  while (_refreshing) {
    std::error_code ec;
    // The waiters own the timer, so that it goes with the loop's suspended work, never after
    // the loop (a service may outlive its loop).
    auto ended = _refreshEnded.lock();
    if (!ended) {
      ended = std::make_shared<Timer>(_ex, Clock::time_point::max());
      _refreshEnded = ended;
    }
    co_await ended->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // A rotated token that could not be saved yet gets one more try before the process ends.
  if (_unsavedRefreshToken) {
    const std::string newest = *_unsavedRefreshToken;
    keepRefreshToken(newest);
  }
}

Task<> TeslaService::tellOwner(std::string text) {
  co_await _teleService->whenRunning();
  co_await _teleService->sendMessage(std::move(text));
}

void TeslaService::useLogBook(std::unique_ptr<ReadingLog> logBook) {
  _logBook = std::move(logBook);
  if (_logBook && _logBook->failureToTell())
    spawn(_ex, tellOwner(_logBook->failureNotice()), "owner notice");
}

void TeslaService::keepInLogBook(const Json& reading, WallTime readAt,
                                 const WatcherVerdict& verdict) {
  if (!_logBook) return;
  _logBook->record(reading, readAt, verdict);
  if (_logBook->failureToTell()) spawn(_ex, tellOwner(_logBook->failureNotice()), "owner notice");
}

void TeslaService::observe(CarEventKind kind, const std::string& text) {
  if (_observer) _observer->carEvent(CarEvent{kind, text, Clock::wallNow()});
}

std::string_view carEventName(CarEventKind kind) {
  switch (kind) {
    case CarEventKind::Sleep: return "sleep";
    case CarEventKind::Wake: return "wake";
    case CarEventKind::DriveStart: return "drive_start";
    case CarEventKind::DriveEnd: return "drive_end";
    case CarEventKind::ChargeStart: return "charge_start";
    case CarEventKind::ChargeEnd: return "charge_end";
    case CarEventKind::Alert: return "alert";
  }
  return "alert";
}

Task<bool> TeslaService::onLogBookCommand(const std::string& text) {
  if (!_logBook) co_return false;
  co_return co_await _logBook->answer(text, *_teleService);
}

}  // namespace carwatch
