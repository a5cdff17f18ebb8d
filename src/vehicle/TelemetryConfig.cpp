#include "vehicle/TelemetryConfig.h"

#include <charconv>
#include <utility>

namespace carwatch::telemetryconfig {

namespace {

using fleetcall::answerJson;
using fleetcall::fleetRequest;
using fleetcall::problemOf;

struct FieldRule {
  const char* name;
  int intervalSeconds;
  double minimumDelta;            // 0: every change
  int resendIntervalSeconds = 0;  // 0: never again while unchanged
};

// Changes that start or end a drive or a charge are sent within a second; what only fills the
// logbook, the status and the alerts comes at most once a minute, what drifts (temperatures,
// tyres, range) every five. A commuter's day of an hour's driving and a three-hour charge comes
// to about a thousand signals, well under a cent.
//
// The gear is sent again every five minutes while it stays as it is: a parked car that is awake
// changes nothing for minutes, and the service takes ten minutes without a record from an
// online car for a stream that stopped, and reads the car, which keeps it awake. Twelve signals
// an awake hour keep the healthy stream from looking silent.
constexpr FieldRule kFields[] = {
    {"Gear", 1, 0, 300},
    {"DetailedChargeState", 1, 0},
    {"Locked", 1, 0},
    {"DoorState", 1, 0},
    {"FdWindow", 1, 0},
    {"FpWindow", 1, 0},
    {"RdWindow", 1, 0},
    {"RpWindow", 1, 0},
    {"FastChargerPresent", 1, 0},
    {"VehicleSpeed", 10, 1},
    {"Odometer", 60, 0.1},
    {"BatteryLevel", 60, 0.5},
    {"ChargeLimitSoc", 60, 0},
    {"ACChargingEnergyIn", 60, 0.1},
    {"DCChargingEnergyIn", 60, 0.1},
    {"ACChargingPower", 60, 0.5},
    {"DCChargingPower", 60, 1},
    {"TpmsSoftWarnings", 60, 0},
    {"TpmsHardWarnings", 60, 0},
    {"SoftwareUpdateVersion", 60, 0},
    {"Version", 60, 0},
    {"TimeToFullCharge", 300, 0.1},
    {"EstBatteryRange", 300, 1},
    {"TpmsPressureFl", 300, 0.1},
    {"TpmsPressureFr", 300, 0.1},
    {"TpmsPressureRl", 300, 0.1},
    {"TpmsPressureRr", 300, 0.1},
    {"InsideTemp", 300, 1},
    {"OutsideTemp", 300, 1},
};

std::string vehicleUrl(const std::string& host, const std::string& vin) {
  return host + "/api/1/vehicles/" + vin + "/fleet_telemetry_config";
}

// The `response` object of a 200 answer, kept in `answer`; null otherwise, with `problem` saying
// what came instead.
const Json* okResponse(const HttpResponse& response, std::optional<Json>& answer,
                       Problem& problem) {
  if (response.ok()) answer = answerJson(response);
  const Json* r = answer ? json::member(*answer, "response") : nullptr;
  if (response.status == 200 && r && r->is_object()) return r;
  problem = problemOf(response);
  return nullptr;
}

std::vector<std::string> vinsIn(const Json* list) {
  std::vector<std::string> vins;
  if (list && list->is_array())
    for (const Json& v : *list)
      if (v.is_string()) vins.push_back(v.get<std::string>());
  return vins;
}

int countIn(const Json* response, const char* name) {
  const Json* n = json::member(response, name);
  return n && n->is_number_integer() ? n->get<int>() : 0;
}

bool flag(const Json* response, const char* name) {
  const Json* b = json::member(response, name);
  return b && b->is_boolean() && b->get<bool>();
}

HttpRequest withBody(HttpRequest request, const Json& body) {
  request.redirects = HttpRequest::Redirects::None;
  request.headers.push_back("Content-Type: application/json");
  request.body = body.dump();
  return request;
}

// {"vins": [vin], ...more}.
Json vinsBody(const std::string& vin, Json more = Json::object()) {
  more["vins"] = Json::array();
  more["vins"].push_back(vin);
  return more;
}

}  // namespace

Json configuration(const Server& server, std::chrono::system_clock::time_point expires) {
  Json fields = Json::object();
  for (const FieldRule& f : kFields) {
    Json rule = {{"interval_seconds", f.intervalSeconds}};
    if (f.minimumDelta > 0) rule["minimum_delta"] = f.minimumDelta;
    if (f.resendIntervalSeconds > 0) rule["resend_interval_seconds"] = f.resendIntervalSeconds;
    fields[f.name] = std::move(rule);
  }
  return Json{
      {"hostname", server.hostname},
      {"port", server.port},
      {"ca", server.caPem},
      {"fields", std::move(fields)},
      {"alert_types", Json::array({"service"})},
      {"delivery_policy", "latest"},
      {"prefer_typed", true},
      {"exp", std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count()},
  };
}

bool sameConfiguration(const Json& held, const Json& wanted) {
  // The expiry is renewed with every signature and says nothing of what the car sends.
  for (const char* key : {"hostname", "port", "ca", "fields", "alert_types", "delivery_policy"}) {
    const Json* a = json::member(held, key);
    const Json* b = json::member(wanted, key);
    if (!a || !b || *a != *b) return false;
  }
  return true;
}

Task<SendResult> send(HttpClient& http, std::string host, std::string token, std::string vin,
                      std::string signedConfiguration) {
  // (Built before the co_await: g++ 12 cannot keep a braced initialiser's array across one.)
  HttpRequest request =
      withBody(fleetRequest(HttpRequest::Method::Post,
                            host + "/api/1/vehicles/fleet_telemetry_config_jws", token),
               vinsBody(vin, {{"token", signedConfiguration}}));
  const HttpResponse response = co_await http.request(std::move(request));
  SendResult result;
  std::optional<Json> answer;
  const Json* r = okResponse(response, answer, result.problem);
  if (!r) co_return result;
  result.ok = true;
  result.updatedVehicles = countIn(r, "updated_vehicles");
  const Json* skipped = json::member(r, "skipped_vehicles");
  result.missingKey = vinsIn(json::member(skipped, "missing_key"));
  result.unsupportedFirmware = vinsIn(json::member(skipped, "unsupported_firmware"));
  result.unsupportedHardware = vinsIn(json::member(skipped, "unsupported_hardware"));
  co_return result;
}

Task<ReadResult> read(HttpClient& http, std::string host, std::string token, std::string vin) {
  const HttpResponse response =
      co_await http.request(fleetRequest(HttpRequest::Method::Get, vehicleUrl(host, vin), token));
  ReadResult result;
  std::optional<Json> answer;
  const Json* r = okResponse(response, answer, result.problem);
  if (!r) co_return result;
  result.ok = true;
  result.synced = flag(r, "synced");
  result.limitReached = flag(r, "limit_reached");
  if (const Json* c = json::member(r, "config"); c && c->is_object()) result.config = *c;
  if (const Json* k = json::member(r, "key_paired"); k && k->is_boolean())
    result.keyPaired = k->get<bool>();
  co_return result;
}

Task<RemoveResult> remove(HttpClient& http, std::string host, std::string token, std::string vin) {
  HttpRequest request = fleetRequest(HttpRequest::Method::Delete, vehicleUrl(host, vin), token);
  request.redirects = HttpRequest::Redirects::None;
  const HttpResponse response = co_await http.request(std::move(request));
  RemoveResult result;
  std::optional<Json> answer;
  const Json* r = okResponse(response, answer, result.problem);
  if (!r) co_return result;
  result.ok = true;
  result.updatedVehicles = countIn(r, "updated_vehicles");
  co_return result;
}

Task<CarStatus> carStatus(HttpClient& http, std::string host, std::string token, std::string vin) {
  HttpRequest request = withBody(
      fleetRequest(HttpRequest::Method::Post, host + "/api/1/vehicles/fleet_status", token),
      vinsBody(vin));
  const HttpResponse response = co_await http.request(std::move(request));
  CarStatus result;
  std::optional<Json> answer;
  const Json* r = okResponse(response, answer, result.problem);
  if (!r) co_return result;
  result.ok = true;
  for (const std::string& paired : vinsIn(json::member(r, "key_paired_vins")))
    if (paired == vin) result.keyPaired = true;
  const Json* info = json::member(json::member(r, "vehicle_info"), vin.c_str());
  if (const Json* f = json::member(info, "firmware_version"); f && f->is_string())
    result.firmware = f->get<std::string>();
  const Json* client = json::member(info, "fleet_telemetry_version");
  result.telemetryClient = client && !client->is_null();
  co_return result;
}

bool firmwareSupportsStreaming(std::string_view firmware) {
  int year = 0, release = 0;
  const char* end = firmware.data() + firmware.size();
  auto [p, ec] = std::from_chars(firmware.data(), end, year);
  if (ec != std::errc() || p == end || *p != '.') return false;
  auto [q, ec2] = std::from_chars(p + 1, end, release);
  if (ec2 != std::errc()) return false;
  return std::pair(year, release) >= std::pair(2024, 26);
}

}  // namespace carwatch::telemetryconfig
