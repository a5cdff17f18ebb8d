#pragma once
// The app's side of the MQTT publisher: made from the settings with the logbook's details for
// the events, and the broker's line of `carwatch check`.

#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include "mqtt/CarPublisher.h"
#include "mqtt/MqttSettings.h"
#include "platform/Async.h"

namespace carwatch {

class LogBook;

// The publisher for `settings`; a drive's and a charge's end event carry what `book` (when
// kept) recorded of them; `version` is carwatch's.
std::unique_ptr<CarPublisher> makeCarPublisher(asio::any_io_executor ex,
                                               const MqttSettings& settings, LogBook* book,
                                               std::string version);

// `carwatch check`'s line for the broker: connects, authenticates and disconnects (publishing
// nothing). True when it connected.
Task<bool> checkBroker(asio::any_io_executor ex, const MqttSettings& settings, std::string& line);

}  // namespace carwatch
