#pragma once
// The evening plug-in reminder (NOTICES name "plugin"): at 22:00 local time, when the newest
// reading shows the cable out and the level below the owner's mark, one text. It asks the car
// nothing: a request at 22:00 would wake a sleeping car, and keep it awake for another quarter
// of an hour, to say what the last reading already says.

#include <optional>
#include <string>
#include <string_view>

#include "platform/Clock.h"
#include "platform/Json.h"

namespace carwatch {

// PLUGIN_BELOW when not given, in percent.
inline constexpr double defaultPluginBelow = 50;
// A reading older than this is not trusted: the car may have been plugged in since.
inline constexpr Micros pluginReadingTrusted = std::chrono::hours(24);

// What the reminder needs of the newest reading.
struct PluginReading {
  WallTime time{};
  std::optional<double> level;  // battery_level, %
  std::string chargingState;    // charging_state; "" when absent
  bool operator==(const PluginReading&) const = default;
};
PluginReading pluginReadingOf(const Json& reading, WallTime time);

// The reminder at `now`, if one is due: the reading is at most `pluginReadingTrusted` old, shows
// "Disconnected" (any other state means the cable is in) and a level below `below`.
// "충전기가 연결되지 않았습니다. 현재 배터리는 N% 입니다." with N the whole percent.
std::optional<std::string> pluginReminder(const std::optional<PluginReading>& last, WallTime now,
                                          double below);

// The time from `now` to the next 22:00:00 local time that is later than it (tomorrow's at or
// after 22:00), never less than `atLeast`: a timer that fires a moment early is not due again.
Micros untilNextTenPm(WallTime now, Micros atLeast = Micros::zero());

}  // namespace carwatch
