#pragma once
// `carwatch check`'s line for the car's stream: the receiver's certificate and key load and
// belong together, the name and expiry of the certificate, the car CA bundle loads, and the
// listening port can be bound. Nothing is sent anywhere.

#include <optional>
#include <string>

#include "app/Check.h"
#include "app/Settings.h"
#include "platform/Clock.h"

namespace carwatch {

// Where the running service notes when the car's stream last spoke, in its directory.
inline constexpr const char* streamStateFile = "stream-state.json";

// "the last record came at 2026-12-19 16:30 (3 min ago)", from that file's text; "no record has
// come yet" without one.
std::string lastRecordText(const std::optional<std::string>& stateText, WallTime now);
// A small file's text (at most 64 KiB read); nothing when it cannot be read.
std::optional<std::string> smallFileText(const std::string& path);

struct StreamCheckResult {
  check::Mark mark = check::Mark::Pass;
  std::string text;
};

// Fails for a file that cannot be used or a certificate past its expiry; warns when the port is
// taken (most likely by the running service's own receiver).
StreamCheckResult checkStream(const Settings::Telemetry& telemetry, WallTime now);

}  // namespace carwatch
