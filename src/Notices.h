#pragma once
// The monitor's texts and time arithmetic, as pure functions: every chat notice, the status
// report, the durations of the sleep and wake notices and the wait until 22:00. The operations of
// `TeslaService` decide when to send; these decide what.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Clock.h"
#include "platform/Json.h"

namespace carwatch {

class PeriodicTimer;

// ---- Durations -----------------------------------------------------------------------------

// Whole units, truncated toward zero: a clock set back gives negative parts (-65 min: -1 h -5 min).
std::int64_t wholeMinutes(Micros d);
struct HoursMinutes {
  std::int64_t hours;
  std::int64_t minutes;  // the whole minutes less 60 × hours
  bool operator==(const HoursMinutes&) const = default;
};
HoursMinutes hoursAndMinutes(Micros d);

// ---- Clock times: plain decimal, no leading zeros -------------------------------------------

std::string hmsText(const LocalTime& t);  // 14:5:2
std::string hmText(const LocalTime& t);   // 14:5

// ---- Battery protection ---------------------------------------------------------------------

// `start` is when protection is due to start (now + 10 minutes).
std::string protectAnnouncement(const LocalTime& start);
std::string keepWakeupAnnouncement(const LocalTime& start, const LocalTime& end);
std::string wakeupLogLine(const LocalTime& now);
inline constexpr std::string_view protectEndNotice = "방전 방지 종료";

// ---- Sleep and wake -------------------------------------------------------------------------

enum class SleepTransition { None, Fall, Wake };
// "offline" after an awake state is a fall; anything else after a non-awake state is a wake.
// A failed query's "" is no reading and never a transition.
SleepTransition sleepTransition(bool isAwake, std::string_view state);

std::string fallLogLine(std::string_view state);
std::string wakeLogLine(std::string_view state);
// `awakeFor` is known once a wake has been timed; without it the notice is the log line.
std::string fallNotice(std::string_view state, std::optional<Micros> awakeFor);
// `sleptFor` is known once a fall has been seen; without it the notice is the log line.
std::string wakeNotice(std::string_view state, std::optional<Micros> sleptFor);

// ---- Drive and charge -----------------------------------------------------------------------

// Each reads `reading` through absent-aware access: a missing group, or one that is not an
// object, reads as all of its values absent.
bool startsDrive(const Json& reading);
bool endsDrive(const Json& reading);
bool startsCharge(const Json& reading);
bool endsCharge(const Json& reading);

std::string driveStartNotice(const Json& reading);
std::string driveEndNotice(const Json& reading);
std::string chargeStartNotice(const Json& reading);
std::string chargeEndNotice(const Json& reading);

// ---- Chat commands --------------------------------------------------------------------------

// "null" for a timer never armed, "true" while active, "false" once cancelled.
std::string timerStatus(const PeriodicTimer* timer);

// What the status report's head shows, read when the product-list state has arrived.
struct StatusHead {
  std::string state;  // "" when reading the product list failed
  std::string waitTimer;
  std::string keepWakeupTimer;
  bool is12VMode = false;
};
// Tyre pressure in bar to whole psi, truncated toward zero; "null" when absent or not a number.
std::string psiText(const Json* bar);
// `vehicleData` is null when the car is not online or its data could not be read.
std::string statusReport(const StatusHead& head, const Json* vehicleData);

// The time from `now` to 22:00:00 local time on now's date; nothing when that is not later.
std::optional<Micros> untilTenPm(WallTime now);
std::string alarmConfirmation(Micros untilTarget);
inline constexpr std::string_view alarmPassedNotice = "저녁 10시가 이미 지났습니다.";
inline constexpr std::string_view alarmNotice = "저녁 10시가 되었습니다! 경부하가 시작됩니다.";
inline constexpr std::string_view wakeupRequestedNotice = "깨우기 요청 완료";

// ---- The owner's tokens and account ----------------------------------------------------------

inline constexpr std::string_view tokenRefusedNotice =
    "토큰 갱신이 거부되었습니다. 리프레시 토큰이 만료되었거나 취소되었으니 새 토큰을 넣고 다시 "
    "시작해 주세요.";
// On the Fleet API a refresh token comes from signing in again.
inline constexpr std::string_view fleetTokenRefusedNotice =
    "토큰 갱신이 거부되었습니다. carwatch login 으로 다시 로그인해 주세요.";
inline constexpr std::string_view tokenNotSavedNotice =
    "새 리프레시 토큰을 파일에 저장하지 못했습니다. 지금은 계속 동작하지만, 다시 시작하기 전에 "
    "로그를 확인해 주세요.";
// Follows tokenNotSavedNotice once a retry has written the token.
inline constexpr std::string_view tokenSavedNotice =
    "새 리프레시 토큰을 파일에 저장했습니다. 이제 다시 시작해도 됩니다.";

}  // namespace carwatch
