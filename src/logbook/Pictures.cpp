#include "logbook/Pictures.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "platform/ChildProcess.h"
#include "platform/Json.h"
#include "platform/Log.h"

namespace carwatch {

namespace {

using namespace std::chrono_literals;

constexpr Micros fullSpan = 7 * 24h;
constexpr Micros shortestSpan = 6h;

std::int64_t micros(WallTime t) { return t.time_since_epoch().count(); }

Json stretch(WallTime start, std::optional<WallTime> end) {
  return Json::array({micros(start), end ? Json(micros(*end)) : Json(nullptr)});
}

// What the drawer may see of the service's environment: the time zone and locale for its
// labels, and where fontconfig keeps its configuration and cache. Never the settings (tokens).
const std::vector<std::string> drawerEnvironment = {
    "TZ", "LANG", "LC_ALL", "LC_CTYPE", "HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
    "XDG_DATA_DIRS", "FONTCONFIG_FILE", "FONTCONFIG_PATH",
    // A sanitizer build's settings (LeakSanitizer's suppressions of fontconfig's lifelong
    // caches among them): without them the drawer of such a build reports those caches and fails.
    "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"};

}  // namespace

WallTime batteryChartFrom(std::optional<WallTime> earliest, WallTime now) {
  const WallTime weekAgo = now - fullSpan;
  if (!earliest) return weekAgo;
  return std::clamp(*earliest, weekAgo, now - shortestSpan);
}

std::string batteryPictureRequest(const std::vector<BatterySample>& samples,
                                  const std::vector<DriveRecord>& drives,
                                  const std::vector<ChargeRecord>& charges, WallTime from,
                                  WallTime to) {
  Json levels = Json::array();
  for (const auto& s : samples)
    if (std::isfinite(s.level)) levels.push_back(Json::array({micros(s.time), s.level}));
  Json driveRows = Json::array(), chargeRows = Json::array();
  for (const auto& d : drives) driveRows.push_back(stretch(d.start, d.end));
  for (const auto& c : charges) chargeRows.push_back(stretch(c.start, c.end));
  const Json request = {{"picture", "battery"},     {"from", micros(from)},
                        {"to", micros(to)},         {"samples", std::move(levels)},
                        {"drives", std::move(driveRows)}, {"charges", std::move(chargeRows)}};
  return request.dump();
}

std::string capacityPictureRequest(const std::vector<CapacityEstimate>& estimates) {
  Json rows = Json::array();
  for (const auto& e : estimates)
    if (std::isfinite(e.kwh) && std::isfinite(e.median))
      rows.push_back(Json::array({micros(e.time), e.kwh, e.median, e.leftOut}));
  const Json request = {{"picture", "capacity"}, {"estimates", std::move(rows)}};
  return request.dump();
}

std::string Drawer::besideThisProgram() { return programBesideThisOne("carwatch-draw"); }

Task<std::optional<std::string>> Drawer::draw(std::string request) const {
  ChildRequest child;
  child.path = _path;
  child.input = std::move(request);
  child.timeLimit = timeLimit;
  child.environment = drawerEnvironment;
  ChildResult result = co_await runChild(std::move(child));
  if (result.succeeded() && result.out.starts_with("\x89PNG\r\n\x1a\n"))
    co_return std::move(result.out);
  log::line("Error: drawing a picture: " + log::escaped(_path) + " " +
            (result.succeeded() ? std::string("answered without a PNG") : result.describe()));
  co_return std::nullopt;
}

}  // namespace carwatch
