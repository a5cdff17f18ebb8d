// Owner-API and token answers, read by the real client through a scripted transport.
//
// Input: up to four answers (see FuzzSupport.h), in the order the client asks:
//   1. the token endpoint's answer to a refresh,
//   2. the product list,
//   3. the vehicle_data answer,
//   4. the wake_up answer.
// A good token answer is given before all of them, so the owner-API requests are sent whatever
// the fuzzed token answer holds.

#include <chrono>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "vehicle/TeslaApi.h"

using namespace carwatch;

namespace {

constexpr const char* ownerApi = "https://owner-api.fuzz.invalid";
constexpr const char* auth = "https://auth.fuzz.invalid";

HttpResponse goodTokenAnswer() {
  HttpResponse r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  r.body = R"({"access_token":"fuzz-access-token-0","refresh_token":"fuzz-refresh-token-0",)"
           R"("expires_in":28800,"token_type":"Bearer"})";
  return r;
}

void expectBearer(const HttpRequest& request) {
  for (const auto& h : request.headers)
    if (h.starts_with("Authorization: Bearer ") && h.size() > 22) return;
  fuzz::finding("owner-API request without a bearer token: " + request.url);
}

// "/api/1/vehicles/<decimal id>/<action>" on the owner API.
bool isVehicleUrl(const std::string& url, std::string_view action) {
  const std::string prefix = std::string(ownerApi) + "/api/1/vehicles/";
  if (!url.starts_with(prefix) || !url.ends_with("/" + std::string(action))) return false;
  std::string_view id(url);
  id = id.substr(prefix.size(), id.size() - prefix.size() - action.size() - 1);
  if (!id.empty() && id.front() == '-') id.remove_prefix(1);
  return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::splitAnswers(fuzz::asText(data, size), 4);
  fuzz::ScriptedHttp http;
  http.script.push_back(goodTokenAnswer());
  for (const auto part : parts) http.script.push_back(fuzz::answerFrom(part));
  http.last.error = "no more answers";

  asio::io_context io;
  TeslaApi api(http, ownerApi, auth);
  if (!fuzz::runToEnd(io, api.refreshAccessToken("fuzz-refresh-token-0"), "first refresh"))
    fuzz::finding("token refresh did not finish");
  const auto refreshed =
      fuzz::runToEnd(io, api.refreshAccessToken("fuzz-refresh-token-0"), "refresh");
  if (!refreshed) fuzz::finding("token refresh did not finish");
  // A lifetime is taken as at most a year, whatever the answer says.
  if (refreshed && refreshed->lifetime &&
      (*refreshed->lifetime < Micros::zero() ||
       *refreshed->lifetime > std::chrono::hours(24 * 365)))
    fuzz::finding("an access token's lifetime outside 0 to a year");
  if (http.requests.size() != 2) fuzz::finding("a token refresh must send exactly one request");

  const auto state = fuzz::runToEnd(io, api.getVehicleData(), "getVehicleData");
  if (!state) fuzz::finding("getVehicleData did not finish");
  if (http.requests.size() != 3 ||
      http.requests[2].url != std::string(ownerApi) + "/api/1/products?orders=true")
    fuzz::finding("with a token, getVehicleData must ask for the product list");
  expectBearer(http.requests[2]);

  const auto status = fuzz::runToEnd(io, api.getStatus(), "getStatus");
  if (!status) fuzz::finding("getStatus did not finish");
  if (http.requests.size() > 3) {
    if (!isVehicleUrl(http.requests[3].url, "vehicle_data"))
      fuzz::finding("unexpected vehicle data URL: " + http.requests[3].url);
    expectBearer(http.requests[3]);
  }
  // Without a car ID there is nothing to ask; the answer must then be null.
  if (http.requests.size() == 3 && !status->is_null())
    fuzz::finding("getStatus gave data without asking for it");

  const std::size_t before = http.requests.size();
  if (!fuzz::runToEnd(io, api.awake(), "awake")) fuzz::finding("awake did not finish");
  if (http.requests.size() > before) {
    if (!isVehicleUrl(http.requests.back().url, "wake_up"))
      fuzz::finding("unexpected wake-up URL: " + http.requests.back().url);
    if (http.requests.back().method != HttpRequest::Method::Post)
      fuzz::finding("wake_up must be a POST");
  }
  // The car ID comes from the product list only: a vehicle_data request is sent exactly when
  // getVehicleData found one, and then wake_up is sent too.
  if ((http.requests.size() - before == 1) != (before == 4))
    fuzz::finding("vehicle_data and wake_up disagree about the car ID");

  // The Fleet road over the same answers: the first is the region lookup's, and its host (any
  // text the answer holds) decides where the rest go.
  fuzz::ScriptedHttp fleetHttp;
  fleetHttp.script.push_back(goodTokenAnswer());
  for (const auto part : parts) fleetHttp.script.push_back(fuzz::answerFrom(part));
  fleetHttp.last.error = "no more answers";
  TeslaApi fleet(fleetHttp, "", auth, fleetRoad("fuzz-client"));
  fleet.findRegionAt("https://region.fuzz.invalid");
  if (!fuzz::runToEnd(io, fleet.refreshAccessToken("fuzz-refresh-token-0"), "fleet refresh") ||
      !fuzz::runToEnd(io, fleet.getVehicleData(), "fleet getVehicleData") ||
      !fuzz::runToEnd(io, fleet.getStatus(), "fleet getStatus") ||
      !fuzz::runToEnd(io, fleet.awake(), "fleet awake"))
    fuzz::finding("a Fleet operation did not finish");
  for (const auto& r : fleetHttp.requests)
    if (!r.url.starts_with("https://") || r.url.find_first_of("\r\n ") != std::string::npos)
      fuzz::finding("Fleet request to an unusable URL: " + r.url);
  return 0;
}
