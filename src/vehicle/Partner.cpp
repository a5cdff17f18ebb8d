/*
 * Each call here is a coroutine that builds one request, awaits it and turns the answer into a
 * result value. Only status 200 counts as success; any other outcome goes through problemOf into
 * the result's `problem`. The two calls on partner_accounts read the key through keyIn, so both
 * return it in the same spelling.
 */
#include "vehicle/Partner.h"

#include "platform/Json.h"
#include "platform/Log.h"
#include "vehicle/OAuth.h"

namespace carwatch::partner {

namespace {

using fleetcall::answerJson;
using fleetcall::fleetRequest;
using fleetcall::problemOf;

// The scopes the partner token is asked for: what carwatch reads, and nothing more.
constexpr const char* partnerScopes = "openid vehicle_device_data";

// A registered key as the answers show it: the hex of the point in `public_key`.
std::optional<std::string> keyIn(const Json* response) {
  // `response` is null when the answer was unreadable or had no such member, so this counts on
  // json::member taking null.
  const Json* key = json::member(response, "public_key");
  if (!key || !key->is_string() || key->get_ref<const std::string&>().empty()) return std::nullopt;
  std::string hex = key->get<std::string>();
  // Small digits throughout, so that two spellings of one point compare equal as text: "04AB"
  // becomes "04ab".
  for (char& c : hex)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return hex;
}

}  // namespace

Task<TokenResult> partnerToken(HttpClient& http, std::string authUrl, std::string clientId,
                               std::string clientSecret, std::string audience) {
  // Done before the co_await, so that the log knows the secret while the request is under way.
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
  // is_string has to come before get_ref, which throws on another type. A token with a line break,
  // say, is refused here because it has to fit a request header.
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
  // Escaping keeps an '&' or '#' inside the domain's value; "example.com" goes out unchanged.
  const HttpResponse response = co_await http.request(fleetRequest(
      HttpRequest::Method::Get,
      host + "/api/1/partner_accounts/public_key?domain=" + oauth::queryEncode(domain), token));
  KeyResult result;
  if (response.ok() && response.status == 200) {
    const auto answer = answerJson(response);
    result.publicKeyHex = keyIn(answer ? json::member(*answer, "response") : nullptr);
    if (result.publicKeyHex) co_return result;
  }
  // A 200 without a usable key ends here too, so an empty `publicKeyHex` comes with a `problem`.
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
    // The status alone decides: a 200 whose answer is unreadable or names no key still counts as
    // registered, with `publicKeyHex` empty.
    result.ok = true;
    result.publicKeyHex = keyIn(answer ? json::member(*answer, "response") : nullptr);
    co_return result;
  }
  result.problem = problemOf(response);
  co_return result;
}

}  // namespace carwatch::partner
