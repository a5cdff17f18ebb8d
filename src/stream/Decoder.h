#pragma once
// The car's frames as records: one binary WebSocket message (the maker's FlatBuffers envelope
// around a protobuf payload) in, the line carwatch-stream writes for the service out. Pure: no
// socket, no clock, so every form a car or a stranger can send is a case in a table.
//
// The identity in every line is the VIN of the verified certificate, handed in; whatever VIN or
// sender the payload names is never read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace carwatch::stream {

// The largest message taken (the receiver's --max-message default).
inline constexpr std::size_t defaultMaxMessage = 1024 * 1024;

struct Decoded {
  enum class Kind {
    Record,     // `line` is to be written; ack it once it is
    Malformed,  // not a record: `problem` is logged and the car gets the error frame
    Ignored     // a well-formed record of a topic carwatch does not read: logged, not answered
  };
  Kind kind = Kind::Malformed;
  std::string txid;     // as received (empty when the envelope did not decode)
  std::string topic;
  std::string line;     // Record: one JSON object and "\n"
  std::string problem;  // Malformed, Ignored: one clause for a log line, escaped and shortened
};

Decoded decodeFrame(std::string_view frame, std::string_view vin,
                    std::size_t maxBytes = defaultMaxMessage);

// The ack the car expects for a record taken: the envelope with message type 5, the record's
// txid and topic, and an empty byte vector as the union's value, laid out as the maker's server
// writes it.
std::string ackFrame(std::string_view txid, std::string_view topic);

// The answer to a frame that was not a record: a stream message whose payload is the text
// "incorrect message format", with the frame's txid (empty when it could not be read).
std::string errorFrame(std::string_view txid);

// A protobuf Timestamp in milliseconds since the epoch. Some cars put milliseconds in `seconds`:
// a value of 315576000000 or more already is milliseconds. Before the epoch reads as 0.
std::int64_t timestampMs(std::int64_t seconds, std::int32_t nanos);

// Text from outside made fit for a log line: escaped, and cut to at most `max` bytes of escaped
// text with "..." after.
std::string shortened(std::string_view text, std::size_t max = 64);

}  // namespace carwatch::stream
