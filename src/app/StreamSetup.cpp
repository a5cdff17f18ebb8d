#include "app/StreamSetup.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

#include "app/Check.h"
#include "app/Login.h"
#include "app/Register.h"
#include "app/Settings.h"
#include "app/Startup.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "vehicle/ServerCertificate.h"
#include "vehicle/TelemetryConfig.h"
#include "vehicle/TelemetryJws.h"
#include "vehicle/TeslaApi.h"

namespace carwatch {

namespace {

namespace tc = telemetryconfig;

// A configuration is valid for a year; `carwatch stream` run again renews it.
constexpr auto kValidFor = std::chrono::hours(24 * 365);
constexpr auto kExpiryWarning = std::chrono::hours(24 * 30);

std::string dateOf(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

class Setup {
 public:
  Setup(Startup& start, const StreamOptions& options, std::ostream& out, std::ostream& err,
        asio::io_context& io, HttpClient& http)
      : _start(start),
        _options(options),
        _out(out),
        _err(err),
        _io(io),
        _http(http),
        _api(http, start.endpoints.ownerApiUrl, start.endpoints.authUrl, start.road) {
    if (start.settings.vin) _api.chooseVin(*start.settings.vin);
  }

  void noteLogLine(std::string_view text) { _logged.emplace_back(text); }
  int status() const { return _status; }

  Task<> run() {
    const bool ready = _options.action != StreamAction::Configure || serverFromSettings();
    if (ready && co_await signIn()) {
      if (_options.action == StreamAction::Remove)
        co_await remove();
      else if (_options.action == StreamAction::Status)
        co_await showStatus();
      else
        co_await configure();
    }
  }

 private:
  void fail(const std::string& text, int status = 1) {
    _err << log::scrub("carwatch stream: " + text) << std::endl;
    _status = status;
  }
  void say(const std::string& text) { _out << log::scrub(text) << std::endl; }
  std::string why() const {
    for (const auto& l : _logged) {
      if (l.starts_with("Error: ")) return " (" + l.substr(7) + ")";
      if (l.starts_with("Failed ")) return " (" + l + ")";
    }
    return "";
  }

  // The server as the car will be told of it, from TELEMETRY_HOST, TELEMETRY_PORT (or
  // TELEMETRY_LISTEN's port) and TELEMETRY_CERT.
  bool serverFromSettings() {
    const Settings& s = _start.settings;
    if (s.telemetryHost.empty()) {
      fail("TELEMETRY_HOST is not set; set it to the public name the car connects to", 2);
      return false;
    }
    if (!s.telemetry) {
      fail("TELEMETRY_LISTEN is not set; set it and TELEMETRY_CERT, TELEMETRY_KEY for the "
           "receiver the car is to stream to",
           2);
      return false;
    }
    const auto pem = files::readText(s.telemetry->certFile);
    const auto chain = pem ? servercert::readChain(*pem) : std::nullopt;
    if (!chain) {
      fail("TELEMETRY_CERT (" + s.telemetry->certFile +
               ") holds no readable PEM certificate; mend "
               "the file or the setting",
           2);
      return false;
    }
    if (!servercert::nameMatches(chain->names, s.telemetryHost)) {
      std::string names;
      for (const auto& n : chain->names) names += (names.empty() ? "" : ", ") + n;
      fail("the certificate in TELEMETRY_CERT is for " + (names.empty() ? "no name" : names) +
           ", not TELEMETRY_HOST " + s.telemetryHost +
           "; the car would refuse it: use a "
           "certificate for that name, or set TELEMETRY_HOST to one of its names");
      return false;
    }
    if (!chain->rootIncluded) {
      fail(
          "TELEMETRY_CERT holds no root certificate after the server's own; the car is told "
          "the chain up to its root: append the issuing CA's certificates, root last");
      return false;
    }
    const auto left = chain->notAfter - std::chrono::system_clock::now();
    if (left <= std::chrono::seconds(0)) {
      fail("the certificate in TELEMETRY_CERT expired on " + dateOf(chain->notAfter) +
           "; renew it (a new CA means running carwatch stream again)");
      return false;
    }
    if (left < kExpiryWarning)
      say("Warning: the certificate expires on " + dateOf(chain->notAfter) +
          ", in less than 30 days; renew it soon (a certificate from another CA means running "
          "carwatch stream again)");
    _server.hostname = s.telemetryHost;
    _server.port = s.telemetryPort;
    _server.caPem = chain->caPem;
    return true;
  }

  // An access token, the region's host and the watched car, as the service finds them.
  Task<bool> signIn() {
    if (_start.fleet.accessToken) {
      _api.setAccessToken(*_start.fleet.accessToken);
    } else {
      _logged.clear();
      const auto [outcome, notKept] = co_await refreshForCommand(_api, _start);
      if (notKept) {
        fail("the new refresh token could not be written to fleetToken.json (" + *notKept +
             ") and the one sent is spent; make the file writable, then sign in again with "
             "'carwatch login'");
        co_return false;
      }
      if (outcome != RefreshOutcome::Done) {
        fail(outcome == RefreshOutcome::Failed
                 ? "no usable answer from the token service" + why() + "; try again later"
                 : "the refresh token was refused" + why() +
                       "; sign in again with 'carwatch "
                       "login'");
        co_return false;
      }
    }
    if (_api.apiUrl().empty()) {
      _api.findRegionAt(_start.fleet.regionUrl);
      _logged.clear();
      if (!co_await _api.lookUpRegion()) {
        fail("the region lookup failed" + why() + "; set OWNER_API_URL to your region's host");
        co_return false;
      }
    }
    _logged.clear();
    const CarList list = co_await _api.listCars();
    if (list.vin.empty()) {
      fail(list.chosenMissing ? "no car with VIN " + check::vinTail(*_start.settings.vin) +
                                    " on this account; mend VIN"
                              : "the car list could not be read" + why() +
                                    "; run 'carwatch "
                                    "check'");
      co_return false;
    }
    _vin = list.vin;
    _carState = list.state;
    co_return true;
  }

  Task<> configure() {
    const std::string host = _api.apiUrl();
    const std::string token = _api.accessToken();
    const tc::CarStatus car = co_await tc::carStatus(_http, host, token, _vin);
    if (!car.ok) {
      fail("the car's key and firmware could not be read (" + car.problem.text +
           "); try again later");
      co_return;
    }
    if (!car.keyPaired) {
      fail(notPaired());
      co_return;
    }
    if (!car.firmware.empty() && !tc::firmwareSupportsStreaming(car.firmware)) {
      fail("the car's software " + car.firmware +
           " is too old to stream (2024.26 or "
           "later is needed); install the car's updates, then run this again");
      co_return;
    }

    const auto keyPem = files::readText(fleetPrivateKeyFile);
    if (!keyPem) {
      fail(std::string("no ") + fleetPrivateKeyFile +
               " here; run "
               "'carwatch register' in this directory first",
           2);
      co_return;
    }
    const Json wanted = tc::configuration(_server, std::chrono::system_clock::now() + kValidFor);

    const tc::ReadResult held = co_await tc::read(_http, host, token, _vin);
    if (held.ok && held.config && tc::sameConfiguration(*held.config, wanted)) {
      say(held.synced ? "Nothing changed: the car " + check::vinTail(_vin) + " streams to " +
                            endpoint() + " as configured."
                      : "Nothing changed: the configuration for " + endpoint() +
                            " was sent already; the car takes it at its next wake "
                            "('carwatch stream --status' tells).");
      co_return;
    }

    const auto signedConfig = telemetryjws::signConfiguration(*keyPem, wanted);
    if (!signedConfig) {
      fail(std::string(fleetPrivateKeyFile) +
               " is not the "
               "application's prime256v1 key; run 'carwatch register'",
           2);
      co_return;
    }
    _logged.clear();
    const tc::SendResult sent = co_await tc::send(_http, host, token, _vin, *signedConfig);
    if (!sent.ok) {
      fail("the configuration was refused (" + sent.problem.text + "); " +
           refusalAdvice(sent.problem));
      co_return;
    }
    if (!sent.missingKey.empty()) {
      fail(notPaired());
      co_return;
    }
    if (!sent.unsupportedFirmware.empty()) {
      fail(
          "the car's software is too old to stream (2024.26 or later is needed); "
          "install the car's updates, then run this again");
      co_return;
    }
    if (!sent.unsupportedHardware.empty() || sent.updatedVehicles < 1) {
      fail(
          "the car cannot stream (the Fleet API skipped it as unsupported "
          "hardware)");
      co_return;
    }
    say("Sent: the car " + check::vinTail(_vin) + " is to stream to " + endpoint() + ".");
    if (_carState != "online") {
      say("The car is " + (_carState.empty() ? std::string("not online") : _carState) +
          ": it takes the configuration at its next wake (which may take hours); "
          "'carwatch stream --status' tells when it has.");
      co_return;
    }
    co_await waitForSync(host, token);
  }

  Task<> waitForSync(const std::string& host, const std::string& token) {
    const auto deadline = std::chrono::steady_clock::now() + _options.waitForSync;
    _out << "Waiting for the car to take it" << std::flush;
    for (;;) {
      const tc::ReadResult r = co_await tc::read(_http, host, token, _vin);
      if (r.ok && r.limitReached && !r.config) {
        _out << std::endl;
        {
          fail(
              "the car holds as many streaming configurations as it can (limit "
              "reached); remove another application's from the car, then run this "
              "again");
          co_return;
        }
      }
      if (r.ok && r.synced && r.config) {
        _out << std::endl;
        say("Synced: the car streams to " + endpoint() + " while it is awake.");
        co_return;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      _out << "." << std::flush;
      asio::steady_timer wait(_io, _options.pollEvery);
      co_await wait.async_wait(asio::use_awaitable);
    }
    _out << std::endl;
    say("Not synced yet: the car takes the configuration at its next connection to the maker "
        "(it can take hours); 'carwatch stream --status' tells when it has.");
  }

  Task<> remove() {
    const tc::RemoveResult r = co_await tc::remove(_http, _api.apiUrl(), _api.accessToken(), _vin);
    if (!r.ok) {
      fail("the configuration could not be removed (" + r.problem.text + "); try again later");
      co_return;
    }
    say(r.updatedVehicles > 0 ? "Removed: the car " + check::vinTail(_vin) + " streams no more."
                              : "The car " + check::vinTail(_vin) + " held no configuration.");
  }

  Task<> showStatus() {
    const tc::ReadResult r = co_await tc::read(_http, _api.apiUrl(), _api.accessToken(), _vin);
    if (!r.ok) {
      fail("the configuration could not be read (" + r.problem.text + "); try again later");
      co_return;
    }
    if (!r.config) {
      say(r.limitReached ? "No configuration of carwatch on the car: it holds as many as it can "
                           "(limit reached)."
                         : "No configuration on the car " + check::vinTail(_vin) +
                               "; run 'carwatch stream' to send one.");
    } else {
      const Json* host = json::member(*r.config, "hostname");
      const Json* port = json::member(*r.config, "port");
      const Json* fields = json::member(*r.config, "fields");
      const Json* exp = json::member(*r.config, "exp");
      std::string text = std::string(r.synced ? "Synced" : "Sent, not synced yet") + ": " +
                         (host && host->is_string() ? host->get<std::string>() : "?") + ":" +
                         (port ? json::render(port) : std::string("443")) + ", " +
                         std::to_string(fields && fields->is_object() ? fields->size() : 0) +
                         " signals";
      if (exp && exp->is_number_integer())
        text += ", valid until " + dateOf(std::chrono::system_clock::time_point(
                                       std::chrono::seconds(exp->get<std::int64_t>())));
      say(text + ".");
    }
    if (r.keyPaired && !*r.keyPaired) say(notPaired());
  }

  std::string endpoint() const {
    return _server.hostname.empty() ? "the configured server"
                                    : _server.hostname + ":" + std::to_string(_server.port);
  }

  std::string notPaired() const {
    const std::string& domain = _start.settings.appDomain;
    return "the application's key is not paired with the car; open https://tesla.com/_ak/" +
           (domain.empty() ? std::string("<APP_DOMAIN>") : domain) +
           " on the phone that has the car's key, approve it in the Tesla app, then run this "
           "again";
  }

  static std::string refusalAdvice(const tc::Problem& p) {
    if (p.status == 401) return "sign in again with 'carwatch login'";
    if (p.text.find("hostname domain") != std::string::npos)
      return "TELEMETRY_HOST must be a name under the application's domain (APP_DOMAIN)";
    return "mend what it names, then run this again";
  }

  Startup& _start;
  const StreamOptions& _options;
  std::ostream& _out;
  std::ostream& _err;
  asio::io_context& _io;
  HttpClient& _http;
  TeslaApi _api;
  tc::Server _server;
  std::string _vin;
  std::string _carState;
  std::vector<std::string> _logged;
  int _status = 0;
};

}  // namespace

int runStream(Startup& start, const StreamOptions& options, std::ostream& out, std::ostream& err,
              const HttpClient::Options& httpOptions) {
  if (!start.settings.fleet()) {
    err << "carwatch stream: streaming needs the Fleet API (CLIENT_ID); the owner API has no "
           "streaming"
        << std::endl;
    return 2;
  }
  asio::io_context io(1);
  HttpClient http(io.get_executor(), httpOptions);
  Setup setup(start, options, out, err, io, http);
  // The clients' own log lines are kept for the failure lines that quote them, not printed.
  const log::Sink previous =
      log::setSink([&setup](std::string_view text) { setup.noteLogLine(text); });
  spawn(io.get_executor(), setup.run(), "stream");
  io.run();
  log::setSink(previous);
  return setup.status();
}

int runStreamCommand(int argc, char** argv) {
  StreamOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--remove")
      options.action = StreamAction::Remove;
    else if (arg == "--status")
      options.action = StreamAction::Status;
    else {
      std::cerr << "carwatch stream: unknown option '" << arg << "' (--remove, --status)"
                << std::endl;
      return 2;
    }
  }
  if (!runAsDirectoryOwner("stream")) return 2;
  std::vector<std::string> early;
  const log::Sink previous =
      log::setSink([&early](std::string_view text) { early.emplace_back(text); });
  auto loaded = loadSettings(SettingsUse::Register);
  std::optional<Startup> start;
  if (auto* error = std::get_if<SettingsError>(&loaded)) {
    log::setSink(previous);
    std::cerr << "carwatch stream: " << error->message << std::endl;
    return 2;
  }
  auto prepared = prepareStartup(std::move(std::get<Settings>(loaded)));
  log::setSink(previous);
  if (auto* error = std::get_if<SettingsError>(&prepared)) {
    std::cerr << "carwatch stream: " << error->message << std::endl;
    return 2;
  }
  if (!holdWorkingDirectory("carwatch stream")) return 2;
  return runStream(std::get<Startup>(prepared), options, std::cout, std::cerr);
}

}  // namespace carwatch
