#pragma once
// The settings, read once at start-up from `config.json` in the working directory or, when that
// file does not exist, from the environment.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "TeslaService.h"

namespace carwatch {

struct Settings {
  std::string teleKey;
  std::string refreshToken;
  bool twelveVoltMode = false;
  Endpoints endpoints;
};

// Why start-up cannot go on.
struct SettingsError {
  enum class Kind {
    Unusable,  // config.json exists but cannot be used: report on stderr, non-zero status
    Missing,   // no config.json and the tokens are not in the environment: exit message, status 0
  };
  Kind kind;
  std::string message;
};

using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// `configText` is the content of config.json when the file exists.
std::variant<Settings, SettingsError> parseSettings(const std::optional<std::string>& configText,
                                                    const Environment& env);

// Reads config.json (when it exists) and the process environment.
std::variant<Settings, SettingsError> loadSettings();

// A base URL of the form https://host[:port] (no path, query or user part).
bool isBaseUrl(const std::string& url);

}  // namespace carwatch
