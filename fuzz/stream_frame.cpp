// carwatch-stream's frames: one binary WebSocket message from whoever connects, through the
// decoder the receiver runs on it.
//
// The input is the message. Whatever it holds, the decoder must answer with a record whose line
// is one JSON object on one line naming the certificate's VIN, or with a problem fit for one log
// line; and the ack for whatever txid and topic it read must be an envelope that verifies.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <flatbuffers/flatbuffers.h>
#include <nlohmann/json.hpp>

#include "Envelope_generated.h"
#include "stream/Decoder.h"

namespace {

void finding(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

constexpr std::string_view vin = "5YJ3E1EA7KF000001";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using carwatch::stream::Decoded;
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  const Decoded d = carwatch::stream::decodeFrame(frame, vin, 64 * 1024);
  if (d.kind == Decoded::Kind::Record) {
    if (d.line.empty() || d.line.back() != '\n' || d.line.find('\n') != d.line.size() - 1) {
      finding("a record's line is not one line");
    }
    const auto json = nlohmann::json::parse(d.line, nullptr, false);
    if (json.is_discarded() || !json.is_object()) finding("a record's line is not a JSON object");
    if (json.value("vin", "") != vin) finding("a record names another VIN");
    if (!d.problem.empty()) finding("a record with a problem");
  } else {
    if (d.problem.empty() || d.problem.size() > 300) finding("a problem that is empty or long");
    if (d.problem.find('\n') != std::string::npos) finding("a problem that breaks the log line");
    if (!d.line.empty()) finding("a line for what is no record");
  }
  const std::string ack = carwatch::stream::ackFrame(d.txid, d.topic);
  flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(ack.data()), ack.size());
  if (!carwatch::stream::fb::VerifyFlatbuffersEnvelopeBuffer(verifier)) finding("an ack that does not verify");
  return 0;
}
