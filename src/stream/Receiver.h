#pragma once
// The listener the car streams to: mutual TLS, a WebSocket on "/", the verified certificate's VIN
// as the only identity, the records as lines on standard output, an ack once a line is written.
// One single-threaded loop; nothing a peer sends ends it. See docs/REFERENCE.md for the lines.

#include "stream/Options.h"

namespace carwatch::stream {

// Runs until standard input ends or SIGTERM (status 0). A setting that cannot be used (the
// certificate, its key, the car CA, the address) is one line on standard error and status 2.
int runReceiver(const Options& options);

}  // namespace carwatch::stream
