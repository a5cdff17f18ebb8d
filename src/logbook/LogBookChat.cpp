// The logbook's chat side: the commands "기록", "이번달", "지난달", "그래프", "내보내기", "배터리"
// and "충전" read it back, with no request to the car. Without a logbook (LOGBOOK false) the
// monitor has none to ask, and the commands are ordinary texts that get no answer.

#include <chrono>

#include "bot/TeleService.h"
#include "logbook/BatteryTexts.h"
#include "logbook/LogTexts.h"
#include "logbook/Pictures.h"

namespace carwatch {

using namespace std::chrono_literals;

namespace {
// The rows around a time span that its idle spans need: the drive or charge before a span that
// begins in it, and the one after a span that ends after it.
constexpr Micros idleMargin = 14 * 24h;

// The idle loss of the spans that begin in [from, to); nothing without one or when a read fails.
std::optional<IdleLoss> idleLossIn(LogBook& book, WallTime from, WallTime to) {
  const auto rows = book.between(from - idleMargin, to + idleMargin);
  const auto kept = book.samples(from - idleMargin, to + idleMargin);
  if (!rows || !kept) return std::nullopt;
  return idleLoss(idleSpans(rows->drives, rows->charges, *kept), from, to);
}

// The first row of the week, for a picture that spans only what has been kept.
std::optional<WallTime> earliestRow(const std::vector<BatterySample>& samples,
                                    const LogEntries& entries, WallTime weekAgo) {
  std::optional<WallTime> earliest;
  const auto see = [&](WallTime t) {
    t = std::max(t, weekAgo);
    if (!earliest || t < *earliest) earliest = t;
  };
  for (const auto& s : samples) see(s.time);
  for (const auto& d : entries.drives)
    if (!d.end || *d.end >= weekAgo) see(d.start);
  for (const auto& c : entries.charges)
    if (!c.end || *c.end >= weekAgo) see(c.start);
  return earliest;
}

}  // namespace

std::string LogBook::failureNotice() const { return std::string(logBookFailedNotice); }

Task<bool> LogBook::answer(const std::string& text, TeleService& tele) {
  const WallTime now = Clock::wallNow();
  const auto price = kwhPrice();
  std::optional<std::string> answer;
  if (text == "기록") {
    if (const auto entries = newest(10))
      answer = historyText(*entries, now, state().lastSample, price);
  } else if (text == "이번달" || text == "지난달") {
    const Month month = monthOf(now, text == "지난달" ? 1 : 0);
    if (const auto entries = between(month.from, month.to))
      answer = monthText(month, *entries, price, idleLossIn(*this, month.from, month.to));
  } else if (text == "그래프") {
    const WallTime weekAgo = batteryChartFrom(std::nullopt, now);
    // Rows that began a day before the span may still reach into it; the picture clips them.
    const auto entries = between(weekAgo - 24h, now + 1min);
    const auto kept = samples(weekAgo, now + 1min);
    if (entries && kept) {
      if (kept->empty() && entries->drives.empty() && entries->charges.empty()) {
        answer = std::string(logBookEmpty);
      } else {
        const WallTime from = batteryChartFrom(earliestRow(*kept, *entries, weekAgo), now);
        auto png = co_await _drawer.draw(
            batteryPictureRequest(*kept, entries->drives, entries->charges, from, now));
        if (!png) {
          co_await tele.sendMessage(std::string(pictureFailed));
          co_return true;
        }
        co_await tele.sendPhoto(std::move(*png), "battery.png", std::string(chartCaption));
        co_return true;
      }
    }
  } else if (text == "내보내기") {
    if (const auto all = between(WallTime{}, WallTime::max())) {
      if (all->drives.empty() && all->charges.empty()) {
        answer = std::string(logBookEmpty);
      } else {
        co_await tele.sendDocument(drivesCsv(*all), "drives.csv", "");
        co_await tele.sendDocument(chargesCsv(*all, price), "charges.csv", "");
        co_return true;
      }
    }
  } else if (text == "배터리") {
    if (const auto all = between(WallTime{}, WallTime::max())) {
      const auto estimates = capacityEstimates(all->charges);
      const CapacitySummary capacity = capacitySummary(estimates);
      co_await tele.sendMessage(
          batteryText(capacity, idleLossIn(*this, now - idleLossSpan, now + 1min)));
      if (capacity.kwh) {
        auto png = co_await _drawer.draw(capacityPictureRequest(estimates));
        if (png)
          co_await tele.sendPhoto(std::move(*png), "capacity.png", std::string(capacityCaption));
        else
          co_await tele.sendMessage(std::string(pictureFailed));
      }
      co_return true;
    }
  } else if (text == "충전") {
    if (const auto entries = newest(1)) {
      std::optional<ChargeRecord> charge;
      if (!entries->charges.empty()) charge = entries->charges.front();
      answer = chargeText(charge, lastChargeReading(), now, price);
    }
  } else {
    co_return false;
  }
  co_await tele.sendMessage(answer.value_or(std::string(logBookUnavailable)));
  co_return true;
}

}  // namespace carwatch
