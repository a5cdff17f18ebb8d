#pragma once
// `carwatch login`: the owner signs in to the Fleet API at a terminal. carwatch prints the
// authorization address (authorization code flow with PKCE, S256), the owner opens it, signs in,
// and pastes back the address the browser was sent to (or only its code); carwatch exchanges the
// code at the token endpoint and keeps the refresh token in the token file. Any failure is one
// line on the error output and a non-zero status, and then nothing is written.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/Settings.h"
#include "platform/Async.h"
#include "platform/HttpClient.h"
#include "vehicle/OAuth.h"
#include "vehicle/TokenStore.h"

namespace carwatch {

// The token's audience when OWNER_API_URL is not given: the North America / Asia-Pacific host.
inline constexpr const char* defaultAudience = "https://fleet-api.prd.na.vn.cloud.tesla.com";

// The sign-in page's address for this application, state and code challenge.
std::string authorizationUrl(const Settings& settings, std::string_view state,
                             std::string_view codeChallenge);

// What the owner pasted: the whole redirected address (its `code`, after its `state` was checked
// against `state`) or the bare code. Either the code, or the reason it cannot be used.
struct PastedCode {
  std::string code;
};
struct PasteError {
  std::string message;
};
std::variant<PastedCode, PasteError> readPasted(std::string_view line, std::string_view state);

// One sign-in: the state and PKCE verifier are made at construction.
class Login {
 public:
  Login(const Settings& settings, HttpClient& http, TokenStore store = TokenStore());

  const std::string& url() const { return _url; }

  struct Outcome {
    bool ok = false;
    std::string line;  // for standard output when ok, for the error output otherwise
  };
  // Takes the code from the pasted line, exchanges it and writes the token file.
  Task<Outcome> finish(std::string pasted);

 private:
  const Settings& _settings;
  HttpClient& _http;
  TokenStore _store;
  std::string _state;
  oauth::Pkce _pkce;
  std::string _url;
};

// The command: checks the settings, prints the address and the guidance on `out`, reads one line
// from `in`, and finishes the sign-in on an event loop of its own. Returns the exit status: 0
// signed in, 1 the sign-in failed, 2 the settings do not allow one.
int runLogin(const Settings& settings, std::istream& in, std::ostream& out, std::ostream& err,
             const HttpClient::Options& httpOptions = HttpClient::defaultOptions(),
             const TokenStore& store = TokenStore());

// `carwatch login` as main runs it: the settings from config.json or the environment, then
// runLogin on the standard streams.
int runLoginCommand();

// The lock file that keeps the service and `carwatch login` from running twice, or at once, in
// one working directory: two would spend the same single-use refresh token.
inline constexpr const char* lockFileName = "carwatch.lock";

// Takes the working directory's lock for this process. False, after one line on standard error
// that starts with `who`, when another carwatch holds it: the caller exits with status 2, which
// the service's unit does not restart.
bool holdWorkingDirectory(std::string_view who);

// `carwatch check` and `carwatch login` write the token file, `carwatch register` the key pair,
// with the rights of whoever runs them; run by another user (root, as a rule) in the service's
// directory, they would leave the service a file it cannot read. The one line that refuses such
// a run, naming the directory's owner to run as; nothing when the users agree, or the directory
// is root's (no service's own).
std::optional<std::string> otherUsersDirectory(std::string_view command, unsigned runBy,
                                               std::string_view runByName, unsigned dirOwner,
                                               std::string_view dirOwnerName,
                                               std::string_view dir);

// Refuses, with otherUsersDirectory's line on standard error, a run in a directory that belongs
// to another user. False: the caller exits with status 2, before any request.
bool runAsDirectoryOwner(std::string_view command);

}  // namespace carwatch
