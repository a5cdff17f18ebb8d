/*
 * Turns a reading, a nested JSON object, into a flat map of object names to published texts, and
 * builds the topics and JSON payloads around them. The entity table and `readingValues` are tied
 * by name alone: a value appears under the entity whose `object` equals its key, so a rename has
 * to be made in both. Nothing here keeps state between calls; the caller holds the maps and uses
 * `changedValues` to find what to send. Values that a reading lacks are mostly left out of the map
 * instead of being given a default.
 */
#include "mqtt/CarTopics.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace carwatch {

namespace {

// Applied to range, odometer and speed, which the reading gives in miles: a speed of 65 becomes
// 104.6 and is published as "105".
constexpr double kmPerMile = 1.609344;

// The location entities have to stay last, since `carEntities` hides them by shortening the list.
// Adding an entity means raising the array size too: with a size too large, the remaining rows
// would silently be blank entities.
constexpr std::array<CarEntity, 32> entities{{
    {"state", "sensor", "State", "", "", ""},
    {"battery_level", "sensor", "Battery level", "battery", "%", "measurement"},
    {"range", "sensor", "Range", "distance", "km", "measurement"},
    {"charging_state", "sensor", "Charging state", "", "", ""},
    {"charge_power", "sensor", "Charge power", "power", "kW", "measurement"},
    {"energy_added", "sensor", "Energy added", "energy", "kWh", "total_increasing"},
    {"time_to_full", "sensor", "Time to full", "duration", "h", "measurement"},
    {"plugged_in", "binary_sensor", "Plugged in", "plug", "", ""},
    {"charge_limit", "sensor", "Charge limit", "", "%", "measurement"},
    {"shift_state", "sensor", "Shift state", "", "", ""},
    {"speed", "sensor", "Speed", "speed", "km/h", "measurement"},
    {"odometer", "sensor", "Odometer", "distance", "km", "total_increasing"},
    {"locked", "binary_sensor", "Lock", "lock", "", ""},
    {"doors", "binary_sensor", "Doors", "door", "", ""},
    {"open_doors", "sensor", "Open doors", "", "", ""},
    {"windows", "binary_sensor", "Windows", "window", "", ""},
    {"open_windows", "sensor", "Open windows", "", "", ""},
    {"guard_mode", "binary_sensor", "Guard mode", "", "", ""},
    {"tyre_pressure_fl", "sensor", "Tyre pressure front left", "pressure", "bar", "measurement"},
    {"tyre_pressure_fr", "sensor", "Tyre pressure front right", "pressure", "bar", "measurement"},
    {"tyre_pressure_rl", "sensor", "Tyre pressure rear left", "pressure", "bar", "measurement"},
    {"tyre_pressure_rr", "sensor", "Tyre pressure rear right", "pressure", "bar", "measurement"},
    {"tyre_warning_fl", "binary_sensor", "Tyre warning front left", "problem", "", ""},
    {"tyre_warning_fr", "binary_sensor", "Tyre warning front right", "problem", "", ""},
    {"tyre_warning_rl", "binary_sensor", "Tyre warning rear left", "problem", "", ""},
    {"tyre_warning_rr", "binary_sensor", "Tyre warning rear right", "problem", "", ""},
    {"inside_temperature", "sensor", "Inside temperature", "temperature", "°C", "measurement"},
    {"outside_temperature", "sensor", "Outside temperature", "temperature", "°C", "measurement"},
    {"software_update", "sensor", "Software update", "", "", ""},
    {"last_read", "sensor", "Last read", "timestamp", "", ""},
    // Only with MQTT_LOCATION=on.
    {"latitude", "sensor", "Latitude", "", "°", ""},
    {"longitude", "sensor", "Longitude", "", "°", ""},
}};
// How many rows at the table's end are location; it must grow with them, or a new one would be
// announced with location off.
constexpr std::size_t locationEntities = 2;

// Pairs a key of the reading's `vehicle_state` with the name published for that part.
struct Part {
  std::string_view key, name;
};
constexpr std::array<Part, 6> doorParts{{{"df", "driver_front"},
                                         {"dr", "driver_rear"},
                                         {"pf", "passenger_front"},
                                         {"pr", "passenger_rear"},
                                         {"ft", "frunk"},
                                         {"rt", "trunk"}}};
constexpr std::array<Part, 4> windowParts{{{"fd_window", "driver_front"},
                                           {"rd_window", "driver_rear"},
                                           {"fp_window", "passenger_front"},
                                           {"rp_window", "passenger_rear"}}};
constexpr std::array<std::string_view, 4> tyres{"fl", "fr", "rl", "rr"};
// The statuses that count as an update on offer; with any other, `software_update` reads "none".
constexpr std::array<std::string_view, 4> updateOffered{"available", "downloading_wifi_wait",
                                                        "downloading", "scheduled"};

// A number to `decimals` places at most, without trailing zeros ("2.9", "80", "-3.5").
std::string number(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string s = text;
  // Zeros are stripped only behind a decimal point; without this check "80" would become "8".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A small negative value can round to zero and keep its sign: -0.04 at one decimal prints
  // "-0.0", is stripped to "-0" and ends as "0".
  if (s == "-0") s = "0";
  return s;
}

// Gives null both for a missing value and for one of another type, which `put` then skips. The
// pointer leads into `reading` and is valid only as long as that is.
const Json* numberAt(const Json& reading, std::string_view group, std::string_view key) {
  const Json* v = json::member(&reading, group, key);
  return v && v->is_number() ? v : nullptr;
}

const std::string* textAt(const Json& reading, std::string_view group, std::string_view key) {
  const Json* v = json::member(&reading, group, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// These texts must match `payload_on` and `payload_off` in `discoveryConfig`.
std::string onOff(bool on) { return on ? "ON" : "OFF"; }

// Closed reads as 0 or false; a window reads 1 when vented, 2 when open.
std::optional<bool> openness(const Json* v) {
  // No value means unknown, which the caller must keep apart from closed.
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  return std::nullopt;
}

// The open parts by name ("none" when none is), and whether any is; nothing when the reading
// has none of the parts.
template <std::size_t N>
void openParts(const Json& reading, const std::array<Part, N>& parts, std::string_view any,
               std::string_view which, CarValues& values) {
  // Tells "all closed" from "nothing reported": the first publishes OFF and "none", the second
  // leaves the earlier values standing.
  bool seen = false;
  std::string open;
  for (const Part& part : parts) {
    const auto state = openness(json::member(&reading, "vehicle_state", part.key));
    if (!state) continue;
    seen = true;
    // The names follow the order of the table, so an open driver's front door and trunk always
    // give "driver_front,trunk".
    if (*state) open += (open.empty() ? "" : ",") + std::string(part.name);
  }
  if (!seen) return;
  values.emplace(any, onOff(!open.empty()));
  values.emplace(which, open.empty() ? "none" : open);
}

// Scales before rounding: a range of 200.5 miles is 322.673 km and is published as "322.7". A null
// `v` adds nothing.
void put(CarValues& values, std::string_view object, const Json* v, double scale, int decimals) {
  if (v) values.emplace(object, number(v->get<double>() * scale, decimals));
}

}  // namespace

std::span<const CarEntity> carEntities(bool location) {
  // With location off the span covers 30 of the 32 rows. It points into the constant table, so it
  // stays valid for the whole run.
  return std::span<const CarEntity>(entities.data(),
                                    entities.size() - (location ? 0 : locationEntities));
}

CarValues readingValues(const Json& reading, WallTime readAt, bool location) {
  CarValues v;
  put(v, "battery_level", numberAt(reading, "charge_state", "battery_level"), 1, 0);
  put(v, "range", numberAt(reading, "charge_state", "battery_range"), kmPerMile, 1);
  const std::string* charging = textAt(reading, "charge_state", "charging_state");
  // Every state but "Disconnected" counts as plugged in, so a cable that is connected but not
  // charging reads ON.
  if (charging) {
    v.emplace("charging_state", *charging);
    v.emplace("plugged_in", onOff(*charging != "Disconnected"));
  }
  put(v, "charge_power", numberAt(reading, "charge_state", "charger_power"), 1, 1);
  put(v, "energy_added", numberAt(reading, "charge_state", "charge_energy_added"), 1, 2);
  put(v, "time_to_full", numberAt(reading, "charge_state", "time_to_full_charge"), 1, 2);
  put(v, "charge_limit", numberAt(reading, "charge_state", "charge_limit_soc"), 1, 0);
  // The drive state reads null for a car parked with no gear; a car standing has no speed.
  if (const Json* drive = json::member(&reading, "drive_state"); drive && drive->is_object()) {
    // Both values get a default here, "P" and "0", because leaving them out would keep the last
    // gear and speed on display after parking. Without a `drive_state` object neither is touched.
    const Json* shift = json::member(drive, "shift_state");
    v.emplace("shift_state", shift && shift->is_string() ? shift->get<std::string>() : "P");
    const Json* speed = json::member(drive, "speed");
    v.emplace("speed", speed && speed->is_number() ? number(speed->get<double>() * kmPerMile, 0)
                                                   : "0");
    // Shortening the entity list is not enough: the publisher sends whatever is in this map, so
    // the coordinates must not enter it when location is off.
    if (location) {
      put(v, "latitude", numberAt(reading, "drive_state", "latitude"), 1, 6);
      put(v, "longitude", numberAt(reading, "drive_state", "longitude"), 1, 6);
    }
  }
  put(v, "odometer", numberAt(reading, "vehicle_state", "odometer"), kmPerMile, 1);
  // Negated for the lock class: a locked car gives OFF.
  if (const Json* locked = json::member(&reading, "vehicle_state", "locked");
      locked && locked->is_boolean())
    v.emplace("locked", onOff(!locked->get<bool>()));
  openParts(reading, doorParts, "doors", "open_doors", v);
  openParts(reading, windowParts, "windows", "open_windows", v);
  if (const Json* guard = json::member(&reading, "vehicle_state", "sentry_mode");
      guard && guard->is_boolean())
    v.emplace("guard_mode", onOff(guard->get<bool>()));
  // The four suffixes build both the reading's keys and the published names, for example
  // `tpms_pressure_fl` and `tyre_pressure_fl`.
  for (const std::string_view tyre : tyres) {
    const std::string t(tyre);
    put(v, "tyre_pressure_" + t, numberAt(reading, "vehicle_state", "tpms_pressure_" + t), 1, 2);
    const Json* soft = json::member(&reading, "vehicle_state", "tpms_soft_warning_" + t);
    const Json* hard = json::member(&reading, "vehicle_state", "tpms_hard_warning_" + t);
    // One flag is enough for a value, and a missing one counts as no warning: hard false with soft
    // absent gives OFF. With neither present nothing is published, so an unknown state is not
    // shown as fine.
    const bool softSeen = soft && soft->is_boolean(), hardSeen = hard && hard->is_boolean();
    if (softSeen || hardSeen)
      v.emplace("tyre_warning_" + t, onOff((softSeen && soft->get<bool>()) ||
                                           (hardSeen && hard->get<bool>())));
  }
  put(v, "inside_temperature", numberAt(reading, "climate_state", "inside_temp"), 1, 1);
  put(v, "outside_temperature", numberAt(reading, "climate_state", "outside_temp"), 1, 1);
  if (const Json* update = json::member(&reading, "vehicle_state", "software_update");
      update && update->is_object()) {
    const Json* status = json::member(update, "status");
    const Json* version = json::member(update, "version");
    // Stays "none" unless the status is on the list and the version holds more than spaces. Since
    // "none" is published too, an offer that has ended is cleared.
    std::string offered = "none";
    if (status && status->is_string() && version && version->is_string() &&
        std::find(updateOffered.begin(), updateOffered.end(),
                  status->get_ref<const std::string&>()) != updateOffered.end()) {
      const std::string& text = version->get_ref<const std::string&>();
      // Trims spaces at both ends: in " 2026.8 " the first other character is at 1 and the last at
      // 6, so 6 characters are taken.
      if (const auto first = text.find_first_not_of(' '); first != std::string::npos)
        offered = text.substr(first, text.find_last_not_of(' ') - first + 1);
    }
    v.emplace("software_update", offered);
  }
  // Set whatever the reading holds, so even a reading with no other change shows that the car was
  // read.
  v.emplace("last_read", isoTime(readAt));
  return v;
}

// Looks only at the keys of `now`: one found in `sent` alone is not reported, and an empty `sent`
// returns everything.
CarValues changedValues(const CarValues& now, const CarValues& sent) {
  CarValues changed;
  for (const auto& [object, value] : now)
    if (const auto it = sent.find(object); it == sent.end() || it->second != value)
      changed.emplace(object, value);
  return changed;
}

std::string isoTime(WallTime t) {
  // Fractions of a second are cut off, not rounded.
  const std::time_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  // Fills a local struct in UTC, which the "Z" in the format relies on; the shared buffer of
  // `gmtime` is avoided.
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The parts are joined as they are, so a prefix ending in "/" would give an empty topic level.
std::string carTopic(std::string_view prefix, std::string_view vin, std::string_view object) {
  return std::string(prefix) + "/" + std::string(vin) + "/" + std::string(object);
}

namespace {
std::string nodeId(std::string_view vin) {
  std::string node = "carwatch_";
  // The cast matters because `std::tolower` is undefined for negative values, which a plain `char`
  // can hold.
  for (const char c : vin) node += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return node;
}
}  // namespace

std::string discoveryTopic(std::string_view discovery, const CarEntity& entity,
                           std::string_view vin) {
  // Home Assistant reads the component and the IDs from these levels, so their order is fixed.
  return std::string(discovery) + "/" + std::string(entity.component) + "/" + nodeId(vin) + "/" +
         std::string(entity.object) + "/config";
}

std::string discoveryConfig(const CarEntity& entity, const CarDevice& device,
                            std::string_view prefix) {
  Json config = {
      {"name", entity.name},
      {"unique_id", nodeId(device.vin) + "_" + std::string(entity.object)},
      // The entity ID Home Assistant gives it at first (object_id is deprecated there).
      {"default_entity_id", std::string(entity.component) + "." + nodeId(device.vin) + "_" +
                                std::string(entity.object)},
      {"state_topic", carTopic(prefix, device.vin, entity.object)},
      {"availability_topic", carTopic(prefix, device.vin, "status")},
      {"payload_available", "online"},
      {"payload_not_available", "offline"},
  };
  // Empty fields are left out of the configuration, not sent as empty strings.
  if (!entity.deviceClass.empty()) config["device_class"] = entity.deviceClass;
  if (!entity.unit.empty()) config["unit_of_measurement"] = entity.unit;
  if (!entity.stateClass.empty()) config["state_class"] = entity.stateClass;
  if (entity.component == "binary_sensor") {
    config["payload_on"] = "ON";
    config["payload_off"] = "OFF";
  }
  // Each entity of a car carries the same identifier, which makes Home Assistant group them under
  // one device. Without a name the VIN's last four characters stand in, so one ending in 123456
  // gives "Tesla 3456"; the size check keeps the subtraction from wrapping on a shorter VIN.
  Json dev = {{"identifiers", Json::array({device.vin})},
              {"name", device.name.empty() ? "Tesla " + device.vin.substr(
                                                            device.vin.size() > 4
                                                                ? device.vin.size() - 4
                                                                : 0)
                                           : device.name},
              {"manufacturer", "Tesla"},
              {"sw_version", "carwatch " + device.version}};
  if (!device.model.empty()) dev["model"] = device.model;
  config["device"] = std::move(dev);
  return config.dump();
}

std::string eventPayload(const CarEvent& event, const Json& details) {
  Json payload = {{"event", carEventName(event.kind)}, {"text", event.text}, {"at", isoTime(event.at)}};
  // Details join the top level of the payload, where a key of `event`, `text` or `at` would
  // replace the value set above. Null details add nothing.
  if (details.is_object())
    for (const auto& [key, value] : details.items()) payload[key] = value;
  return payload.dump();
}

}  // namespace carwatch
