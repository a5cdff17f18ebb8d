#pragma once
// The road to the car: the owner API, or the maker's Fleet API. Everything that differs between
// the two is described here and chosen once at start; the client and the watchers read it and
// stay single paths.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Clock.h"

namespace carwatch {

// Told to the owner when the token service refuses the refresh token.
inline constexpr std::string_view tokenRefusedNotice =
    "토큰 갱신이 거부되었습니다. 리프레시 토큰이 만료되었거나 취소되었으니 새 토큰을 넣고 다시 "
    "시작해 주세요.";
// On the Fleet API a refresh token comes from signing in again.
inline constexpr std::string_view fleetTokenRefusedNotice =
    "토큰 갱신이 거부되었습니다. carwatch login 으로 다시 로그인해 주세요.";

struct Road {
  std::string name;

  // The token request: the owner API takes a JSON object with a fixed client and scope; the
  // Fleet API a form with the owner's registered client.
  std::string clientId;
  bool formTokenRequest = false;
  // Each token answer's refresh token replaces the one in use, which is dead from then on.
  bool rotatesRefreshToken = false;
  // Tells the owner that the refresh token was refused, and where a new one comes from.
  std::string_view tokenRefusedNotice;

  // The car's state comes from the first entry of this list.
  std::string statePath;
  // Appended to .../vehicle_data: which groups to send.
  std::string vehicleDataQuery;

  // Calls are billed: count them, honour 429 waits and an account's limit.
  bool billed = false;

  // Cadence of the watchers. A window after a wake, or after a drive ends, gives `windowTicks`
  // readings plus the closing one; `readOnWindowOpen` takes the first reading at the wake itself
  // and starts the drive timer over from there, rather than waiting for its next tick.
  // `driveEndOpensWindow`: the reading that saw a drive end counts as the first of the window
  // after it, as a wake's first reading does, rather than the count starting over after it.
  Micros statePeriod{};
  Micros drivePeriod{};
  std::int64_t windowTicks = 0;
  bool readOnWindowOpen = false;
  bool driveEndOpensWindow = false;
  // A drive that starts on the window's closing reading keeps the window open. With windows of
  // two readings that is every other drive, whose end would otherwise wait for the next wake.
  bool driveStartKeepsWindowOpen = false;

  // While a charge goes on and no window is open, the next reading comes at the charge's
  // predicted end but never later than this after the previous one: the most a charge's end may
  // be told late. Longer on the billed road, where every reading costs.
  Micros chargeFollowMax{};
};

Road ownerApiRoad();
// `clientId`: the owner's registered application's client ID (or a relay's).
Road fleetRoad(std::string clientId);

}  // namespace carwatch
