#pragma once
// Which alerts beyond the notices the owner has asked for (the setting NOTICES). None by default,
// so that without the setting carwatch says exactly what it always has.

#include <array>
#include <string>
#include <utility>
#include <string_view>

namespace carwatch {

struct AlertSet {
  bool parked = false;    // at a drive's end: left unlocked, doors, windows, frunk or trunk open
  bool tyres = false;     // the car's own tyre-pressure warnings, and their clearing
  bool update = false;    // a software update offered
  bool charging = false;  // a charge that stopped short of its limit
  bool health = false;    // the car's state unreadable for 60 minutes, and back again
  bool plugin = false;    // at 22:00, the cable out and the level low in the newest reading

  bool operator==(const AlertSet&) const = default;
};

// The names NOTICES takes, in the order the start-up line lists them; "all" takes every one.
inline constexpr std::array<std::pair<std::string_view, bool AlertSet::*>, 6> alertNames{{
    {"parked", &AlertSet::parked},
    {"tyres", &AlertSet::tyres},
    {"update", &AlertSet::update},
    {"charging", &AlertSet::charging},
    {"health", &AlertSet::health},
    {"plugin", &AlertSet::plugin},
}};

// The names of the alerts in `set`, joined by ",", as the environment would give them.
inline std::string alertNamesText(const AlertSet& set) {
  std::string text;
  for (const auto& [name, member] : alertNames)
    if (set.*member) text += (text.empty() ? "" : ",") + std::string(name);
  return text;
}

}  // namespace carwatch
