#include "app/Login.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Log.h"

namespace carwatch {

namespace {

constexpr const char* prefix = "carwatch login: ";
constexpr const char* scopes = "openid offline_access vehicle_device_data";

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The first value of `name` in a query (`a=1&b=2`), decoded; nothing when absent or malformed.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    return oauth::queryDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return std::nullopt;
}

// A text from an answer, fit for one line: control characters escaped, and it cut short.
std::string oneLine(const std::string& answerText) {
  std::string text = log::escaped(answerText);
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
}

// Why the token endpoint refused, from its answer's `error` and `error_description`.
std::string refusal(const HttpResponse& response) {
  std::string why = "HTTP " + std::to_string(response.status);
  const auto body = json::decodeBody(response.body, response.header("Content-Type"));
  const auto answer = body ? json::parse(*body) : std::nullopt;
  const Json* error = answer ? json::member(*answer, "error") : nullptr;
  if (error && error->is_string()) {
    why += ": " + oneLine(error->get<std::string>());
    if (const Json* d = json::member(*answer, "error_description"); d && d->is_string())
      why += " (" + oneLine(d->get<std::string>()) + ")";
    const auto& code = error->get_ref<const std::string&>();
    if (code == "invalid_auth_code" || code == "invalid_grant")
      why += "; the code has expired or was used already: sign in again";
  }
  return why;
}

// The owner can untick scopes on the consent page. The answer names the scopes granted; an
// answer without `scope` granted those asked for (RFC 6749, section 5.1).
bool grantsCarData(const Json* scope) {
  if (!scope) return true;
  if (!scope->is_string()) return false;
  std::string_view rest = scope->get_ref<const std::string&>();
  while (!rest.empty()) {
    const auto blank = rest.find(' ');
    if (rest.substr(0, blank) == "vehicle_device_data") return true;
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return false;
}

}  // namespace

std::string authorizationUrl(const Settings& settings, std::string_view state,
                             std::string_view codeChallenge) {
  using oauth::queryEncode;
  return settings.endpoints.authorizeUrl + "/oauth2/v3/authorize?response_type=code" +
         "&client_id=" + queryEncode(settings.clientId.value_or("")) +
         "&redirect_uri=" + queryEncode(settings.redirectUri) + "&scope=" + queryEncode(scopes) +
         "&state=" + queryEncode(state) + "&code_challenge=" + queryEncode(codeChallenge) +
         "&code_challenge_method=S256";
}

std::variant<PastedCode, PasteError> readPasted(std::string_view line, std::string_view state) {
  line = trim(line);
  if (line.empty()) return PasteError{"nothing was pasted"};
  std::string_view query;
  if (const auto q = line.find('?'); q != std::string_view::npos) {
    query = line.substr(q + 1);
  } else if (line.find("code=") != std::string_view::npos ||
             line.find("error=") != std::string_view::npos) {
    query = line;  // the query alone
  } else {
    if (line.find_first_of(" \t") != std::string_view::npos)
      return PasteError{"that is neither the redirected address nor a code"};
    return PastedCode{std::string(line)};
  }
  query = query.substr(0, query.find('#'));
  if (const auto error = queryValue(query, "error")) {
    std::string message = "the sign-in was refused: " + oneLine(*error);
    if (const auto d = queryValue(query, "error_description"); d && !d->empty())
      message += " (" + oneLine(*d) + ")";
    return PasteError{message};
  }
  const auto code = queryValue(query, "code");
  if (!code || code->empty()) return PasteError{"the pasted address has no code"};
  if (queryValue(query, "state") != state)
    return PasteError{"wrong state: the pasted address is not from this sign-in; start again"};
  return PastedCode{*code};
}

Login::Login(const Settings& settings, HttpClient& http, TokenStore store)
    : _settings(settings),
      _http(http),
      _store(std::move(store)),
      _state(oauth::makeState()),
      _pkce(oauth::makePkce()),
      _url(authorizationUrl(settings, _state, _pkce.challenge)) {}

Task<Login::Outcome> Login::finish(std::string pasted) {
  const auto read = readPasted(pasted, _state);
  if (const auto* e = std::get_if<PasteError>(&read)) co_return Outcome{false, prefix + e->message};
  const std::string& code = std::get<PastedCode>(read).code;
  log::addSecret(code);
  log::addSecret(_settings.clientSecret);

  const std::string audience =
      _settings.endpoints.ownerApiUrlSet ? _settings.endpoints.ownerApiUrl : defaultAudience;
  const std::string clientId = _settings.clientId.value_or("");
  HttpRequest request;
  request.method = HttpRequest::Method::Post;
  request.redirects = HttpRequest::Redirects::None;  // the body holds the code and the secret
  request.url = _settings.endpoints.authUrl + "/oauth2/v3/token";
  request.resumeSession = false;  // the token host's handshake stays a full one (see TeslaApi)
  request.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  request.body =
      _settings.clientSecret.empty()
          ? oauth::formBody({{"grant_type", "authorization_code"},
                             {"client_id", clientId},
                             {"code", code},
                             {"code_verifier", _pkce.verifier},
                             {"redirect_uri", _settings.redirectUri},
                             {"audience", audience}})
          : oauth::formBody({{"grant_type", "authorization_code"},
                             {"client_id", clientId},
                             {"client_secret", _settings.clientSecret},
                             {"code", code},
                             {"code_verifier", _pkce.verifier},
                             {"redirect_uri", _settings.redirectUri},
                             {"audience", audience}});
  const auto response = co_await _http.request(std::move(request));
  if (!response.ok())
    co_return Outcome{false, log::scrub(prefix + std::string("no answer from the token endpoint: ") +
                                        response.error)};
  if (response.status != 200)
    co_return Outcome{false, log::scrub(prefix + std::string("the code exchange was refused: ") +
                                        refusal(response))};
  oauth::TokenAnswer answer;
  bool dataGranted = true;
  try {
    const auto text = json::decodeBody(response.body, response.header("Content-Type"));
    const auto value = text ? json::parse(*text) : std::nullopt;
    if (!value) throw std::runtime_error("answer is not JSON");
    // Only the refresh token is kept; the access token beside it is never used here.
    answer = oauth::parseTokenAnswer(*value);
    dataGranted = grantsCarData(json::member(*value, "scope"));
  } catch (const std::exception& e) {
    co_return Outcome{false, prefix + std::string("unusable token answer: ") + e.what()};
  }
  if (!dataGranted)
    co_return Outcome{false, prefix + std::string("the sign-in did not grant vehicle_device_data, "
                                                  "without which every car call is refused: "
                                                  "sign in again and allow the vehicle "
                                                  "information; nothing was written")};
  log::addSecret(answer.accessToken);
  log::addSecret(answer.refreshToken);
  if (const auto error = _store.save(answer.refreshToken, _settings.refreshToken))
    co_return Outcome{false, log::scrub(prefix + std::string("signed in, but the token could not "
                                                             "be kept (") +
                                        *error + "); nothing was written: sign in again")};
  co_return Outcome{true, "Signed in. Refresh token " + log::mask(answer.refreshToken) +
                              " written to " + _store.path().string() +
                              "; start carwatch to use it."};
}

int runLogin(const Settings& settings, std::istream& in, std::ostream& out, std::ostream& err,
             const HttpClient::Options& httpOptions, const TokenStore& store) {
  if (!settings.fleet()) {
    err << prefix
        << "signing in is for the Fleet API: set CLIENT_ID to your application's client ID"
        << std::endl;
    return 2;
  }
  if (settings.redirectUri.empty()) {
    err << prefix << "set REDIRECT_URI to the redirect URI registered for your application"
        << std::endl;
    return 2;
  }
  asio::io_context io(1);
  HttpClient http(io.get_executor(), httpOptions);
  std::optional<Login> login;
  try {
    login.emplace(settings, http, store);
  } catch (const std::exception& e) {
    err << prefix << e.what() << std::endl;
    return 1;
  }
  out << "Open this address in a browser, sign in with the Tesla account of the car, and allow "
         "access:\n\n"
      << login->url()
      << "\n\nThe browser is then sent to " << settings.redirectUri
      << " (that page need not load).\nPaste the whole address from the address bar, or only its "
         "code, and press Enter:"
      << std::endl;
  std::string line;
  if (!std::getline(in, line)) {
    err << prefix << "nothing was pasted" << std::endl;
    return 1;
  }
  Login::Outcome outcome{false, prefix + std::string("the sign-in did not finish")};
  asio::co_spawn(io, login->finish(std::move(line)),
                 [&](std::exception_ptr e, Login::Outcome result) {
                   if (!e) {
                     outcome = std::move(result);
                     return;
                   }
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     outcome.line = prefix + std::string(ex.what());
                   } catch (...) {
                   }
                 });
  io.run();
  (outcome.ok ? out : err) << outcome.line << std::endl;
  return outcome.ok ? 0 : 1;
}

bool holdWorkingDirectory(std::string_view who) {
  try {
    if (files::lockForThisProcess(lockFileName)) return true;
    std::cerr << who << ": another carwatch (the service or carwatch login) is running in this "
                        "directory; stop it first"
              << std::endl;
  } catch (const std::exception& e) {
    std::cerr << who << ": " << e.what() << std::endl;
  }
  return false;
}

std::optional<std::string> otherUsersDirectory(std::string_view command, unsigned runBy,
                                               std::string_view runByName, unsigned dirOwner,
                                               std::string_view dirOwnerName,
                                               std::string_view dir) {
  if (runBy == dirOwner || dirOwner == 0) return std::nullopt;
  const std::string owner(dirOwnerName);
  const std::string run = "carwatch " + std::string(command);
  // A minimal Debian has no sudo; runuser is util-linux's, always there.
  return run + ": " + std::string(dir) + " belongs to " + owner + "; run as " +
         std::string(runByName) + ", this would leave the service " +
         (command == "register" ? "a private key" : "a token file") +
         " it cannot read. Run it as " + owner + ": sudo -u " + owner + " " + run +
         ", or runuser -u " + owner + " -- " + run;
}

bool runAsDirectoryOwner(std::string_view command) {
  struct stat dir {};
  if (::stat(".", &dir) != 0) return true;  // the command's own reads report what is wrong
  const auto nameOf = [](uid_t uid) {
    if (const passwd* pw = ::getpwuid(uid); pw && pw->pw_name) return std::string(pw->pw_name);
    return "uid " + std::to_string(uid);
  };
  std::error_code ec;
  const auto here = std::filesystem::current_path(ec);
  const uid_t me = ::geteuid();
  const auto refusal = otherUsersDirectory(command, me, nameOf(me), dir.st_uid,
                                           nameOf(dir.st_uid), ec ? "." : here.string());
  if (!refusal) return true;
  std::cerr << *refusal << std::endl;
  return false;
}

int runLoginCommand() {
  const auto loaded = loadSettings(SettingsUse::Login);
  if (const auto* error = std::get_if<SettingsError>(&loaded)) {
    std::cerr << "carwatch: " << error->message << std::endl;
    return 2;
  }
  if (!runAsDirectoryOwner("login")) return 2;
  if (!holdWorkingDirectory("carwatch login")) return 2;
  return runLogin(std::get<Settings>(loaded), std::cin, std::cout, std::cerr);
}

}  // namespace carwatch
