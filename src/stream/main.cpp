// carwatch-stream: the listener the car streams its signals to, in a process of its own that
// holds no secret of the account. The service starts it with the options below and reads its
// standard output (one JSON line per record or connection) and standard error (its log).
//
//   carwatch-stream --listen HOST:PORT --cert FILE --key FILE --car-ca FILE --vin VIN
//                   [--max-message BYTES] [--max-connections N]
//                   [--handshake-seconds S] [--idle-seconds S]
//
// Standard output, one JSON object per line:
//   {"type":"listening","port":8443}                      once the socket listens
//   {"type":"connected","vin":V,"peer":"IP:PORT"}         a verified car, upgraded on "/"
//   {"type":"disconnected","vin":V,"peer":P,"reason":R}   R: idle, closed, replaced, text frame,
//                                                         too big, error, does not read its acks
//   {"type":"data","vin":V,"created_at_ms":N,"resend":B,"signals":{...}}     topic "V"
//   {"type":"alerts","vin":V,"created_at_ms":N,"alerts":[...]}               topic "alerts"
//   {"type":"errors","vin":V,"created_at_ms":N,"errors":[...]}               topic "errors"
// V is always the verified certificate's VIN. A record is acked to the car only once its line is
// written whole. docs/REFERENCE.md has every value form.
//
// Exit status: 0 when standard input ends (the service is gone) or on SIGTERM; 2 with one line on
// standard error when the options, the certificate, its key, the car CA or the address cannot be
// used.

#include <cstdio>
#include <string>
#include <vector>

#include "stream/Options.h"
#include "stream/Receiver.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = carwatch::stream::parseOptions(args);
  if (const auto* problem = std::get_if<std::string>(&options)) {
    std::fprintf(stderr, "%s\n", problem->c_str());
    return 2;
  }
  return carwatch::stream::runReceiver(std::get<carwatch::stream::Options>(options));
}
