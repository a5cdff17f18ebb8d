// What is published, as tables: the values a reading gives, what changed, the topics, the
// discovery configurations, an event's payload; MQTT_URL's forms and the pause between attempts.

#include <gtest/gtest.h>

#include <set>

#include "mqtt/CarTopics.h"
#include "mqtt/MqttLink.h"
#include "mqtt/MqttSettings.h"
#include "support/ExampleReading.h"

using namespace carwatch;
using namespace std::chrono_literals;

namespace {

// Hour, minute and second are each below ten, so the expected texts also show that the time is
// written zero-padded.
const WallTime readAt = WallTime{} + 1797660062s;  // 2026-12-19T06:01:02Z

// Parses the text and reads it at the fixed time, so last_read is the same in each test. Location
// is off unless a test asks for it.
CarValues valuesOf(const char* reading, bool location = false) {
  return readingValues(Json::parse(reading), readAt, location);
}

}  // namespace

// Each value from the reading's own field, in the units published; a value the reading lacks
// is left out, so the one published before stands.
TEST(CarTopics, ReadingValues) {
  // The whole map is compared, so a value published by surprise fails a case just as a missing one
  // does.
  struct Case {
    const char* name;
    const char* reading;
    CarValues expected;  // besides last_read
  };
  // Miles become kilometres: a range of 241.3 gives 388.3, an odometer of 12804.3 gives 20606.5,
  // and 60 mph (96.56 km/h) is rounded to 97. The driving case carries a latitude that must not
  // appear, since location is off. A null gear or speed is a value here (P and 0), while an absent
  // one is left out: "{}" gives neither. "locked" is turned round, true giving OFF.
  const Case cases[] = {
      {"nothing", "{}", {}},
      {"the charge",
       R"({"charge_state":{"battery_level":80,"battery_range":241.3,"charging_state":"Charging",
           "charger_power":11,"charge_energy_added":12.345,"time_to_full_charge":1.25,
           "charge_limit_soc":90}})",
       {{"battery_level", "80"}, {"range", "388.3"}, {"charging_state", "Charging"},
        {"plugged_in", "ON"}, {"charge_power", "11"}, {"energy_added", "12.35"},
        {"time_to_full", "1.25"}, {"charge_limit", "90"}}},
      {"unplugged", R"({"charge_state":{"charging_state":"Disconnected"}})",
       {{"charging_state", "Disconnected"}, {"plugged_in", "OFF"}}},
      {"driving, 60 mph", R"({"drive_state":{"shift_state":"D","speed":60,"latitude":37.5}})",
       {{"shift_state", "D"}, {"speed", "97"}}},
      {"parked: no gear, no speed", R"({"drive_state":{"shift_state":null,"speed":null}})",
       {{"shift_state", "P"}, {"speed", "0"}}},
      {"locked, closed, guarding",
       R"({"vehicle_state":{"locked":true,"odometer":12804.3,"sentry_mode":true,"df":0,"dr":0,
           "pf":0,"pr":0,"ft":0,"rt":0,"fd_window":0,"fp_window":0,"rd_window":0,
           "rp_window":0}})",
       {{"locked", "OFF"}, {"odometer", "20606.5"}, {"guard_mode", "ON"}, {"doors", "OFF"},
        {"open_doors", "none"}, {"windows", "OFF"}, {"open_windows", "none"}}},
      {"unlocked, the trunk and a vented window open (the cached form's booleans too)",
       R"({"vehicle_state":{"locked":false,"rt":1,"df":false,"fd_window":1}})",
       {{"locked", "ON"}, {"doors", "ON"}, {"open_doors", "trunk"}, {"windows", "ON"},
        {"open_windows", "driver_front"}}},
      {"an update offered, its version trimmed",
       R"({"vehicle_state":{"software_update":{"status":"scheduled","version":" 2026.50.3 "}}})",
       {{"software_update", "2026.50.3"}}},
      {"no update", R"({"vehicle_state":{"software_update":{"status":"","version":" "}}})",
       {{"software_update", "none"}}},
      {"temperatures", R"({"climate_state":{"inside_temp":21.55,"outside_temp":-3}})",
       {{"inside_temperature", "21.6"}, {"outside_temperature", "-3"}}},
      {"a value of the wrong kind is none",
       R"({"charge_state":{"battery_level":"80","charging_state":3}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the table is const and last_read has to be added to each row.
    CarValues expected = c.expected;
    // Expected even for "{}" and for values of the wrong kind: the time comes from the caller, not
    // from the reading.
    expected["last_read"] = "2026-12-19T06:01:02Z";
    EXPECT_EQ(valuesOf(c.reading), expected);
  }
}

// The tyres: pressures in bar as the car gives them, a warning from either flag.
TEST(CarTopics, Tyres) {
  // at() throws on a missing key, so a tyre value that is no longer published fails the test too.
  const CarValues v = valuesOf(test::exampleVehicleData);
  EXPECT_EQ(v.at("tyre_pressure_fl"), "2.9");
  EXPECT_EQ(v.at("tyre_pressure_rl"), "2.88");
  EXPECT_EQ(v.at("tyre_warning_rl"), "ON");
  EXPECT_EQ(v.at("tyre_warning_fr"), "OFF");
  // One flag alone, with no pressure and no second flag beside it, is enough for a warning.
  EXPECT_EQ(valuesOf(R"({"vehicle_state":{"tpms_hard_warning_fl":true}})").at("tyre_warning_fl"),
            "ON");
}

// The location only when asked for.
TEST(CarTopics, LocationOnlyWhenAsked) {
  const char* reading = R"({"drive_state":{"latitude":37.5172,"longitude":127.0473}})";
  EXPECT_FALSE(valuesOf(reading).contains("latitude"));
  const CarValues v = valuesOf(reading, true);
  EXPECT_EQ(v.at("latitude"), "37.5172");
  EXPECT_EQ(v.at("longitude"), "127.0473");
  // The entity list follows the same switch as the values: latitude and longitude are announced
  // only when they are also published.
  EXPECT_EQ(carEntities(false).size() + 2, carEntities(true).size());
}

// The first map is the new reading, the second what was last sent. A key comes back when its value
// differs (80 to 79) or was not sent before (speed); an equal one (locked) is dropped.
TEST(CarTopics, ChangedValues) {
  const CarValues sent = {{"battery_level", "80"}, {"locked", "OFF"}};
  EXPECT_EQ(changedValues({{"battery_level", "80"}, {"locked", "OFF"}}, sent), CarValues{});
  EXPECT_EQ(changedValues({{"battery_level", "79"}, {"locked", "OFF"}, {"speed", "0"}}, sent),
            (CarValues{{"battery_level", "79"}, {"speed", "0"}}));
  // With nothing sent yet, as at the start, the whole reading counts as changed.
  EXPECT_EQ(changedValues({{"battery_level", "80"}}, {}), (CarValues{{"battery_level", "80"}}));
}

// Home Assistant's discovery: the documented topic, one device per VIN, stable unique ids, the
// availability topic, the plain value's state topic, the classes that say what a value is.
TEST(CarTopics, DiscoveryConfigurations) {
  const CarDevice device{"5YJ3E7EB0KF000000", "My Car", "model3", "1.2.0"};
  // Sets drop duplicates, so their sizes after the loop tell whether two entities shared an id or
  // a topic.
  std::set<std::string> ids, topics;
  // The list with location is the longer one, so the two location entities are checked as well.
  for (const CarEntity& e : carEntities(true)) {
    SCOPED_TRACE(std::string(e.object));
    const Json c = Json::parse(discoveryConfig(e, device, "carwatch"));
    const std::string topic = discoveryTopic("homeassistant", e, device.vin);
    // The VIN is lower case in the discovery topic and the entity id, but stays as given in the
    // state and availability topics and the device identifier.
    EXPECT_EQ(topic, "homeassistant/" + std::string(e.component) +
                         "/carwatch_5yj3e7eb0kf000000/" + std::string(e.object) + "/config");
    EXPECT_EQ(c["state_topic"], "carwatch/5YJ3E7EB0KF000000/" + std::string(e.object));
    EXPECT_EQ(c["availability_topic"], "carwatch/5YJ3E7EB0KF000000/status");
    EXPECT_EQ(c["device"]["identifiers"], Json::array({"5YJ3E7EB0KF000000"}));
    EXPECT_EQ(c["device"]["name"], "My Car");
    EXPECT_EQ(c["device"]["model"], "model3");
    EXPECT_EQ(c["device"]["sw_version"], "carwatch 1.2.0");
    EXPECT_FALSE(c.contains("value_template"));
    EXPECT_FALSE(c.contains("object_id"));  // deprecated in Home Assistant
    // The entity id starts with the component, which is its domain in Home Assistant.
    EXPECT_EQ(c["default_entity_id"], std::string(e.component) + ".carwatch_5yj3e7eb0kf000000_" +
                                          std::string(e.object));
    ids.insert(c["unique_id"].get<std::string>());
    topics.insert(topic);
  }
  // Home Assistant refuses a second entity with a unique id already taken, and a second
  // configuration on the same topic would replace the first.
  EXPECT_EQ(ids.size(), carEntities(true).size());
  EXPECT_EQ(topics.size(), carEntities(true).size());

  // Finds one entity's configuration by its object name; an unknown name gives a null Json, which
  // matches none of the strings expected below.
  const auto config = [&](std::string_view object) {
    for (const CarEntity& e : carEntities(false))
      if (e.object == object) return Json::parse(discoveryConfig(e, device, "carwatch"));
    return Json();
  };
  // Home Assistant's lock class reads on as unlocked, which is why a locked car is published as
  // OFF in the readings table.
  EXPECT_EQ(config("locked")["device_class"], "lock");  // on: unlocked
  EXPECT_EQ(config("locked")["payload_on"], "ON");
  EXPECT_EQ(config("odometer")["device_class"], "distance");
  EXPECT_EQ(config("odometer")["unit_of_measurement"], "km");
  // Fits a reading that only grows, so Home Assistant can keep long-term statistics of the
  // distance.
  EXPECT_EQ(config("odometer")["state_class"], "total_increasing");
  EXPECT_EQ(config("battery_level")["device_class"], "battery");
  EXPECT_EQ(config("battery_level")["unit_of_measurement"], "%");
  // This class needs an ISO 8601 time with its zone, the form last_read is published in.
  EXPECT_EQ(config("last_read")["device_class"], "timestamp");
  EXPECT_FALSE(config("charging_state").contains("device_class"));
  // A car with no name is named by its VIN's end.
  EXPECT_EQ(Json::parse(discoveryConfig(carEntities(false)[0],
                                        CarDevice{"5YJ3E7EB0KF000000", "", "", "1"},
                                        "carwatch"))["device"]["name"],
            "Tesla 0000");
}

TEST(CarTopics, EventPayload) {
  const CarEvent drive{CarEventKind::DriveEnd, "운행이 종료 되었습니다.", readAt};
  // The extra fields stand beside the event's own at the top level, not nested under a key.
  EXPECT_EQ(Json::parse(eventPayload(drive, Json{{"distance_km", 12.3}})),
            (Json{{"event", "drive_end"}, {"text", "운행이 종료 되었습니다."},
                  {"at", "2026-12-19T06:01:02Z"}, {"distance_km", 12.3}}));
  // Null in place of the extra fields is accepted, and the payload is still an object with its
  // event name.
  EXPECT_EQ(Json::parse(eventPayload({CarEventKind::Alert, "x", readAt}, nullptr))["event"],
            "alert");
}

TEST(MqttSettings, Url) {
  // The last three fields count only when the URL is usable; for a refused one just the return
  // value is checked.
  struct Case {
    const char* url;
    bool usable, tls;
    const char* host;
    int port;
  };
  // Without a port the scheme decides: 1883 for mqtt, 8883 for mqtts. IPv6 brackets are taken off
  // the host. A lone trailing slash is accepted, a path is not. A port must be a whole number from
  // 1 to 65535, so 0, 65536 and 18x3 are refused, and a colon with nothing after it does not fall
  // back to the default.
  const Case cases[] = {
      {"mqtt://broker.lan", true, false, "broker.lan", 1883},
      {"mqtts://broker.lan", true, true, "broker.lan", 8883},
      {"mqtt://192.168.1.5:1884/", true, false, "192.168.1.5", 1884},
      {"mqtts://[::1]:8884", true, true, "::1", 8884},
      {"mqtt://[::1]", true, false, "::1", 1883},
      {"http://broker.lan", false, false, "", 0},
      {"mqtt://", false, false, "", 0},
      {"mqtt://broker.lan:", false, false, "", 0},
      {"mqtt://broker.lan:0", false, false, "", 0},
      {"mqtt://broker.lan:65536", false, false, "", 0},
      {"mqtt://broker.lan:18x3", false, false, "", 0},
      {"mqtt://user:pw@broker.lan", false, false, "", 0},  // credentials have settings of their own
      {"mqtt://broker.lan/topic", false, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Fresh for each row, so a port or TLS flag from the row before cannot make this one pass.
    MqttSettings s;
    ASSERT_EQ(parseMqttUrl(c.url, s), c.usable);
    if (!c.usable) continue;
    EXPECT_EQ(s.tls, c.tls);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
  }
  MqttSettings s;
  ASSERT_TRUE(parseMqttUrl("mqtts://[::1]:8884", s));
  // The brackets taken off in parsing are put back, or the address's colons would run into the
  // port.
  EXPECT_EQ(s.where(), "mqtts://[::1]:8884");
  // A slash at either end would make an empty topic level, and + and # are MQTT's wildcards, not
  // allowed in a topic published to.
  for (const char* bad : {"", "/carwatch", "carwatch/", "car+watch", "car#"})
    EXPECT_FALSE(usableTopicPrefix(bad)) << bad;
  EXPECT_TRUE(usableTopicPrefix("home/cars"));
}

// 1 s, doubling, never more than a minute; a refused password waits the minute at once.
TEST(MqttLink, RetryPause) {
  // The pause is 2^(failures - 1) seconds: the sixth failure gives 32 s, the seventh would give 64
  // s and is held at 60. A count of 100 shows that the doubling does not overflow in a long
  // outage.
  const std::pair<int, Micros> unreachable[] = {{1, 1s}, {2, 2s}, {3, 4s}, {6, 32s},
                                                {7, 60s}, {100, 60s}};
  for (const auto& [failures, pause] : unreachable) {
    EXPECT_EQ(mqttRetryPause(failures, MqttFailure::Unreachable), pause) << failures;
    EXPECT_EQ(mqttRetryPause(failures, MqttFailure::NoAnswer), pause) << failures;
  }
  // Already at the first failure, where an unreachable broker would be tried again after 1 s.
  EXPECT_EQ(mqttRetryPause(1, MqttFailure::Refused), 60s);
}
