// config.json text and environment variables, as start-up reads them.
//
// The input is read twice: once as the whole text of config.json, once as an environment of
// NAME=VALUE lines (the first line of a name wins).

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "FuzzSupport.h"
#include "app/Settings.h"

using namespace carwatch;

namespace {

std::map<std::string, std::string> environmentFrom(std::string_view text) {
  std::map<std::string, std::string> env;
  while (!text.empty()) {
    auto [line, rest] = fuzz::firstLine(text);
    text = rest;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return env;
}

void checkEndpoints(const Settings& s) {
  for (const std::string* url : {&s.endpoints.ownerApiUrl, &s.endpoints.authUrl,
                                 &s.endpoints.botApiUrl, &s.endpoints.regionUrl,
                                 &s.endpoints.authorizeUrl})
    if (!isBaseUrl(*url)) fuzz::finding("settings accepted a URL that is not a base URL: " + *url);
}

void checkFleet(const Settings& s) {
  checkEndpoints(s);
  if (s.clientId && s.clientId->empty()) fuzz::finding("an empty CLIENT_ID was accepted");
  if (s.accessToken && !std::all_of(s.accessToken->begin(), s.accessToken->end(),
                                    [](unsigned char c) { return c >= 0x20 && c < 0x7F; }))
    fuzz::finding("an ACCESS_TOKEN a header cannot carry was accepted");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::asText(data, size));

  // config.json present: the environment is not consulted at all.
  const auto fromFile = parseSettings(text, [](const std::string& name) -> std::optional<std::string> {
    fuzz::finding("config.json given, yet the environment was read for " + name);
  });
  if (const auto* s = std::get_if<Settings>(&fromFile)) checkFleet(*s);
  else if (std::get<SettingsError>(fromFile).kind != SettingsError::Kind::Unusable)
    fuzz::finding("a config.json that cannot be used must read as unusable");

  const auto env = environmentFrom(text);
  const auto lookup = [&env](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const auto fromEnv = parseSettings(std::nullopt, lookup);
  // The Fleet API (a CLIENT_ID other than "ownerapi") makes the refresh token optional.
  const bool fleet = env.count("CLIENT_ID") && env.at("CLIENT_ID") != "ownerapi";
  const bool tokensGiven = env.count("TELE_KEY") && (env.count("REFRESH_TOKEN") || fleet);
  if (const auto* s = std::get_if<Settings>(&fromEnv)) {
    if (!tokensGiven) fuzz::finding("settings without the needed tokens in the environment");
    if (s->teleKey != env.at("TELE_KEY") ||
        s->refreshToken != (env.count("REFRESH_TOKEN") ? env.at("REFRESH_TOKEN") : ""))
      fuzz::finding("tokens differ from the environment's");
    if (s->fleet() != fleet) fuzz::finding("the road differs from the environment's CLIENT_ID");
    std::string mode = env.count("12V_MODE") ? env.at("12V_MODE") : "";
    std::transform(mode.begin(), mode.end(), mode.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (s->twelveVoltMode != (mode == "true")) fuzz::finding("12V_MODE read wrongly");
    checkFleet(*s);
  } else {
    const auto kind = std::get<SettingsError>(fromEnv).kind;
    if ((kind == SettingsError::Kind::Missing) == tokensGiven)
      fuzz::finding("'missing' must mean exactly: a token is not in the environment");
  }

  // For `carwatch login` nothing is required, so nothing is ever "missing".
  const auto forLogin = parseSettings(std::nullopt, lookup, SettingsUse::Login);
  if (const auto* s = std::get_if<Settings>(&forLogin)) checkFleet(*s);
  else if (std::get<SettingsError>(forLogin).kind != SettingsError::Kind::Unusable)
    fuzz::finding("settings for login reported as missing");
  return 0;
}
