#include "monitor/StreamReading.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

namespace carwatch {

namespace {

// A number, from any numeric form or a numeric string (exponents too); none for anything else.
std::optional<double> numberOf(const Json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional(d) : std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  const std::string& text = v.get_ref<const std::string&>();
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(d))
    return std::nullopt;
  return d;
}

std::optional<bool> boolOf(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    if (v == "true") return true;
    if (v == "false") return false;
  }
  return std::nullopt;
}

std::optional<std::string> textOf(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// "(37.412374 N, 122.145867 W)": S and W negative.
std::optional<std::pair<double, double>> locationOf(const Json& v) {
  if (v.is_object()) {
    const Json* lat = json::member(v, "latitude");
    const Json* lon = json::member(v, "longitude");
    if (!lat || !lon) return std::nullopt;
    const auto la = numberOf(*lat), lo = numberOf(*lon);
    if (!la || !lo) return std::nullopt;
    return std::pair(*la, *lo);
  }
  if (!v.is_string()) return std::nullopt;
  const std::string& text = v.get_ref<const std::string&>();
  double la = 0, lo = 0;
  char ns = 0, ew = 0, close = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "(%lf %c, %lf %c%c%n", &la, &ns, &lo, &ew, &close, &used) != 5 ||
      close != ')' || static_cast<std::size_t>(used) != text.size())
    return std::nullopt;
  if ((ns != 'N' && ns != 'S') || (ew != 'E' && ew != 'W') || !std::isfinite(la) ||
      !std::isfinite(lo))
    return std::nullopt;
  return std::pair(ns == 'S' ? -la : la, ew == 'W' ? -lo : lo);
}

// Sets `group.key` to `value`, or makes it absent when there is none.
void put(Json& reading, const char* group, const char* key, std::optional<Json> value) {
  Json& g = reading[group];
  if (!g.is_object()) g = Json::object();
  if (value)
    g[key] = std::move(*value);
  else
    g.erase(key);
}

template <class T>
std::optional<Json> wrap(std::optional<T> v) {
  if (!v) return std::nullopt;
  return Json(*v);
}

// The vehicle data's window numbers: 0 closed, 1 vented, 2 open.
std::optional<Json> windowOf(const Json& v) {
  if (v == "Closed") return Json(0);
  if (v == "PartiallyOpen") return Json(1);
  if (v == "Opened") return Json(2);
  if (const auto open = boolOf(v)) return Json(*open ? 2 : 0);
  return std::nullopt;
}

const std::array<const char*, 4> tyreSuffix{"fl", "fr", "rl", "rr"};
const std::array<const char*, 4> tyreLocation{"front_left", "front_right", "rear_left",
                                              "rear_right"};

void putWarnings(Json& reading, const char* kind, const Json& v) {
  for (std::size_t i = 0; i < tyreSuffix.size(); ++i) {
    const std::string key = std::string("tpms_") + kind + "_warning_" + tyreSuffix[i];
    std::optional<Json> flag;
    if (v.is_object())
      if (const Json* f = json::member(v, tyreLocation[i]))
        if (const auto b = boolOf(*f)) flag = *b;
    put(reading, "vehicle_state", key.c_str(), flag);
  }
}

void putDoors(Json& reading, const Json& v) {
  static const std::array<std::pair<const char*, const char*>, 6> doors{{{"DriverFront", "df"},
                                                                         {"DriverRear", "dr"},
                                                                         {"PassengerFront", "pf"},
                                                                         {"PassengerRear", "pr"},
                                                                         {"TrunkFront", "ft"},
                                                                         {"TrunkRear", "rt"}}};
  for (const auto& [name, key] : doors) {
    std::optional<Json> open;
    if (v.is_object())
      if (const Json* d = json::member(v, name))
        if (const auto b = boolOf(*d)) open = *b ? 1 : 0;
    put(reading, "vehicle_state", key, open);
  }
}

std::optional<Json> chargingStateOf(const Json& v) {
  static const std::array<const char*, 6> words{"Disconnected", "NoPower",  "Starting",
                                                "Charging",     "Complete", "Stopped"};
  for (const char* w : words)
    if (v == w) return Json(w);
  return std::nullopt;
}

using Apply = std::function<void(StreamState&, const Json&)>;

Apply number(const char* group, const char* key) {
  return [=](StreamState& s, const Json& v) { put(s.reading, group, key, wrap(numberOf(v))); };
}
Apply flag(const char* group, const char* key) {
  return [=](StreamState& s, const Json& v) { put(s.reading, group, key, wrap(boolOf(v))); };
}
Apply text(const char* group, const char* key) {
  return [=](StreamState& s, const Json& v) { put(s.reading, group, key, wrap(textOf(v))); };
}
Apply window(const char* key) {
  return [=](StreamState& s, const Json& v) { put(s.reading, "vehicle_state", key, windowOf(v)); };
}
Apply tyre(const char* key) { return number("vehicle_state", key); }
Apply kept(std::optional<double> StreamState::*field) {
  return [=](StreamState& s, const Json& v) { s.*field = numberOf(v); };
}

const std::map<std::string, Apply, std::less<>>& signalMap() {
  static const std::map<std::string, Apply, std::less<>> map{
      {"Gear",
       [](StreamState& s, const Json& v) {
         // P, Invalid, SNA or none: what the vehicle data says of a parked car, no gear.
         std::optional<Json> gear;
         if (v == "D" || v == "R" || v == "N") gear = v;
         put(s.reading, "drive_state", "shift_state", gear);
       }},
      {"VehicleSpeed", number("drive_state", "speed")},
      {"Location",
       [](StreamState& s, const Json& v) {
         const auto at = locationOf(v);
         put(s.reading, "drive_state", "latitude",
             at ? std::optional<Json>(at->first) : std::nullopt);
         put(s.reading, "drive_state", "longitude",
             at ? std::optional<Json>(at->second) : std::nullopt);
       }},
      {"GpsHeading", number("drive_state", "heading")},
      {"Odometer", number("vehicle_state", "odometer")},
      {"BatteryLevel",
       [](StreamState& s, const Json& v) {
         const auto level = numberOf(v);
         put(s.reading, "charge_state", "battery_level",
             level ? std::optional<Json>(
                         static_cast<std::int64_t>(std::llround(std::clamp(*level, -1e6, 1e6))))
                   : std::nullopt);
       }},
      {"EstBatteryRange", number("charge_state", "est_battery_range")},
      {"RatedRange", number("charge_state", "battery_range")},
      {"IdealBatteryRange", number("charge_state", "ideal_battery_range")},
      // Older firmware's charge state, in the same words; within a record the detailed one (applied
      // after it, in name order) wins.
      {"ChargeState",
       [](StreamState& s, const Json& v) {
         put(s.reading, "charge_state", "charging_state", chargingStateOf(v));
       }},
      {"DetailedChargeState",
       [](StreamState& s, const Json& v) {
         put(s.reading, "charge_state", "charging_state", chargingStateOf(v));
       }},
      {"ChargeLimitSoc", number("charge_state", "charge_limit_soc")},
      {"ACChargingEnergyIn", kept(&StreamState::acEnergyIn)},
      {"DCChargingEnergyIn", kept(&StreamState::dcEnergyIn)},
      {"ACChargingPower", kept(&StreamState::acPower)},
      {"DCChargingPower", kept(&StreamState::dcPower)},
      {"TimeToFullCharge",
       [](StreamState& s, const Json& v) {
         const auto hours = numberOf(v);
         put(s.reading, "charge_state", "time_to_full_charge", wrap(hours));
         put(s.reading, "charge_state", "minutes_to_full_charge",
             hours && *hours >= 0 && *hours < 1e6
                 ? std::optional<Json>(static_cast<std::int64_t>(std::llround(*hours * 60)))
                 : std::nullopt);
       }},
      {"ChargeAmps", number("charge_state", "charger_actual_current")},
      {"ChargerVoltage", number("charge_state", "charger_voltage")},
      {"ChargePortDoorOpen", flag("charge_state", "charge_port_door_open")},
      {"FastChargerPresent", flag("charge_state", "fast_charger_present")},
      {"Locked", flag("vehicle_state", "locked")},
      {"DoorState", [](StreamState& s, const Json& v) { putDoors(s.reading, v); }},
      {"FdWindow", window("fd_window")},
      {"FpWindow", window("fp_window")},
      {"RdWindow", window("rd_window")},
      {"RpWindow", window("rp_window")},
      {"SentryMode",
       [](StreamState& s, const Json& v) {
         std::optional<Json> on = wrap(boolOf(v));
         if (v.is_string() && !on && v != "Unknown") on = v != "Off";
         put(s.reading, "vehicle_state", "sentry_mode", on);
       }},
      {"TpmsPressureFl", tyre("tpms_pressure_fl")},
      {"TpmsPressureFr", tyre("tpms_pressure_fr")},
      {"TpmsPressureRl", tyre("tpms_pressure_rl")},
      {"TpmsPressureRr", tyre("tpms_pressure_rr")},
      {"TpmsSoftWarnings",
       [](StreamState& s, const Json& v) { putWarnings(s.reading, "soft", v); }},
      {"TpmsHardWarnings",
       [](StreamState& s, const Json& v) { putWarnings(s.reading, "hard", v); }},
      {"InsideTemp", number("climate_state", "inside_temp")},
      {"OutsideTemp", number("climate_state", "outside_temp")},
      {"HvacPower",
       [](StreamState& s, const Json& v) {
         std::optional<Json> on;
         if (v == "Off") on = false;
         if (v == "On" || v == "Precondition" || v == "OverheatProtect") on = true;
         put(s.reading, "climate_state", "is_climate_on", on);
       }},
      {"CabinOverheatProtectionMode",
       [](StreamState& s, const Json& v) {
         std::optional<Json> mode;
         if (v == "Off" || v == "On" || v == "FanOnly") mode = v;
         put(s.reading, "climate_state", "cabin_overheat_protection", mode);
       }},
      {"Version", text("vehicle_state", "car_version")},
      {"SoftwareUpdateVersion",
       [](StreamState& s, const Json& v) {
         // Offered (or on its way) while the car names a version; blank when there is none.
         const auto version = textOf(v);
         const bool offered = version && version->find_first_not_of(' ') != std::string::npos;
         put(s.reading, "vehicle_state", "software_update",
             Json{{"status", offered ? "available" : ""},
                  {"version", offered ? *version : std::string()}});
       }},
      {"VehicleName", text("vehicle_state", "vehicle_name")},
  };
  return map;
}

// The charge's energy and power: the fast charger's at one, else the AC charger's.
void putCharge(StreamState& s) {
  const Json* fast = json::member(&s.reading, "charge_state", "fast_charger_present");
  const bool atFastCharger = fast && fast->is_boolean() && fast->get<bool>();
  const auto energy = atFastCharger ? s.dcEnergyIn : s.acEnergyIn;
  const auto power = atFastCharger ? s.dcPower : s.acPower;
  put(s.reading, "charge_state", "charge_energy_added", wrap(energy));
  put(s.reading, "charge_state", "charger_power", wrap(power));
}

}  // namespace

StreamState withSignals(StreamState state, const Json& signals) {
  if (!signals.is_object()) return state;
  const auto& map = signalMap();
  bool charge = false;
  for (const auto& [name, value] : signals.items()) {
    const auto it = map.find(name);
    if (it == map.end()) continue;
    it->second(state, value);
    charge = charge || name.find("Charging") != std::string::npos || name == "FastChargerPresent";
  }
  if (charge) putCharge(state);
  // The stream carries no motor power: a car parked by the gear's rule that is not moving reads
  // 0, as the vehicle data gives it, and a car in gear reads none.
  Json& drive = state.reading["drive_state"];
  if (!drive.is_object()) drive = Json::object();
  const Json* gear = json::member(drive, "shift_state");
  const Json* speed = json::member(drive, "speed");
  const bool still = !speed || (speed->is_number() && speed->get<double>() == 0.0);
  if (!gear && still)
    drive["power"] = 0;
  else
    drive.erase("power");
  return state;
}

StreamLine parseStreamLine(std::string_view text) {
  StreamLine line;
  const std::optional<Json> parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return line;
  const Json& j = *parsed;
  const Json* type = json::member(j, "type");
  if (!type || !type->is_string()) return line;
  if (const Json* vin = json::member(j, "vin"); vin && vin->is_string()) line.vin = *vin;
  if (const Json* at = json::member(j, "created_at_ms"); at && at->is_number_integer())
    line.createdAtMs = at->get<std::int64_t>();
  if (const Json* resend = json::member(j, "resend"); resend && resend->is_boolean())
    line.resend = resend->get<bool>();
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "data") {
    const Json* signals = json::member(j, "signals");
    if (!signals || !signals->is_object()) return line;
    line.signals = *signals;
    line.kind = StreamLine::Kind::Data;
  } else if (kind == "listening") {
    const Json* port = json::member(j, "port");
    line.detail = port ? port->dump() : "?";
    line.kind = StreamLine::Kind::Listening;
  } else if (kind == "connected" || kind == "disconnected") {
    const Json* peer = json::member(j, "peer");
    const Json* reason = json::member(j, "reason");
    line.detail = peer && peer->is_string() ? peer->get<std::string>() : "?";
    if (reason && reason->is_string()) line.detail += " (" + reason->get<std::string>() + ")";
    line.kind = kind == "connected" ? StreamLine::Kind::Connected : StreamLine::Kind::Disconnected;
  } else if (kind == "alerts" || kind == "errors") {
    const Json* list = json::member(j, kind);
    if (list && list->is_array())
      for (const Json& item : *list) {
        const Json* name = json::member(item, "name");
        if (!name || !name->is_string()) continue;
        const Json* ended = json::member(item, "ended_at_ms");
        line.detail += (line.detail.empty() ? "" : ", ") + name->get<std::string>() +
                       (kind == "alerts" && (!ended || ended->is_null()) ? " (active)" : "");
      }
    line.kind = kind == "alerts" ? StreamLine::Kind::Alerts : StreamLine::Kind::Errors;
  } else {
    line.kind = StreamLine::Kind::Other;
  }
  return line;
}

}  // namespace carwatch
