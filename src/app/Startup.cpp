#include "app/Startup.h"

#include "app/SettingsWarnings.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "vehicle/TokenStore.h"

namespace carwatch {

std::variant<Startup, SettingsError> prepareStartup(Settings settings) {
  log::addSecret(settings.refreshToken);
  log::addSecret(settings.teleKey);
  log::addSecret(settings.clientSecret);
  if (settings.mqtt) log::addSecret(settings.mqtt->password);
  log::line("REFRESH_TOKEN: " + log::mask(settings.refreshToken));
  log::line("TELE_KEY: " + log::mask(settings.teleKey));
  log::line(std::string("12V_MODE: ") + (settings.twelveVoltMode ? "true" : "false"));
  if (settings.ownerChatId) log::line("OWNER_CHAT_ID: " + std::to_string(*settings.ownerChatId));
  if (settings.notices) log::line("NOTICES: " + alertNamesText(*settings.notices));
  if (settings.notices && settings.notices->plugin)
    log::line("PLUGIN_BELOW: " + json::renderReal(settings.pluginBelow));
  if (const auto unknown = unknownKeysLogLine(settings.unknownKeys)) log::line(*unknown);

  Startup s;
  s.road = ownerApiRoad();
  s.endpoints = settings.endpoints;
  s.refreshToken = settings.refreshToken;
  // The Fleet API: its regional host looked up unless given, and its single-use refresh tokens
  // kept in the token file, unless a relay's fixed access token stands in for them.
  if (settings.fleet()) {
    s.road = fleetRoad(*settings.clientId);
    log::line("CLIENT_ID: " + *settings.clientId);
    // The Fleet API gives the location only when asked, in the same read (with its scope).
    if (settings.mqtt && settings.mqtt->location)
      s.road.vehicleDataQuery =
          "?endpoints=charge_state%3Bdrive_state%3Blocation_data%3Bvehicle_state";
    if (!s.endpoints.ownerApiUrlSet) {
      s.endpoints.ownerApiUrl.clear();
      s.fleet.regionUrl = s.endpoints.regionUrl;
    }
    if (settings.accessToken) {
      log::line("ACCESS_TOKEN: " + log::mask(*settings.accessToken));
      s.fleet.accessToken = settings.accessToken;
    } else {
      const TokenStore tokenStore;
      auto starting = tokenStore.startingToken(settings.refreshToken);
      s.refreshToken = std::move(starting.token);
      s.fleet.otherRefreshToken = std::move(starting.other);
      s.fleet.otherRefreshTokenIs = std::move(starting.otherIs);
      if (s.refreshToken.empty())
        return SettingsError{SettingsError::Kind::Unusable,
                             "no refresh token: set REFRESH_TOKEN, or sign in with "
                             "'carwatch login'"};
      log::addSecret(s.refreshToken);
      s.fleet.keepRefreshToken = [tokenStore, configured = settings.refreshToken](
                                     const std::string& token) {
        return tokenStore.save(token, configured);
      };
      s.fleet.storedRefreshToken = [tokenStore] {
        auto token = tokenStore.stored();
        if (token) log::addSecret(*token);
        return token;
      };
    }
  }
  s.settings = std::move(settings);
  return s;
}

Task<CommandRefresh> refreshForCommand(TeslaApi& api, const Startup& start) {
  CommandRefresh result;
  const auto& keep = start.fleet.keepRefreshToken;
  api.onRotation([&](const std::string& token) {
    if (keep) result.notKept = keep(token);
  });
  result.outcome = (co_await api.refreshAccessToken(start.refreshToken)).outcome;
  // The callback refers to this call's locals: no later request may find it installed.
  api.onRotation({});
  co_return result;
}

}  // namespace carwatch
