#include "Notices.h"

#include <array>
#include <chrono>
#include <cmath>

#include "platform/Timers.h"

namespace carwatch {

using namespace std::chrono_literals;

std::int64_t wholeMinutes(Micros d) { return d.count() / Micros(1min).count(); }

HoursMinutes hoursAndMinutes(Micros d) {
  const std::int64_t hours = d.count() / Micros(1h).count();
  return {hours, wholeMinutes(d) - 60 * hours};
}

std::string hmsText(const LocalTime& t) {
  return std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" + std::to_string(t.second);
}

std::string hmText(const LocalTime& t) {
  return std::to_string(t.hour) + ":" + std::to_string(t.minute);
}

std::string protectAnnouncement(const LocalTime& start) {
  return "10분 뒤에 방전방지를 시작합니다. (" + hmsText(start) + ")";
}

std::string keepWakeupAnnouncement(const LocalTime& start, const LocalTime& end) {
  return "3분동안 방전방지를 시작합니다 (" + hmText(start) + " ~ " + hmText(end) + ")";
}

std::string wakeupLogLine(const LocalTime& now) { return "깨우기 시간: " + hmsText(now); }

SleepTransition sleepTransition(bool isAwake, std::string_view state) {
  if (state.empty()) return SleepTransition::None;
  if (state == "offline") return isAwake ? SleepTransition::Fall : SleepTransition::None;
  return isAwake ? SleepTransition::None : SleepTransition::Wake;
}

std::string fallLogLine(std::string_view state) {
  return std::string(state) + " 딥슬립 상태로 바뀌었습니다.";
}

std::string wakeLogLine(std::string_view state) {
  return std::string(state) + " 딥슬립 상태에서 깨어났습니다.";
}

std::string fallNotice(std::string_view state, std::optional<Micros> awakeFor) {
  if (!awakeFor) return fallLogLine(state);
  return std::to_string(wholeMinutes(*awakeFor)) + "분 만에 딥슬립 상태로 바뀌었습니다. " +
         std::string(state);
}

std::string wakeNotice(std::string_view state, std::optional<Micros> sleptFor) {
  if (!sleptFor) return wakeLogLine(state);
  const HoursMinutes hm = hoursAndMinutes(*sleptFor);
  return std::to_string(hm.hours) + "시간 " + std::to_string(hm.minutes) +
         "분 만에 딥슬립 상태에서 깨어났습니다. ";
}

namespace {

bool isText(const Json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Integer 0 and real 0.0 alike.
bool isZero(const Json* value) {
  return value && value->is_number() && value->get<double>() == 0.0;
}

bool isTrue(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

const Json* shiftState(const Json& r) { return json::member(&r, "drive_state", "shift_state"); }
const Json* chargingState(const Json& r) {
  return json::member(&r, "charge_state", "charging_state");
}
std::string level(const Json& r) {
  return json::render(json::member(&r, "charge_state", "battery_level"));
}

}  // namespace

bool startsDrive(const Json& reading) { return isText(shiftState(reading), "D"); }

bool endsDrive(const Json& reading) {
  return isZero(json::member(&reading, "drive_state", "power")) && !shiftState(reading) &&
         isTrue(json::member(&reading, "vehicle_state", "locked"));
}

bool isStanding(const Json& reading) {
  const Json* gear = shiftState(reading);
  return isZero(json::member(&reading, "drive_state", "power")) && (!gear || isText(gear, "P"));
}

DriveEndCheck checkDriveEnd(const Json& reading, std::optional<Clock::time_point> standingSince,
                            Clock::time_point now) {
  if (endsDrive(reading)) return {DriveEnd::Locked, std::nullopt};
  if (!isStanding(reading)) return {DriveEnd::None, std::nullopt};
  const Clock::time_point since = standingSince.value_or(now);
  if (now - since >= standingEndsDrive) return {DriveEnd::Standing, std::nullopt};
  return {DriveEnd::None, since};
}

bool startsCharge(const Json& reading) { return isText(chargingState(reading), "Charging"); }

bool endsCharge(const Json& reading) {
  const Json* state = chargingState(reading);
  return isText(state, "Complete") || isText(state, "Disconnected");
}

std::string driveStartNotice(const Json& reading) {
  return "운행이 시작 되었습니다.\r\n현재 배터리는 " + level(reading) + "% 입니다.";
}

std::string driveEndNotice(const Json& reading) {
  return "운행이 종료 되었습니다.\r\n현재 배터리는 " + level(reading) + "% 입니다.";
}

std::string chargeStartNotice(const Json& reading) {
  return "충전 시작.\r\n현재 배터리는 " + level(reading) + "% 입니다. \r\n ";
}

std::string chargeEndNotice(const Json& reading) {
  return "충전 종료.\r\n현재 배터리는 " + level(reading) + "% 입니다. 이번 충전량은 " +
         json::render(json::member(&reading, "charge_state", "charge_energy_added")) + "kWh";
}

std::string timerStatus(const PeriodicTimer* timer) {
  if (!timer) return "null";
  return timer->isActive() ? "true" : "false";
}

std::string psiText(const Json* bar) {
  if (!bar || !bar->is_number()) return "null";
  const double psi = std::trunc(bar->get<double>() * 14.5);
  // Beyond the 64-bit range no tyre reading makes sense, and the conversion would be undefined.
  if (!(std::fabs(psi) < 9.2e18)) return "null";
  return std::to_string(static_cast<std::int64_t>(psi));
}

std::string statusReport(const StatusHead& head, const Json* vehicleData) {
  std::string report = head.state + "\r\nbatteryProtectWaitTimer: " + head.waitTimer +
                       "\r\nbatteryKeepWakeupTimer: " + head.keepWakeupTimer +
                       "\r\n12v보호 실행중 여부:" + (head.is12VMode ? "true" : "false") +
                       "\r\n\r\n";
  if (!vehicleData) return report;

  const auto vehicle = [&](std::string_view key) {
    return json::member(vehicleData, "vehicle_state", key);
  };
  if (isText(json::member(vehicleData, "charge_state", "charging_state"), "Charging"))
    report += "현재 충전중입니다.\r\n";

  struct Tyre {
    std::string_view pressureKey, warningKey, name, warning;
  };
  static constexpr std::array<Tyre, 4> tyres{{
      {"tpms_pressure_fl", "tpms_soft_warning_fl", "앞왼", "왼쪽 앞바퀴 공기압 경고, 현재 공기압 : "},
      {"tpms_pressure_fr", "tpms_soft_warning_fr", "앞오",
       "오른쪽 앞바퀴 공기압 경고, 현재 공기압 : "},
      {"tpms_pressure_rl", "tpms_soft_warning_rl", "뒤왼", "왼쪽 뒷바퀴 공기압 경고, 현재 공기압 : "},
      {"tpms_pressure_rr", "tpms_soft_warning_rr", "뒤오",
       "오른쪽 뒷바퀴 공기압 경고, 현재 공기압 : "},
  }};

  report += "공기압 :";
  for (const Tyre& tyre : tyres)
    report += " " + std::string(tyre.name) + " " + psiText(vehicle(tyre.pressureKey));
  report += "\r\n\r\n";
  for (const Tyre& tyre : tyres)
    if (isTrue(vehicle(tyre.warningKey)))
      report += std::string(tyre.warning) + psiText(vehicle(tyre.pressureKey)) + "\r\n";

  report += "현재 배터리는 " +
            json::render(json::member(vehicleData, "charge_state", "battery_level")) +
            "% 입니다\r\n";
  return report;
}

std::optional<Micros> untilTenPm(WallTime now) {
  const LocalTime local = toLocal(now);
  const WallTime target = fromLocal(local.year, local.month, local.day, 22, 0, 0);
  if (now >= target) return std::nullopt;
  return target - now;
}

std::string alarmConfirmation(Micros untilTarget) {
  const HoursMinutes hm = hoursAndMinutes(untilTarget);
  return "10시에 실행되도록 " + std::to_string(hm.hours) + "시간 " + std::to_string(hm.minutes) +
         "분 후에 대기 중입니다.";
}

}  // namespace carwatch
