#include "app/Settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bot/DataService.h"
#include "platform/Json.h"
#include "vehicle/OAuth.h"

namespace carwatch {

namespace {

constexpr const char* fleetAuthUrl = "https://fleet-auth.prd.vn.cloud.tesla.com";

const char* const urlKeys[] = {"OWNER_API_URL", "AUTH_URL", "BOT_API_URL", "REGION_URL",
                               "AUTHORIZE_URL"};

std::string* endpointField(Endpoints& e, std::string_view key) {
  if (key == "OWNER_API_URL") return &e.ownerApiUrl;
  if (key == "AUTH_URL") return &e.authUrl;
  if (key == "BOT_API_URL") return &e.botApiUrl;
  if (key == "REGION_URL") return &e.regionUrl;
  return &e.authorizeUrl;
}

// The optional texts of Fleet mode and sign-in.
const char* const fleetKeys[] = {"CLIENT_ID", "CLIENT_SECRET", "ACCESS_TOKEN", "REDIRECT_URI"};

void setFleetKey(Settings& s, std::string_view key, std::string value) {
  if (key == "CLIENT_ID") s.clientId = std::move(value);
  else if (key == "CLIENT_SECRET") s.clientSecret = std::move(value);
  else if (key == "ACCESS_TOKEN") s.accessToken = std::move(value);
  else s.redirectUri = std::move(value);
}

SettingsError unusable(std::string message) {
  return {SettingsError::Kind::Unusable, std::move(message)};
}

// What no source may hold, whichever it is; `where` starts the report ("config.json: " or "").
std::optional<SettingsError> checkFleetKeys(const Settings& s, const std::string& where) {
  if (s.clientId && s.clientId->empty())
    return unusable(where + "CLIENT_ID is empty (leave it out for the owner API)");
  if (s.accessToken) {
    if (s.accessToken->empty()) return unusable(where + "ACCESS_TOKEN is empty");
    // It goes into a request header as it is: a line break in it would forge headers.
    if (!oauth::printableAscii(*s.accessToken))
      return unusable(where + "ACCESS_TOKEN holds characters a header cannot carry");
  }
  return std::nullopt;
}

// The logbook's settings, from config.json: LOGBOOK true or false, KWH_PRICE a number.
std::optional<SettingsError> logBookFromFile(const Json& config, Settings& s) {
  if (const auto it = config.find("LOGBOOK"); it != config.end()) {
    if (!it->is_boolean()) return unusable("config.json: LOGBOOK must be true or false");
    s.logBook = it->get<bool>();
  }
  if (const auto it = config.find("KWH_PRICE"); it != config.end()) {
    if (!it->is_number() || !(it->get<double>() >= 0) || !std::isfinite(it->get<double>()))
      return unusable("config.json: KWH_PRICE must be a number of won per kWh, 0 or more");
    s.kwhPrice = it->get<double>();
  }
  return std::nullopt;
}

// From the environment: LOGBOOK "true" or "false" in any case, KWH_PRICE a decimal number.
std::optional<SettingsError> logBookFromEnvironment(const Environment& env, Settings& s) {
  if (auto v = env("LOGBOOK")) {
    std::transform(v->begin(), v->end(), v->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (*v != "true" && *v != "false") return unusable("LOGBOOK must be true or false");
    s.logBook = *v == "true";
  }
  if (const auto v = env("KWH_PRICE")) {
    const auto price = json::parse(*v);
    if (!price || !price->is_number() || !(price->get<double>() >= 0) ||
        !std::isfinite(price->get<double>()))
      return unusable("KWH_PRICE must be a number of won per kWh, 0 or more");
    s.kwhPrice = price->get<double>();
  }
  return std::nullopt;
}

// PLUGIN_BELOW: the level in percent below which the plug-in reminder speaks; a number from 0
// to 100 in config.json, the same as a decimal text in the environment.
constexpr const char* pluginBelowForm = "PLUGIN_BELOW must be a battery level in percent, 0 to 100";

bool pluginBelowValid(const Json& v) {
  return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() >= 0 &&
         v.get<double>() <= 100;
}

std::optional<SettingsError> pluginBelowFromFile(const Json& config, Settings& s) {
  const auto it = config.find("PLUGIN_BELOW");
  if (it == config.end()) return std::nullopt;
  if (!pluginBelowValid(*it)) return unusable(std::string("config.json: ") + pluginBelowForm);
  s.pluginBelow = it->get<double>();
  return std::nullopt;
}

std::optional<SettingsError> pluginBelowFromEnvironment(const Environment& env, Settings& s) {
  const auto v = env("PLUGIN_BELOW");
  if (!v) return std::nullopt;
  const auto value = json::parse(*v);
  if (!value || !pluginBelowValid(*value)) return unusable(pluginBelowForm);
  s.pluginBelow = value->get<double>();
  return std::nullopt;
}

// VIN: the car of the account to watch, its 17-character vehicle identification number (letters
// other than I, O and Q, and digits; lower case is taken as upper).
constexpr const char* vinForm =
    "VIN must be the car's 17-character vehicle identification number, such as 5YJ3E1EA7KF000001";

std::optional<SettingsError> vinFrom(std::string vin, const char* where, Settings& s) {
  std::transform(vin.begin(), vin.end(), vin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const bool valid = vin.size() == 17 && std::all_of(vin.begin(), vin.end(), [](char c) {
                       return (c >= '0' && c <= '9') ||
                              (c >= 'A' && c <= 'Z' && c != 'I' && c != 'O' && c != 'Q');
                     });
  if (!valid) return unusable(std::string(where) + vinForm);
  s.vin = std::move(vin);
  return std::nullopt;
}

std::optional<SettingsError> vinFromFile(const Json& config, Settings& s) {
  const auto it = config.find("VIN");
  if (it == config.end()) return std::nullopt;
  if (!it->is_string()) return unusable(std::string("config.json: ") + vinForm);
  return vinFrom(it->get<std::string>(), "config.json: ", s);
}

std::optional<SettingsError> vinFromEnvironment(const Environment& env, Settings& s) {
  if (auto v = env("VIN")) return vinFrom(std::move(*v), "", s);
  return std::nullopt;
}

// AWAKE_READ_MINUTES: 0, or a whole number of minutes from 16 to 1440. A car falls asleep after
// about 15 minutes without a reading; a shorter interval would keep it awake for good.
constexpr const char* awakeReadForm =
    "AWAKE_READ_MINUTES must be 0 (no reads past the window) or a whole number of minutes from "
    "16 to 1440: a car read more often than every 15 minutes never falls asleep";

bool awakeReadMinutesFit(double minutes) {
  return minutes == std::floor(minutes) && (minutes == 0 || (minutes >= 16 && minutes <= 1440));
}

std::optional<SettingsError> awakeReadFromFile(const Json& config, Settings& s) {
  const auto it = config.find("AWAKE_READ_MINUTES");
  if (it == config.end()) return std::nullopt;
  if (!it->is_number() || !awakeReadMinutesFit(it->get<double>()))
    return unusable(std::string("config.json: ") + awakeReadForm);
  s.awakeReadMinutes = static_cast<std::int64_t>(it->get<double>());
  return std::nullopt;
}

std::optional<SettingsError> awakeReadFromEnvironment(const Environment& env, Settings& s) {
  const auto v = env("AWAKE_READ_MINUTES");
  if (!v) return std::nullopt;
  const auto minutes = json::parse(*v);
  if (!minutes || !minutes->is_number() || !awakeReadMinutesFit(minutes->get<double>()))
    return unusable(awakeReadForm);
  s.awakeReadMinutes = static_cast<std::int64_t>(minutes->get<double>());
  return std::nullopt;
}

// The car's stream: TELEMETRY_LISTEN "HOST:PORT" (HOST a name or an address, an IPv6 one bare or
// in brackets: the port follows the last colon), the certificate, key and car CA files,
// TELEMETRY_SILENT_MINUTES a whole number of minutes from 1 to 60. Texts in either source; the
// minutes a number in config.json and a decimal text in the environment. `get` gives a key's
// value as its source holds it.
constexpr const char* silentMinutesForm =
    "TELEMETRY_SILENT_MINUTES must be a whole number of minutes from 1 to 60";

bool listenAddressFits(const std::string& listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) return false;
  const std::string port = listen.substr(colon + 1);
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
      std::stol(port) > 65535)
    return false;
  const std::string host = listen.substr(0, colon);
  return std::none_of(host.begin(), host.end(),
                      [](unsigned char c) { return c <= ' ' || c == 0x7f || c == '/'; });
}

std::optional<SettingsError> telemetryFrom(
    const std::function<std::optional<Json>(const char* key)>& get, const std::string& where,
    Settings& s) {
  const auto listen = get("TELEMETRY_LISTEN");
  if (!listen) return std::nullopt;
  if (!s.fleet())
    return unusable(where + "TELEMETRY_LISTEN needs the Fleet API (CLIENT_ID): on the owner API "
                            "the car cannot be told where to stream");
  if (!listen->is_string() || !listenAddressFits(listen->get<std::string>()))
    return unusable(where + "TELEMETRY_LISTEN must be HOST:PORT, such as 0.0.0.0:8443");
  Settings::Telemetry t;
  t.listen = listen->get<std::string>();
  const std::pair<const char*, std::string Settings::Telemetry::*> files[] = {
      {"TELEMETRY_CERT", &Settings::Telemetry::certFile},
      {"TELEMETRY_KEY", &Settings::Telemetry::keyFile},
      {"TELEMETRY_CAR_CA", &Settings::Telemetry::carCaFile}};
  for (const auto& [key, field] : files) {
    const auto v = get(key);
    if (v && (!v->is_string() || v->get_ref<const std::string&>().empty()))
      return unusable(where + key + " must be the name of a PEM file");
    if (v) t.*field = v->get<std::string>();
    if (t.*field == "")
      return unusable(where + "TELEMETRY_LISTEN needs " + key + " (a PEM file)");
  }
  if (auto minutes = get("TELEMETRY_SILENT_MINUTES")) {
    if (where.empty() && minutes->is_string())
      minutes = json::parse(minutes->get<std::string>()).value_or(Json());
    if (!minutes->is_number() || minutes->get<double>() != std::floor(minutes->get<double>()) ||
        minutes->get<double>() < 1 || minutes->get<double>() > 60)
      return unusable(where + silentMinutesForm);
    t.silentMinutes = static_cast<std::int64_t>(minutes->get<double>());
  }
  s.telemetry = std::move(t);
  return std::nullopt;
}

constexpr const char* ownerChatIdForm =
    "OWNER_CHAT_ID must be a chat ID: a whole number such as 123456789 (not 0)";

// A chat ID written as teleKey.txt holds one; nothing for anything else, 0 included.
std::optional<std::int64_t> chatIdFrom(std::string_view text) {
  const auto id = DataService::parseChatId(text);
  return id && *id != 0 ? id : std::nullopt;
}

void applyFleetDefaults(Settings& s, bool authUrlGiven) {
  if (s.fleet() && !authUrlGiven) s.endpoints.authUrl = fleetAuthUrl;
}

// NOTICES: in config.json an array of names, in the environment a comma-separated list.

// Adds the alert `name`, or every one for "all"; false when there is no such alert.
bool addAlert(AlertSet& set, std::string_view name) {
  bool known = false;
  for (const auto& [alertName, member] : alertNames)
    if (name == "all" || name == alertName) {
      set.*member = true;
      known = true;
    }
  return known;
}

SettingsError unknownAlert(const std::string& where, std::string_view name) {
  std::string known;
  for (const auto& entry : alertNames) known += std::string(entry.first) + ", ";
  return unusable(where + "NOTICES: no notice is named '" + std::string(name) + "' (known: " +
                  known + "all)");
}

std::optional<SettingsError> noticesFromFile(const Json& config, Settings& s) {
  const auto it = config.find("NOTICES");
  if (it == config.end()) return std::nullopt;
  if (!it->is_array()) return unusable("config.json: NOTICES must be an array of names");
  AlertSet set;
  for (const Json& name : *it) {
    if (!name.is_string()) return unusable("config.json: NOTICES must be an array of names");
    if (!addAlert(set, name.get_ref<const std::string&>()))
      return unknownAlert("config.json: ", name.get_ref<const std::string&>());
  }
  s.notices = set;
  return std::nullopt;
}

// The items of a comma-separated list, blanks around each left out and empty ones skipped, so
// "" names none.
std::vector<std::string_view> listItems(std::string_view rest) {
  std::vector<std::string_view> items;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

std::optional<SettingsError> noticesFromEnvironment(const Environment& env, Settings& s) {
  const auto list = env("NOTICES");
  if (!list) return std::nullopt;
  AlertSet set;
  for (const std::string_view name : listItems(*list))
    if (!addAlert(set, name)) return unknownAlert("", name);
  s.notices = set;
  return std::nullopt;
}

// The settings of `carwatch register`.

// A domain as the Fleet API registers it: small letters, digits and hyphens in dot-separated
// labels, no scheme, port or path. Capitals are taken as small letters (DNS does).
std::optional<std::string> domainName(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text.empty() || text.size() > 253 || text.find('.') == std::string::npos) return std::nullopt;
  std::size_t label = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (label == 0 || label > 63 || text[i - 1] == '-' || text[i - label] == '-')
        return std::nullopt;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-') {
      ++label;
    } else {
      return std::nullopt;
    }
  }
  return text;
}

constexpr const char* appDomainForm =
    "APP_DOMAIN must be your application's domain alone, such as carwatch.example.com (no "
    "https://, port or path)";
constexpr const char* regionsForm =
    "REGISTER_REGIONS names regions: na, eu, all, or a Fleet API base URL https://host[:port]";

// Adds the hosts one REGISTER_REGIONS item names; false when it names none.
bool addRegion(std::vector<std::string>& hosts, std::string_view item) {
  std::vector<std::string> named;
  for (const auto& [name, host] : fleetRegionHosts)
    if (item == "all" || item == name) named.emplace_back(host);
  if (named.empty() && isBaseUrl(std::string(item))) named.emplace_back(item);
  for (auto& host : named)
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  return !named.empty();
}

std::optional<SettingsError> regionsFromText(std::string_view text, Settings& s,
                                             const std::string& where) {
  for (const std::string_view item : listItems(text))
    if (!addRegion(s.registerRegions, item)) return unusable(where + regionsForm);
  return std::nullopt;
}

std::optional<SettingsError> registerFromSource(std::optional<std::string> domain,
                                                std::optional<std::string> domainUrl,
                                                Settings& s, const std::string& where) {
  if (domain) {
    const auto name = domainName(*domain);
    if (!name) return unusable(where + appDomainForm);
    s.appDomain = *name;
    s.appDomainUrl = "https://" + *name;
  }
  if (domainUrl) {
    if (!isBaseUrl(*domainUrl))
      return unusable(where + "APP_DOMAIN_URL must be a base URL https://host[:port]");
    s.appDomainUrl = *domainUrl;
  }
  return std::nullopt;
}

// In config.json APP_DOMAIN and APP_DOMAIN_URL are texts, REGISTER_REGIONS a text as in the
// environment or an array of names.
std::optional<SettingsError> registerFromFile(const Json& config, Settings& s) {
  std::optional<std::string> texts[2];
  const char* names[2] = {"APP_DOMAIN", "APP_DOMAIN_URL"};
  for (int i = 0; i < 2; ++i)
    if (const auto it = config.find(names[i]); it != config.end()) {
      if (!it->is_string()) return unusable(std::string("config.json: ") + names[i] + " must be text");
      texts[i] = it->get<std::string>();
    }
  if (auto error = registerFromSource(texts[0], texts[1], s, "config.json: ")) return error;
  const auto it = config.find("REGISTER_REGIONS");
  if (it == config.end()) return std::nullopt;
  if (it->is_string()) return regionsFromText(it->get_ref<const std::string&>(), s, "config.json: ");
  if (!it->is_array()) return unusable(std::string("config.json: ") + regionsForm);
  for (const Json& item : *it)
    if (!item.is_string() || !addRegion(s.registerRegions, item.get_ref<const std::string&>()))
      return unusable(std::string("config.json: ") + regionsForm);
  return std::nullopt;
}

std::optional<SettingsError> registerFromEnvironment(const Environment& env, Settings& s) {
  if (auto error = registerFromSource(env("APP_DOMAIN"), env("APP_DOMAIN_URL"), s, ""))
    return error;
  if (const auto list = env("REGISTER_REGIONS")) return regionsFromText(*list, s, "");
  return std::nullopt;
}

// The keys of config.json that name no setting, in the file's order (read again for it: the
// settings' JSON keeps its keys sorted).
std::vector<std::string> unknownKeysOf(const std::string& text) {
  std::vector<std::string> unknown;
  const auto config = OrderedJson::parse(text, nullptr, false);
  if (!config.is_object()) return unknown;
  const auto known = knownSettingKeys();
  for (const auto& [key, value] : config.items())
    if (std::find(known.begin(), known.end(), key) == known.end()) unknown.push_back(key);
  return unknown;
}

std::variant<Settings, SettingsError> fromFile(const std::string& text, SettingsUse use) {
  const auto value = json::parse(text);
  if (!value) return unusable("config.json is not valid JSON (or not UTF-8 text)");
  if (!value->is_object()) return unusable("config.json is not a JSON object");
  Settings s;
  for (const char* key : fleetKeys) {
    const auto it = value->find(key);
    if (it == value->end()) continue;
    if (!it->is_string()) return unusable(std::string("config.json: ") + key + " must be text");
    setFleetKey(s, key, it->get<std::string>());
  }
  const bool service = use == SettingsUse::Service;
  for (const char* key : {"TELE_KEY", "REFRESH_TOKEN"}) {
    const bool required = service && (std::string_view(key) == "TELE_KEY" || !s.fleet());
    const auto it = value->find(key);
    if (it == value->end()) {
      if (required) return unusable(std::string("config.json lacks ") + key);
      continue;
    }
    if (!it->is_string()) return unusable(std::string("config.json: ") + key + " must be text");
    (std::string_view(key) == "TELE_KEY" ? s.teleKey : s.refreshToken) = it->get<std::string>();
  }
  const auto mode = value->find("12V_MODE");
  if (mode == value->end()) {
    if (service) return unusable("config.json lacks 12V_MODE");
  } else {
    if (!mode->is_boolean()) return unusable("config.json: 12V_MODE must be true or false");
    s.twelveVoltMode = mode->get<bool>();
  }
  bool authUrlGiven = false;
  for (const char* key : urlKeys) {
    const auto it = value->find(key);
    if (it == value->end()) continue;
    if (!it->is_string() || !isBaseUrl(it->get<std::string>()))
      return unusable(std::string("config.json: ") + key +
                      " must be a base URL https://host[:port]");
    *endpointField(s.endpoints, key) = it->get<std::string>();
    if (std::string_view(key) == "AUTH_URL") authUrlGiven = true;
    if (std::string_view(key) == "OWNER_API_URL") s.endpoints.ownerApiUrlSet = true;
  }
  if (auto error = noticesFromFile(*value, s)) return *error;
  if (const auto it = value->find("OWNER_CHAT_ID"); it != value->end()) {
    // A JSON number, or a text as teleKey.txt holds it (IDs of groups are negative).
    if (it->is_string())
      s.ownerChatId = chatIdFrom(it->get_ref<const std::string&>());
    else if (it->is_number_integer() &&
             (!it->is_number_unsigned() || it->get<std::uint64_t>() <= INT64_MAX))
      s.ownerChatId = chatIdFrom(std::to_string(it->get<std::int64_t>()));
    if (!s.ownerChatId) return unusable(std::string("config.json: ") + ownerChatIdForm);
  }
  if (auto error = checkFleetKeys(s, "config.json: ")) return *error;
  if (auto error = logBookFromFile(*value, s)) return *error;
  if (auto error = pluginBelowFromFile(*value, s)) return *error;
  if (auto error = registerFromFile(*value, s)) return *error;
  if (auto error = vinFromFile(*value, s)) return *error;
  if (auto error = awakeReadFromFile(*value, s)) return *error;
  const auto inFile = [&](const char* key) -> std::optional<Json> {
    const auto it = value->find(key);
    return it == value->end() ? std::nullopt : std::optional<Json>(*it);
  };
  if (auto error = telemetryFrom(inFile, "config.json: ", s)) return *error;
  applyFleetDefaults(s, authUrlGiven);
  s.unknownKeys = unknownKeysOf(text);
  s.fromConfigFile = true;
  return s;
}

std::variant<Settings, SettingsError> fromEnvironment(const Environment& env, SettingsUse use) {
  Settings s;
  for (const char* key : fleetKeys)
    if (auto v = env(key)) setFleetKey(s, key, std::move(*v));
  const auto teleKey = env("TELE_KEY");
  const auto refreshToken = env("REFRESH_TOKEN");
  if (use == SettingsUse::Service && (!teleKey || (!refreshToken && !s.fleet())))
    return SettingsError{SettingsError::Kind::Missing,
                         "환결설정 파일 'config.json'이 없고 설정된 환경변수도 없습니다. "
                         "프로그램을 종료 합니다."};
  if (teleKey) s.teleKey = *teleKey;
  if (refreshToken) s.refreshToken = *refreshToken;
  if (auto mode = env("12V_MODE")) {
    std::transform(mode->begin(), mode->end(), mode->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    s.twelveVoltMode = *mode == "true";
  }
  bool authUrlGiven = false;
  for (const char* key : urlKeys) {
    const auto url = env(key);
    if (!url) continue;
    if (!isBaseUrl(*url))
      return unusable(std::string(key) + " must be a base URL https://host[:port]");
    *endpointField(s.endpoints, key) = *url;
    if (std::string_view(key) == "AUTH_URL") authUrlGiven = true;
    if (std::string_view(key) == "OWNER_API_URL") s.endpoints.ownerApiUrlSet = true;
  }
  if (auto error = noticesFromEnvironment(env, s)) return *error;
  if (const auto id = env("OWNER_CHAT_ID")) {
    s.ownerChatId = chatIdFrom(*id);
    if (!s.ownerChatId) return unusable(ownerChatIdForm);
  }
  if (auto error = checkFleetKeys(s, "")) return *error;
  if (auto error = logBookFromEnvironment(env, s)) return *error;
  if (auto error = pluginBelowFromEnvironment(env, s)) return *error;
  if (auto error = registerFromEnvironment(env, s)) return *error;
  if (auto error = vinFromEnvironment(env, s)) return *error;
  if (auto error = awakeReadFromEnvironment(env, s)) return *error;
  const auto inEnvironment = [&](const char* key) -> std::optional<Json> {
    auto v = env(key);
    return v ? std::optional<Json>(std::move(*v)) : std::nullopt;
  };
  if (auto error = telemetryFrom(inEnvironment, "", s)) return *error;
  applyFleetDefaults(s, authUrlGiven);
  return s;
}

}  // namespace

std::span<const std::string_view> knownSettingKeys() {
  static constexpr std::string_view keys[] = {
      "TELE_KEY", "REFRESH_TOKEN", "12V_MODE",                                     // the three
      "OWNER_API_URL", "AUTH_URL", "BOT_API_URL", "REGION_URL", "AUTHORIZE_URL",   // hosts
      "CLIENT_ID", "CLIENT_SECRET", "ACCESS_TOKEN", "REDIRECT_URI",                // Fleet API
      "NOTICES", "OWNER_CHAT_ID",                                                  // the chat
      "LOGBOOK", "KWH_PRICE",                                                      // logbook
      "APP_DOMAIN", "APP_DOMAIN_URL", "REGISTER_REGIONS",                          // register
      "AWAKE_READ_MINUTES",                                                        // awake reads
      "PLUGIN_BELOW",                                                              // plug-in
      "VIN",                                                                       // which car
      "TELEMETRY_LISTEN", "TELEMETRY_CERT", "TELEMETRY_KEY", "TELEMETRY_CAR_CA",   // the stream
      "TELEMETRY_SILENT_MINUTES",
  };
  return keys;
}

std::variant<Settings, SettingsError> parseSettings(const std::optional<std::string>& configText,
                                                    const Environment& env, SettingsUse use) {
  return configText ? fromFile(*configText, use) : fromEnvironment(env, use);
}

std::variant<Settings, SettingsError> loadSettings(SettingsUse use) {
  std::optional<std::string> config;
  std::error_code ec;
  if (std::filesystem::exists("config.json", ec)) {
    std::ifstream in("config.json", std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in.is_open() || in.bad()) return unusable("config.json cannot be read");
    config = content.str();
  }
  return parseSettings(config, [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  }, use);
}

}  // namespace carwatch
