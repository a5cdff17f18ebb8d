// The logbook's side of the monitor: the drive and charge watcher's readings go in, and the chat
// commands "기록", "이번달", "지난달", "그래프" and "내보내기" read it back. Without a logbook
// (LOGBOOK false) the commands are ordinary texts and get no answer.

#include <chrono>

#include "BatteryChart.h"
#include "LogTexts.h"
#include "TeslaService.h"

namespace carwatch {

using namespace std::chrono_literals;

namespace {
constexpr Micros chartSpan = 7 * 24h;
}  // namespace

void TeslaService::useLogBook(std::unique_ptr<LogBook> logBook) {
  _logBook = std::move(logBook);
  if (_logBook && _logBook->failureToTell())
    spawn(_ex, tellOwner(std::string(logBookFailedNotice)), "owner notice");
}

void TeslaService::keepInLogBook(const Json& reading, WallTime readAt,
                                 const WatcherVerdict& verdict) {
  if (!_logBook) return;
  _logBook->record(reading, readAt, verdict);
  if (_logBook->failureToTell())
    spawn(_ex, tellOwner(std::string(logBookFailedNotice)), "owner notice");
}

Task<bool> TeslaService::onLogBookCommand(const std::string& text) {
  if (!_logBook) co_return false;
  const WallTime now = Clock::wallNow();
  const auto price = _logBook->kwhPrice();
  std::optional<std::string> answer;
  if (text == "기록") {
    if (const auto entries = _logBook->newest(10))
      answer = historyText(*entries, now, _logBook->state().lastSample, price);
  } else if (text == "이번달" || text == "지난달") {
    const Month month = monthOf(now, text == "지난달" ? 1 : 0);
    if (const auto entries = _logBook->between(month.from, month.to))
      answer = monthText(month, *entries, price);
  } else if (text == "그래프") {
    const WallTime from = now - chartSpan;
    // Rows that began a day before the span may still reach into it; the picture clips them.
    const auto entries = _logBook->between(from - 24h, now + 1min);
    const auto samples = _logBook->samples(from, now + 1min);
    if (entries && samples) {
      if (samples->empty() && entries->drives.empty() && entries->charges.empty()) {
        answer = std::string(logBookEmpty);
      } else if (auto png = batteryChartPng(*samples, entries->drives, entries->charges, from,
                                            now)) {
        co_await _teleService->sendPhoto(std::move(*png), "battery.png",
                                         std::string(chartCaption));
        co_return true;
      }
    }
  } else if (text == "내보내기") {
    if (const auto all = _logBook->between(WallTime{}, WallTime::max())) {
      if (all->drives.empty() && all->charges.empty()) {
        answer = std::string(logBookEmpty);
      } else {
        co_await _teleService->sendDocument(drivesCsv(*all), "drives.csv", "");
        co_await _teleService->sendDocument(chargesCsv(*all, price), "charges.csv", "");
        co_return true;
      }
    }
  } else {
    co_return false;
  }
  co_await _teleService->sendMessage(answer.value_or(std::string(logBookUnavailable)));
  co_return true;
}

}  // namespace carwatch
