#pragma once
// One connection to an MQTT broker through libmosquitto, driven from the Asio loop through the
// client's socket (libmosquitto's own thread is never started): connects without blocking,
// keeps the connection alive, and reconnects after a loss with a growing pause of at most a
// minute. Publishing while the connection is down, or while the broker is slow to take what was
// sent, is refused rather than queued: the caller keeps the newest values and sends them when
// `onConnected` says it can. Nothing here ever waits for the broker on the caller's behalf.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "mqtt/MqttSettings.h"
#include "platform/Async.h"
#include "platform/Clock.h"

namespace carwatch {

// What came of one attempt to connect, or how a connection ended.
enum class MqttFailure {
  None,
  Unreachable,  // no TCP connection, a TLS failure, a lost connection
  NoAnswer,     // connected, but no CONNACK within the time limit
  Refused,      // the broker refused the user name or password (or the client)
};

// How long to pause before the next attempt, after `failures` in a row (1 for the first): 1 s,
// doubling, at most a minute; a refused password waits the whole minute.
Micros mqttRetryPause(int failures, MqttFailure failure);

class MqttLink {
 public:
  // `will`: retained on `willTopic` by the broker when the connection ends without a clean stop.
  MqttLink(asio::any_io_executor ex, MqttSettings settings, std::string clientId,
           std::string willTopic = {}, std::string will = {});
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Connects, and from then on keeps connecting after every loss, until `stop`.
  void start();
  // A clean stop: `payload` retained on `topic` (when connected), then DISCONNECT, then the
  // socket closed. Waits at most about 2 s for the broker to take them.
  Task<> stop(std::string topic, std::string payload);

  // One attempt, for `carwatch check`: what failed, and a description ("" when connected).
  // Disconnects cleanly at once when it connected.
  Task<std::pair<MqttFailure, std::string>> probe();

  bool connected() const { return _connected; }
  // Sends now; false when not connected or when the broker has not yet taken what was sent
  // before (more than a few hundred messages waiting). Never queues beyond that.
  bool publish(const std::string& topic, const std::string& payload, bool retain);
  // Subscribes for the rest of the connection (again after a reconnect is the caller's).
  void subscribe(const std::string& topic);

  // Called once a connection is up (the first, and after each reconnect).
  std::function<void()> onConnected;
  // A message on a subscribed topic.
  std::function<void(const std::string& topic, const std::string& payload)> onMessage;
  // Called when messages refused by `publish` may now go (the broker took the ones before).
  std::function<void()> onDrained;

 private:
  struct State;
  std::unique_ptr<State> _s;
  bool _connected = false;
};

}  // namespace carwatch
