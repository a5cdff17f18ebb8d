#pragma once
// `carwatch check`: tries the settings as the service would take them (same files, same
// environment, same road) and prints one line per check with a mark and, on failure, what to do.
// It never wakes the car and never sends a chat message; on the Fleet API it keeps a rotated
// refresh token exactly as the service does and says how many billed calls it made.

#include <string>
#include <string_view>

#include "platform/Clock.h"

namespace carwatch {

// Exit status: 0 every check passed, 1 one failed, 2 the settings are unusable (as the service).
int runCheckCommand();

namespace check {

enum class Mark { Pass, Fail, Skip, Warn };

// "[ OK ] what: text", "[FAIL] what: text", "[ -- ] what: text", "[WARN] what: text". A warning
// fails nothing.
std::string line(Mark mark, std::string_view what, std::string_view text);

// When the next 22:00 comes in local time: "2026-12-15 22:00, in 3 h 20 min".
std::string nextTenPm(WallTime now);

// A VIN as the check shows it: its last 4 characters only ("…2345"); "none" when empty.
std::string vinTail(std::string_view vin);

}  // namespace check
}  // namespace carwatch
