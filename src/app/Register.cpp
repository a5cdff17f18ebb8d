#include "app/Register.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "app/Login.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "vehicle/FleetKey.h"
#include "vehicle/Partner.h"

namespace carwatch {

namespace {

constexpr const char* registerPrefix = "carwatch register: ";
constexpr const char* again = "then run 'carwatch register' again";

// A new private key file, made whole beside it and then linked to its name, which fails when one
// appeared meanwhile: an existing key is never replaced.
bool createPrivateKey(const std::string& pem, std::string& why) {
  const std::string temporary = std::string(fleetPrivateKeyFile) + ".new";
  try {
    files::writeDurably(temporary, pem, 0600);
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
  const bool linked = ::link(temporary.c_str(), fleetPrivateKeyFile) == 0;
  const int error = errno;
  ::unlink(temporary.c_str());
  if (!linked) why = std::string("cannot create ") + fleetPrivateKeyFile + ": " + std::strerror(error);
  return linked;
}

// What a failed partner step means for the owner.
std::string registrationHint(const partner::Problem& p, const std::string& keyUrl) {
  if (p.status == 0) return "check the network, or try again later";
  if (p.error.find("Public key download failed") != std::string::npos)
    return "the region could not fetch " + keyUrl + ": make it reachable from the internet";
  if (p.error.find("nvalid domain") != std::string::npos)
    return "APP_DOMAIN must be the root domain of the application's allowed origin on "
           "developer.tesla.com, in small letters";
  if (p.status >= 500) return "the service failed; try again later";
  return "check the application on developer.tesla.com (its allowed origin and client ID)";
}

// The steps, on the command's own event loop.
class Registration {
 public:
  Registration(const Settings& settings, HttpClient& http, std::ostream& out, std::ostream& err)
      : _s(settings), _http(http), _out(out), _err(err) {}

  Task<bool> run() {
    if (!key()) co_return false;
    if (!co_await published()) co_return false;
    bool allDone = true;
    for (const auto& host : registerRegionsOf(_s)) {
      const Outcome outcome = co_await region(host);
      if (outcome != Outcome::Done) allDone = false;
      if (outcome == Outcome::StopAll) break;
    }
    co_return allDone;
  }

 private:
  enum class Outcome { Done, Failed, StopAll };

  void fail(const std::string& line) { _err << log::scrub(registerPrefix + line) << std::endl; }
  void say(const std::string& line) { _out << log::scrub(line) << std::endl; }

  bool key() {
    std::error_code ec;
    std::string privatePem;
    if (std::filesystem::exists(fleetPrivateKeyFile, ec)) {
      const auto text = files::readText(fleetPrivateKeyFile);
      if (!text) {
        fail(std::string(fleetPrivateKeyFile) + " cannot be read: make it readable by this user, " +
             again);
        return false;
      }
      privatePem = *text;
      if (!fleetkey::publicKeyOf(privatePem)) {
        fail(std::string(fleetPrivateKeyFile) + " holds no prime256v1 private key: move it away " +
             "and run 'carwatch register' again to make a new key pair");
        return false;
      }
      say(std::string("Key: ") + fleetPrivateKeyFile + " is there already; it is kept.");
    } else {
      std::string why;
      try {
        privatePem = fleetkey::makePrivateKey();
      } catch (const std::exception& e) {
        why = e.what();
      }
      if (privatePem.empty() || !createPrivateKey(privatePem, why)) {
        fail("no key pair was made (" + why + "): make the working directory writable, " + again);
        return false;
      }
      say(std::string("Key: made a new key pair; the private key is in ") + fleetPrivateKeyFile +
          " (readable by this user only): keep it secret and back it up.");
    }
    _publicPem = *fleetkey::publicKeyOf(privatePem);
    _publicHex = fleetkey::publicKeyHex(_publicPem).value_or("");
    if (files::readText(fleetPublicKeyFile) != _publicPem) {
      try {
        files::writeDurably(fleetPublicKeyFile, _publicPem, 0644);
      } catch (const std::exception& e) {
        fail(std::string(fleetPublicKeyFile) + " cannot be written (" + e.what() +
             "): make the working directory writable, " + again);
        return false;
      }
    }
    _keyUrl = "https://" + _s.appDomain + publicKeyUrlPath;
    _out << "Public key (also in " << fleetPublicKeyFile << "), to be published at " << _keyUrl
         << ":\n" << _publicPem << std::flush;
    return true;
  }

  Task<bool> published() {
    HttpRequest request;
    request.url = _s.appDomainUrl + publicKeyUrlPath;
    const HttpResponse response = co_await _http.request(std::move(request));
    const std::string publish =
        std::string("publish ") + fleetPublicKeyFile + " at that address, " + again;
    if (!response.ok()) {
      fail(_keyUrl + " cannot be fetched (" + response.error + "): " + publish);
      co_return false;
    }
    if (response.status != 200) {
      fail(_keyUrl + " answers HTTP " + std::to_string(response.status) +
           (response.status == 404 ? ", nothing is published there" : "") + ": " + publish);
      co_return false;
    }
    switch (fleetkey::comparePublished(response.body, _publicPem)) {
      case fleetkey::Published::NotAKey:
        fail(_keyUrl + " serves no prime256v1 public key in PEM: " + publish);
        co_return false;
      case fleetkey::Published::Different:
        fail(_keyUrl + " serves another key than " + fleetPrivateKeyFile + "'s: " +
             "publish " + fleetPublicKeyFile + " there (or put the private key of the published "
             "one in " + fleetPrivateKeyFile + "), " + again);
        co_return false;
      case fleetkey::Published::Same:
        break;
    }
    say("Published: " + _keyUrl + " serves this key.");
    co_return true;
  }

  Task<Outcome> region(std::string host) {
    const std::string name = "region " + regionName(host);
    const auto token = co_await partner::partnerToken(_http, _s.endpoints.authUrl,
                                                      _s.clientId.value_or(""), _s.clientSecret,
                                                      host);
    if (token.token.empty()) {
      const partner::Problem& p = token.problem;
      if (p.status == 400 || p.status == 401 || p.error == "invalid_client") {
        fail(name + ": the partner token was refused (" + p.text + "): check CLIENT_ID and " +
             "CLIENT_SECRET against the application on developer.tesla.com, " + again);
        co_return Outcome::StopAll;
      }
      fail(name + ": no partner token from " + _s.endpoints.authUrl + " (" + p.text +
           "): check the network and AUTH_URL, or try again later");
      co_return Outcome::Failed;
    }
    const auto held = co_await partner::registeredKey(_http, host, token.token, _s.appDomain);
    if (held.publicKeyHex && *held.publicKeyHex == _publicHex) {
      say("Region " + regionName(host) + ": " + _s.appDomain +
          " is registered already, with this key.");
      co_return Outcome::Done;
    }
    const auto registered =
        co_await partner::registerDomain(_http, host, token.token, _s.appDomain);
    if (!registered.ok) {
      fail(name + " refused to register " + _s.appDomain + " (" + registered.problem.text +
           "): " + registrationHint(registered.problem, _keyUrl) + ", " + again);
      co_return Outcome::Failed;
    }
    if (registered.publicKeyHex && *registered.publicKeyHex != _publicHex) {
      fail(name + " registered " + _s.appDomain + " with another key than this one: the " +
           "domain may still serve an older key somewhere (a cache); " + again + " later");
      co_return Outcome::Failed;
    }
    say("Region " + regionName(host) + ": registered " + _s.appDomain +
        (held.publicKeyHex ? ", in place of the key it held before." : "."));
    co_return Outcome::Done;
  }

  const Settings& _s;
  HttpClient& _http;
  std::ostream& _out;
  std::ostream& _err;
  std::string _publicPem;
  std::string _publicHex;
  std::string _keyUrl;
};

}  // namespace

std::vector<std::string> registerRegionsOf(const Settings& settings) {
  if (!settings.registerRegions.empty()) return settings.registerRegions;
  if (settings.endpoints.ownerApiUrlSet) return {settings.endpoints.ownerApiUrl};
  return {std::string(fleetRegionHosts[0].second)};
}

std::string regionName(const std::string& host) {
  for (const auto& [name, known] : fleetRegionHosts)
    if (host == known) return std::string(name);
  return host;
}

int runRegister(const Settings& settings, std::ostream& out, std::ostream& err,
                const HttpClient::Options& httpOptions) {
  const auto refuse = [&err](const std::string& line) {
    err << registerPrefix << line << std::endl;
    return 2;
  };
  if (!settings.fleet())
    return refuse("registering is for the Fleet API: set CLIENT_ID to your application's "
                  "client ID");
  if (settings.clientSecret.empty())
    return refuse("set CLIENT_SECRET to your application's client secret (developer.tesla.com)");
  if (settings.appDomain.empty())
    return refuse("set APP_DOMAIN to your application's domain, the root of its allowed origin "
                  "(such as carwatch.example.com)");
  log::addSecret(settings.clientSecret);

  asio::io_context io(1);
  HttpClient http(io.get_executor(), httpOptions);
  Registration registration(settings, http, out, err);
  bool done = false;
  asio::co_spawn(io, registration.run(), [&](std::exception_ptr e, bool result) {
    if (!e) {
      done = result;
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      err << log::scrub(registerPrefix + std::string(ex.what())) << std::endl;
    } catch (...) {
      err << registerPrefix << "stopped by an unknown failure" << std::endl;
    }
  });
  io.run();
  if (!done) return 1;
  out << "Done. Next: run 'carwatch login' to sign in with the Tesla account of the car."
      << std::endl;
  return 0;
}

int runRegisterCommand() {
  const auto loaded = loadSettings(SettingsUse::Register);
  if (const auto* error = std::get_if<SettingsError>(&loaded)) {
    std::cerr << "carwatch: " << error->message << std::endl;
    return 2;
  }
  if (!runAsDirectoryOwner("register")) return 2;
  return runRegister(std::get<Settings>(loaded), std::cout, std::cerr);
}

}  // namespace carwatch
