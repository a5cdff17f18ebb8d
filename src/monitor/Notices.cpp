#include "monitor/Notices.h"

#include <algorithm>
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

bool risesFromLightSleep(bool isAwake, std::string_view before, std::string_view state) {
  return isAwake && before == "asleep" && state == "online";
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

bool isBoolean(const Json* value) { return value && value->is_boolean(); }

// The tyres in the order the status report lists them, with the keys of their values.
struct Tyre {
  std::string_view pressureKey, softWarningKey, hardWarningKey, name, warning;
};
constexpr std::array<Tyre, 4> tyres{{
    {"tpms_pressure_fl", "tpms_soft_warning_fl", "tpms_hard_warning_fl", "앞왼",
     "왼쪽 앞바퀴 공기압 경고, 현재 공기압 : "},
    {"tpms_pressure_fr", "tpms_soft_warning_fr", "tpms_hard_warning_fr", "앞오",
     "오른쪽 앞바퀴 공기압 경고, 현재 공기압 : "},
    {"tpms_pressure_rl", "tpms_soft_warning_rl", "tpms_hard_warning_rl", "뒤왼",
     "왼쪽 뒷바퀴 공기압 경고, 현재 공기압 : "},
    {"tpms_pressure_rr", "tpms_soft_warning_rr", "tpms_hard_warning_rr", "뒤오",
     "오른쪽 뒷바퀴 공기압 경고, 현재 공기압 : "},
}};

std::string tyreWarningLine(const Json& reading, const Tyre& tyre) {
  return std::string(tyre.warning) +
         psiText(json::member(&reading, "vehicle_state", tyre.pressureKey));
}

}  // namespace

bool startsDrive(const Json& reading) { return isText(shiftState(reading), "D"); }

namespace {

// Parked ("P" or no gear) and charging ("Charging" or "Starting"): such a car reports the
// charging power as `power` (negative), never 0, yet stands as still as a switched-off one.
bool isParkedCharging(const Json& reading) {
  const Json* gear = shiftState(reading);
  const Json* charge = chargingState(reading);
  return (!gear || isText(gear, "P")) &&
         (isText(charge, "Charging") || isText(charge, "Starting"));
}

// `power` 0, or parked and charging.
bool isSwitchedOff(const Json& reading) {
  return isZero(json::member(&reading, "drive_state", "power")) || isParkedCharging(reading);
}

}  // namespace

bool endsDrive(const Json& reading) {
  return isSwitchedOff(reading) && !shiftState(reading) &&
         isTrue(json::member(&reading, "vehicle_state", "locked"));
}

bool isStanding(const Json& reading) {
  const Json* gear = shiftState(reading);
  return isSwitchedOff(reading) && (!gear || isText(gear, "P"));
}

DriveEndCheck checkDriveEnd(const Json& reading, std::optional<Clock::time_point> standingSince,
                            Clock::time_point now) {
  if (endsDrive(reading)) return {DriveEnd::Locked, std::nullopt};
  if (!isStanding(reading)) return {DriveEnd::None, std::nullopt};
  const Clock::time_point since = standingSince.value_or(now);
  if (now - since >= standingEndsDrive - standingSlack)
    return {DriveEnd::Standing, std::nullopt};
  return {DriveEnd::None, since};
}

std::optional<std::int64_t> carTimeMs(const Json& reading) {
  const Json* t = json::member(&reading, "drive_state", "timestamp");
  if (!t || !t->is_number_integer()) return std::nullopt;
  if (t->is_number_unsigned()) {
    const auto v = t->get<std::uint64_t>();
    if (v == 0 || v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  const auto v = t->get<std::int64_t>();
  if (v <= 0) return std::nullopt;
  return v;
}

bool olderThanActedOn(std::uint64_t asked, std::optional<std::int64_t> carMs,
                      const ActedOnReading& last) {
  if (asked < last.asked) return true;
  return asked <= last.askedBy && carMs && last.carMs && *carMs < *last.carMs;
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

// ---- Alerts ---------------------------------------------------------------------------------

namespace {

// Closed reads as 0 or false; the cached form of the data gives booleans, the live one numbers
// (a window 1 when vented, 2 when open). Any other kind is no reading of the part.
bool isOpen(const Json* value) {
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  return value->is_number() && value->get<double>() != 0.0;
}

struct Part {
  std::string_view key, name;
};
constexpr std::array<Part, 10> parts{{
    {"df", "운전석 문"},
    {"dr", "운전석 뒷문"},
    {"pf", "조수석 문"},
    {"pr", "조수석 뒷문"},
    {"fd_window", "운전석 창문"},
    {"rd_window", "운전석 뒷창문"},
    {"fp_window", "조수석 창문"},
    {"rp_window", "조수석 뒷창문"},
    {"ft", "프렁크"},
    {"rt", "트렁크"},
}};

constexpr std::array<std::string_view, 4> updateOffered{"available", "downloading_wifi_wait",
                                                        "downloading", "scheduled"};

bool isNumber(const Json* value) { return value && value->is_number(); }

}  // namespace

std::vector<std::string> parkedAlerts(const AlertSet& on, const Json& reading,
                                      DriveEnd driveEnd) {
  std::vector<std::string> texts;
  if (!on.parked || driveEnd == DriveEnd::None) return texts;
  const Json* locked = json::member(&reading, "vehicle_state", "locked");
  if (isBoolean(locked) && !locked->get<bool>()) texts.emplace_back(unlockedAlert);
  std::string open;
  for (const Part& part : parts)
    if (isOpen(json::member(&reading, "vehicle_state", part.key)))
      open += (open.empty() ? "" : ", ") + std::string(part.name);
  if (!open.empty()) texts.push_back("열려 있습니다: " + open);
  return texts;
}

Alerted<TyreAlertState> tyreAlert(const Json& reading, const TyreAlertState& previous) {
  TyreAlertState next = previous;
  bool flagsSeen = false;
  std::string lines;
  for (std::size_t i = 0; i < tyres.size(); ++i) {
    const Json* soft = json::member(&reading, "vehicle_state", tyres[i].softWarningKey);
    const Json* hard = json::member(&reading, "vehicle_state", tyres[i].hardWarningKey);
    if (!isBoolean(soft) && !isBoolean(hard)) continue;
    flagsSeen = true;
    next.warned[i] = isTrue(soft) || isTrue(hard);
    if (next.warned[i] && !previous.warned[i])
      lines += (lines.empty() ? "" : "\r\n") + tyreWarningLine(reading, tyres[i]);
  }
  if (!lines.empty()) {
    next.told = true;
    return {std::move(lines), next};
  }
  const bool anyWarned = std::find(next.warned.begin(), next.warned.end(), true) !=
                         next.warned.end();
  if (flagsSeen && previous.told && !anyWarned) {
    next.told = false;
    return {std::string(tyresClearedAlert), next};
  }
  return {std::nullopt, next};
}

Alerted<std::string> updateAlert(const Json& reading, const std::string& toldVersion) {
  const Json* update = json::member(&reading, "vehicle_state", "software_update");
  const Json* status = json::member(update, "status");
  const Json* version = json::member(update, "version");
  const bool offered = status && status->is_string() &&
                       std::find(updateOffered.begin(), updateOffered.end(),
                                 status->get_ref<const std::string&>()) != updateOffered.end();
  // With no update the version reads " " or "": no version to tell.
  if (!offered || !version || !version->is_string()) return {std::nullopt, toldVersion};
  const std::string& text = version->get_ref<const std::string&>();
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {std::nullopt, toldVersion};
  const std::string trimmed = text.substr(first, text.find_last_not_of(' ') - first + 1);
  if (trimmed == toldVersion) return {std::nullopt, toldVersion};
  return {"소프트웨어 업데이트가 있습니다. " + trimmed, trimmed};
}

Alerted<bool> chargeStopAlert(const Json& reading, bool charging, bool told) {
  if (!charging) return {std::nullopt, false};
  if (told) return {std::nullopt, true};
  const Json* state = chargingState(reading);
  const Json* battery = json::member(&reading, "charge_state", "battery_level");
  const Json* limit = json::member(&reading, "charge_state", "charge_limit_soc");
  const bool stopped = isText(state, "Stopped") || isText(state, "NoPower");
  if (!stopped || !isNumber(battery) || !isNumber(limit) ||
      !(battery->get<double>() < limit->get<double>()))
    return {std::nullopt, false};
  return {"충전이 중단되었습니다.\r\n현재 배터리는 " + level(reading) + "% 입니다.", true};
}

ReadingAlerts readingAlerts(const AlertSet& on, const Json& reading, bool charging,
                            const ReadingAlertState& previous) {
  ReadingAlerts out{{}, previous};
  const auto take = [&out](auto alerted, auto& state) {
    state = std::move(alerted.next);
    if (alerted.text) out.texts.push_back(std::move(*alerted.text));
  };
  if (on.tyres) take(tyreAlert(reading, previous.tyres), out.next.tyres);
  if (on.update) take(updateAlert(reading, previous.updateTold), out.next.updateTold);
  if (on.charging)
    take(chargeStopAlert(reading, charging, previous.chargeStopTold), out.next.chargeStopTold);
  return out;
}

Alerted<HealthAlertState> healthAlert(const AlertSet& on, bool worked, Clock::time_point now,
                                      const HealthAlertState& previous) {
  if (!on.health) return {std::nullopt, previous};
  if (worked)
    return {previous.told ? std::optional<std::string>(healthBackAlert) : std::nullopt,
            {now, false}};
  if (!previous.told && now - previous.lastWorked >= healthOutage)
    return {std::string(healthLostAlert), {previous.lastWorked, true}};
  return {std::nullopt, previous};
}

std::string timerStatus(const PeriodicTimer* timer) {
  if (!timer) return "null";
  return timer->isActive() ? "true" : "false";
}

std::string psiText(const Json* bar) {
  if (!bar || !bar->is_number()) return "null";
  // Beyond the 64-bit range no tyre reading makes sense.
  const auto psi = json::wholeNumber(bar->get<double>() * 14.5);
  return psi ? std::to_string(*psi) : "null";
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

  report += "공기압 :";
  for (const Tyre& tyre : tyres)
    report += " " + std::string(tyre.name) + " " + psiText(vehicle(tyre.pressureKey));
  report += "\r\n\r\n";
  for (const Tyre& tyre : tyres)
    if (isTrue(vehicle(tyre.softWarningKey))) report += tyreWarningLine(*vehicleData, tyre) + "\r\n";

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

std::optional<Clock::time_point> nextAwakeRead(const AwakeWatch& watch, const AwakeCadence& cadence,
                                               Clock::time_point now) {
  if (cadence.interval <= Micros::zero()) return std::nullopt;
  if (!watch.online || watch.protecting || watch.windowOpen) return std::nullopt;
  if (!watch.lastRead) return now;
  Micros wait = cadence.interval;
  if (watch.charging) {
    wait = std::min(wait, cadence.chargeFollowMax);
    // The car's own estimate, plus a minute for it to settle on "Complete"; a charge said to be
    // done already is looked at again a minute on, not at once, so a stale estimate cannot make
    // a reading every tick.
    const Micros predicted = std::chrono::minutes(1) + std::chrono::duration_cast<Micros>(
        std::chrono::duration<double, std::ratio<3600>>(
            std::clamp(watch.hoursToFull.value_or(24.0), 0.0, 24.0)));
    wait = std::min(wait, predicted);
  }
  return std::max(now, *watch.lastRead + wait);
}

Micros failedReadWait(Micros previous, Micros first, Micros most) {
  if (previous <= Micros::zero()) return std::min(first, most);
  return previous >= most / 2 ? most : std::max(2 * previous, first);
}

std::optional<double> hoursToFull(const Json& reading) {
  return json::numberWithin(json::member(&reading, "charge_state", "time_to_full_charge"), 0.0,
                            longestChargeHours);
}

bool chargingNow(const Json& reading) {
  const Json* state = json::member(&reading, "charge_state", "charging_state");
  return state && state->is_string() && *state == "Charging";
}

}  // namespace carwatch
