#pragma once
// What the service and `carwatch check` build from the settings, one way for both, so that a
// check speaks for the service: the settings lines logged, the road chosen, and on the Fleet API
// the refresh token to start with (the token file's, as TokenStore decides) and how a rotated one
// is kept.

#include <optional>
#include <string>
#include <variant>

#include "app/Settings.h"
#include "monitor/TeslaService.h"
#include "platform/Async.h"
#include "vehicle/Endpoints.h"
#include "vehicle/Road.h"
#include "vehicle/TeslaApi.h"

namespace carwatch {

// What arming battery protection costs, in the start's log line and `carwatch check`'s: a wake
// opens no drive and charge window while protection is armed.
inline constexpr const char* armedProtectionCost =
    "battery protection is armed: no drive or charge is told until it has run once after each "
    "start (the car's next deep sleep, then 10 + 3 minutes); 12V_MODE false tells them from the "
    "first wake";

struct Startup {
  Settings settings;
  Road road;
  // The owner-API URL is empty when the Fleet API's regional host is to be looked up.
  Endpoints endpoints;
  FleetAccess fleet;
  // The first refresh token to send; unused with a relay's fixed access token.
  std::string refreshToken;
};

// Registers the settings' secrets, logs the settings lines and prepares the road. An Unusable
// error when the Fleet API has no refresh token to start with.
std::variant<Startup, SettingsError> prepareStartup(Settings settings);

// A command's one refresh of the access token, the new refresh token kept as the service keeps
// it; `notKept` is why it could not be written (the one sent is spent then).
struct CommandRefresh {
  RefreshOutcome outcome = RefreshOutcome::Failed;
  std::optional<std::string> notKept;
};
Task<CommandRefresh> refreshForCommand(TeslaApi& api, const Startup& start);

}  // namespace carwatch
