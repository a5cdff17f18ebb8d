// The decoder as the pure function it is: each signal kind and value form the car sends, the
// parts of a record it skips, and input that is cut, oversized or not an envelope at all.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stream/Decoder.h"
#include "support/StreamFrames.h"

namespace carwatch::testing {
namespace {

using stream::Decoded;
using stream::decodeFrame;
using Json = nlohmann::json;
constexpr const char* vin = "5YJ3E1EA7KF000001";

Json signalsOf(const vd::Payload& p) {
  const Decoded d = decodeFrame(envelope("tx", "V", p.SerializeAsString()), vin);
  EXPECT_EQ(d.kind, Decoded::Kind::Record) << d.problem;
  return Json::parse(d.line)["signals"];
}

// One datum of each value form, and what its signal reads as.
TEST(DecoderTest, EveryValueForm) {
  struct Case {
    vd::Field key;
    std::function<void(vd::Value&)> set;
    Json expected;
  };
  const std::vector<Case> cases = {
      {vd::VehicleName, [](vd::Value& v) { v.set_string_value("My car"); }, "My car"},
      {vd::Odometer, [](vd::Value& v) { v.set_string_value("12345.6"); }, "12345.6"},
      {vd::Location, [](vd::Value& v) { v.set_string_value("(37.412374 N, 122.145867 W)"); },
       "(37.412374 N, 122.145867 W)"},
      {vd::VehicleSpeed, [](vd::Value& v) { v.set_int_value(-3); }, -3},
      {vd::EnergyRemaining, [](vd::Value& v) { v.set_long_value(5000000000LL); }, 5000000000LL},
      {vd::BatteryLevel, [](vd::Value& v) { v.set_float_value(71.6f); }, 71.6},
      {vd::PackVoltage, [](vd::Value& v) { v.set_double_value(396.25); }, 396.25},
      {vd::Locked, [](vd::Value& v) { v.set_boolean_value(true); }, true},
      {vd::ChargePortDoorOpen, [](vd::Value& v) { v.set_boolean_value(false); }, false},
      {vd::InsideTemp, [](vd::Value& v) { v.set_invalid(true); }, nullptr},
      {vd::Location,
       [](vd::Value& v) {
         v.mutable_location_value()->set_latitude(37.4);
         v.mutable_location_value()->set_longitude(-122.1);
       },
       {{"latitude", 37.4}, {"longitude", -122.1}}},
      {vd::Gear, [](vd::Value& v) { v.set_shift_state_value(vd::ShiftStateP); }, "P"},
      {vd::Gear, [](vd::Value& v) { v.set_shift_state_value(vd::ShiftStateSNA); }, "SNA"},
      {vd::Gear, [](vd::Value& v) { v.set_shift_state_value(vd::ShiftStateInvalid); }, "Invalid"},
      {vd::Gear, [](vd::Value& v) { v.set_shift_state_value(static_cast<vd::ShiftState>(42)); },
       "Unknown"},
      {vd::DetailedChargeState,
       [](vd::Value& v) { v.set_detailed_charge_state_value(vd::DetailedChargeStateNoPower); },
       "NoPower"},
      {vd::FdWindow, [](vd::Value& v) { v.set_window_state_value(vd::WindowStatePartiallyOpen); },
       "PartiallyOpen"},
      {vd::SentryMode, [](vd::Value& v) { v.set_sentry_mode_state_value(vd::SentryModeStateArmed); },
       "Armed"},
      {vd::CarType, [](vd::Value& v) { v.set_car_type_value(vd::CarTypeModel3); }, "Model3"},
      {vd::HvacPower, [](vd::Value& v) { v.set_hvac_power_value(vd::HvacPowerStatePrecondition); },
       "Precondition"},
      {vd::CabinOverheatProtectionMode,
       [](vd::Value& v) {
         v.set_cabin_overheat_protection_mode_value(vd::CabinOverheatProtectionModeStateFanOnly);
       },
       "FanOnly"},
      {vd::DoorState,
       [](vd::Value& v) {
         v.mutable_door_value()->set_driverrear(true);
         v.mutable_door_value()->set_trunkrear(true);
       },
       {{"DriverFront", false}, {"DriverRear", true}, {"PassengerFront", false},
        {"PassengerRear", false}, {"TrunkFront", false}, {"TrunkRear", true}}},
      {vd::TpmsSoftWarnings, [](vd::Value& v) { v.mutable_tire_location_value()->set_rear_left(true); },
       {{"front_left", false}, {"front_right", false}, {"rear_left", true}, {"rear_right", false}}},
      {vd::TimeToFullCharge,
       [](vd::Value& v) {
         v.mutable_time_value()->set_hour(22);
         v.mutable_time_value()->set_minute(5);
         v.mutable_time_value()->set_second(9);
       },
       {{"hour", 22}, {"minute", 5}, {"second", 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.dump());
    vd::Payload p;
    c.set(*datum(p, c.key)->mutable_value());
    const Json signals = signalsOf(p);
    ASSERT_EQ(signals.size(), 1u) << signals.dump();
    EXPECT_EQ(signals.at(vd::Field_Name(c.key)), c.expected);
  }
}

// Every signal carwatch configures comes out under the name the service reads.
TEST(DecoderTest, TheNamesOfTheConfiguredSignals) {
  const std::vector<std::pair<int, std::string>> fields = {
      {10, "Gear"}, {4, "VehicleSpeed"}, {5, "Odometer"}, {21, "Location"}, {23, "GpsHeading"},
      {42, "BatteryLevel"}, {8, "Soc"}, {40, "EstBatteryRange"}, {32, "RatedRange"},
      {41, "IdealBatteryRange"}, {2, "ChargeState"}, {179, "DetailedChargeState"},
      {38, "ChargeLimitSoc"}, {36, "ACChargingEnergyIn"}, {34, "DCChargingEnergyIn"},
      {37, "ACChargingPower"}, {35, "DCChargingPower"}, {43, "TimeToFullCharge"},
      {49, "ChargeAmps"}, {184, "ChargerVoltage"}, {183, "ChargePortDoorOpen"},
      {39, "FastChargerPresent"}, {59, "Locked"}, {58, "DoorState"}, {60, "FdWindow"},
      {61, "FpWindow"}, {62, "RdWindow"}, {63, "RpWindow"}, {65, "SentryMode"},
      {69, "TpmsPressureFl"}, {70, "TpmsPressureFr"}, {71, "TpmsPressureRl"},
      {72, "TpmsPressureRr"}, {225, "TpmsSoftWarnings"}, {224, "TpmsHardWarnings"},
      {85, "InsideTemp"}, {86, "OutsideTemp"}, {68, "Version"}, {220, "SoftwareUpdateVersion"},
      {64, "VehicleName"}, {113, "CarType"}, {201, "HvacPower"},
      {180, "CabinOverheatProtectionMode"}, {6, "PackVoltage"}, {7, "PackCurrent"},
      {158, "EnergyRemaining"}};
  vd::Payload p;
  for (const auto& [number, name] : fields) {
    datum(p, static_cast<vd::Field>(number))->mutable_value()->set_int_value(number);
  }
  const Json signals = signalsOf(p);
  EXPECT_EQ(signals.size(), fields.size());
  for (const auto& [number, name] : fields) EXPECT_EQ(signals.value(name, Json()), number) << name;
}

// What the decoder leaves out: fields and value members the schema does not list, an unset
// value, and a key sent twice (the last one counts).
TEST(DecoderTest, SkipsWhatItDoesNotKnow) {
  vd::Payload p;
  datum(p, static_cast<vd::Field>(1))->mutable_value()->set_int_value(1);    // DriveRail
  datum(p, static_cast<vd::Field>(999))->mutable_value()->set_int_value(2);  // newer firmware
  datum(p, vd::Unknown)->mutable_value()->set_int_value(3);
  datum(p, vd::Soc);                                                          // no value
  datum(p, vd::Soc)->mutable_value()->set_invalid(false);
  datum(p, vd::Odometer)->mutable_value()->set_double_value(1.5);
  datum(p, vd::Odometer)->mutable_value()->set_double_value(2.5);
  std::string bytes = p.SerializeAsString();
  // A datum whose value is a member the schema does not list (11, lane assist) and a field of
  // Payload that is not listed (99): both on the wire, both skipped.
  vd::Datum lane;
  lane.set_key(vd::ChargeState);
  const std::string laneValue = std::string("\x58\x02", 2);  // field 11, varint 2
  std::string datumBytes = lane.SerializeAsString() + "\x12" + static_cast<char>(laneValue.size()) + laneValue;
  bytes += "\x0a" + std::string(1, static_cast<char>(datumBytes.size())) + datumBytes;
  bytes += std::string("\x98\x06\x01", 3);  // field 99, varint 1
  const Decoded d = decodeFrame(envelope("tx", "V", bytes), vin);
  ASSERT_EQ(d.kind, Decoded::Kind::Record) << d.problem;
  EXPECT_EQ(Json::parse(d.line)["signals"], (Json{{"Odometer", 2.5}}));
}

// The record's frame around the signals: the certificate's VIN whatever the payload says, the
// creation time in milliseconds (also from a car that sends milliseconds), the resend flag.
TEST(DecoderTest, TheRecordsFrame) {
  struct Case {
    std::int64_t seconds;
    int nanos;
    bool present, resend;
    std::int64_t expectedMs;
  };
  for (const Case& c : std::vector<Case>{{1734567890, 123456789, true, false, 1734567890123},
                                         {1734567890123, 0, true, true, 1734567890123},
                                         {315576000000, 0, true, false, 315576000000},
                                         {315575999999, 0, true, false, 315575999999000},
                                         {-5, 0, true, false, 0},
                                         {0, 0, false, false, 0}}) {
    SCOPED_TRACE(c.seconds);
    vd::Payload p;
    p.set_vin("SPOOFEDVIN0000000");
    p.set_is_resend(c.resend);
    if (c.present) {
      p.mutable_created_at()->set_seconds(c.seconds);
      p.mutable_created_at()->set_nanos(c.nanos);
    }
    const Decoded d = decodeFrame(envelope("tx-7", "V", p.SerializeAsString()), vin);
    ASSERT_EQ(d.kind, Decoded::Kind::Record);
    EXPECT_EQ(d.txid, "tx-7");
    EXPECT_EQ(d.topic, "V");
    ASSERT_EQ(d.line.back(), '\n');
    EXPECT_EQ(d.line.find('\n'), d.line.size() - 1);
    EXPECT_EQ(Json::parse(d.line), (Json{{"type", "data"}, {"vin", vin}, {"created_at_ms", c.expectedMs},
                                         {"resend", c.resend}, {"signals", Json::object()}}));
  }
}

// A text that is not UTF-8 still makes a line of JSON; the other bytes stay as sent.
TEST(DecoderTest, TextsThatAreNotUtf8) {
  vd::Payload p;
  datum(p, vd::VehicleName)->mutable_value()->set_string_value("caf\xc3\xa9 \xff\"\n");
  const Decoded d = decodeFrame(envelope("tx", "V", p.SerializeAsString()), vin);
  ASSERT_EQ(d.kind, Decoded::Kind::Record);
  EXPECT_EQ(Json::parse(d.line)["signals"]["VehicleName"], "caf\xc3\xa9 \xef\xbf\xbd\"\n");
}

TEST(DecoderTest, AlertsAndErrors) {
  telemetry::vehicle_alerts::VehicleAlerts alerts;
  alerts.mutable_created_at()->set_seconds(1734567890);
  auto* open = alerts.add_alerts();
  open->set_name("BMS_a066_SW_Over_Current");
  open->mutable_started_at()->set_seconds(1734567000);
  auto* ended = alerts.add_alerts();
  ended->set_name("VCFRONT_a180");
  ended->mutable_started_at()->set_seconds(1734566000123);  // milliseconds
  ended->mutable_ended_at()->set_seconds(1734566100);
  Decoded d = decodeFrame(envelope("tx-a", "alerts", alerts.SerializeAsString()), vin);
  ASSERT_EQ(d.kind, Decoded::Kind::Record);
  EXPECT_EQ(Json::parse(d.line),
            Json::parse(R"({"type":"alerts","vin":"5YJ3E1EA7KF000001","created_at_ms":1734567890000,
              "alerts":[{"name":"BMS_a066_SW_Over_Current","started_at_ms":1734567000000,"ended_at_ms":null},
                        {"name":"VCFRONT_a180","started_at_ms":1734566000123,"ended_at_ms":1734566100000}]})"));

  telemetry::vehicle_error::VehicleErrors errors;
  errors.mutable_created_at()->set_seconds(1734567890);
  auto* e = errors.add_errors();
  e->set_name("config_manager_error");
  e->set_body("crypto/ecdsa: verification error");
  auto* tag = e->add_tags();
  tag->set_key("field");
  tag->set_value("Gear");
  d = decodeFrame(envelope("tx-e", "errors", errors.SerializeAsString()), vin);
  ASSERT_EQ(d.kind, Decoded::Kind::Record);
  EXPECT_EQ(Json::parse(d.line),
            Json::parse(R"({"type":"errors","vin":"5YJ3E1EA7KF000001","created_at_ms":1734567890000,
              "errors":[{"name":"config_manager_error","body":"crypto/ecdsa: verification error",
                         "tags":{"field":"Gear"}}]})"));
}

// Frames that are no record: each is Malformed (answered with the error frame) or Ignored, with
// a problem fit for one log line, never the frame itself.
TEST(DecoderTest, FramesThatAreNoRecord) {
  const std::string good = envelope("tx-1", "V", vehicleRecord(1734567890));
  std::string longTxid(5000, 'a');
  longTxid += "\n";
  struct Case {
    std::string name, frame;
    Decoded::Kind kind;
    std::string problem, txid;
  };
  const std::vector<Case> cases = {
      {"empty", "", Decoded::Kind::Malformed, "not an envelope (0 bytes)", ""},
      {"garbage", "\x01\x02\x03\x04garbage", Decoded::Kind::Malformed, "not an envelope", ""},
      {"truncated", good.substr(0, good.size() / 2), Decoded::Kind::Malformed, "not an envelope", ""},
      {"the root offset alone", good.substr(0, 4), Decoded::Kind::Malformed, "not an envelope", ""},
      {"oversized", std::string(stream::defaultMaxMessage + 1, '\0'), Decoded::Kind::Malformed,
       "a message of 1048577 bytes, over the limit of 1048576", ""},
      {"bad payload", envelope("tx-2", "V", "\x0a\xff\xff\xff\xff\x0f"), Decoded::Kind::Malformed,
       "txid \"tx-2\" topic \"V\": the payload (6 bytes) is not a record of its topic", "tx-2"},
      {"cut payload", envelope("tx-3", "V", vehicleRecord(1).substr(0, 5)), Decoded::Kind::Malformed,
       "is not a record of its topic", "tx-3"},
      {"unknown topic", envelope("tx-4", "connectivity", ""), Decoded::Kind::Ignored,
       "topic \"connectivity\": a topic carwatch does not read", "tx-4"},
      {"an ack", stream::ackFrame("tx-5", "V"), Decoded::Kind::Malformed,
       "message type 5, not a stream message", "tx-5"},
      {"long txid", envelope(longTxid, "V", "\xff"), Decoded::Kind::Malformed, "aaa...\" topic", longTxid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decodeFrame(c.frame, vin);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_NE(d.problem.find(c.problem), std::string::npos) << d.problem;
    EXPECT_LT(d.problem.size(), 200u);
    EXPECT_EQ(d.problem.find('\n'), std::string::npos);
    EXPECT_EQ(d.txid, c.txid);
    EXPECT_TRUE(d.line.empty());
  }
  // A smaller limit is the caller's to set.
  EXPECT_EQ(decodeFrame(good, vin, good.size() - 1).kind, Decoded::Kind::Malformed);
  EXPECT_EQ(decodeFrame(good, vin, good.size()).kind, Decoded::Kind::Record);
}

// A frame at an odd address reads the same.
TEST(DecoderTest, UnalignedFrames) {
  const std::string good = envelope("tx-1", "V", vehicleRecord(1734567890));
  const std::string shifted = "x" + good;
  EXPECT_EQ(decodeFrame(std::string_view(shifted).substr(1), vin).line, decodeFrame(good, vin).line);
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The ack is byte for byte the one the maker's server writes (the notes' worked example), and
// the error frame reads back as the notes describe it.
TEST(DecoderTest, AckAndErrorFrames) {
  EXPECT_EQ(hex(stream::ackFrame("0123", "V")),
            "1400000000000e001800140010000f00080004000e000000140000002c000000000000051000000014000000"
            "000000000000000001000000560000000400000030313233000000000000000000000000");
  const std::string error = stream::errorFrame("tx-9");
  flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(error.data()), error.size());
  ASSERT_TRUE(stream::fb::VerifyFlatbuffersEnvelopeBuffer(verifier));
  const auto* env = stream::fb::GetFlatbuffersEnvelope(error.data());
  EXPECT_EQ(std::string(env->txid()->begin(), env->txid()->end()), "tx-9");
  EXPECT_EQ(env->topic()->size(), 0u);
  const auto* s = env->message_as_FlatbuffersStream();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s->payload()->begin(), s->payload()->end()), "incorrect message format");
  EXPECT_EQ(s->created_at(), 0u);
}

TEST(DecoderTest, Shortened) {
  EXPECT_EQ(stream::shortened("abc"), "abc");
  EXPECT_EQ(stream::shortened("a\nb"), "a\\nb");
  EXPECT_EQ(stream::shortened(std::string(70, 'x')), std::string(64, 'x') + "...");
  // Not inside a character: "é" is two bytes, cut before it.
  EXPECT_EQ(stream::shortened(std::string(63, 'x') + "\xc3\xa9zz"), std::string(63, 'x') + "...");
  // Nor inside an escape; the escaped text is what is bounded.
  EXPECT_EQ(stream::shortened(std::string(62, 'x') + "\n\n"), std::string(62, 'x') + "\\n...");
  EXPECT_EQ(stream::shortened(std::string(62, 'x') + "\x01"), std::string(62, 'x') + "...");
  EXPECT_EQ(stream::shortened(std::string(100, '\x01')).size(), 64u + 3u);
}

}  // namespace
}  // namespace carwatch::testing
