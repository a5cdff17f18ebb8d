#include "vehicle/TelemetryConfig.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "support/ScriptedHttp.h"

namespace carwatch::telemetryconfig {
namespace {

using test::ScriptedHttp;

template <typename T>
T run(Task<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run();
  return std::move(*out);
}

const Server kServer{"car.example.org", 8443,
                     "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"};

TEST(TelemetryConfig, AsksForWhatTheNoticesReadWithResendsAndAnExpiry) {
  const auto expires = std::chrono::system_clock::time_point(std::chrono::seconds(1'900'000'000));
  const Json config = configuration(kServer, expires);
  EXPECT_EQ(config["hostname"], "car.example.org");
  EXPECT_EQ(config["port"], 8443);
  EXPECT_EQ(config["ca"], kServer.caPem);
  EXPECT_EQ(config["exp"], 1'900'000'000);
  EXPECT_EQ(config["delivery_policy"], "latest");
  // What starts and ends a drive or a charge comes within a second of changing.
  for (const char* prompt : {"Gear", "DetailedChargeState", "Locked"})
    EXPECT_EQ(config["fields"][prompt]["interval_seconds"], 1) << prompt;
  for (const char* needed : {"BatteryLevel", "Odometer", "ACChargingEnergyIn", "DCChargingEnergyIn",
                             "TimeToFullCharge", "TpmsPressureFl", "SoftwareUpdateVersion"})
    EXPECT_TRUE(config["fields"].contains(needed)) << needed;
  EXPECT_FALSE(config["fields"].contains("Location"));  // carwatch keeps no places
  // The gear again while unchanged, more often than an awake car's stream is taken for silent.
  EXPECT_EQ(config["fields"]["Gear"]["resend_interval_seconds"], 300);
  int again = 0;
  for (const auto& [name, rule] : config["fields"].items())
    again += rule.contains("resend_interval_seconds") ? 1 : 0;
  EXPECT_EQ(again, 1);
}

TEST(TelemetryConfig, SameConfigurationIgnoresOnlyTheExpiry) {
  const Json a = configuration(kServer, std::chrono::system_clock::now());
  Json b = configuration(kServer, std::chrono::system_clock::now() + std::chrono::hours(24));
  b["iss"] = "x";
  b["aud"] = "y";
  EXPECT_TRUE(sameConfiguration(a, b));
  Json other = a;
  other["port"] = 443;
  EXPECT_FALSE(sameConfiguration(a, other));
  other = a;
  other["fields"]["Gear"]["interval_seconds"] = 5;
  EXPECT_FALSE(sameConfiguration(a, other));
  EXPECT_FALSE(sameConfiguration(Json(), a));
}

TEST(TelemetryConfig, FirmwareFromWhichConfigurationsAreTaken) {
  const std::pair<const char*, bool> cases[] = {
      {"2024.26", true},        {"2024.26.4 abcdef", true}, {"2025.2.6", true},
      {"2024.20.9 1f2e", false}, {"2023.44.30", false},     {"", false},
      {"banana", false},         {"2024", false},
  };
  for (const auto& [version, supported] : cases)
    EXPECT_EQ(firmwareSupportsStreaming(version), supported) << version;
}

TEST(TelemetryConfig, SendNamesTheCarAndReadsTheSkippedLists) {
  ScriptedHttp http;
  http.script.push_back(ScriptedHttp::answer(
      200, R"({"response":{"updated_vehicles":0,"skipped_vehicles":{"missing_key":["VIN1"],)"
           R"("unsupported_hardware":[],"unsupported_firmware":[]}}})"));
  const SendResult sent = run(send(http, "https://fleet", "tok", "VIN1", "a.b.c"));
  EXPECT_TRUE(sent.ok);
  EXPECT_EQ(sent.updatedVehicles, 0);
  EXPECT_EQ(sent.missingKey, std::vector<std::string>{"VIN1"});
  ASSERT_EQ(http.requests.size(), 1u);
  EXPECT_EQ(http.requests[0].url, "https://fleet/api/1/vehicles/fleet_telemetry_config_jws");
  EXPECT_EQ(Json::parse(http.requests[0].body),
            Json({{"vins", {"VIN1"}}, {"token", "a.b.c"}}));
}

TEST(TelemetryConfig, ReadAndRemoveAndStatusSayWhatTheAnswersSay) {
  ScriptedHttp http;
  http.script.push_back(ScriptedHttp::answer(
      200, R"({"response":{"synced":true,"config":null,"limit_reached":true,"key_paired":true}})"));
  const ReadResult full = run(read(http, "https://fleet", "tok", "VIN1"));
  EXPECT_TRUE(full.ok);
  EXPECT_TRUE(full.synced);
  EXPECT_FALSE(full.config);
  EXPECT_TRUE(full.limitReached);
  EXPECT_EQ(http.requests.back().url, "https://fleet/api/1/vehicles/VIN1/fleet_telemetry_config");

  http.script.push_back(ScriptedHttp::answer(200, R"({"response":{"updated_vehicles":1}})"));
  const RemoveResult removed = run(remove(http, "https://fleet", "tok", "VIN1"));
  EXPECT_TRUE(removed.ok);
  EXPECT_EQ(removed.updatedVehicles, 1);
  EXPECT_EQ(http.requests.back().method, HttpRequest::Method::Delete);

  http.script.push_back(ScriptedHttp::answer(
      200, R"({"response":{"key_paired_vins":[],"unpaired_vins":["VIN1"],"vehicle_info":)"
           R"({"VIN1":{"firmware_version":"2024.20.1 ab","fleet_telemetry_version":null}}}})"));
  const CarStatus status = run(carStatus(http, "https://fleet", "tok", "VIN1"));
  EXPECT_TRUE(status.ok);
  EXPECT_FALSE(status.keyPaired);
  EXPECT_EQ(status.firmware, "2024.20.1 ab");
  EXPECT_FALSE(status.telemetryClient);
}

TEST(TelemetryConfig, RefusalsAndUnusableAnswersAreProblemsNotResults) {
  ScriptedHttp http;
  http.script.push_back(ScriptedHttp::answer(
      400, R"({"response":null,"error":"invalid_config","error_description":"exp must be later"})"));
  const SendResult refused = run(send(http, "https://fleet", "tok", "VIN1", "a.b.c"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.problem.status, 400);
  EXPECT_EQ(refused.problem.text, "HTTP 400: invalid_config (exp must be later)");

  http.script.push_back(ScriptedHttp::answer(200, "not json"));
  EXPECT_FALSE(run(read(http, "https://fleet", "tok", "VIN1")).ok);
  // No answer at all (the script has run dry).
  const CarStatus none = run(carStatus(http, "https://fleet", "tok", "VIN1"));
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.problem.status, 0);
}

}  // namespace
}  // namespace carwatch::telemetryconfig
