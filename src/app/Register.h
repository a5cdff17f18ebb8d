#pragma once
// `carwatch register`: the Fleet application's one-time steps. Makes the key pair unless one is
// there, shows the public key and where it must be published, checks that the application's
// domain serves it, then in each region asked for obtains a partner token and registers the
// domain. What is done already (a key, a region holding this key) is said and left as it is, so
// the command can run again after any failure. Each failure is one line on the error output
// with what to do, and a non-zero status; no secret is ever printed.

#include <iosfwd>
#include <string>
#include <vector>

#include "app/Settings.h"
#include "platform/HttpClient.h"

namespace carwatch {

// In the working directory: the private key (mode 0600, never printed) and the public key to
// publish (mode 0644), both PEM.
inline constexpr const char* fleetPrivateKeyFile = "private-key.pem";
inline constexpr const char* fleetPublicKeyFile = "com.tesla.3p.public-key.pem";
// Where on the application's domain the maker's service fetches the public key.
inline constexpr const char* publicKeyUrlPath =
    "/.well-known/appspecific/com.tesla.3p.public-key.pem";

// The Fleet API hosts to register in: REGISTER_REGIONS when given; else the owner's own region,
// OWNER_API_URL when given, else the North America / Asia-Pacific host (the one `carwatch login`
// takes as the token's audience then).
std::vector<std::string> registerRegionsOf(const Settings& settings);

// How a region is named in the output: "na", "eu", or its URL when it is none of the maker's.
std::string regionName(const std::string& host);

// The command on the given streams. Returns 0 when everything is done, 1 when a step failed,
// 2 when the settings allow no registration.
int runRegister(const Settings& settings, std::ostream& out, std::ostream& err,
                const HttpClient::Options& httpOptions = HttpClient::defaultOptions());

// `carwatch register` as main runs it: the settings from config.json or the environment.
int runRegisterCommand();

}  // namespace carwatch
