#pragma once
// The broker carwatch publishes the car's state to (MQTT_URL and its companions), and the pure
// reading of MQTT_URL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace carwatch {

struct MqttSettings {
  bool tls = false;  // mqtts://
  std::string host;
  std::uint16_t port = 1883;
  std::string user;      // MQTT_USER; empty: no user name
  std::string password;  // MQTT_PASSWORD; a secret
  std::string ca;        // MQTT_CA: a PEM file; empty: the system's trust store
  std::string topic = "carwatch";        // MQTT_TOPIC: the prefix of every value's topic
  std::string discovery = "homeassistant";  // MQTT_DISCOVERY; empty ("off"): no discovery
  bool location = false;  // MQTT_LOCATION=on
  std::string vin;        // the VIN setting, when given; otherwise the car list's

  // "mqtts://host:8883", for log lines (never the password).
  std::string where() const;
};

// Reads "mqtt://HOST[:PORT]" or "mqtts://HOST[:PORT]" (a trailing "/" allowed; an IPv6 address in
// brackets) into `s`; the default ports are 1883 and 8883. False for anything else.
bool parseMqttUrl(std::string_view url, MqttSettings& s);

// A topic prefix is usable: not empty, no wildcard (+ #), no NUL, no leading or trailing "/".
bool usableTopicPrefix(std::string_view prefix);

}  // namespace carwatch
