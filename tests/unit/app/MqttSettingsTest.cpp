// MQTT_URL and its companions, from config.json and from the environment.

#include <gtest/gtest.h>

#include <map>

#include "app/Settings.h"
#include "platform/Json.h"
#include "support/SettingsEnv.h"

using namespace carwatch;

namespace {

using test::envOf;
using Given = std::map<std::string, std::string>;

// The same texts in either place.
std::vector<std::variant<Settings, SettingsError>> parsed(const Given& given) {
  Json file = {{"TELE_KEY", "bot"}, {"REFRESH_TOKEN", "refresh"}, {"12V_MODE", false}};
  std::map<std::string, std::string> vars = {{"TELE_KEY", "bot"}, {"REFRESH_TOKEN", "refresh"}};
  for (const auto& [k, v] : given) {
    file[k] = v;
    vars[k] = v;
  }
  return {parseSettings(file.dump(), envOf({})), parseSettings(std::nullopt, envOf(vars))};
}

}  // namespace

TEST(MqttSettings, FromConfigFileAndEnvironment) {
  for (const auto& r : parsed({})) EXPECT_FALSE(std::get<Settings>(r).mqtt);

  for (const auto& r : parsed({{"MQTT_URL", "mqtts://broker.lan"},
                               {"MQTT_USER", "car"},
                               {"MQTT_PASSWORD", "pass-word-1"},
                               {"MQTT_CA", "/etc/ca.pem"},
                               {"MQTT_TOPIC", "home/cars"},
                               {"MQTT_DISCOVERY", "off"},
                               {"MQTT_LOCATION", "on"},
                               {"VIN", "5YJ3E7EB0KF000000"}})) {
    const auto& m = std::get<Settings>(r).mqtt;
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->tls);
    EXPECT_EQ(m->host, "broker.lan");
    EXPECT_EQ(m->port, 8883);
    EXPECT_EQ(m->user, "car");
    EXPECT_EQ(m->password, "pass-word-1");
    EXPECT_EQ(m->ca, "/etc/ca.pem");
    EXPECT_EQ(m->topic, "home/cars");
    EXPECT_EQ(m->discovery, "");
    EXPECT_TRUE(m->location);
    EXPECT_EQ(m->vin, "5YJ3E7EB0KF000000");
  }
  for (const auto& r : parsed({{"MQTT_URL", "mqtt://10.0.0.2"}})) {
    const auto& m = std::get<Settings>(r).mqtt;
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic, "carwatch");
    EXPECT_EQ(m->discovery, "homeassistant");
    EXPECT_FALSE(m->location);
  }

  struct Bad {
    Given given;
    const char* says;
  };
  const Bad bad[] = {
      {{{"MQTT_URL", "tcp://broker"}}, "MQTT_URL must be mqtt://HOST[:PORT]"},
      {{{"MQTT_URL", "mqtt://b"}, {"MQTT_TOPIC", "cars/#"}}, "MQTT_TOPIC must be"},
      {{{"MQTT_URL", "mqtt://b"}, {"MQTT_DISCOVERY", "ha/"}}, "MQTT_DISCOVERY must be"},
      {{{"MQTT_URL", "mqtt://b"}, {"MQTT_LOCATION", "yes"}}, "MQTT_LOCATION must be on or off"},
      {{{"MQTT_URL", "mqtt://b"}, {"MQTT_CA", "/ca.pem"}}, "MQTT_CA is for an mqtts://"},
  };
  for (const Bad& b : bad)
    for (const auto& r : parsed(b.given)) {
      SCOPED_TRACE(b.says);
      ASSERT_TRUE(std::holds_alternative<SettingsError>(r));
      EXPECT_NE(std::get<SettingsError>(r).message.find(b.says), std::string::npos)
          << std::get<SettingsError>(r).message;
    }
  // Not a text in the file.
  EXPECT_TRUE(std::holds_alternative<SettingsError>(parseSettings(
      R"({"TELE_KEY":"bot","REFRESH_TOKEN":"refresh","12V_MODE":false,"MQTT_URL":1})",
      envOf({}))));
}
