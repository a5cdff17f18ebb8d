#pragma once
// The car's streaming configuration on the Fleet API: which signals the car sends, how often,
// and to which server, signed with the application's key (TelemetryJws) and sent for one car;
// read back until the car has taken it; removed. The calls are the owner's own one-off steps
// (`carwatch stream`), not the service's: failures come back as values, never as exceptions.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/Async.h"
#include "platform/HttpClient.h"
#include "platform/Json.h"
#include "vehicle/FleetCall.h"

namespace carwatch::telemetryconfig {

using Problem = fleetcall::Problem;

// Where the car connects and what it is told to trust there.
struct Server {
  std::string hostname;  // a DNS name the car can reach, without scheme or port
  int port = 443;
  std::string caPem;     // the certificates that issued the server's one, up to its root
};

// The configuration's claims: the signals carwatch's notices, alerts and logbook read, each with
// the interval (and the smallest change) that keeps a commuter's day of signals far under the
// price of a read, resent by the car when unacknowledged, valid until `expires`.
Json configuration(const Server& server, std::chrono::system_clock::time_point expires);

// The fields and intervals of a configuration, for comparing one the car holds with a new one.
bool sameConfiguration(const Json& held, const Json& wanted);

struct SendResult {
  bool ok = false;
  int updatedVehicles = 0;
  // The answer's `skipped_vehicles`: VINs without the application's virtual key, with firmware
  // too old, or without a telemetry client at all.
  std::vector<std::string> missingKey, unsupportedFirmware, unsupportedHardware;
  Problem problem;
};
Task<SendResult> send(HttpClient& http, std::string host, std::string token, std::string vin,
                      std::string signedConfiguration);

struct ReadResult {
  bool ok = false;
  bool synced = false;
  std::optional<Json> config;  // none: the car holds no configuration of this application
  bool limitReached = false;
  std::optional<bool> keyPaired;
  Problem problem;
};
Task<ReadResult> read(HttpClient& http, std::string host, std::string token, std::string vin);

struct RemoveResult {
  bool ok = false;
  int updatedVehicles = 0;
  Problem problem;
};
Task<RemoveResult> remove(HttpClient& http, std::string host, std::string token, std::string vin);

struct CarStatus {
  bool ok = false;
  bool keyPaired = false;
  std::string firmware;         // as the car reports it ("2024.44.25.4 ad52e3119f65")
  bool telemetryClient = false; // the car has a telemetry client at all
  Problem problem;
};
Task<CarStatus> carStatus(HttpClient& http, std::string host, std::string token, std::string vin);

// Whether a firmware version ("2024.26.4 abc…") is at least the one streaming configurations
// need (2024.26); an unreadable version is not.
bool firmwareSupportsStreaming(std::string_view firmware);

}  // namespace carwatch::telemetryconfig
