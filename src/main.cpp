// carwatch: watches one car through the owner API and talks to its owner through a Telegram bot.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "Login.h"
#include "Settings.h"
#include "TeslaService.h"
#include "TokenStore.h"
#include "platform/HttpClient.h"
#include "platform/Json.h"
#include "platform/Log.h"

using namespace carwatch;

namespace {

// The loop, with a way to drop the coroutines still suspended in it (timers' handlers waiting
// on a send, the bot's long poll) before the objects they refer to go away at the end of main.
class EventLoop : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void dropPendingWork() { shutdown(); }
};

}  // namespace

int main(int argc, char** argv) {
  // `carwatch login` signs in to the Fleet API; any other arguments are ignored.
  if (argc > 1 && std::string_view(argv[1]) == "login") return runLoginCommand();

  auto loaded = loadSettings();
  if (auto* error = std::get_if<SettingsError>(&loaded)) {
    if (error->kind == SettingsError::Kind::Missing) {
      log::line(error->message);
      return 0;
    }
    std::cerr << "carwatch: " << error->message << std::endl;
    return 2;
  }
  const Settings& settings = std::get<Settings>(loaded);
  log::addSecret(settings.refreshToken);
  log::addSecret(settings.teleKey);
  log::addSecret(settings.clientSecret);
  log::line("REFRESH_TOKEN: " + log::mask(settings.refreshToken));
  log::line("TELE_KEY: " + log::mask(settings.teleKey));
  log::line(std::string("12V_MODE: ") + (settings.twelveVoltMode ? "true" : "false"));
  if (!settings.logBook) log::line("LOGBOOK: false");
  if (settings.kwhPrice) log::line("KWH_PRICE: " + json::renderReal(*settings.kwhPrice));

  // Faster time for demonstrations and end-to-end tests; never set in normal use.
  if (const char* scale = std::getenv("CARWATCH_TIME_SCALE"))
    if (const double factor = std::atof(scale); factor > 0 && factor != 1.0) {
      setTimeScale(factor);
      log::line("CARWATCH_TIME_SCALE: " + std::string(scale));
    }

  // The Fleet API: its regional host looked up unless given, and its single-use refresh tokens
  // kept in the token file, unless a relay's fixed access token stands in for them.
  Road road = ownerApiRoad();
  Endpoints endpoints = settings.endpoints;
  FleetAccess fleet;
  std::string refreshToken = settings.refreshToken;
  const TokenStore tokenStore;
  if (settings.fleet()) {
    road = fleetRoad(*settings.clientId);
    log::line("CLIENT_ID: " + *settings.clientId);
    if (!endpoints.ownerApiUrlSet) {
      endpoints.ownerApiUrl.clear();
      fleet.regionUrl = endpoints.regionUrl;
    }
    if (settings.accessToken) {
      log::line("ACCESS_TOKEN: " + log::mask(*settings.accessToken));
      fleet.accessToken = settings.accessToken;
    } else {
      refreshToken = tokenStore.startingToken(settings.refreshToken);
      if (refreshToken.empty()) {
        std::cerr << "carwatch: no refresh token: set REFRESH_TOKEN, or sign in with "
                     "'carwatch login'"
                  << std::endl;
        return 2;
      }
      log::addSecret(refreshToken);
      fleet.keepRefreshToken = [&tokenStore, configured = settings.refreshToken](
                                   const std::string& token) {
        return tokenStore.save(token, configured);
      };
    }
  }

  EventLoop io(1);
  int exitStatus = 0;
  HttpClient http(io.get_executor());
  TeslaService service(
      io.get_executor(), http, endpoints, settings.teleKey, refreshToken,
      [&](int status) {
        exitStatus = status;
        io.stop();
      },
      road, std::move(fleet));
  if (settings.twelveVoltMode) service.isEnable12VMode();
  if (settings.logBook)
    service.useLogBook(std::make_unique<LogBook>("carwatch.db", settings.kwhPrice));
  spawn(io.get_executor(), service.start(), "start");

  // A stop from outside (the supervisor, Ctrl-C) ends the loop; the default action would too,
  // but this way the output is flushed and the status is the usual one.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code ec, int) {
    if (!ec) io.stop();
  });
  io.run();
  io.dropPendingWork();
  std::fflush(stdout);
  return exitStatus;
}
