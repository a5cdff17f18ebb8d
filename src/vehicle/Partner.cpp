#include "vehicle/Partner.h"

#include "platform/Json.h"
#include "platform/Log.h"
#include "vehicle/OAuth.h"

namespace carwatch::partner {

namespace {

// The scopes the partner token is asked for: what carwatch reads, and nothing more.
constexpr const char* partnerScopes = "openid vehicle_device_data";

std::string oneLine(const std::string& text) {
  std::string line = log::escaped(text);
  if (line.size() > 200) line = line.substr(0, 200) + "...";
  return line;
}

std::optional<Json> answerJson(const HttpResponse& response) {
  const auto body = json::decodeBody(response.body, response.header("Content-Type"));
  return body ? json::parse(*body) : std::nullopt;
}

Problem problemOf(const HttpResponse& response) {
  Problem p;
  if (!response.ok()) {
    p.text = "no answer (" + response.error + ")";
    return p;
  }
  p.status = response.status;
  p.text = "HTTP " + std::to_string(response.status);
  const auto answer = answerJson(response);
  const Json* error = answer ? json::member(*answer, "error") : nullptr;
  if (error && error->is_string()) {
    p.error = error->get<std::string>();
    p.text += ": " + oneLine(p.error);
    if (const Json* d = json::member(*answer, "error_description");
        d && d->is_string() && !d->get_ref<const std::string&>().empty())
      p.text += " (" + oneLine(d->get<std::string>()) + ")";
  }
  return p;
}

// A registered key as the answers show it: the hex of the point in `public_key`.
std::optional<std::string> keyIn(const Json* response) {
  const Json* key = json::member(response, "public_key");
  if (!key || !key->is_string() || key->get_ref<const std::string&>().empty()) return std::nullopt;
  std::string hex = key->get<std::string>();
  for (char& c : hex)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return hex;
}

HttpRequest fleetRequest(HttpRequest::Method method, std::string url, const std::string& token) {
  HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.headers = {"Authorization: Bearer " + token, "Accept: application/json"};
  return request;
}

}  // namespace

Task<TokenResult> partnerToken(HttpClient& http, std::string authUrl, std::string clientId,
                               std::string clientSecret, std::string audience) {
  log::addSecret(clientSecret);
  HttpRequest request;
  request.method = HttpRequest::Method::Post;
  request.redirects = HttpRequest::Redirects::None;  // the body holds the client secret
  request.url = authUrl + "/oauth2/v3/token";
  request.resumeSession = false;  // as every token request: a full handshake
  request.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  request.body = oauth::formBody({{"grant_type", "client_credentials"},
                                  {"client_id", clientId},
                                  {"client_secret", clientSecret},
                                  {"scope", partnerScopes},
                                  {"audience", audience}});
  const HttpResponse response = co_await http.request(std::move(request));
  TokenResult result;
  if (!response.ok() || response.status != 200) {
    result.problem = problemOf(response);
    co_return result;
  }
  const auto answer = answerJson(response);
  const Json* token = answer ? json::member(*answer, "access_token") : nullptr;
  if (!token || !token->is_string() || token->get_ref<const std::string&>().empty() ||
      !oauth::printableAscii(token->get_ref<const std::string&>())) {
    result.problem = {response.status, "", "HTTP 200 without a usable access_token"};
    co_return result;
  }
  result.token = token->get<std::string>();
  log::addSecret(result.token, log::Keep::WhileRecent);
  co_return result;
}

Task<KeyResult> registeredKey(HttpClient& http, std::string host, std::string token,
                              std::string domain) {
  const HttpResponse response = co_await http.request(fleetRequest(
      HttpRequest::Method::Get,
      host + "/api/1/partner_accounts/public_key?domain=" + oauth::queryEncode(domain), token));
  KeyResult result;
  if (response.ok() && response.status == 200) {
    const auto answer = answerJson(response);
    result.publicKeyHex = keyIn(answer ? json::member(*answer, "response") : nullptr);
    if (result.publicKeyHex) co_return result;
  }
  result.problem = problemOf(response);
  co_return result;
}

Task<RegisterResult> registerDomain(HttpClient& http, std::string host, std::string token,
                                    std::string domain) {
  HttpRequest request =
      fleetRequest(HttpRequest::Method::Post, host + "/api/1/partner_accounts", token);
  request.redirects = HttpRequest::Redirects::None;
  request.headers.push_back("Content-Type: application/json");
  request.body = Json{{"domain", domain}}.dump();
  const HttpResponse response = co_await http.request(std::move(request));
  RegisterResult result;
  if (response.ok() && response.status == 200) {
    const auto answer = answerJson(response);
    result.ok = true;
    result.publicKeyHex = keyIn(answer ? json::member(*answer, "response") : nullptr);
    co_return result;
  }
  result.problem = problemOf(response);
  co_return result;
}

}  // namespace carwatch::partner
