#include "draw/Pictures.h"

#include <string_view>

#include "draw/BatteryChart.h"

namespace carwatch {

namespace {

WallTime timeOf(const Json& value) { return WallTime(Micros(value.get<std::int64_t>())); }

// [[start, end or null], ...]
std::vector<Stretch> stretches(const Json& rows) {
  std::vector<Stretch> out;
  for (const Json& row : rows) {
    Stretch s{timeOf(row.at(0)), std::nullopt};
    if (!row.at(1).is_null()) s.end = timeOf(row.at(1));
    out.push_back(s);
  }
  return out;
}

std::optional<std::string> battery(const Json& request, const Lettering& lettering) {
  std::vector<LevelSample> samples;
  for (const Json& row : request.at("samples"))
    samples.push_back({timeOf(row.at(0)), row.at(1).get<double>()});
  return batteryChartPng(samples, stretches(request.at("drives")),
                         stretches(request.at("charges")), timeOf(request.at("from")),
                         timeOf(request.at("to")), lettering);
}

// {"picture": "capacity", "estimates": [[T, kwh, median, left out], ...]}
std::optional<std::string> capacity(const Json& request, const Lettering& lettering) {
  std::vector<CapacityPoint> estimates;
  for (const Json& row : request.at("estimates"))
    estimates.push_back({timeOf(row.at(0)), row.at(1).get<double>(), row.at(2).get<double>(),
                         row.at(3).get<bool>()});
  return capacityChartPng(estimates, lettering);
}

struct Picture {
  std::string_view name;
  std::optional<std::string> (*draw)(const Json& request, const Lettering& lettering);
};

// Every picture the drawer knows.
constexpr Picture pictures[] = {
    {"battery", &battery},
    {"capacity", &capacity},
};

}  // namespace

std::optional<std::string> drawPicture(const Json& request, const Lettering& lettering) {
  try {
    const std::string& name = request.at("picture").get_ref<const std::string&>();
    for (const Picture& p : pictures)
      if (p.name == name) return p.draw(request, lettering);
  } catch (const Json::exception&) {
    // A field missing or of the wrong type: no picture.
  }
  return std::nullopt;
}

}  // namespace carwatch
