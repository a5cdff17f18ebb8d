#pragma once
// Client of the owner API and of the authentication service's token endpoint. Holds the access
// token and the watched car's ID. Never fails towards its callers: a failed operation logs one
// line and gives the neutral result ("" from getVehicleData, null from getStatus, nothing else).
// The operations are virtual so that the monitor's tests can put a fake in its place.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Async.h"
#include "platform/Json.h"

namespace carwatch {

class HttpClient;

class TeslaApi {
 public:
  // `ownerApiUrl` and `authUrl` are base URLs such as "https://host[:port]".
  TeslaApi(HttpClient& http, std::string ownerApiUrl, std::string authUrl);
  virtual ~TeslaApi() = default;

  // Obtains a new access token with `refreshToken`; the token of the answer replaces the old one.
  virtual Task<> refreshAccessToken(std::string refreshToken);
  // The `state` of the first product of the owner's product list; "" after a failure.
  virtual Task<std::string> getVehicleData();
  // The `response` of the car's vehicle_data answer; null after a failure.
  virtual Task<Json> getStatus();
  // Asks the car to wake up; the answer is not looked at.
  virtual Task<> awake();

 protected:
  TeslaApi() = default;  // for fakes

 private:
  struct Answer;
  Task<std::optional<Answer>> send(const char* what, bool post, std::string url);

  HttpClient* _http = nullptr;
  std::string _ownerApiUrl;
  std::string _authUrl;
  std::optional<std::string> _accessToken;
  std::optional<std::int64_t> _id;
};

}  // namespace carwatch
