// The evening plug-in reminder: its rule, and the daily timer that applies it.

#include "monitor/PluginReminder.h"

#include <algorithm>
#include <cmath>

#include "monitor/TeslaService.h"

namespace carwatch {

PluginReading pluginReadingOf(const Json& reading, WallTime time) {
  PluginReading r;
  r.time = time;
  if (const Json* level = json::member(&reading, "charge_state", "battery_level");
      level && level->is_number())
    r.level = level->get<double>();
  if (const Json* state = json::member(&reading, "charge_state", "charging_state");
      state && state->is_string())
    r.chargingState = state->get<std::string>();
  return r;
}

std::optional<std::string> pluginReminder(const std::optional<PluginReading>& last, WallTime now,
                                          double below) {
  if (!last || !last->level || !std::isfinite(*last->level)) return std::nullopt;
  if (now - last->time > pluginReadingTrusted) return std::nullopt;
  if (last->chargingState != "Disconnected" || !(*last->level < below)) return std::nullopt;
  const auto level = json::wholeNumber(*last->level);
  if (!level) return std::nullopt;
  return "충전기가 연결되지 않았습니다. 현재 배터리는 " + std::to_string(*level) + "% 입니다.";
}

Micros untilNextTenPm(WallTime now, Micros atLeast) {
  const WallTime earliest = now + std::max(atLeast, Micros(1));
  const LocalTime local = toLocal(earliest);
  WallTime target = fromLocal(local.year, local.month, local.day, 22, 0, 0);
  // mktime carries a day past the month's end into the next month.
  if (target < earliest) target = fromLocal(local.year, local.month, local.day + 1, 22, 0, 0);
  return target - now;
}

void TeslaService::setPluginBelow(double percent) { _pluginBelow = percent; }

// Armed again for each evening from the wall clock at the time, so a change of the clock or of
// daylight saving moves the next one to the new 22:00.
void TeslaService::armPluginReminder(Micros atLeast) {
  startOneShot(
      _ex, untilNextTenPm(Clock::wallNow(), atLeast),
      [this]() -> Task<> {
        armPluginReminder(std::chrono::minutes(1));
        if (auto text = pluginReminder(_lastPluginReading, Clock::wallNow(), _pluginBelow)) {
          observe(CarEventKind::Alert, *text);
          co_await _teleService->sendMessage(std::move(*text));
        }
      },
      "plug-in reminder");
}

}  // namespace carwatch
