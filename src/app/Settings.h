#pragma once
// The settings, read once at start-up from `config.json` in the working directory or, when that
// file does not exist, from the environment.
//
// Two roads to the car: the owner API (no CLIENT_ID, or CLIENT_ID "ownerapi"; the settings and
// their rules are exactly those carwatch always had) and the Fleet API (any other CLIENT_ID).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "monitor/AlertSet.h"
#include "vehicle/Endpoints.h"

namespace carwatch {

struct Settings {
  std::string teleKey;       // empty when not given for `carwatch login`, which needs none
  // The configured REFRESH_TOKEN. Owner-API mode always has one (perhaps the empty text); in
  // Fleet mode it is optional and the empty text when not given (an owner who signed in with
  // `carwatch login` or uses ACCESS_TOKEN has none to configure).
  std::string refreshToken;
  bool twelveVoltMode = false;
  Endpoints endpoints;
  std::optional<std::string> clientId;     // CLIENT_ID; never empty when present
  std::string clientSecret;                // CLIENT_SECRET, for `carwatch login` only
  std::optional<std::string> accessToken;  // ACCESS_TOKEN: used as is, never refreshed
  std::string redirectUri;                 // REDIRECT_URI, for `carwatch login` only
  // NOTICES: the alerts asked for; none when the setting is not given.
  std::optional<AlertSet> notices;
  // The logbook.
  bool logBook = true;                     // LOGBOOK: false keeps no file at all
  std::optional<double> kwhPrice;          // KWH_PRICE: won per kWh, 0 or more
  // PLUGIN_BELOW: the plug-in reminder (NOTICES "plugin") speaks below this level, in percent.
  double pluginBelow = 50;
  // OWNER_CHAT_ID: the owner's chat from the start; no chat registers and teleKey.txt is left
  // alone. Never 0 when present (0 means "no chat").
  std::optional<std::int64_t> ownerChatId;
  // VIN: the car of the account to watch; the first one listed when not given.
  std::optional<std::string> vin;
  // AWAKE_READ_MINUTES: past the window, a car that stays awake is read this often (and a charge
  // followed to its end); 0 reads only in the window that a wake opens.
  std::int64_t awakeReadMinutes = 21;
  // The car's own stream (Fleet API only): where the receiver listens (TELEMETRY_LISTEN,
  // HOST:PORT), its certificate and key files, the CA bundle the car's certificate must chain
  // to, and how long a silent stream is trusted. None when TELEMETRY_LISTEN is not given.
  struct Telemetry {
    std::string listen;
    std::string certFile, keyFile;
    std::string carCaFile = "/usr/share/carwatch/maker-product-ca.pem";
    std::int64_t silentMinutes = 10;
  };
  std::optional<Telemetry> telemetry;
  bool fromConfigFile = false;             // read from config.json, not the environment
  // config.json's keys that name no setting, in the file's order; ignored, but told at start
  // and by `carwatch check`, since a misspelt name would otherwise be lost without a word.
  std::vector<std::string> unknownKeys;
  // `carwatch register`: the application's domain (APP_DOMAIN, small letters), where its key is
  // fetched from (APP_DOMAIN_URL, https://<domain> unless given) and the regions' Fleet API
  // hosts to register in (REGISTER_REGIONS; empty: the owner's own).
  std::string appDomain;
  std::string appDomainUrl;
  std::vector<std::string> registerRegions;

  // The Fleet API is the road: CLIENT_ID is given and is not "ownerapi".
  bool fleet() const { return clientId && *clientId != "ownerapi"; }
};

// What the settings are read for. The service needs the bot token (and, on the owner API, the
// refresh token); `carwatch login` and `carwatch register` need neither, so for it every key is optional and only the
// kinds and forms of the keys given are checked.
enum class SettingsUse { Service, Login, Register };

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
                                                    const Environment& env,
                                                    SettingsUse use = SettingsUse::Service);

// Every key config.json may hold. A new setting adds its name here, and only here, for the
// unknown-key warnings to know it.
std::span<const std::string_view> knownSettingKeys();

// The Fleet API's regional hosts, by the short names REGISTER_REGIONS takes.
inline constexpr std::pair<std::string_view, std::string_view> fleetRegionHosts[] = {
    {"na", "https://fleet-api.prd.na.vn.cloud.tesla.com"},  // North America, Asia-Pacific
    {"eu", "https://fleet-api.prd.eu.vn.cloud.tesla.com"},  // Europe, Middle East, Africa
};

// Reads config.json (when it exists) and the process environment.
std::variant<Settings, SettingsError> loadSettings(SettingsUse use = SettingsUse::Service);

}  // namespace carwatch
