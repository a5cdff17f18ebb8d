#pragma once
// `carwatch stream`: tells the watched car where to stream. Builds the streaming configuration
// from the settings (the public name and port the car connects to, the CA chain of the server's
// certificate), signs it with the application's key, sends it for the car and reads the car's
// configuration back until the car has taken it. `--remove` deletes the configuration,
// `--status` shows it and the car's last telemetry errors. Each failure is one line with what
// to do; nothing secret is printed.

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>

#include "app/Startup.h"
#include "platform/HttpClient.h"

namespace carwatch {

enum class StreamAction { Configure, Remove, Status };

struct StreamOptions {
  StreamAction action = StreamAction::Configure;
  // How long a run waits for an awake car to take the configuration, and how often it asks.
  std::chrono::seconds waitForSync{120};
  std::chrono::seconds pollEvery{5};
};

// The command with prepared settings on the given streams: 0 done (or waiting for a sleeping
// car, which takes the configuration at its next wake), 1 a step failed, 2 unusable settings.
int runStream(Startup& start, const StreamOptions& options, std::ostream& out,
              std::ostream& err, const HttpClient::Options& httpOptions = HttpClient::defaultOptions());

// `carwatch stream [--remove|--status]` as main runs it.
int runStreamCommand(int argc, char** argv);

}  // namespace carwatch
