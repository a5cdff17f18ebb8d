// The stream as readings: each signal in each of its forms mapped to the vehicle data's key and
// form, the live state kept across records, and the receiver's lines read.

#include <gtest/gtest.h>

#include "monitor/Notices.h"
#include "monitor/StreamReading.h"

using namespace carwatch;

namespace {

Json parsed(const char* text) { return Json::parse(text); }

// One record on an empty live state: the signals, and the reading's groups it should give (a
// key given as null must be absent).
struct Case {
  const char* what;
  const char* signals;
  const char* expected;  // {"group": {"key": value|null}}
};

void expectHolds(const Json& reading, const Json& expected) {
  for (const auto& [group, keys] : expected.items())
    for (const auto& [key, value] : keys.items()) {
      SCOPED_TRACE(group + "." + key);
      const Json* got = json::member(&reading, group, key);
      if (value.is_null()) {
        EXPECT_EQ(got, nullptr) << *got;
      } else {
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(*got, value);
      }
    }
}

TEST(StreamReadingTest, EachSignalBecomesTheVehicleDatasValue) {
  const std::vector<Case> cases = {
      {"gear D", R"({"Gear":"D"})", R"({"drive_state":{"shift_state":"D","power":null}})"},
      {"gear R", R"({"Gear":"R","VehicleSpeed":3})",
       R"({"drive_state":{"shift_state":"R","speed":3,"power":null}})"},
      {"gear N", R"({"Gear":"N"})", R"({"drive_state":{"shift_state":"N"}})"},
      {"gear P: parked, power 0", R"({"Gear":"P","VehicleSpeed":0})",
       R"({"drive_state":{"shift_state":null,"power":0}})"},
      {"gear SNA", R"({"Gear":"SNA"})", R"({"drive_state":{"shift_state":null,"power":0}})"},
      {"gear Invalid", R"({"Gear":"Invalid"})", R"({"drive_state":{"shift_state":null,"power":0}})"},
      {"gear unmeasured", R"({"Gear":null})", R"({"drive_state":{"shift_state":null,"power":0}})"},
      {"parked but rolling: no power", R"({"Gear":"P","VehicleSpeed":2})",
       R"({"drive_state":{"power":null,"speed":2}})"},
      {"speed as a numeric string, mph kept", R"({"VehicleSpeed":"31.0"})",
       R"({"drive_state":{"speed":31.0}})"},
      {"odometer in miles, a string with an exponent", R"({"Odometer":"1.25e4"})",
       R"({"vehicle_state":{"odometer":12500.0}})"},
      {"location object", R"({"Location":{"latitude":37.4,"longitude":-122.1}})",
       R"({"drive_state":{"latitude":37.4,"longitude":-122.1}})"},
      {"location text", R"x({"Location":"(37.412374 N, 122.145867 W)"})x",
       R"({"drive_state":{"latitude":37.412374,"longitude":-122.145867}})"},
      {"location text south east", R"x({"Location":"(33.9 S, 151.2 E)"})x",
       R"({"drive_state":{"latitude":-33.9,"longitude":151.2}})"},
      {"location text broken", R"x({"Location":"(33.9 Q, 151.2 E)"})x",
       R"({"drive_state":{"latitude":null,"longitude":null}})"},
      {"battery level rounded", R"({"BatteryLevel":71.6})",
       R"({"charge_state":{"battery_level":72}})"},
      {"battery level as text", R"({"BatteryLevel":"64.4"})",
       R"({"charge_state":{"battery_level":64}})"},
      {"battery level not a number", R"({"BatteryLevel":"lots"})",
       R"({"charge_state":{"battery_level":null}})"},
      {"charge state words", R"({"DetailedChargeState":"Charging"})",
       R"({"charge_state":{"charging_state":"Charging"}})"},
      {"charge state NoPower", R"({"DetailedChargeState":"NoPower"})",
       R"({"charge_state":{"charging_state":"NoPower"}})"},
      {"older firmware's charge state", R"({"ChargeState":"Complete"})",
       R"({"charge_state":{"charging_state":"Complete"}})"},
      {"the detailed state wins", R"({"ChargeState":"Charging","DetailedChargeState":"Stopped"})",
       R"({"charge_state":{"charging_state":"Stopped"}})"},
      {"charge state unknown", R"({"DetailedChargeState":"Unknown"})",
       R"({"charge_state":{"charging_state":null}})"},
      {"AC energy and power", R"({"ACChargingEnergyIn":12.5,"ACChargingPower":"11.2"})",
       R"({"charge_state":{"charge_energy_added":12.5,"charger_power":11.2}})"},
      {"DC ignored away from a fast charger", R"({"DCChargingEnergyIn":30,"DCChargingPower":120})",
       R"({"charge_state":{"charge_energy_added":null,"charger_power":null}})"},
      {"DC at a fast charger",
       R"({"FastChargerPresent":true,"DCChargingEnergyIn":30,"DCChargingPower":120,"ACChargingEnergyIn":0.1})",
       R"({"charge_state":{"charge_energy_added":30,"charger_power":120,"fast_charger_present":true}})"},
      {"time to full in hours", R"({"TimeToFullCharge":2.75})",
       R"({"charge_state":{"time_to_full_charge":2.75,"minutes_to_full_charge":165}})"},
      {"charge limit", R"({"ChargeLimitSoc":80})", R"({"charge_state":{"charge_limit_soc":80}})"},
      {"locked", R"({"Locked":true})", R"({"vehicle_state":{"locked":true}})"},
      {"locked as text", R"({"Locked":"false"})", R"({"vehicle_state":{"locked":false}})"},
      {"doors",
       R"({"DoorState":{"DriverFront":true,"DriverRear":false,"PassengerFront":false,"PassengerRear":false,"TrunkFront":false,"TrunkRear":true}})",
       R"({"vehicle_state":{"df":1,"dr":0,"pf":0,"pr":0,"ft":0,"rt":1}})"},
      {"windows", R"({"FdWindow":"Closed","FpWindow":"PartiallyOpen","RdWindow":"Opened","RpWindow":null})",
       R"({"vehicle_state":{"fd_window":0,"fp_window":1,"rd_window":2,"rp_window":null}})"},
      {"tyre pressure", R"({"TpmsPressureFl":2.9,"TpmsPressureRr":"3.1"})",
       R"({"vehicle_state":{"tpms_pressure_fl":2.9,"tpms_pressure_rr":3.1}})"},
      {"tyre warnings",
       R"({"TpmsSoftWarnings":{"front_left":true,"front_right":false,"rear_left":false,"rear_right":false},"TpmsHardWarnings":{"front_left":false,"front_right":false,"rear_left":false,"rear_right":true}})",
       R"({"vehicle_state":{"tpms_soft_warning_fl":true,"tpms_soft_warning_fr":false,"tpms_hard_warning_rr":true}})"},
      {"update offered", R"({"SoftwareUpdateVersion":"2026.44.1"})",
       R"({"vehicle_state":{"software_update":{"status":"available","version":"2026.44.1"}}})"},
      {"no update", R"({"SoftwareUpdateVersion":" "})",
       R"({"vehicle_state":{"software_update":{"status":"","version":""}}})"},
      {"sentry", R"({"SentryMode":"Armed"})", R"({"vehicle_state":{"sentry_mode":true}})"},
      {"sentry off", R"({"SentryMode":"Off"})", R"({"vehicle_state":{"sentry_mode":false}})"},
      {"climate", R"({"InsideTemp":"21.5","HvacPower":"Precondition","CabinOverheatProtectionMode":"FanOnly"})",
       R"({"climate_state":{"inside_temp":21.5,"is_climate_on":true,"cabin_overheat_protection":"FanOnly"}})"},
      {"unknown signals are left out", R"({"Experimental_1":5,"NotASignal":true})",
       R"({"vehicle_state":{"Experimental_1":null}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StreamState s = withSignals(StreamState{}, parsed(c.signals));
    expectHolds(s.reading, parsed(c.expected));
  }
}

// A signal left out of a record is unchanged; one the car could not measure is absent.
TEST(StreamReadingTest, TheLiveStateAccumulatesAcrossRecords) {
  StreamState s;
  s = withSignals(std::move(s), parsed(R"({"Gear":"D","VehicleSpeed":40,"BatteryLevel":80,"Locked":false})"));
  s = withSignals(std::move(s), parsed(R"({"VehicleSpeed":38})"));
  expectHolds(s.reading, parsed(R"({"drive_state":{"shift_state":"D","speed":38},"charge_state":{"battery_level":80}})"));
  s = withSignals(std::move(s), parsed(R"({"Gear":"P","VehicleSpeed":0,"Locked":true})"));
  // What the drive and charge watcher reads: the locked rule's end.
  EXPECT_TRUE(endsDrive(s.reading));
  s = withSignals(std::move(s), parsed(R"({"BatteryLevel":null})"));
  expectHolds(s.reading, parsed(R"({"charge_state":{"battery_level":null},"vehicle_state":{"locked":true}})"));
  // The AC energy stays the charge's while the fast charger's flag comes in a later record.
  s = withSignals(std::move(s), parsed(R"({"ACChargingEnergyIn":4.5})"));
  s = withSignals(std::move(s), parsed(R"({"DetailedChargeState":"Complete"})"));
  expectHolds(s.reading, parsed(R"({"charge_state":{"charge_energy_added":4.5,"charging_state":"Complete"}})"));
  EXPECT_TRUE(startsDrive(withSignals(s, parsed(R"({"Gear":"D"})")).reading));
}

TEST(StreamReadingTest, TheReceiversLinesAreRead) {
  const StreamLine data = parseStreamLine(
      R"({"type":"data","vin":"5YJ3X","created_at_ms":1734567890123,"resend":true,"signals":{"Gear":"D"}})");
  EXPECT_EQ(data.kind, StreamLine::Kind::Data);
  EXPECT_EQ(data.vin, "5YJ3X");
  EXPECT_EQ(data.createdAtMs, 1734567890123);
  EXPECT_TRUE(data.resend);
  EXPECT_EQ(data.signals, parsed(R"({"Gear":"D"})"));
  EXPECT_EQ(parseStreamLine(R"({"type":"listening","port":8443})").detail, "8443");
  const StreamLine gone =
      parseStreamLine(R"({"type":"disconnected","vin":"V","peer":"203.0.113.5:51234","reason":"idle"})");
  EXPECT_EQ(gone.kind, StreamLine::Kind::Disconnected);
  EXPECT_EQ(gone.detail, "203.0.113.5:51234 (idle)");
  const StreamLine alerts = parseStreamLine(
      R"({"type":"alerts","vin":"V","created_at_ms":5,"alerts":[{"name":"ChargePortFault","started_at_ms":1,"ended_at_ms":null},{"name":"Old","started_at_ms":1,"ended_at_ms":2}]})");
  EXPECT_EQ(alerts.kind, StreamLine::Kind::Alerts);
  EXPECT_EQ(alerts.detail, "ChargePortFault (active), Old");
  EXPECT_EQ(parseStreamLine(R"({"type":"news"})").kind, StreamLine::Kind::Other);
  for (const char* bad : {"", "not json", "[1]", R"({"type":5})", R"({"type":"data","signals":[]})",
                          R"({"type":"data"})"})
    EXPECT_EQ(parseStreamLine(bad).kind, StreamLine::Kind::Unusable) << bad;
}

}  // namespace
