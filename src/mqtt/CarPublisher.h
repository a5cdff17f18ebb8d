#pragma once
// The car's state on an MQTT broker: every value retained under `<prefix>/<VIN>/`, sent when it
// changes; the events on `<prefix>/<VIN>/event`; `<prefix>/<VIN>/status` online, or offline at
// a clean stop and as the connection's last will; Home Assistant's discovery configurations at
// each connect and whenever Home Assistant says it came online.
//
// What it keeps is bounded: the newest value of each entity and what was last sent of it. While
// the broker is away nothing queues; at the reconnect the newest values go out, and the events
// of the outage are dropped (they are the chat's, and stale for an automation).

#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include "monitor/CarObserver.h"
#include "mqtt/CarTopics.h"
#include "mqtt/MqttLink.h"
#include "mqtt/MqttSettings.h"
#include "platform/Async.h"

namespace carwatch {

class CarPublisher final : public CarObserver {
 public:
  // `version` is carwatch's, for the device. Connects once the VIN is known (the VIN setting at
  // once, otherwise the first car list or reading).
  CarPublisher(asio::any_io_executor ex, MqttSettings settings, std::string version);
  ~CarPublisher() override;

  // What an event adds to its payload: a drive's distance from the logbook, a charge's energy
  // and cost. Given the event's kind; null or an object.
  void describeEvents(std::function<Json(CarEventKind)> details) { _details = std::move(details); }

  void carState(const std::string& state, const std::string& vin, const std::string& name,
                WallTime at) override;
  void carReading(const Json& reading, WallTime readAt) override;
  void carEvent(const CarEvent& event) override;

  // `offline` on the status topic, then a clean disconnect.
  Task<> stop();

  // For tests and the try: the values as they stand.
  const CarValues& values() const { return _values; }

 private:
  void knowVin(const std::string& vin);
  void onConnected();
  void publishDiscovery();
  // Sends every value that differs from what was sent, as far as the link takes them.
  void flush();

  asio::any_io_executor _ex;
  MqttSettings _settings;
  CarDevice _device;
  std::unique_ptr<MqttLink> _link;
  CarValues _values;  // the newest of each entity
  CarValues _sent;    // what this connection has sent of each
  std::function<Json(CarEventKind)> _details;
  bool _discoveryDue = false;
};

}  // namespace carwatch
