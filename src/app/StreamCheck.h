#pragma once
// `carwatch check`'s line for the car's stream: the receiver's certificate and key load and
// belong together, the name and expiry of the certificate, the car CA bundle loads, and the
// listening port can be bound. Nothing is sent anywhere.

#include <string>

#include "app/Check.h"
#include "app/Settings.h"
#include "platform/Clock.h"

namespace carwatch {

struct StreamCheckResult {
  check::Mark mark = check::Mark::Pass;
  std::string text;
};

// Fails for a file that cannot be used or a certificate past its expiry; warns when the port is
// taken (most likely by the running service's own receiver).
StreamCheckResult checkStream(const Settings::Telemetry& telemetry, WallTime now);

}  // namespace carwatch
