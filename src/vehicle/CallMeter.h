#pragma once
// Counts the Fleet API's billed calls by kind, and the signals the car streamed, for the current
// calendar month (local time) and prices them; logs each month's final total when the next
// begins. An answer below status 500 is billed, 408 and 429 included; a call that got no
// answer is not.

#include <array>
#include <cstdint>
#include <string>

#include "platform/Clock.h"

namespace carwatch {

enum class CallKind {
  VehicleList,  // the car list that gives the state; reported unbilled, priced as data if it is
  Data,         // vehicle data (and the region lookup)
  Wake,
  Command,
};

class CallMeter {
 public:
  // Dollars per call, from the maker's published prices: data 500, wakes 50, commands 1,000 calls
  // per dollar.
  static double price(CallKind kind);

  explicit CallMeter(WallTime countingFrom) : _since(countingFrom) {}

  // Dollars per streamed signal (each datum the car sends): 150,000 per dollar.
  static constexpr double signalPrice = 1.0 / 150'000;

  // Counts one billed call made at `now`; a new month starts from zero.
  void count(CallKind kind, WallTime now);
  std::int64_t calls(CallKind kind) const { return _calls[static_cast<std::size_t>(kind)]; }
  // Counts the signals of one streamed record received at `now`.
  void countSignals(std::int64_t signals, WallTime now);
  std::int64_t signals() const { return _signals; }
  // Dollars for this month's calls so far; the vehicle list only when `listBilled`.
  double cost(bool listBilled) const;
  // The line logged once a day: calls by kind, the month's cost so far and its estimate.
  std::string summary(WallTime now);

 private:
  // A new month: logs the month's final total, then counts from zero.
  void rollOver(WallTime now);
  std::string countsText() const;

  WallTime _since;          // counting began: the later of the month's start and the process's
  int _month = -1;          // year * 12 + month of `_since`, once known
  std::array<std::int64_t, 4> _calls{};
  std::int64_t _signals = 0;
};

}  // namespace carwatch
