#include "stream/Decoder.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <nlohmann/json.hpp>

#include "Envelope_generated.h"
#include "platform/Log.h"
#include "vehicle_alert.pb.h"
#include "vehicle_data.pb.h"
#include "vehicle_error.pb.h"

namespace carwatch::stream {
namespace {

using Line = nlohmann::ordered_json;
namespace vd = telemetry::vehicle_data;

std::string_view bytes(const flatbuffers::Vector<std::uint8_t>* v) {
  if (v == nullptr) return {};
  return {reinterpret_cast<const char*>(v->data()), v->size()};
}

// The enum's value name without the prefix every name of it shares; a number the schema does
// not list (the car's firmware is newer) is "Unknown".
template <typename Enum>
std::string enumName(const std::string& (*nameOf)(Enum), int number, bool (*isValid)(int),
                     std::string_view prefix) {
  if (!isValid(number)) return "Unknown";
  std::string name = nameOf(static_cast<Enum>(number));
  if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
  return name;
}

// A float as the car meant it: its shortest decimal form, read back as a double, so 71.6f comes
// out as 71.6 and not as the double nearest the float.
double floatValue(float f) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, f);
  if (ec != std::errc()) return f;
  *end = '\0';
  return std::strtod(text, nullptr);
}

// The JSON form of one value, or nothing (a discarded value) for a member carwatch does not read.
Line value(const vd::Value& v) {
  using V = vd::Value;
  switch (v.value_case()) {
    case V::kStringValue: return v.string_value();
    case V::kIntValue: return v.int_value();
    case V::kLongValue: return v.long_value();
    case V::kFloatValue: return floatValue(v.float_value());
    case V::kDoubleValue: return v.double_value();
    case V::kBooleanValue: return v.boolean_value();
    case V::kInvalid:
      if (v.invalid()) return nullptr;
      break;
    case V::kLocationValue:
      return Line{{"latitude", v.location_value().latitude()},
                  {"longitude", v.location_value().longitude()}};
    case V::kShiftStateValue:
      return enumName(vd::ShiftState_Name<vd::ShiftState>, v.shift_state_value(),
                      vd::ShiftState_IsValid, "ShiftState");
    case V::kSentryModeStateValue:
      return enumName(vd::SentryModeState_Name<vd::SentryModeState>, v.sentry_mode_state_value(),
                      vd::SentryModeState_IsValid, "SentryModeState");
    case V::kCarTypeValue:
      return enumName(vd::CarTypeValue_Name<vd::CarTypeValue>, v.car_type_value(),
                      vd::CarTypeValue_IsValid, "CarType");
    case V::kWindowStateValue:
      return enumName(vd::WindowState_Name<vd::WindowState>, v.window_state_value(),
                      vd::WindowState_IsValid, "WindowState");
    case V::kDetailedChargeStateValue:
      return enumName(vd::DetailedChargeStateValue_Name<vd::DetailedChargeStateValue>,
                      v.detailed_charge_state_value(), vd::DetailedChargeStateValue_IsValid,
                      "DetailedChargeState");
    case V::kCabinOverheatProtectionModeValue:
      return enumName(
          vd::CabinOverheatProtectionModeState_Name<vd::CabinOverheatProtectionModeState>,
          v.cabin_overheat_protection_mode_value(), vd::CabinOverheatProtectionModeState_IsValid,
          "CabinOverheatProtectionModeState");
    case V::kHvacPowerValue:
      return enumName(vd::HvacPowerState_Name<vd::HvacPowerState>, v.hvac_power_value(),
                      vd::HvacPowerState_IsValid, "HvacPowerState");
    case V::kDoorValue: {
      const auto& d = v.door_value();
      return Line{{"DriverFront", d.driverfront()},     {"DriverRear", d.driverrear()},
                  {"PassengerFront", d.passengerfront()}, {"PassengerRear", d.passengerrear()},
                  {"TrunkFront", d.trunkfront()},       {"TrunkRear", d.trunkrear()}};
    }
    case V::kTireLocationValue: {
      const auto& t = v.tire_location_value();
      return Line{{"front_left", t.front_left()}, {"front_right", t.front_right()},
                  {"rear_left", t.rear_left()}, {"rear_right", t.rear_right()}};
    }
    case V::kTimeValue:
      return Line{{"hour", v.time_value().hour()}, {"minute", v.time_value().minute()},
                  {"second", v.time_value().second()}};
    case V::VALUE_NOT_SET: break;
  }
  return Line(nlohmann::json::value_t::discarded);
}

std::int64_t createdAt(bool present, const vd::Timestamp& t) {
  return present ? timestampMs(t.seconds(), t.nanos()) : 0;
}

Line recordHead(std::string_view type, std::string_view vin, std::int64_t createdAtMs) {
  return Line{{"type", type}, {"vin", vin}, {"created_at_ms", createdAtMs}};
}

// One line, whatever the car put in its texts: bytes that are not UTF-8 become U+FFFD.
std::string render(const Line& line) {
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::string> vehicleData(std::string_view payload, std::string_view vin) {
  vd::Payload p;
  if (!p.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return std::nullopt;
  Line signals = Line::object();
  for (const auto& datum : p.data()) {
    if (!vd::Field_IsValid(datum.key()) || datum.key() == vd::Unknown) continue;
    Line v = value(datum.value());
    if (v.is_discarded()) continue;
    signals[vd::Field_Name(static_cast<vd::Field>(datum.key()))] = std::move(v);
  }
  Line line = recordHead("data", vin, createdAt(p.has_created_at(), p.created_at()));
  line["resend"] = p.is_resend();
  line["signals"] = std::move(signals);
  return render(line);
}

std::optional<std::string> alerts(std::string_view payload, std::string_view vin) {
  telemetry::vehicle_alerts::VehicleAlerts p;
  if (!p.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return std::nullopt;
  Line list = Line::array();
  for (const auto& a : p.alerts()) {
    list.push_back(Line{{"name", a.name()},
                        {"started_at_ms", createdAt(a.has_started_at(), a.started_at())},
                        {"ended_at_ms", a.has_ended_at() ? Line(createdAt(true, a.ended_at()))
                                                         : Line(nullptr)}});
  }
  Line line = recordHead("alerts", vin, createdAt(p.has_created_at(), p.created_at()));
  line["alerts"] = std::move(list);
  return render(line);
}

std::optional<std::string> errors(std::string_view payload, std::string_view vin) {
  telemetry::vehicle_error::VehicleErrors p;
  if (!p.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return std::nullopt;
  Line list = Line::array();
  for (const auto& e : p.errors()) {
    Line tags = Line::object();
    for (const auto& tag : e.tags()) tags[tag.key()] = tag.value();
    list.push_back(Line{{"name", e.name()}, {"body", e.body()}, {"tags", std::move(tags)}});
  }
  Line line = recordHead("errors", vin, createdAt(p.has_created_at(), p.created_at()));
  line["errors"] = std::move(list);
  return render(line);
}

flatbuffers::Offset<flatbuffers::String> vector(flatbuffers::FlatBufferBuilder& b,
                                                std::string_view bytes) {
  // Written as the maker's writer writes every byte vector: like a string, with a 0 after it.
  return b.CreateString(bytes.data(), bytes.size());
}

std::string finished(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t root) {
  b.Finish(flatbuffers::Offset<fb::FlatbuffersEnvelope>(root));
  return {reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize()};
}

Decoded malformed(Decoded d, std::string problem) {
  d.kind = Decoded::Kind::Malformed;
  d.problem = std::move(problem);
  return d;
}

}  // namespace

std::int64_t timestampMs(std::int64_t seconds, std::int32_t nanos) {
  if (seconds >= 315576000000) return seconds;
  if (seconds < 0) return 0;
  const std::int64_t ms = nanos > 0 && nanos < 1000000000 ? nanos / 1000000 : 0;
  return seconds * 1000 + ms;
}

std::string shortened(std::string_view text, std::size_t max) {
  std::string out = log::escaped(text);
  if (out.size() <= max) return out;
  std::size_t cut = max;
  // Not in the middle of an escape ("\\n", "\\xHH") or of a UTF-8 character.
  for (std::size_t back = 1; back <= 3 && back <= cut; ++back) {
    if (out[cut - back] == '\\' && (back == 1 || out[cut - back + 1] == 'x')) {
      cut -= back;
      break;
    }
  }
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "...";
}

Decoded decodeFrame(std::string_view frame, std::string_view vin, std::size_t maxBytes) {
  Decoded d;
  if (frame.size() > maxBytes) {
    return malformed(std::move(d), "a message of " + std::to_string(frame.size()) +
                                       " bytes, over the limit of " + std::to_string(maxBytes));
  }
  // The reader takes scalars at their natural alignment; a frame from an odd address is copied.
  std::vector<std::uint64_t> aligned;
  const auto* data = reinterpret_cast<const std::uint8_t*>(frame.data());
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(std::uint64_t) != 0) {
    aligned.resize(frame.size() / sizeof(std::uint64_t) + 1);
    std::memcpy(aligned.data(), frame.data(), frame.size());
    data = reinterpret_cast<const std::uint8_t*>(aligned.data());
  }
  flatbuffers::Verifier verifier(data, frame.size(), /*max_depth=*/16, /*max_tables=*/64);
  if (frame.size() < sizeof(flatbuffers::uoffset_t) || !fb::VerifyFlatbuffersEnvelopeBuffer(verifier)) {
    return malformed(std::move(d), "not an envelope (" + std::to_string(frame.size()) + " bytes)");
  }
  const auto* envelope = fb::GetFlatbuffersEnvelope(data);
  d.txid = bytes(envelope->txid());
  d.topic = bytes(envelope->topic());
  const std::string where = "txid \"" + shortened(d.txid) + "\" topic \"" + shortened(d.topic) + "\"";
  const auto* stream = envelope->message_as_FlatbuffersStream();
  if (stream == nullptr) {
    return malformed(std::move(d), where + ": message type " +
                                       std::to_string(static_cast<int>(envelope->message_type())) +
                                       ", not a stream message");
  }
  const std::string_view payload = bytes(stream->payload());
  std::optional<std::string> line;
  if (d.topic == "V") {
    line = vehicleData(payload, vin);
  } else if (d.topic == "alerts") {
    line = alerts(payload, vin);
  } else if (d.topic == "errors") {
    line = errors(payload, vin);
  } else {
    d.kind = Decoded::Kind::Ignored;
    d.problem = where + ": a topic carwatch does not read";
    return d;
  }
  if (!line) {
    return malformed(std::move(d), where + ": the payload (" + std::to_string(payload.size()) +
                                       " bytes) is not a record of its topic");
  }
  d.kind = Decoded::Kind::Record;
  d.line = std::move(*line);
  return d;
}

std::string ackFrame(std::string_view txid, std::string_view topic) {
  flatbuffers::FlatBufferBuilder b(128);
  // The maker's server points the union at an empty byte vector, not at an ack table.
  const auto empty = vector(b, {});
  const auto tx = vector(b, txid);
  const auto tp = vector(b, topic);
  const auto id = vector(b, {});
  const auto start = b.StartTable();
  b.AddOffset(fb::FlatbuffersEnvelope::VT_TXID, tx);
  b.AddOffset(fb::FlatbuffersEnvelope::VT_TOPIC, tp);
  b.AddElement<std::uint8_t>(fb::FlatbuffersEnvelope::VT_MESSAGE_TYPE,
                             static_cast<std::uint8_t>(fb::Message_FlatbuffersStreamAck), 0);
  b.AddOffset(fb::FlatbuffersEnvelope::VT_MESSAGE, flatbuffers::Offset<void>(empty.o));
  b.AddOffset(fb::FlatbuffersEnvelope::VT_MESSAGE_ID, id);
  return finished(b, b.EndTable(start));
}

std::string errorFrame(std::string_view txid) {
  flatbuffers::FlatBufferBuilder b(128);
  const auto payload = vector(b, "incorrect message format");
  const auto sender = vector(b, {});
  const auto deviceType = vector(b, {});
  const auto deviceId = vector(b, {});
  const auto streamStart = b.StartTable();
  b.AddOffset(fb::FlatbuffersStream::VT_SENDER_ID, sender);
  b.AddOffset(fb::FlatbuffersStream::VT_PAYLOAD, payload);
  b.AddOffset(fb::FlatbuffersStream::VT_DEVICE_TYPE, deviceType);
  b.AddOffset(fb::FlatbuffersStream::VT_DEVICE_ID, deviceId);
  const auto stream = b.EndTable(streamStart);
  const auto tx = vector(b, txid);
  const auto tp = vector(b, {});
  const auto id = vector(b, {});
  const auto start = b.StartTable();
  b.AddOffset(fb::FlatbuffersEnvelope::VT_TXID, tx);
  b.AddOffset(fb::FlatbuffersEnvelope::VT_TOPIC, tp);
  b.AddElement<std::uint8_t>(fb::FlatbuffersEnvelope::VT_MESSAGE_TYPE,
                             static_cast<std::uint8_t>(fb::Message_FlatbuffersStream), 0);
  b.AddOffset(fb::FlatbuffersEnvelope::VT_MESSAGE, flatbuffers::Offset<void>(stream));
  b.AddOffset(fb::FlatbuffersEnvelope::VT_MESSAGE_ID, id);
  return finished(b, b.EndTable(start));
}

}  // namespace carwatch::stream
