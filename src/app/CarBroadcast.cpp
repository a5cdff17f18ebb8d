#include "app/CarBroadcast.h"

#include <cmath>
#include <unistd.h>

#include "app/Check.h"
#include "logbook/LogBook.h"

namespace carwatch {

namespace {

double rounded(double v, double step) { return std::round(v / step) * step; }

// What the logbook holds of the drive or charge that just ended; null when it holds nothing.
Json endedFromLogBook(LogBook& book, CarEventKind kind) {
  const auto newest = book.newest(1);
  if (!newest) return nullptr;
  Json details = Json::object();
  if (kind == CarEventKind::DriveEnd && !newest->drives.empty() && newest->drives[0].end) {
    const DriveRecord& d = newest->drives[0];
    if (d.startKm && d.endKm) details["distance_km"] = rounded(*d.endKm - *d.startKm, 0.1);
    if (d.startLevel && d.endLevel) details["battery_used_percent"] = *d.startLevel - *d.endLevel;
    details["minutes"] =
        std::chrono::duration_cast<std::chrono::minutes>(*d.end - d.start).count();
  }
  if (kind == CarEventKind::ChargeEnd && !newest->charges.empty() && newest->charges[0].end) {
    const ChargeRecord& c = newest->charges[0];
    details["energy_kwh"] = rounded(c.energyAddedKwh, 0.01);
    if (c.costWon) details["cost_won"] = std::round(*c.costWon);
    if (c.startLevel && c.endLevel) details["added_percent"] = *c.endLevel - *c.startLevel;
  }
  return details.empty() ? Json() : details;
}

}  // namespace

std::unique_ptr<CarPublisher> makeCarPublisher(asio::any_io_executor ex,
                                               const MqttSettings& settings, LogBook* book,
                                               std::string version) {
  auto publisher = std::make_unique<CarPublisher>(std::move(ex), settings, std::move(version));
  if (book)
    publisher->describeEvents([book](CarEventKind kind) -> Json {
      if (kind != CarEventKind::DriveEnd && kind != CarEventKind::ChargeEnd) return nullptr;
      return endedFromLogBook(*book, kind);
    });
  return publisher;
}

Task<bool> checkBroker(asio::any_io_executor ex, const MqttSettings& settings, std::string& line) {
  MqttLink link(ex, settings, "carwatch-check-" + std::to_string(::getpid()));
  const auto [failure, why] = co_await link.probe();
  const std::string where = settings.where() +
                            (settings.user.empty() ? "" : " as " + settings.user);
  switch (failure) {
    case MqttFailure::None:
      line = check::line(check::Mark::Pass, "MQTT",
                         "connected to " + where + (settings.discovery.empty()
                                                        ? ""
                                                        : "; Home Assistant's discovery under " +
                                                              settings.discovery + "/"));
      co_return true;
    case MqttFailure::Refused:
      line = check::line(check::Mark::Fail, "MQTT",
                         why + " at " + where + ": set MQTT_USER and MQTT_PASSWORD to an account "
                                                "the broker knows");
      co_return false;
    case MqttFailure::NoAnswer:
      line = check::line(check::Mark::Fail, "MQTT",
                         where + " took the connection but gave no answer (" + why +
                             "): is MQTT_URL the broker's MQTT port (mqtts:// for TLS)?");
      co_return false;
    case MqttFailure::Unreachable:
      break;
  }
  line = check::line(check::Mark::Fail, "MQTT",
                     "cannot connect to " + where + " (" + why +
                         "): is the broker running there, and MQTT_URL (and MQTT_CA) right?");
  co_return false;
}

}  // namespace carwatch
