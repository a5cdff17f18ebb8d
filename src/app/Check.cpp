#include "app/Check.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <iostream>
#include <optional>
#include <vector>

#include <asio/io_context.hpp>

#include "app/CarBroadcast.h"
#include "app/Login.h"
#include "app/Register.h"
#include "app/Settings.h"
#include "app/SettingsWarnings.h"
#include "app/Startup.h"
#include "app/StreamCheck.h"
#include "bot/DataService.h"
#include "monitor/Notices.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "platform/TelegramBot.h"
#include "vehicle/TelemetryConfig.h"
#include "vehicle/TeslaApi.h"

namespace carwatch {

namespace check {

std::string line(Mark mark, std::string_view what, std::string_view text) {
  const char* tag = mark == Mark::Pass   ? "[ OK ] "
                    : mark == Mark::Fail ? "[FAIL] "
                    : mark == Mark::Warn ? "[WARN] "
                                         : "[ -- ] ";
  return tag + std::string(what) + ": " + std::string(text);
}

std::string nextTenPm(WallTime now) {
  const LocalTime today = toLocal(now);
  WallTime target = fromLocal(today.year, today.month, today.day, 22, 0, 0);
  if (now >= target) target = fromLocal(today.year, today.month, today.day + 1, 22, 0, 0);
  const LocalTime t = toLocal(target);
  const HoursMinutes hm = hoursAndMinutes(target - now);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d 22:00, in %lld h %lld min", t.year, t.month,
                t.day, static_cast<long long>(hm.hours), static_cast<long long>(hm.minutes));
  return text;
}

std::string vinTail(std::string_view vin) {
  if (vin.empty()) return "none";
  return "…" + std::string(vin.substr(vin.size() > 4 ? vin.size() - 4 : 0));
}

}  // namespace check

namespace {

using check::Mark;

// The time zone's abbreviation and offset ("KST +0900") at `now`.
std::string zoneText(WallTime now) {
  const std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(
                               now.time_since_epoch()).count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Z %z", &tm);
  return text;
}

// What the warnings are decided from: the settings' unknown keys, the secret files' modes, the
// time zone now.
SettingsFacts settingsFacts(const Settings& s, WallTime now) {
  SettingsFacts facts;
  facts.unknownKeys = s.unknownKeys;
  const auto file = [](std::string name, std::string holds) {
    SecretFile f{std::move(name), std::move(holds), std::nullopt};
    struct stat st{};
    if (::stat(f.name.c_str(), &st) == 0) f.mode = st.st_mode & 07777;
    return f;
  };
  if (s.fromConfigFile) facts.secretFiles.push_back(file("config.json", "the bot token"));
  facts.secretFiles.push_back(file("fleetToken.json", "the refresh token"));
  facts.secretFiles.push_back(file(fleetPrivateKeyFile, "the application's private key"));
  if (s.telemetry)
    facts.secretFiles.push_back(file(s.telemetry->keyFile, "the stream's private key"));
  const std::time_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  facts.zoneAbbreviation = tm.tm_zone ? tm.tm_zone : "";
  facts.utcOffsetSeconds = tm.tm_gmtoff;
  return facts;
}

// The checks, one after the other. The library's own log lines are caught rather than printed:
// a failed check quotes the one that says why.
class Checks {
 public:
  Checks(Startup& start, HttpClient& http)
      : _start(start),
        _http(http),
        _api(http, start.endpoints.ownerApiUrl, start.endpoints.authUrl, start.road) {
    if (start.settings.vin) _api.chooseVin(*start.settings.vin);
  }

  void noteLogLine(std::string_view text) { _logged.emplace_back(text); }

  Task<> run() {
    _tokenSource = logged("Refresh token: ");
    settings();
    co_await bot();
    co_await token();
    co_await carsAndRegion();
    co_await carStreams();
    co_await broker();
    if (_start.road.billed) billedCalls();
  }

  bool failed() const { return _failed; }

 private:
  void say(Mark mark, std::string_view what, const std::string& text) {
    if (mark == Mark::Fail) _failed = true;
    std::cout << log::scrub(check::line(mark, what, text)) << std::endl;
  }

  // Why the last step failed, in the words of its log line; "" when it logged none.
  std::string why() const {
    for (const auto& l : _logged) {
      if (l.starts_with("Error: ")) return " (" + l.substr(7) + ")";
      if (l.starts_with("Failed ")) return " (" + l + ")";
    }
    return "";
  }
  std::string logged(std::string_view prefix) const {
    for (const auto& l : _logged)
      if (l.starts_with(prefix)) return l.substr(prefix.size());
    return "";
  }

  void settings() {
    const Settings& s = _start.settings;
    std::string road = _start.road.name;
    if (s.fleet())
      road += " (CLIENT_ID " + *s.clientId + (s.accessToken ? ", a relay's ACCESS_TOKEN" : "") +
              ")";
    const WallTime now = Clock::wallNow();
    say(Mark::Pass, "settings",
        std::string(s.fromConfigFile ? "config.json" : "the environment") + "; road " + road +
            "; 12V_MODE " + (s.twelveVoltMode ? "true" : "false") + "; time zone " +
            zoneText(now) + ", next 22:00 reminder " + check::nextTenPm(now));
    if (s.twelveVoltMode) say(Mark::Skip, "12V_MODE", armedProtectionCost);
    for (const auto& warning : settingsWarnings(settingsFacts(s, now)))
      say(Mark::Warn, warning.what, warning.text);
    if (s.telemetry) {
      const StreamCheckResult stream = checkStream(*s.telemetry, now);
      say(stream.mark, "stream", stream.text);
    }
  }

  Task<> bot() {
    _logged.clear();
    const Settings& s = _start.settings;
    TelegramBot telegram(_http, _start.endpoints.botApiUrl, s.teleKey);
    const BotResult me = co_await telegram.getMe();
    const Json* username = me.ok ? json::member(me.result, "username") : nullptr;
    if (!username || !username->is_string()) {
      if (me.errorAnswer)
        say(Mark::Fail, "bot", refusedTokenAdvice(me));
      else
        say(Mark::Fail, "bot",
            "no answer from " + _start.endpoints.botApiUrl + " (" +
                (me.ok ? std::string("no username in the answer") : me.description) +
                "); check the network, DNS and BOT_API_URL");
      co_return;
    }
    const std::string name = "@" + username->get<std::string>();
    std::string chat;
    if (s.ownerChatId) {
      chat = "owner chat " + std::to_string(*s.ownerChatId) + " pinned by OWNER_CHAT_ID";
    } else {
      const std::string path = DataService::instance().path().string();
      const auto id = DataService::parseChatId(co_await DataService::instance().loadKey());
      if (id && *id != 0)
        chat = "registered chat " + std::to_string(*id) + " (" + path + "); set OWNER_CHAT_ID=" +
               std::to_string(*id) + " to pin it";
      else
        chat = "no chat registered yet: the first plain text anyone sends to " + name +
               " becomes the owner's; set OWNER_CHAT_ID to pin yours (with carwatch stopped, "
               "write to " + name + ", open https://api.telegram.org/bot<TELE_KEY>/getUpdates "
               "and take the number after \"chat\":{\"id\":)";
    }
    say(Mark::Pass, "bot", name + "; " + chat);
  }

  Task<> token() {
    if (_start.fleet.accessToken) {
      _api.setAccessToken(*_start.fleet.accessToken);
      say(Mark::Pass, "token", "a relay's ACCESS_TOKEN, used as it is (nothing to refresh)");
      co_return;
    }
    _logged.clear();
    const auto [outcome, notKept] = co_await refreshForCommand(_api, _start);
    const std::string sent = _tokenSource.empty() ? "the configured REFRESH_TOKEN" : _tokenSource;
    const std::string renew = _start.road.rotatesRefreshToken
                                  ? "sign in again with 'carwatch login' (or set a new "
                                    "REFRESH_TOKEN)"
                                  : "put a new REFRESH_TOKEN in the settings";
    switch (outcome) {
      case RefreshOutcome::Done:
        if (!_start.road.rotatesRefreshToken)
          say(Mark::Pass, "token", "refreshed with " + sent);
        else if (notKept)
          say(Mark::Fail, "token",
              "refreshed with " + sent + ", but the new refresh token could not be written to "
              "fleetToken.json (" + *notKept + ") and the one sent is spent; make the file "
              "writable, then " + renew);
        else
          say(Mark::Pass, "token",
              "refreshed with " + sent + "; the new refresh token is kept in fleetToken.json, "
              "as the service keeps it");
        break;
      case RefreshOutcome::Refused:
      case RefreshOutcome::Rejected:
        say(Mark::Fail, "token",
            "the refresh token was refused" + why() + ": it has expired or was revoked; " + renew);
        break;
      case RefreshOutcome::Failed:
        say(Mark::Fail, "token",
            "no usable answer from " + _start.endpoints.authUrl + why() +
                "; check the network and AUTH_URL, or try again later");
        break;
    }
  }

  // The region comes before the car list in the output, but a given OWNER_API_URL is only found
  // wrong by the car list's answer (412): the lookup would cost a billed call for nothing.
  Task<> carsAndRegion() {
    const bool fleet = _start.settings.fleet();
    if (!_api.hasAccessToken()) {
      if (fleet) say(Mark::Skip, "region", "not asked without an access token");
      say(Mark::Skip, "cars", "not asked without an access token");
      co_return;
    }
    const bool lookUp = fleet && _api.apiUrl().empty();
    if (lookUp) {
      _api.findRegionAt(_start.fleet.regionUrl);
      _logged.clear();
      if (!co_await _api.lookUpRegion()) {
        say(Mark::Fail, "region",
            "the lookup at " + _start.fleet.regionUrl + " failed" + why() +
                "; check the network, or set OWNER_API_URL to your region's Fleet API host");
        say(Mark::Skip, "cars", "not asked without the region's host");
        co_return;
      }
      say(Mark::Pass, "region", _api.region() + ", host " + _api.apiUrl());
    }
    _logged.clear();
    const CarList list = co_await _api.listCars();
    if (fleet && !lookUp) {
      if (list.status == 412) {
        say(Mark::Fail, "region",
            _api.apiUrl() + " is not this account's region (412); leave OWNER_API_URL unset so "
            "that carwatch looks the region up, or set it to the host that /api/1/users/region "
            "names");
        say(Mark::Skip, "cars", "not asked at the account's region");
        co_return;
      }
      say(Mark::Pass, "region", "OWNER_API_URL " + _api.apiUrl() + " (given, not looked up)");
    }
    co_await cars(list);
  }

  Task<> cars(const CarList& list) {
    if (list.chosenMissing) {
      std::string listed;
      for (const auto& v : list.vins) listed += (listed.empty() ? "" : ", ") + check::vinTail(v);
      say(Mark::Fail, "cars",
          "no car with VIN " + check::vinTail(*_start.settings.vin) + " on this account (" +
              (listed.empty() ? std::string("it lists none") : "it lists " + listed) +
              "); set VIN to one of them, or leave it out to watch the first");
      co_return;
    }
    if (list.status == 200 && list.entries == 0 && list.state.empty()) {
      say(Mark::Fail, "cars",
          "the account has no car; use the tokens of the account that owns the car");
      co_return;
    }
    if (list.state.empty()) {
      std::string todo = "; check the network and OWNER_API_URL";
      if (list.status == 401) todo = "; the access token was refused: run the check again";
      if (list.status == 403) todo = "; use the tokens of the account that owns the car";
      if (list.status == 412) todo = "; the owner API serves this account no more: use the "
                                     "Fleet API (see the README)";
      say(Mark::Fail, "cars", "the car list could not be read" + why() + todo);
      co_return;
    }
    _vin = list.vin;
    const std::string name = list.name.empty() ? "(no name)" : list.name;
    const std::string count = std::to_string(list.cars) + (list.cars == 1 ? " car" : " cars");
    if (_start.settings.vin)
      say(Mark::Pass, "cars",
          count + "; the one with VIN " + check::vinTail(list.vin) + ", " + name + ", is " +
              list.state);
    else
      say(Mark::Pass, "cars",
          count + "; the first, " + name + ", is " + list.state + ", VIN " +
              check::vinTail(list.vin));
    if (list.state != "online") {
      say(Mark::Skip, "reading", "the car is " + list.state + "; a check never wakes it");
      co_return;
    }
    _logged.clear();
    const Json data = co_await _api.getStatus();
    const Json* battery = json::member(&data, "charge_state", "battery_level");
    if (battery && battery->is_number())
      say(Mark::Pass, "reading", "battery " + json::render(battery) + "%");
    else
      say(Mark::Fail, "reading",
          "no vehicle data" + why() + "; the car may have just fallen asleep: run the check "
          "again");
  }

  // Connects and authenticates, and leaves nothing on the broker.
  // What the car was told of the stream (`carwatch stream`), and when the running service last
  // heard it.
  Task<> carStreams() {
    const Settings& s = _start.settings;
    if (!s.telemetry) co_return;
    if (!_api.hasAccessToken() || _vin.empty()) {
      say(Mark::Skip, "car stream", "not asked without the car");
      co_return;
    }
    const telemetryconfig::ReadResult held =
        co_await telemetryconfig::read(_http, _api.apiUrl(), _api.accessToken(), _vin);
    const std::string heard =
        lastRecordText(smallFileText(streamStateFile), Clock::wallNow());
    if (!held.ok) {
      say(Mark::Fail, "car stream",
          "the car's streaming configuration could not be read (" + held.problem.text +
              "); run the check again");
      co_return;
    }
    if (!held.config) {
      say(Mark::Fail, "car stream",
          std::string(held.limitReached ? "the car holds as many streaming configurations as it "
                                          "can, none of carwatch's"
                                        : "the car holds no streaming configuration of "
                                          "carwatch's") +
              "; run 'carwatch stream'");
      co_return;
    }
    const Json* host = json::member(*held.config, "hostname");
    const Json* port = json::member(*held.config, "port");
    const std::string where = (host && host->is_string() ? host->get<std::string>() : "?") + ":" +
                              (port ? json::render(port) : std::string("443"));
    const std::string here = s.telemetryHost + ":" + std::to_string(s.telemetryPort);
    if (!s.telemetryHost.empty() && where != here) {
      say(Mark::Fail, "car stream",
          "the car is told to stream to " + where + ", not to " + here +
              " (TELEMETRY_HOST, TELEMETRY_PORT); run 'carwatch stream'");
      co_return;
    }
    if (!held.synced) {
      say(Mark::Warn, "car stream",
          "sent for " + where + ", not taken by the car yet: it takes it at its next wake; " +
              heard);
      co_return;
    }
    say(Mark::Pass, "car stream", "synced, to " + where + "; " + heard);
  }

  Task<> broker() {
    if (!_start.settings.mqtt) co_return;
    const MqttSettings& mqtt = *_start.settings.mqtt;
    std::string text;
    if (!co_await checkBroker(co_await asio::this_coro::executor, mqtt, text)) _failed = true;
    std::cout << log::scrub(text) << std::endl;
    if (mqtt.location && _start.settings.fleet())
      say(Mark::Warn, "MQTT",
          "MQTT_LOCATION is on: the Fleet API gives the location only to an application granted "
          "the vehicle location scope (vehicle_location); without it the readings carry none");
  }

  void billedCalls() {
    const CallMeter& meter = _api.meter();
    std::int64_t total = 0;
    for (const auto kind : {CallKind::VehicleList, CallKind::Data, CallKind::Wake,
                            CallKind::Command})
      total += meter.calls(kind);
    std::cout << "Billed Fleet API calls made by this check: " << total << " (vehicle list "
              << meter.calls(CallKind::VehicleList) << ", vehicle data "
              << meter.calls(CallKind::Data) << ", wake-ups 0)" << std::endl;
  }

  Startup& _start;
  HttpClient& _http;
  TeslaApi _api;
  std::vector<std::string> _logged;
  std::string _vin;  // the watched car's, once the car list named it
  std::string _tokenSource;  // which refresh token the service would start with, in its words
  bool _failed = false;
};

}  // namespace

int runCheckCommand() {
  if (!runAsDirectoryOwner("check")) return 2;
  // The service's log lines (the settings lines, the token file's) are caught, not printed.
  std::vector<std::string> early;
  const log::Sink previous =
      log::setSink([&early](std::string_view text) { early.emplace_back(text); });
  const auto restore = [&previous] { log::setSink(previous); };

  auto loaded = loadSettings();
  std::optional<Startup> start;
  std::string unusable;
  if (auto* error = std::get_if<SettingsError>(&loaded)) {
    unusable = error->kind == SettingsError::Kind::Missing
                   ? "no config.json here and no TELE_KEY (or REFRESH_TOKEN) in the environment; "
                     "run the check in the service's directory (under systemd: cd "
                     "/var/lib/carwatch, as the carwatch user)"
                   : error->message + (std::filesystem::exists("config.json")
                                           ? "; mend config.json"
                                           : "; mend the environment");
  } else {
    auto prepared = prepareStartup(std::move(std::get<Settings>(loaded)));
    if (auto* error = std::get_if<SettingsError>(&prepared)) unusable = error->message;
    else
      start = std::move(std::get<Startup>(prepared));
  }
  if (!start) {
    restore();
    std::cout << log::scrub(check::line(Mark::Fail, "settings", unusable)) << std::endl;
    return 2;
  }

  asio::io_context io(1);
  HttpClient http(io.get_executor());
  Checks checks(*start, http);
  for (const auto& l : early) checks.noteLogLine(l);
  log::setSink([&checks](std::string_view text) { checks.noteLogLine(text); });
  spawn(io.get_executor(), checks.run(), "check");
  io.run();
  restore();
  return checks.failed() ? 1 : 0;
}

}  // namespace carwatch
