#pragma once
// Where the monitor tells what it learns of the car, besides the chat: every state query's
// answer, every vehicle-data reading (however it came), and every notice with what it is about.
// The monitor knows only this face; a part above it (the MQTT publisher) implements it, and the
// app hands it in. Calls never wait and never throw: an observer keeps what it needs and returns.

#include <string>
#include <string_view>

#include "platform/Clock.h"
#include "platform/Json.h"

namespace carwatch {

// What a notice told the owner about.
enum class CarEventKind { Sleep, Wake, DriveStart, DriveEnd, ChargeStart, ChargeEnd, Alert };

// The name an event carries outside carwatch ("sleep", "drive_end", ...).
std::string_view carEventName(CarEventKind kind);

struct CarEvent {
  CarEventKind kind;
  std::string text;  // the chat's text, byte for byte
  WallTime at;
};

class CarObserver {
 public:
  virtual ~CarObserver() = default;
  // A state query answered "online", "asleep" or "offline" (a failed query is not told), for the
  // car of this VIN and name (empty when the car list gave none).
  virtual void carState(const std::string& state, const std::string& vin, const std::string& name,
                        WallTime at) = 0;
  // A vehicle-data reading taken at `readAt`.
  virtual void carReading(const Json& reading, WallTime readAt) = 0;
  // A notice, told here before it goes to the chat; a drive's or a charge's end comes after the
  // reading that ended it has been kept in the logbook.
  virtual void carEvent(const CarEvent& event) = 0;
};

}  // namespace carwatch
