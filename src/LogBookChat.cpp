// The logbook's side of the monitor: the drive and charge watcher's readings go in, and the chat
// commands "기록", "이번달", "지난달", "그래프" and "내보내기" read it back. Without a logbook
// (LOGBOOK false) the commands are ordinary texts and get no answer.

#include <chrono>

#include "LogTexts.h"
#include "TeslaService.h"

namespace carwatch {

using namespace std::chrono_literals;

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
  } else {
    co_return false;
  }
  co_await _teleService->sendMessage(answer.value_or(std::string(logBookUnavailable)));
  co_return true;
}

}  // namespace carwatch
