#pragma once
// What the logbook's rows say about the battery itself, as pure functions: a capacity estimate
// per long charge and which of them to trust, and the level lost per day while the car stood
// parked. No clock, no store; the texts and the picture are made from what these return.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "logbook/LogRecords.h"
#include "platform/Clock.h"
#include "platform/Json.h"

namespace carwatch {

// ---- Capacity ---------------------------------------------------------------------------------
// The energy a charge put into the battery (charge_energy_added, the car's own figure, losses
// excluded) over the level points it added, scaled to 100 points. It is an estimate of the
// energy at the battery between 0 and 100 %, not a measured capacity: the level is a whole
// number, the first reading of a charge may come a little after the plug-in, and the heater
// draws from the same energy in the cold. Short charges magnify all of that, so only long ones
// count.

// A charge that added fewer points than this gives no estimate.
inline constexpr double shortestEstimatedCharge = 20;
// An estimate this far from the running median (a share of it) is kept but left out.
inline constexpr double outlierShare = 0.15;
// The estimate shown is the median of this many of the newest kept estimates.
inline constexpr std::size_t medianSpan = 5;
// Fewer kept estimates than this give no answer.
inline constexpr std::size_t estimatesNeeded = 3;

struct CapacityEstimate {
  WallTime time{};       // the charge's end
  double kwh = 0;        // energy added ÷ points added × 100
  double points = 0;     // the level points the charge added
  bool leftOut = false;  // further than outlierShare from the running median
  double median = 0;     // the median of the newest kept estimates, this one judged
};

// One estimate per closed charge that added at least `shortestEstimatedCharge` points and some
// energy, oldest first. The running median an estimate is judged against is that of itself and
// the four estimates before it, left-out ones included: two odd charges in five cannot move it,
// and a lasting change (a recalibration of the level) is followed after a few charges instead of
// being left out for ever. The first two estimates are judged against the first three, so that
// a first charge recorded badly is not the yardstick of the next ones. `median` is the median of
// the newest kept estimates once this one is judged (the running median while none is kept).
std::vector<CapacityEstimate> capacityEstimates(const std::vector<ChargeRecord>& charges);

// The middle value (the mean of the two middle ones for an even count); nothing when empty.
std::optional<double> median(std::vector<double> values);

struct CapacitySummary {
  std::size_t kept = 0;       // estimates the median may use
  std::size_t leftOut = 0;
  std::optional<double> kwh;  // the median of the newest kept; with estimatesNeeded kept or more
  std::optional<CapacityEstimate> first;  // the oldest kept estimate
};
CapacitySummary capacitySummary(const std::vector<CapacityEstimate>& estimates);

// ---- Idle loss ----------------------------------------------------------------------------------
// The level lost while the car stood between a drive or a charge and the next one: sentry, the
// cabin's overheat protection, the app's wake-ups and the battery's own drain.

// A shorter time between two drives or charges tells nothing: the level moves by whole points.
inline constexpr Micros shortestIdleSpan = std::chrono::hours(6);
// The level reads a point higher now and then as the battery warms; more is a charge.
inline constexpr double idleRiseTolerated = 1;
// Odometer readings within a span further apart than this: a drive carwatch did not see.
inline constexpr double idleMovedKm = 1;

struct IdleSpan {
  WallTime from{}, to{};  // the end of a drive or charge, the start of the next
  double fromLevel = 0, toLevel = 0;
};

// The spans of at least `shortestIdleSpan` between one drive or charge and the next, oldest
// first. A span's levels are the rows' own (the end level of the one, the start level of the
// next), or else the first and last samples inside it. Left out: a span whose level rose by more
// than `idleRiseTolerated` (a charge carwatch did not see), whose odometer moved more than
// `idleMovedKm`, or whose levels are unknown. An open row
// ends the search: what follows it is not yet known.
std::vector<IdleSpan> idleSpans(const std::vector<DriveRecord>& drives,
                                const std::vector<ChargeRecord>& charges,
                                const std::vector<BatterySample>& samples);

struct IdleLoss {
  double pointsPerDay = 0;  // all the spans' loss over all their time
  Micros measured{};
  std::size_t spans = 0;
};
// The loss of the spans that begin in [from, to); nothing without one.
std::optional<IdleLoss> idleLoss(const std::vector<IdleSpan>& spans, WallTime from, WallTime to);

// ---- The charge as the last reading shows it -------------------------------------------------

// What "충전" needs of the newest reading; each value absent when the reading lacks it.
struct ChargeReading {
  WallTime time{};
  std::string state;                     // charging_state; "" when absent
  std::optional<double> level;           // battery_level, %
  std::optional<double> limit;           // charge_limit_soc, %
  std::optional<double> powerKw;         // charger_power
  std::optional<double> minutesToFull;   // minutes_to_full_charge, or time_to_full_charge × 60
};
ChargeReading chargeReadingOf(const Json& reading, WallTime time);

}  // namespace carwatch
