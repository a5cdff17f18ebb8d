#include "logbook/BatteryTexts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "logbook/LogTexts.h"

namespace carwatch {
namespace {

std::string dateText(WallTime t) {
  const LocalTime l = toLocal(t);
  return std::to_string(l.year) + "년 " + std::to_string(l.month) + "월 " +
         std::to_string(l.day) + "일";
}

std::string kwText(double kw) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", std::round(kw * 10) / 10);
  return std::string(buf) + "kW";
}

// "+1.2%", "-3.5%", "0.0%"
std::string changeText(double percent) {
  const std::string digits = oneDecimal(percent);
  return (digits != "0.0" && percent > 0 ? "+" : "") + digits + "%";
}

}  // namespace

std::string idleLossLine(const IdleLoss& loss) {
  return "대기 소모 " + oneDecimal(loss.pointsPerDay) + "%/일";
}

std::string batteryText(const CapacitySummary& capacity, const std::optional<IdleLoss>& idle) {
  std::string text;
  if (!capacity.kwh || !capacity.first) {
    const std::size_t more = estimatesNeeded - std::min(capacity.kept, estimatesNeeded);
    text = "배터리 용량을 추정하려면 " + std::to_string(static_cast<int>(shortestEstimatedCharge)) +
           "% 이상 충전한 기록이 " + std::to_string(more) + "회 더 필요합니다.";
  } else {
    const std::size_t used = std::min(capacity.kept, medianSpan);
    text = "배터리 용량 추정 " + oneDecimal(*capacity.kwh) + "kWh (최근 " +
           std::to_string(used) + "회 충전의 중앙값)\r\n";
    text += "처음 " + oneDecimal(capacity.first->kwh) + "kWh (" + dateText(capacity.first->time) +
            "), 변화 " + changeText((*capacity.kwh / capacity.first->kwh - 1) * 100) + "\r\n";
    text += "충전 " + std::to_string(capacity.kept) + "회 기준";
    if (capacity.leftOut > 0)
      text += ", 크게 벗어난 " + std::to_string(capacity.leftOut) + "회 제외";
  }
  if (idle) text += "\r\n" + idleLossLine(*idle) + " (최근 30일)";
  return text;
}

std::string chargeText(const std::optional<ChargeRecord>& newest,
                       const std::optional<ChargeReading>& reading, WallTime now,
                       std::optional<double> price) {
  if (!newest) return std::string(noChargeYet);
  const ChargeRecord& c = *newest;
  std::string text;
  if (!c.end) {
    // A reading from before this charge says nothing about it.
    const ChargeReading* r = reading && reading->time >= c.start ? &*reading : nullptr;
    text = "충전 중 (" + stampText(c.start) + " 시작, " + durationText(now - c.start) + "째)\r\n";
    text += "배터리 " + levelText(r && r->level ? r->level : c.startLevel);
    if (r && r->limit) text += " (목표 " + levelText(r->limit) + ")";
    text += "\r\n충전량 " + oneDecimal(c.energyAddedKwh) + "kWh";
    if (r && r->powerKw) text += ", 현재 " + kwText(*r->powerKw);
    if (c.maxPowerKw) text += ", 최대 " + kwText(*c.maxPowerKw);
    if (r && r->minutesToFull && *r->minutesToFull > 0)
      text += "\r\n완료까지 " +
              durationText(std::chrono::duration_cast<Micros>(
                  std::chrono::duration<double, std::ratio<60>>(*r->minutesToFull)));
    if (const auto cost = chargeCost(c.energyAddedKwh, price)) text += "\r\n요금 " + wonText(*cost);
    if (r) text += "\r\n" + stampText(r->time) + " 기준";
    return text;
  }
  text = "마지막 충전 " + stampText(c.start) + " ~ " + stampText(*c.end) + " (" +
         durationText(*c.end - c.start) + ")\r\n";
  text += "배터리 " + levelText(c.startLevel) + "→" + levelText(c.endLevel) + "\r\n";
  text += "충전량 " + oneDecimal(c.energyAddedKwh) + "kWh";
  if (c.maxPowerKw) text += ", 최대 " + kwText(*c.maxPowerKw);
  if (const auto cost = chargeCostNow(c, price)) text += "\r\n요금 " + wonText(*cost);
  return text;
}

}  // namespace carwatch
