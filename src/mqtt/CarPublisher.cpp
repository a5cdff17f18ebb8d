/*
 * Keeps the newest text of each car value in `_values` and sends to the broker only what differs
 * from `_sent`, the record of what this connection has taken. Car states and readings update the
 * map and then call `flush`, while events are published directly and not kept. The link exists
 * only once a VIN is known, so each path that publishes checks for it. The link calls back on
 * connecting and when its send queue has drained, and both lead to `flush` again.
 */
#include "mqtt/CarPublisher.h"


#include "platform/Log.h"

namespace carwatch {

CarPublisher::CarPublisher(asio::any_io_executor ex, MqttSettings settings, std::string version)
    : _ex(std::move(ex)), _settings(std::move(settings)) {
  _device.version = std::move(version);
  if (!_settings.vin.empty()) knowVin(_settings.vin);
}

CarPublisher::~CarPublisher() = default;

void CarPublisher::knowVin(const std::string& vin) {
  // The first VIN given wins: once the link exists a later one changes nothing, so client ID, last
  // will and topics stay with one car.
  if (_link || vin.empty()) return;
  _device.vin = vin;
  // One client ID per car: a second instance for another car is a second client.
  _link = std::make_unique<MqttLink>(_ex, _settings, "carwatch-" + vin,
                                     carTopic(_settings.topic, vin, "status"), "offline");
  _link->onConnected = [this] { onConnected(); };
  _link->onDrained = [this] { flush(); };
  _link->onMessage = [this](const std::string& topic, const std::string& payload) {
    if (topic == _settings.discovery + "/status" && payload == "online") {
      publishDiscovery();
      // Home Assistant came back: it reads the retained values again, and is sent them anyway.
      _sent.clear();
      flush();
    }
  };
  _link->start();
}

void CarPublisher::carState(const std::string& state, const std::string& vin,
                            const std::string& name, WallTime) {
  // The name given here only fills a gap, whereas a reading's `display_name` replaces a different
  // one.
  if (!name.empty() && _device.name.empty()) {
    _device.name = name;
    _discoveryDue = true;
  }
  knowVin(vin);
  _values["state"] = state;
  flush();
}

void CarPublisher::carReading(const Json& reading, WallTime readAt) {
  if (const Json* vin = json::member(reading, "vin"); vin && vin->is_string())
    knowVin(vin->get<std::string>());
  if (const Json* name = json::member(reading, "display_name");
      name && name->is_string() && _device.name != name->get_ref<const std::string&>()) {
    _device.name = name->get<std::string>();
    _discoveryDue = true;
  }
  if (const Json* model = json::member(&reading, "vehicle_config", "car_type");
      model && model->is_string() && _device.model != model->get_ref<const std::string&>()) {
    _device.model = model->get<std::string>();
    _discoveryDue = true;
  }
  // A reading is taken only of a car that is awake.
  _values["state"] = "online";
  for (auto& [object, value] : readingValues(reading, readAt, _settings.location))
    _values[object] = std::move(value);
  flush();
}

void CarPublisher::carEvent(const CarEvent& event) {
  if (!_link || !_link->connected()) return;
  Json details = _details ? _details(event.kind) : Json();
  // Without the logbook a charge's end still says what the reading that ended it added.
  if (event.kind == CarEventKind::ChargeEnd &&
      !(details.is_object() && details.contains("energy_kwh")))
    if (const auto it = _values.find("energy_added"); it != _values.end())
      if (const auto kwh = json::parse(it->second); kwh && kwh->is_number()) {
        if (!details.is_object()) details = Json::object();
        details["energy_kwh"] = *kwh;
      }
  _link->publish(carTopic(_settings.topic, _device.vin, "event"), eventPayload(event, details),
                 false);
}

void CarPublisher::onConnected() {
  // With nothing marked as sent, the `flush` below publishes every value held, including those
  // that changed during the outage.
  _sent.clear();
  // Retained, so it replaces the "offline" that the last will or a clean stop left on the topic.
  _link->publish(carTopic(_settings.topic, _device.vin, "status"), "online", true);
  if (!_settings.discovery.empty()) {
    _link->subscribe(_settings.discovery + "/status");
    _discoveryDue = true;
  }
  flush();
}

void CarPublisher::publishDiscovery() {
  if (_settings.discovery.empty() || !_link || !_link->connected()) return;
  // Cleared before the loop so that a refused publish can set it again; the next `flush` then
  // repeats the whole set.
  _discoveryDue = false;
  for (const CarEntity& entity : carEntities(_settings.location))
    if (!_link->publish(discoveryTopic(_settings.discovery, entity, _device.vin),
                        discoveryConfig(entity, _device, _settings.topic), true))
      _discoveryDue = true;
}

void CarPublisher::flush() {
  if (!_link || !_link->connected()) return;
  if (_discoveryDue) publishDiscovery();
  for (const auto& [object, value] : changedValues(_values, _sent)) {
    // A refusal ends the pass. Only accepted values enter `_sent`, so the rest still count as
    // changed and go out at the next `flush`, at the latest when the link has drained or
    // reconnected.
    if (!_link->publish(carTopic(_settings.topic, _device.vin, object), value, true)) return;
    _sent[object] = value;
  }
}

Task<> CarPublisher::stop() {
  if (!_link) co_return;
  // "offline" is sent explicitly because a broker discards the last will after a clean disconnect.
  co_await _link->stop(carTopic(_settings.topic, _device.vin, "status"), "offline");
}

}  // namespace carwatch
