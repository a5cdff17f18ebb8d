#pragma once
// What carwatch publishes about the car, as pure functions: the entities (one per value, with
// what Home Assistant needs to show it), each value as a reading gives it, the topics, the
// discovery configurations, an event's payload, and which values changed since they were sent.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "monitor/CarObserver.h"
#include "platform/Clock.h"
#include "platform/Json.h"

namespace carwatch {

// One value of the car, as Home Assistant's discovery describes an entity.
struct CarEntity {
  std::string_view object;       // the topic's last level and the unique id's end
  std::string_view component;    // "sensor" or "binary_sensor"
  std::string_view name;
  std::string_view deviceClass;  // "" for none
  std::string_view unit;         // "" for none
  std::string_view stateClass;   // "" for none
};

// Every entity, in the order of the documentation; the two location entities only with
// `location`.
std::span<const CarEntity> carEntities(bool location);

// Object name to the value as published (the plain value: "80", "ON", "2026-12-19T06:01:02Z").
using CarValues = std::map<std::string, std::string, std::less<>>;

// The values `reading` gives; a value it lacks (a missing group, null where null means nothing)
// is left out, so the one published before stands. Distances in km, speeds in km/h, pressures
// in bar, temperatures in °C; binary sensors "ON" or "OFF" (the lock "ON" when unlocked, as
// Home Assistant's lock class reads it).
CarValues readingValues(const Json& reading, WallTime readAt, bool location);

// The values of `now` that `sent` does not hold with the same value.
CarValues changedValues(const CarValues& now, const CarValues& sent);

// An instant as ISO 8601 in UTC, to the second: "2026-12-19T06:01:02Z".
std::string isoTime(WallTime t);

// What the discovery configurations say of the car.
struct CarDevice {
  std::string vin;
  std::string name;     // the car's name; the VIN's last characters when it has none
  std::string model;    // "" when the readings do not give it
  std::string version;  // carwatch's
};

// `<prefix>/<VIN>/<object>`; `status` and `event` are objects of their own.
std::string carTopic(std::string_view prefix, std::string_view vin, std::string_view object);
// `<discovery>/<component>/carwatch_<vin>/<object>/config`, the VIN in small letters.
std::string discoveryTopic(std::string_view discovery, const CarEntity& entity,
                           std::string_view vin);
// The entity's configuration: name, unique id, state and availability topics, the device.
std::string discoveryConfig(const CarEntity& entity, const CarDevice& device,
                            std::string_view prefix);

// One event as published on `<prefix>/<VIN>/event`: its name, the chat's text, its time and the
// details given (a drive's distance, a charge's energy and cost).
std::string eventPayload(const CarEvent& event, const Json& details);

}  // namespace carwatch
