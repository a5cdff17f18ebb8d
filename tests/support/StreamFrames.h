#pragma once
// The car's frames for the stream receiver's tests, built with the generated FlatBuffers and
// protobuf code (not with the simulator's own writer, so that a fault in one cannot hide behind
// the other).

#include <cstdint>
#include <string>
#include <string_view>

#include <flatbuffers/flatbuffers.h>

#include "Envelope_generated.h"
#include "vehicle_alert.pb.h"
#include "vehicle_data.pb.h"
#include "vehicle_error.pb.h"

namespace carwatch::testing {

namespace vd = telemetry::vehicle_data;

// An envelope as the car writes it: message type 4, its stream table around `payload`.
inline std::string envelope(std::string_view txid, std::string_view topic, std::string_view payload,
                            std::uint32_t createdAt = 1734567890) {
  flatbuffers::FlatBufferBuilder b;
  const auto bytes = [&b](std::string_view s) {
    return b.CreateVector(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const auto stream = stream::fb::CreateFlatbuffersStream(
      b, createdAt, bytes("vehicle_device.5YJ3E1EA7KF000001"), bytes(payload),
      bytes("vehicle_device"), bytes("5YJ3E1EA7KF000001"));
  const auto env = stream::fb::CreateFlatbuffersEnvelope(
      b, bytes(txid), bytes(topic), stream::fb::Message_FlatbuffersStream, stream.Union(),
      bytes("msg-1"));
  b.Finish(env);
  return {reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize()};
}

inline vd::Datum* datum(vd::Payload& p, vd::Field key) {
  vd::Datum* d = p.add_data();
  d->set_key(key);
  return d;
}

// A "V" record of a few signals, created at `seconds`.
inline std::string vehicleRecord(std::int64_t seconds, double batteryLevel = 71.5) {
  vd::Payload p;
  p.mutable_created_at()->set_seconds(seconds);
  datum(p, vd::Gear)->mutable_value()->set_shift_state_value(vd::ShiftStateD);
  datum(p, vd::VehicleSpeed)->mutable_value()->set_int_value(31);
  datum(p, vd::BatteryLevel)->mutable_value()->set_double_value(batteryLevel);
  return p.SerializeAsString();
}

}  // namespace carwatch::testing
