#include "vehicle/TeslaApi.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <strings.h>
#include <utility>

#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "vehicle/Endpoints.h"
#include "vehicle/OAuth.h"

namespace carwatch {

using namespace std::chrono_literals;

namespace {

// Thrown inside an operation for an unusable answer; caught at the operation's edge.
struct Unusable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Json parseBody(const HttpResponse& response) {
  const auto text = json::decodeBody(response.body, response.header("Content-Type"));
  if (!text) throw Unusable("answer bytes are not valid in its charset");
  auto value = json::parse(*text);
  if (!value) throw Unusable("answer is not JSON");
  return std::move(*value);
}

std::string decodedForLog(const HttpResponse& response) {
  const auto text = json::decodeBody(response.body, response.header("Content-Type"));
  return text ? log::escaped(*text) : std::string("(undecodable bytes)");
}

// Whole seconds from a header value that is a plain decimal number; nothing otherwise (an HTTP
// date in Retry-After included: the caller waits its default then).
std::optional<std::int64_t> plainSeconds(std::string_view value) {
  std::int64_t seconds = 0;
  const auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (value.empty() || err != std::errc() || end != value.data() + value.size()) return {};
  return seconds;
}

bool startsWithNoCase(std::string_view text, std::string_view start) {
  return text.size() >= start.size() && strncasecmp(text.data(), start.data(), start.size()) == 0;
}

bool endsWithNoCase(std::string_view text, std::string_view end) {
  return text.size() >= end.size() &&
         strncasecmp(text.data() + text.size() - end.size(), end.data(), end.size()) == 0;
}

// A limit's reset header: `RateLimit-Reset`, or with the limit's name in it
// (`RateLimit-<name>-Reset`), as the maker's pages name both.
bool isRateLimitReset(std::string_view name) {
  return startsWithNoCase(name, "RateLimit-") && endsWithNoCase(name, "-Reset");
}

constexpr Micros longestRateLimitWait = 1h;

struct RateLimitWait {
  Micros wait;
  std::optional<std::int64_t> askedSeconds;  // when more than the longest wait was asked for
};

// How long a 429 asks us to leave that kind of call alone: the latest of Retry-After and the
// reset headers; a minute when it names none. At most an hour: a longer reset (a daily limit,
// or an epoch time read as seconds) would leave the car unwatched for longer than any
// notice may wait.
RateLimitWait rateLimitWait(const HttpResponse& response) {
  std::optional<std::int64_t> seconds;
  for (const auto& [name, value] : response.headers)
    if (strcasecmp(name.c_str(), "Retry-After") == 0 || isRateLimitReset(name))
      if (const auto s = plainSeconds(value)) seconds = std::max(seconds.value_or(0), *s);
  const std::int64_t asked = seconds.value_or(60);
  const auto longest = std::chrono::duration_cast<std::chrono::seconds>(longestRateLimitWait);
  if (asked > longest.count()) return {longestRateLimitWait, asked};
  return {std::chrono::seconds(std::max<std::int64_t>(asked, 1)), std::nullopt};
}

// A 403 whose `error` says the application's account has no payment method, is disabled or over
// its limit, as opposed to one that refuses this car or token. Only the `error` text is read: a
// description or a car's name elsewhere in the body may hold the same words.
bool isAccountLimit(const HttpResponse& response) {
  const auto text = json::decodeBody(response.body, response.header("Content-Type"));
  const auto answer = text ? json::parse(*text) : std::nullopt;
  const Json* error = answer ? json::member(*answer, "error") : nullptr;
  if (!error || !error->is_string()) return false;
  std::string code = error->get<std::string>();
  std::transform(code.begin(), code.end(), code.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return code.find("disabled") != std::string::npos || code.find("exceeded") != std::string::npos;
}

constexpr Micros accountLimitBackoff = 15min;
constexpr Micros regionLookupRetry = 1min;

std::string secondsText(Micros d) {
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(d).count()) + " s";
}

const char* kindName(CallKind kind) {
  switch (kind) {
    case CallKind::VehicleList: return "vehicle list";
    case CallKind::Data: return "vehicle data";
    case CallKind::Wake: return "wake-up";
    case CallKind::Command: return "command";
  }
  return "call";
}

}  // namespace

struct TeslaApi::Answer {
  HttpResponse response;
};

TeslaApi::TeslaApi() = default;
TeslaApi::~TeslaApi() = default;

TeslaApi::TeslaApi(HttpClient& http, std::string ownerApiUrl, std::string authUrl, Road road)
    : _http(&http),
      _road(std::move(road)),
      _ownerApiUrl(std::move(ownerApiUrl)),
      _authUrl(std::move(authUrl)) {}

void TeslaApi::setAccessToken(std::string token) {
  log::addSecret(token);
  _accessToken = std::move(token);
  ++_accessTokenNumber;
}

void TeslaApi::rotated(const std::string& refreshToken) {
  if (_rotation) _rotation(refreshToken);
}

void TeslaApi::unauthorized() {
  if (_unauthorized) _unauthorized();
}

// Sends one request to the car maker's API with the current access token. Nothing (after an
// "Error: " line) when there is no token yet, when a billed road must wait, or when no answer
// arrived.
Task<std::optional<TeslaApi::Answer>> TeslaApi::send(const char* what, CallKind kind, bool post,
                                                     std::string path) {
  if (!_accessToken) {
    log::line(std::string("Error: ") + what + ": no access token yet");
    co_return std::nullopt;
  }
  if (_road.billed) {
    const auto now = Clock::now();
    if (now < _accountBlockedUntil) {
      log::line(std::string("Error: ") + what + ": the Fleet API account is over its limit or " +
                "disabled; next try in " + secondsText(_accountBlockedUntil - now));
      co_return std::nullopt;
    }
    if (const auto until = _rateLimitedUntil[static_cast<std::size_t>(kind)]; now < until) {
      log::line(std::string("Error: ") + what + ": rate limited; next " + kindName(kind) +
                " call in " + secondsText(until - now));
      co_return std::nullopt;
    }
  }
  if (_ownerApiUrl.empty() && !co_await lookUpRegion()) co_return std::nullopt;
  HttpRequest request;
  request.method = post ? HttpRequest::Method::Post : HttpRequest::Method::Get;
  request.url = _ownerApiUrl + path;
  request.headers = {"Authorization: Bearer " + *_accessToken, "Accept: application/json"};
  const std::uint64_t tokenUsed = _accessTokenNumber;
  auto response = co_await _http->request(std::move(request));
  if (!response.ok()) {
    log::line(std::string("Error: ") + what + ": " + response.error);
    co_return std::nullopt;
  }
  Answer answer{std::move(response)};
  if (_road.billed) noteBilledAnswer(what, kind, answer);
  // A token replaced while the request was on its way needs no refresh of its own.
  if (answer.response.status == 401 && tokenUsed == _accessTokenNumber) unauthorized();
  co_return answer;
}

// Counts the call and takes what its status says about the calls that follow.
void TeslaApi::noteBilledAnswer(const char* what, CallKind kind, const Answer& answer) {
  const HttpResponse& r = answer.response;
  if (r.status >= 500) return;
  _meter.count(kind, Clock::wallNow());
  if (r.status == 200) {
    _accountLimitTold = false;
  } else if (r.status == 429) {
    const auto [wait, asked] = rateLimitWait(r);
    _rateLimitedUntil[static_cast<std::size_t>(kind)] = Clock::now() + wait;
    log::line(std::string("Error: ") + what + ": rate limited (429); no " + kindName(kind) +
              " call for " + secondsText(wait) +
              (asked ? " (it asked for " + std::to_string(*asked) + " s; an hour at most)" : ""));
  } else if (r.status == 403 && isAccountLimit(r)) {
    _accountBlockedUntil = Clock::now() + accountLimitBackoff;
    log::line(std::string("Error: ") + what + ": the Fleet API account is over its limit or " +
              "disabled (403: " + decodedForLog(r) + "); no call for 15 minutes");
    if (!_accountLimitTold && _ownerNotice) {
      _accountLimitTold = true;
      _ownerNotice("Fleet API 계정이 사용 한도를 넘었거나 비활성화되었습니다. 15분 동안 차량 "
                   "조회를 멈춥니다.");
    }
  } else if (r.status == 412) {
    log::line(std::string("Error: ") + what + ": 412: " + _ownerApiUrl +
              " is not this account's region; leave OWNER_API_URL unset so that carwatch looks "
              "the region up, or set it to the host that /api/1/users/region names");
  }
}

// The regional host of the owner's account. Billed like a data call, and made once.
Task<bool> TeslaApi::lookUpRegion() {
  const auto now = Clock::now();
  if (now < _nextRegionLookup) {
    log::line("Error: region lookup: the Fleet API host is not known yet; next lookup in " +
              secondsText(_nextRegionLookup - now));
    co_return false;
  }
  _nextRegionLookup = now + regionLookupRetry;
  try {
    HttpRequest request;
    request.url = _regionUrl + "/api/1/users/region";
    request.headers = {"Authorization: Bearer " + *_accessToken, "Accept: application/json"};
    const auto response = co_await _http->request(std::move(request));
    if (!response.ok()) {
      log::line("Error: region lookup: " + response.error);
      co_return false;
    }
    if (response.status < 500) _meter.count(CallKind::Data, Clock::wallNow());
    if (response.status != 200) {
      log::line("Error: region lookup: status " + std::to_string(response.status) + ": " +
                decodedForLog(response));
      co_return false;
    }
    const Json answer = parseBody(response);
    const Json* base = json::member(&answer, "response", "fleet_api_base_url");
    if (!base || !base->is_string()) throw Unusable("answer without fleet_api_base_url");
    std::string url = base->get<std::string>();
    while (url.ends_with('/')) url.pop_back();
    if (!isBaseUrl(url)) throw Unusable("fleet_api_base_url is not a base URL https://host[:port]");
    // The access token goes wherever this names.
    if (!isTrustedRegionalHost(url, _regionUrl))
      throw Unusable("fleet_api_base_url " + log::escaped(url) +
                     " is neither the maker's host nor REGION_URL's");
    _ownerApiUrl = url;
    _region = json::render(json::member(&answer, "response", "region"));
    log::line("Fleet API region: " + _region + ", host " + _ownerApiUrl);
    co_return true;
  } catch (const std::exception& e) {
    log::line(std::string("Error: region lookup: ") + e.what());
  }
  co_return false;
}

Task<RefreshResult> TeslaApi::refreshAccessToken(std::string refreshToken) {
  try {
    HttpRequest request;
    request.method = HttpRequest::Method::Post;
    request.redirects = HttpRequest::Redirects::None;  // the body holds the refresh token
    request.url = _authUrl + "/oauth2/v3/token";
    // The token host sees one request every 7 hours, long enough for most tickets to expire,
    // so resuming would save next to nothing there; and it is reported to judge tokens by how
    // the connection that asked for them was made. Its handshake stays a full one, as it was.
    request.resumeSession = false;
    if (_road.formTokenRequest) {
      request.headers = {"Content-Type: application/x-www-form-urlencoded"};
      request.body = oauth::formBody({{"grant_type", "refresh_token"},
                                      {"client_id", _road.clientId},
                                      {"refresh_token", refreshToken}});
    } else {
      OrderedJson body;
      body["grant_type"] = "refresh_token";
      body["client_id"] = _road.clientId;
      body["refresh_token"] = refreshToken;
      body["scope"] = "openid email offline_access";
      request.headers = {"Content-Type: application/json; charset=utf-8"};
      request.body = body.dump();
    }
    const auto response = co_await _http->request(std::move(request));
    if (!response.ok()) {
      log::line("Error: token refresh: " + response.error);
      co_return RefreshResult{};
    }
    if (response.status != 200) {
      log::line("Failed to refresh access token. Status code: " + std::to_string(response.status));
      log::line("Response body: " + decodedForLog(response));
      co_return RefreshResult{refreshOutcomeOf(response.status), std::nullopt};
    }
    const oauth::TokenAnswer answer = oauth::parseTokenAnswer(parseBody(response));
    // Both are replaced before long: only the newest few stay masked.
    log::addSecret(answer.refreshToken, log::Keep::WhileRecent);
    // A rotated refresh token is kept before anything else of the answer counts: the one sent
    // is dead from now on, whatever the access token beside it is worth.
    if (_road.rotatesRefreshToken) rotated(answer.refreshToken);
    if (!answer.accessProblem.empty()) throw Unusable(answer.accessProblem);
    log::addSecret(answer.accessToken, log::Keep::WhileRecent);
    _accessToken = answer.accessToken;
    ++_accessTokenNumber;
    log::line("New Access Token: " + log::mask(*_accessToken));
    log::line("New Refresh Token: " + log::mask(answer.refreshToken));
    RefreshResult result{RefreshOutcome::Done, std::nullopt};
    if (answer.expiresIn) result.lifetime = std::chrono::seconds(*answer.expiresIn);
    co_return result;
  } catch (const std::exception& e) {
    log::line(std::string("Error: token refresh: ") + e.what());
  }
  co_return RefreshResult{};
}

namespace {
// A VIN's last four characters, as `carwatch check` writes them: enough to tell the cars of an
// account apart in a log that may be shared, without writing the whole number.
std::string vinTail(const std::string& vin) {
  return "…" + log::escaped(vin.size() > 4 ? vin.substr(vin.size() - 4) : vin);
}
}  // namespace

Task<std::string> TeslaApi::getVehicleData() { co_return (co_await listCars()).state; }

Task<CarList> TeslaApi::listCars() {
  CarList list;
  try {
    auto answer = co_await send("product list", CallKind::VehicleList, false, _road.statePath);
    if (!answer) co_return list;
    list.status = answer->response.status;
    if (list.status != 200) {
      log::line("Failed to load vehicle data. Status code: " + std::to_string(list.status));
      co_return list;
    }
    const Json body = parseBody(answer->response);
    const Json* products = json::member(body, "response");
    if (products && products->is_array()) {
      list.entries = products->size();
      list.cars = static_cast<std::size_t>(std::count_if(
          products->begin(), products->end(), [](const Json& p) { return json::member(p, "vin"); }));
    }
    if (!products || !products->is_array() || products->empty())
      throw Unusable("product list without entries");
    for (const Json& p : *products)
      if (const Json* vin = json::member(p, "vin"); vin && vin->is_string())
        list.vins.push_back(vin->get<std::string>());
    const Json* chosen = &(*products)[0];
    // Only the first list of a start can show the VIN to be no car of this account; a later one
    // without it (the account's answer incomplete for a while) is a failure like any other.
    const bool firstList = !std::exchange(_carListRead, true);
    if (_vin) {
      const auto it = std::find_if(products->begin(), products->end(), [&](const Json& p) {
        const Json* vin = json::member(p, "vin");
        return vin && vin->is_string() && vin->get_ref<const std::string&>() == *_vin;
      });
      if (it == products->end()) {
        list.chosenMissing = true;
        if (!std::exchange(_vinMissingLogged, true)) {
          std::string listed;
          for (const auto& v : list.vins) listed += (listed.empty() ? "" : ", ") + vinTail(v);
          log::line("Error: no car with VIN " + vinTail(*_vin) + " on this account (it lists " +
                    (listed.empty() ? std::string("none") : listed) + ")");
        }
        if (firstList)
          if (auto missing = std::exchange(_vinMissing, nullptr)) missing();
        co_return list;
      }
      if (std::exchange(_vinMissingLogged, false))
        log::line("The car with VIN " + vinTail(*_vin) + " is listed again");
      chosen = &*it;
    }
    const Json& first = *chosen;
    const Json* id = json::member(first, "id");
    if (!id || !id->is_number_integer()) throw Unusable("first product without an integer id");
    if (id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX)
      throw Unusable("first product's id out of range");
    _id = id->get<std::int64_t>();
    const Json* state = json::member(first, "state");
    if (!state || !state->is_string()) throw Unusable("first product without a state text");
    list.state = state->get<std::string>();
    if (const Json* name = json::member(first, "display_name"); name && name->is_string())
      list.name = name->get<std::string>();
    if (const Json* vin = json::member(first, "vin"); vin && vin->is_string())
      list.vin = vin->get<std::string>();
  } catch (const std::exception& e) {
    log::line(std::string("Error: product list: ") + e.what());
  }
  co_return list;
}

Task<Json> TeslaApi::getStatus() {
  try {
    if (!_id) {
      log::line("Error: vehicle data: no vehicle id yet");
      co_return nullptr;
    }
    auto answer = co_await send(
        "vehicle data", CallKind::Data, false,
        "/api/1/vehicles/" + std::to_string(*_id) + "/vehicle_data" + _road.vehicleDataQuery);
    if (!answer) co_return nullptr;
    if (answer->response.status != 200) {
      log::line("Failed to load vehicle data. Status code: " +
                std::to_string(answer->response.status));
      co_return nullptr;
    }
    Json data = parseBody(answer->response);
    if (!data.is_object()) throw Unusable("vehicle data answer is not an object");
    const auto it = data.find("response");
    if (it == data.end()) co_return nullptr;
    co_return std::move(*it);
  } catch (const std::exception& e) {
    log::line(std::string("Error: vehicle data: ") + e.what());
  }
  co_return nullptr;
}

Task<> TeslaApi::awake() {
  try {
    if (!_id) {
      log::line("Error: wake-up: no vehicle id yet");
      co_return;
    }
    co_await send("wake-up", CallKind::Wake, true,
                  "/api/1/vehicles/" + std::to_string(*_id) + "/wake_up");
  } catch (const std::exception& e) {
    log::line(std::string("Error: wake-up: ") + e.what());
  }
}

}  // namespace carwatch
