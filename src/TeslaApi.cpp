#include "TeslaApi.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include "OAuth.h"
#include "Settings.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"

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

// Whole seconds from a header that holds a plain decimal number; nothing otherwise (an HTTP date
// in Retry-After included: the caller waits its default then).
std::optional<std::int64_t> headerSeconds(const HttpResponse& response, std::string_view name) {
  const std::string value = response.header(name);
  std::int64_t seconds = 0;
  const auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (value.empty() || err != std::errc() || end != value.data() + value.size()) return {};
  return seconds;
}

// How long a 429 asks us to leave that kind of call alone: the later of Retry-After and
// RateLimit-Reset; a minute when it names neither, a day at most.
Micros rateLimitWait(const HttpResponse& response) {
  std::optional<std::int64_t> seconds;
  for (const char* name : {"Retry-After", "RateLimit-Reset"})
    if (const auto s = headerSeconds(response, name)) seconds = std::max(seconds.value_or(0), *s);
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds.value_or(60), 1, 24 * 60 * 60));
}

// A 403 that says the application's account has no payment method, is disabled or over its
// limit, as opposed to one that refuses this car or token.
bool isAccountLimit(const HttpResponse& response) {
  std::string body = response.body;
  std::transform(body.begin(), body.end(), body.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return body.find("disabled") != std::string::npos || body.find("exceeded") != std::string::npos;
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
  auto response = co_await _http->request(std::move(request));
  if (!response.ok()) {
    log::line(std::string("Error: ") + what + ": " + response.error);
    co_return std::nullopt;
  }
  Answer answer{std::move(response)};
  if (_road.billed) noteBilledAnswer(what, kind, answer);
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
    const Micros wait = rateLimitWait(r);
    _rateLimitedUntil[static_cast<std::size_t>(kind)] = Clock::now() + wait;
    log::line(std::string("Error: ") + what + ": rate limited (429); no " + kindName(kind) +
              " call for " + secondsText(wait));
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
    const Json* region = json::member(&answer, "response", "region");
    log::line("Fleet API region: " + json::render(region) + ", host " + _ownerApiUrl);
    co_return true;
  } catch (const std::exception& e) {
    log::line(std::string("Error: region lookup: ") + e.what());
  }
  co_return false;
}

Task<RefreshOutcome> TeslaApi::refreshAccessToken(std::string refreshToken) {
  try {
    HttpRequest request;
    request.method = HttpRequest::Method::Post;
    request.redirects = HttpRequest::Redirects::None;  // the body holds the refresh token
    request.url = _authUrl + "/oauth2/v3/token";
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
      co_return RefreshOutcome::Failed;
    }
    if (response.status != 200) {
      log::line("Failed to refresh access token. Status code: " + std::to_string(response.status));
      log::line("Response body: " + decodedForLog(response));
      co_return response.status == 400 || response.status == 401 ? RefreshOutcome::Refused
                                                                  : RefreshOutcome::Failed;
    }
    const Json answer = parseBody(response);
    const Json* access = json::member(answer, "access_token");
    if (!access || !access->is_string()) throw Unusable("token answer without access_token text");
    // The token goes into a request header: a line break in it would forge headers.
    const auto& token = access->get_ref<const std::string&>();
    if (!std::all_of(token.begin(), token.end(),
                     [](unsigned char c) { return c >= 0x20 && c < 0x7F; }))
      throw Unusable("access_token holds characters a header cannot carry");
    const Json* refresh = json::member(answer, "refresh_token");
    if (!refresh || !refresh->is_string())
      throw Unusable("token answer without refresh_token text");
    const std::string newRefresh = refresh->get<std::string>();
    // Both are replaced before long: only the newest few stay masked.
    log::addSecret(token, log::Keep::WhileRecent);
    log::addSecret(newRefresh, log::Keep::WhileRecent);
    // A rotated refresh token is kept before the access token that came with it is used: the
    // one sent is dead from now on.
    if (_road.rotatesRefreshToken && _rotation) _rotation(newRefresh);
    _accessToken = token;
    log::line("New Access Token: " + log::mask(*_accessToken));
    log::line("New Refresh Token: " + log::mask(newRefresh));
    co_return RefreshOutcome::Done;
  } catch (const std::exception& e) {
    log::line(std::string("Error: token refresh: ") + e.what());
  }
  co_return RefreshOutcome::Failed;
}

Task<std::string> TeslaApi::getVehicleData() {
  try {
    auto answer = co_await send("product list", CallKind::VehicleList, false, _road.statePath);
    if (!answer) co_return "";
    if (answer->response.status != 200) {
      log::line("Failed to load vehicle data. Status code: " +
                std::to_string(answer->response.status));
      co_return "";
    }
    const Json list = parseBody(answer->response);
    const Json* products = json::member(list, "response");
    if (!products || !products->is_array() || products->empty())
      throw Unusable("product list without entries");
    const Json& first = (*products)[0];
    const Json* id = json::member(first, "id");
    if (!id || !id->is_number_integer()) throw Unusable("first product without an integer id");
    if (id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX)
      throw Unusable("first product's id out of range");
    _id = id->get<std::int64_t>();
    const Json* state = json::member(first, "state");
    if (!state || !state->is_string()) throw Unusable("first product without a state text");
    co_return state->get<std::string>();
  } catch (const std::exception& e) {
    log::line(std::string("Error: product list: ") + e.what());
  }
  co_return "";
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
