#pragma once
// The texts of "배터리" and "충전", and the idle-loss line of the month texts, as pure functions
// of what the logbook keeps. Times are local.

#include <optional>
#include <string>
#include <string_view>

#include "logbook/BatteryHealth.h"
#include "logbook/LogRecords.h"
#include "platform/Clock.h"

namespace carwatch {

inline constexpr std::string_view capacityCaption = "배터리 용량 추정";
inline constexpr std::string_view noChargeYet = "충전 기록이 없습니다.";
// How far back "배터리" looks for the idle loss.
inline constexpr Micros idleLossSpan = std::chrono::days(30);

// "대기 소모 0.8%/일"
std::string idleLossLine(const IdleLoss& loss);

// "배터리": the capacity estimate, where it comes from and how it changed, or how many more
// long charges it needs; then the idle loss of the last 30 days when there is any.
std::string batteryText(const CapacitySummary& capacity, const std::optional<IdleLoss>& idle);

// "충전": the open charge with the newest reading taken during it, or else the newest charge;
// `newest` is the newest charge row, if any.
std::string chargeText(const std::optional<ChargeRecord>& newest,
                       const std::optional<ChargeReading>& reading, WallTime now,
                       std::optional<double> price);

}  // namespace carwatch
