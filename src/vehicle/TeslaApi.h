#pragma once
// Client of the car maker's API (the owner API, or the Fleet API as `Road` describes it) and of
// the authentication service's token endpoint. Holds the access token and the watched car's ID.
// Never fails towards its callers: a failed operation logs one line and gives the neutral result
// ("" from getVehicleData, null from getStatus, nothing else). The operations are virtual so that
// the monitor's tests can put a fake in its place.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Async.h"
#include "platform/Clock.h"
#include "platform/Json.h"
#include "vehicle/CallMeter.h"
#include "vehicle/Road.h"
#include "vehicle/TokenRefresh.h"

namespace carwatch {

class HttpClient;

// The car list as `carwatch check` reports it; the service reads only the first car's state.
struct CarList {
  int status = 0;          // the answer's HTTP status; 0 without an answer
  std::size_t entries = 0; // entries in a 200 answer's list
  std::size_t cars = 0;    // of them, the ones with a VIN (the owner API also lists energy products)
  // The first entry's, the one carwatch watches; empty when the answer was unusable.
  std::string state;
  std::string name;
  std::string vin;
  // A VIN was chosen and no entry of a 200 answer has it; `vins` are those listed.
  bool chosenMissing = false;
  std::vector<std::string> vins;
};

class TeslaApi {
 public:
  // `ownerApiUrl` and `authUrl` are base URLs such as "https://host[:port]". An empty
  // `ownerApiUrl` is looked up with the region call (see `findRegionAt`).
  TeslaApi(HttpClient& http, std::string ownerApiUrl, std::string authUrl,
           Road road = ownerApiRoad());
  virtual ~TeslaApi();

  // Obtains a new access token with `refreshToken`; the token of the answer replaces the old one.
  // On a road that rotates them, the answer's refresh token is handed on first, even when the
  // access token beside it is unusable.
  virtual Task<RefreshResult> refreshAccessToken(std::string refreshToken);
  // The `state` of the first entry of the car list; "" after a failure.
  virtual Task<std::string> getVehicleData();
  // The car list; its `state` is what getVehicleData gives, with the same log lines.
  Task<CarList> listCars();
  // The `response` of the car's vehicle_data answer; null after a failure.
  virtual Task<Json> getStatus();
  // Asks the car to wake up; the answer is not looked at.
  virtual Task<> awake();

  // A long-lived token handed out by a relay service, used as is.
  void setAccessToken(std::string token);
  // Where the regional host is looked up when none was given: once, before the first request
  // that needs it (again at most once a minute while the lookup fails).
  void findRegionAt(std::string regionUrl) { _regionUrl = std::move(regionUrl); }
  // Called with each token answer's refresh token, when the road rotates them, before the new
  // access token is used.
  void onRotation(std::function<void(const std::string&)> rotation) {
    _rotation = std::move(rotation);
  }
  // The regional host, looked up now when none is known yet (see `findRegionAt`); false after a
  // failure (logged). `region()` names it afterwards.
  Task<bool> lookUpRegion();
  const std::string& region() const { return _region; }
  const std::string& apiUrl() const { return _ownerApiUrl; }
  bool hasAccessToken() const { return _accessToken.has_value(); }
  // Called when a car request is answered 401 with the access token still in use.
  void onUnauthorized(std::function<void()> unauthorized) {
    _unauthorized = std::move(unauthorized);
  }
  // Tells the owner in the chat; set by the monitor.
  void onOwnerNotice(std::function<void(std::string)> notice) { _ownerNotice = std::move(notice); }
  // The car watched is the entry with this VIN instead of the first. A car list without it
  // reads as a failure, logged once until a list has it again; when it is the first list read,
  // it also calls `missing`.
  void chooseVin(std::string vin, std::function<void()> missing = {}) {
    _vin = std::move(vin);
    _vinMissing = std::move(missing);
  }
  // The billed calls of this month, on a billed road.
  CallMeter& meter() { return _meter; }
  const Road& road() const { return _road; }

 protected:
  TeslaApi();  // for fakes
  // Hand a rotated refresh token, or a 401's news, to whoever asked for it.
  void rotated(const std::string& refreshToken);
  void unauthorized();

 private:
  struct Answer;
  Task<std::optional<Answer>> send(const char* what, CallKind kind, bool post, std::string path);
  void noteBilledAnswer(const char* what, CallKind kind, const Answer& answer);

  HttpClient* _http = nullptr;
  Road _road = ownerApiRoad();
  std::string _ownerApiUrl;
  std::string _authUrl;
  std::string _regionUrl;
  std::string _region;
  std::optional<std::string> _accessToken;
  std::uint64_t _accessTokenNumber = 0;  // counts the access tokens put in use
  std::optional<std::int64_t> _id;
  std::optional<std::string> _vin;
  std::function<void()> _vinMissing;
  bool _carListRead = false;       // a car list with entries has been read since the start
  bool _vinMissingLogged = false;  // the lists lack the VIN, and that has been logged

  std::function<void(const std::string&)> _rotation;
  std::function<void(std::string)> _ownerNotice;
  std::function<void()> _unauthorized;
  CallMeter _meter{Clock::wallNow()};
  // On a billed road: no call of a kind before its 429's wait is over, none at all while the
  // account is over its limit.
  std::array<Clock::time_point, 4> _rateLimitedUntil{};
  Clock::time_point _accountBlockedUntil{};
  bool _accountLimitTold = false;
  Clock::time_point _nextRegionLookup{};
};

}  // namespace carwatch
