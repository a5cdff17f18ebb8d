#include "vehicle/CallMeter.h"

#include <cstdio>

#include "platform/Log.h"

namespace carwatch {

namespace {

int monthKey(const LocalTime& t) { return t.year * 12 + (t.month - 1); }

WallTime monthStart(int key) { return fromLocal(key / 12, key % 12 + 1, 1, 0, 0, 0); }

std::string dollars(double amount) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "$%.2f", amount);
  return buf;
}

std::string minuteText(WallTime t) {
  const LocalTime l = toLocal(t);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", l.year, l.month, l.day, l.hour,
                l.minute);
  return text;
}

}  // namespace

double CallMeter::price(CallKind kind) {
  switch (kind) {
    case CallKind::VehicleList:
    case CallKind::Data: return 1.0 / 500;
    case CallKind::Wake: return 1.0 / 50;
    case CallKind::Command: return 1.0 / 1000;
  }
  return 0;
}

void CallMeter::rollOver(WallTime now) {
  const int key = monthKey(toLocal(now));
  if (_month < 0) _month = monthKey(toLocal(_since));
  if (key <= _month) return;
  // Otherwise the calls since the last daily summary would never reach the log.
  log::line("Fleet API calls from " + minuteText(_since) + " to the month's end (final): " +
            countsText() + "; " + dollars(cost(false)) +
            " before the $10 monthly discount (if the vehicle list is billed too: " +
            dollars(cost(true)) + ")");
  _month = key;
  _since = monthStart(key);
  _calls = {};
  _signals = 0;
}

std::string CallMeter::countsText() const {
  return "vehicle data " + std::to_string(calls(CallKind::Data)) + ", wake-ups " +
         std::to_string(calls(CallKind::Wake)) + ", commands " +
         std::to_string(calls(CallKind::Command)) + ", vehicle list " +
         std::to_string(calls(CallKind::VehicleList)) +
         // Only where the car streams: the line stays as it was for a car that is read.
         (_signals > 0 ? ", streamed signals " + std::to_string(_signals) + " (" +
                             dollars(static_cast<double>(_signals) * signalPrice) + ")"
                       : "");
}

void CallMeter::count(CallKind kind, WallTime now) {
  rollOver(now);
  ++_calls[static_cast<std::size_t>(kind)];
}

void CallMeter::countSignals(std::int64_t signals, WallTime now) {
  rollOver(now);
  if (signals > 0) _signals += signals;
}

double CallMeter::cost(bool listBilled) const {
  double total = static_cast<double>(_signals) * signalPrice;
  for (const CallKind k : {CallKind::Data, CallKind::Wake, CallKind::Command})
    total += static_cast<double>(calls(k)) * price(k);
  if (listBilled)
    total += static_cast<double>(calls(CallKind::VehicleList)) * price(CallKind::VehicleList);
  return total;
}

std::string CallMeter::summary(WallTime now) {
  rollOver(now);
  // The rate since counting began, spread over the whole month.
  const WallTime end = monthStart(_month + 1);
  const double elapsed = static_cast<double>((now - _since).count());
  const double month = static_cast<double>((end - monthStart(_month)).count());
  const double scale = elapsed > 0 ? month / elapsed : 0;
  // What the estimate stands on, so that it can be compared with a count of another length.
  constexpr double microsPerDay = 86400e6;
  char basis[96];
  std::snprintf(basis, sizeof basis, " at the rate of the %.1f days counted, over its %.0f days,",
                elapsed / microsPerDay, month / microsPerDay);
  return "Fleet API calls since " + minuteText(_since) + ": " + countsText() + "; " +
         dollars(cost(false)) + " so far, about " + dollars(cost(false) * scale) +
         " for the month" + basis +
         " before the $10 monthly discount (if the vehicle list is billed too: " +
         dollars(cost(true)) + " so far, about " + dollars(cost(true) * scale) + ")";
}

}  // namespace carwatch
