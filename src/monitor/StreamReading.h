#pragma once
// The car's own stream, as readings. The receiver (`carwatch-stream`, a program of its own)
// writes one JSON line per record it has taken from the car; the service keeps the car's live
// state from the signals in the shape of a vehicle-data reading, so that every decision that
// reads the vehicle data reads a record the same way.
//
// A streamed signal is sent when it changes, so a record holds only what changed: the live state
// accumulates across records, and a signal that a record leaves out is unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Json.h"

namespace carwatch {

// The live state: the reading, and what it is made from where two signals give one value (the
// charge's energy and power are the AC charger's, or the fast charger's at one).
struct StreamState {
  Json reading = Json::object();
  std::optional<double> acEnergyIn, dcEnergyIn, acPower, dcPower;
};

// The live state after one record's `signals` (the receiver's object of signal name to value).
// Values come in the receiver's forms: numbers or numeric strings, booleans, the enums' names,
// locations as an object or as "(37.4 N, 122.1 W)", null for a signal the car could not measure
// (which makes the value absent). A value of a form that does not fit its signal is left out.
// Distances and speeds stay in miles and mph, as the vehicle data gives them.
StreamState withSignals(StreamState state, const Json& signals);

// One line of the receiver's standard output.
struct StreamLine {
  enum class Kind { Unusable, Listening, Connected, Disconnected, Data, Alerts, Errors, Other };
  Kind kind = Kind::Unusable;
  std::string vin;
  std::int64_t createdAtMs = 0;  // 0 when the car did not say
  bool resend = false;
  Json signals;                  // a data line's
  // The peer and reason of a connection line; the listening port; the names of the alerts (the
  // active ones marked) or errors.
  std::string detail;
};
StreamLine parseStreamLine(std::string_view line);

}  // namespace carwatch
