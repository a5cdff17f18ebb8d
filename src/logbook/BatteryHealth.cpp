#include "logbook/BatteryHealth.h"

#include <algorithm>
#include <cmath>

#include "monitor/Notices.h"

namespace carwatch {

std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) / 2;
}

std::vector<CapacityEstimate> capacityEstimates(const std::vector<ChargeRecord>& charges) {
  std::vector<CapacityEstimate> out;
  for (const auto& c : charges) {
    if (!c.end || !c.startLevel || !c.endLevel) continue;
    const double points = *c.endLevel - *c.startLevel;
    if (!(points >= shortestEstimatedCharge) || !(c.energyAddedKwh > 0)) continue;
    const double kwh = c.energyAddedKwh / points * 100;
    if (!std::isfinite(kwh)) continue;
    out.push_back(CapacityEstimate{*c.end, kwh, points, false, 0});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.time < b.time; });

  std::vector<double> kept;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first two are judged against the first three, not against themselves alone.
    const std::size_t last = std::max(i, std::min(out.size(), estimatesNeeded) - 1);
    std::vector<double> recent;
    for (std::size_t j = i + 1 > medianSpan ? i + 1 - medianSpan : 0; j <= last; ++j)
      recent.push_back(out[j].kwh);
    const double running = *median(recent);
    out[i].leftOut = std::abs(out[i].kwh - running) > outlierShare * running;
    if (!out[i].leftOut) kept.push_back(out[i].kwh);
    const std::size_t from = kept.size() > medianSpan ? kept.size() - medianSpan : 0;
    out[i].median =
        median(std::vector<double>(kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end()))
            .value_or(running);
  }
  return out;
}

CapacitySummary capacitySummary(const std::vector<CapacityEstimate>& estimates) {
  CapacitySummary s;
  for (const auto& e : estimates) {
    if (e.leftOut) {
      ++s.leftOut;
      continue;
    }
    ++s.kept;
    if (!s.first) s.first = e;
  }
  if (s.kept >= estimatesNeeded) {
    // The newest estimate's median is that of the newest kept ones.
    s.kwh = estimates.back().median;
  }
  return s;
}

namespace {

struct Row {
  WallTime start;
  std::optional<WallTime> end;
  std::optional<double> startLevel, endLevel;
  std::optional<double> startKm, endKm;
};

}  // namespace

std::vector<IdleSpan> idleSpans(const std::vector<DriveRecord>& drives,
                                const std::vector<ChargeRecord>& charges,
                                const std::vector<BatterySample>& samples) {
  std::vector<Row> rows;
  for (const auto& d : drives)
    rows.push_back({d.start, d.end, d.startLevel, d.endLevel, d.startKm, d.endKm});
  for (const auto& c : charges) rows.push_back({c.start, c.end, c.startLevel, c.endLevel, {}, {}});
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.start < b.start; });
  std::vector<const BatterySample*> sorted;
  for (const auto& s : samples)
    if (std::isfinite(s.level)) sorted.push_back(&s);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->time < b->time; });

  std::vector<IdleSpan> spans;
  std::optional<Row> before;  // the row that ends last among those seen
  for (const Row& next : rows) {
    if (before && next.start - *before->end >= shortestIdleSpan) {
      const WallTime from = *before->end, to = next.start;
      const auto first = std::lower_bound(sorted.begin(), sorted.end(), from,
                                          [](const auto* s, WallTime t) { return s->time < t; });
      const auto last = std::upper_bound(sorted.begin(), sorted.end(), to,
                                         [](WallTime t, const auto* s) { return t < s->time; });
      std::optional<double> fromLevel = before->endLevel, toLevel = next.startLevel;
      if (first != last) {
        if (!fromLevel) fromLevel = (*first)->level;
        if (!toLevel) toLevel = (*(last - 1))->level;
      }
      std::vector<double> kms;
      if (before->endKm) kms.push_back(*before->endKm);
      if (next.startKm) kms.push_back(*next.startKm);
      bool rose = fromLevel && toLevel && *toLevel > *fromLevel + idleRiseTolerated;
      for (auto it = first; it != last; ++it) {
        if ((*it)->odometerKm) kms.push_back(*(*it)->odometerKm);
        if (fromLevel && (*it)->level > *fromLevel + idleRiseTolerated) rose = true;
      }
      const bool moved =
          !kms.empty() && *std::max_element(kms.begin(), kms.end()) -
                                  *std::min_element(kms.begin(), kms.end()) > idleMovedKm;
      if (fromLevel && toLevel && !rose && !moved)
        spans.push_back(IdleSpan{from, to, *fromLevel, *toLevel});
    }
    if (!next.end) break;
    if (!before || *next.end > *before->end) before = next;
  }
  return spans;
}

std::optional<IdleLoss> idleLoss(const std::vector<IdleSpan>& spans, WallTime from, WallTime to) {
  IdleLoss loss;
  double points = 0;
  for (const auto& s : spans) {
    if (s.from < from || s.from >= to) continue;
    points += s.fromLevel - s.toLevel;
    loss.measured += s.to - s.from;
    ++loss.spans;
  }
  if (loss.spans == 0) return std::nullopt;
  // A level that rose a point in a span (a cold battery warming) counts against the others' loss;
  // all of them together do not make a gain.
  loss.pointsPerDay = std::max(
      0.0, points / std::chrono::duration<double, std::ratio<86400>>(loss.measured).count());
  return loss;
}

ChargeReading chargeReadingOf(const Json& reading, WallTime time) {
  auto number = [&](std::string_view key) -> std::optional<double> {
    const Json* v = json::member(&reading, "charge_state", key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
  };
  ChargeReading r;
  r.time = time;
  if (const Json* s = json::member(&reading, "charge_state", "charging_state"); s && s->is_string())
    r.state = s->get<std::string>();
  r.level = number("battery_level");
  r.limit = number("charge_limit_soc");
  r.powerKw = number("charger_power");
  // Within what a charge can last: a duration beyond it would overflow the text's arithmetic.
  r.minutesToFull = json::numberWithin(json::member(&reading, "charge_state",
                                                    "minutes_to_full_charge"),
                                       0.0, longestChargeHours * 60);
  if (!r.minutesToFull)
    if (const auto hours = hoursToFull(reading)) r.minutesToFull = *hours * 60;
  return r;
}

}  // namespace carwatch
