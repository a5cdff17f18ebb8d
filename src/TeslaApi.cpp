#include "TeslaApi.h"

#include <algorithm>

#include "platform/HttpClient.h"
#include "platform/Log.h"

namespace carwatch {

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
  return text ? *text : std::string("(undecodable bytes)");
}

}  // namespace

struct TeslaApi::Answer {
  HttpResponse response;
};

TeslaApi::TeslaApi(HttpClient& http, std::string ownerApiUrl, std::string authUrl)
    : _http(&http), _ownerApiUrl(std::move(ownerApiUrl)), _authUrl(std::move(authUrl)) {}

// Sends one owner-API request with the current access token. Nothing (after an "Error: " line)
// when there is no token yet or no answer arrived.
Task<std::optional<TeslaApi::Answer>> TeslaApi::send(const char* what, bool post,
                                                     std::string url) {
  if (!_accessToken) {
    log::line(std::string("Error: ") + what + ": no access token yet");
    co_return std::nullopt;
  }
  HttpRequest request;
  request.method = post ? HttpRequest::Method::Post : HttpRequest::Method::Get;
  request.url = std::move(url);
  request.headers = {"Authorization: Bearer " + *_accessToken, "Accept: application/json"};
  auto response = co_await _http->request(std::move(request));
  if (!response.ok()) {
    log::line(std::string("Error: ") + what + ": " + response.error);
    co_return std::nullopt;
  }
  co_return Answer{std::move(response)};
}

Task<> TeslaApi::refreshAccessToken(std::string refreshToken) {
  try {
    OrderedJson body;
    body["grant_type"] = "refresh_token";
    body["client_id"] = "ownerapi";
    body["refresh_token"] = refreshToken;
    body["scope"] = "openid email offline_access";
    HttpRequest request;
    request.method = HttpRequest::Method::Post;
    request.url = _authUrl + "/oauth2/v3/token";
    request.headers = {"Content-Type: application/json; charset=utf-8"};
    request.body = body.dump();
    const auto response = co_await _http->request(std::move(request));
    if (!response.ok()) {
      log::line("Error: token refresh: " + response.error);
      co_return;
    }
    if (response.status != 200) {
      log::line("Failed to refresh access token. Status code: " + std::to_string(response.status));
      log::line("Response body: " + decodedForLog(response));
      co_return;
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
    _accessToken = access->get<std::string>();
    log::addSecret(*_accessToken);
    log::addSecret(refresh->get<std::string>());
    log::line("New Access Token: " + log::mask(*_accessToken));
    log::line("New Refresh Token: " + log::mask(refresh->get<std::string>()));
  } catch (const std::exception& e) {
    log::line(std::string("Error: token refresh: ") + e.what());
  }
}

Task<std::string> TeslaApi::getVehicleData() {
  try {
    auto answer = co_await send("product list", false, _ownerApiUrl + "/api/1/products?orders=true");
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
    auto answer = co_await send("vehicle data", false,
                                _ownerApiUrl + "/api/1/vehicles/" + std::to_string(*_id) +
                                    "/vehicle_data");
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
    co_await send("wake-up", true,
                  _ownerApiUrl + "/api/1/vehicles/" + std::to_string(*_id) + "/wake_up");
  } catch (const std::exception& e) {
    log::line(std::string("Error: wake-up: ") + e.what());
  }
}

}  // namespace carwatch
