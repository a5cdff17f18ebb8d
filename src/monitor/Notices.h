#pragma once
// The monitor's texts and time arithmetic, as pure functions: every chat notice, the status
// report, the durations of the sleep and wake notices and the wait until 22:00. The operations of
// `TeslaService` decide when to send; these decide what.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/AlertSet.h"
#include "vehicle/Road.h"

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
// A car that sleeps lightly reads "asleep" yet counts as awake (deep sleep is "offline"). Its
// turn from "asleep" to "online" is no wake to tell, but the car is about to be used as after
// one: the drive and charge window opens.
bool risesFromLightSleep(bool isAwake, std::string_view before, std::string_view state);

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
// Switched off is `power` 0, or parked ("P" or no gear) and charging ("Charging" or
// "Starting"): a charging car reports the charging power as `power` (negative), never 0.
// The locked rule: switched off, no gear, and locked.
bool endsDrive(const Json& reading);
// Standing still: switched off, and in "P" or with no gear, whatever `locked` says.
bool isStanding(const Json& reading);

// Which rule ended a drive. A car parked unlocked, or left in "P", never meets the locked rule;
// without the standing rule its drive would never end, and the readings every few seconds would
// keep it awake (and, on a billed road, cost) for as long as it stood.
enum class DriveEnd { None, Locked, Standing };
inline constexpr Micros standingEndsDrive = std::chrono::minutes(10);
// The readings come on a timer that fires a little late now and then, so a run of readings a
// whole number of periods long can measure a few milliseconds short of it. This much slack keeps
// the end on the reading that completes the 10 minutes, not on the one a period later (75 s on
// the Fleet API).
inline constexpr Micros standingSlack = std::chrono::seconds(1);
struct DriveEndCheck {
  DriveEnd end = DriveEnd::None;
  // When the run of standing readings that this one belongs to was asked for; none when this
  // reading is not standing or the drive has ended.
  std::optional<Clock::time_point> standingSince;
};
// During a drive: `standingSince` as the previous reading left it, `now` when this reading was
// asked for. The locked rule ends a drive at once; standing ends it once the run of standing
// readings spans `standingEndsDrive`.
DriveEndCheck checkDriveEnd(const Json& reading, std::optional<Clock::time_point> standingSince,
                            Clock::time_point now);
// Vehicle-data answers come back in any order, and one asked first may show the car later than
// one asked after it: the service may answer from what it last heard of the car, and a slow
// answer carries what the car said when it was taken, not when it arrived. When the car took a
// reading: its drive_state's `timestamp` (epoch milliseconds), when that is a positive integer.
std::optional<std::int64_t> carTimeMs(const Json& reading);
// The newest vehicle-data answer acted on.
struct ActedOnReading {
  std::uint64_t asked = 0;    // its number in the order of asking
  std::uint64_t askedBy = 0;  // how many readings had been asked when it was acted on
  std::optional<std::int64_t> carMs;  // when the car took it
};
// The answer to reading number `asked`, taken by the car at `carMs`, is older than `last`: it was
// asked before `last`, or it was on its way while `last` was acted on and the car took it
// earlier. Acting on it would undo what `last` said (a drive just ended would start again). An
// answer asked after `last` was acted on is never older by this rule, whatever its time says.
bool olderThanActedOn(std::uint64_t asked, std::optional<std::int64_t> carMs,
                      const ActedOnReading& last);
bool startsCharge(const Json& reading);
bool endsCharge(const Json& reading);

std::string driveStartNotice(const Json& reading);
std::string driveEndNotice(const Json& reading);
std::string chargeStartNotice(const Json& reading);
std::string chargeEndNotice(const Json& reading);

// ---- Reads while the car stays awake ------------------------------------------------------
// A wake opens a window of readings that closes a minute after it (or after a drive's end). A
// car that stays awake past it, to drive again without sleeping between or to charge for hours,
// is read now and then, and a charge at its predicted end. A car needs about 15 quiet minutes to
// fall asleep and every reading restarts that count, so the interval is longer than that: a car
// that wants to sleep still does.

struct AwakeWatch {
  bool online = false;      // the latest state query said "online"
  bool protecting = false;  // 12 V protection is armed: it runs its own wake-ups
  bool windowOpen = false;  // the window reads every few seconds anyway
  // The last reading says "Charging". A charge that stopped short ("Stopped", still plugged in)
  // has no end to wait for, and is read as a parked car is.
  bool charging = false;
  std::optional<Clock::time_point> lastRead;  // the last vehicle-data reading of any kind
  std::optional<double> hoursToFull;          // that reading's time_to_full_charge
};
struct AwakeCadence {
  Micros interval{};         // AWAKE_READ_MINUTES; zero: no reads outside the window at all
  Micros chargeFollowMax{};  // the road's longest wait between readings of a charge
};
// When the next reading is due: nothing while none should come; `now` when one is overdue or
// none has been taken yet. While charging: a minute after the predicted end, never later than
// `chargeFollowMax` (nor the interval) after the last reading.
std::optional<Clock::time_point> nextAwakeRead(const AwakeWatch& watch, const AwakeCadence& cadence,
                                               Clock::time_point now);
// The wait before trying again after a reading of the awake car failed, given the wait before
// this failure (zero after a reading that worked): `first`, then twice the previous each time,
// never more than `most`. A car that answers its state but not its data (a weak signal in a
// garage, a scope missing) would otherwise be asked, and billed, at every state query.
Micros failedReadWait(Micros previous, Micros first, Micros most);
// The longest a charge can last (a slow charger on a large battery takes about two days): a
// charge duration from the car beyond it, or below 0, is taken as this end.
inline constexpr double longestChargeHours = 100;
// A reading's time_to_full_charge in hours, within [0, longestChargeHours], when it has one.
std::optional<double> hoursToFull(const Json& reading);
// The reading's charging_state is "Charging".
bool chargingNow(const Json& reading);

// ---- Alerts beyond the notices (opt-in, by the setting NOTICES) -----------------------------
// Each decision takes what one reading (or one state query) shows and the alert's state as the
// previous one left it, and gives the text to send, if any, and the next state. A value absent
// from a reading (a missing group, null) is no occasion and leaves the state as it was. Every
// occasion is told once: once per parking, warning, version, charge and outage.

template <class State>
struct Alerted {
  std::optional<std::string> text;
  State next;
};

inline constexpr std::string_view unlockedAlert = "차량이 잠기지 않았습니다.";
// At a drive's end (by either rule): unlocked, then the parts left open, as two texts; nothing
// when `driveEnd` is none or `on` lacks `parked`.
std::vector<std::string> parkedAlerts(const AlertSet& on, const Json& reading, DriveEnd driveEnd);

struct TyreAlertState {
  // Per tyre (front left, front right, rear left, rear right): a soft or hard warning flag was
  // on in the last reading that had that tyre's flags.
  std::array<bool, 4> warned{};
  // A warning has been told and its clearing not yet.
  bool told = false;
  bool operator==(const TyreAlertState&) const = default;
};
// A warning on a tyre that had none: the status report's warning line per such tyre, in one
// text; every flag off again after a warning was told: the clearing.
Alerted<TyreAlertState> tyreAlert(const Json& reading, const TyreAlertState& previous);
inline constexpr std::string_view tyresClearedAlert = "공기압 경고가 해제되었습니다.";

// An update offered, downloading or scheduled, with a version other than `toldVersion`; the
// next state is the version told last.
Alerted<std::string> updateAlert(const Json& reading, const std::string& toldVersion);

// While a charge is on (`charging`: the charge notices' state as the reading came), the first
// "Stopped" or "NoPower" below the charge limit; `told` holds until the charge is over.
Alerted<bool> chargeStopAlert(const Json& reading, bool charging, bool told);

// The alerts of one vehicle-data reading that `on` asks for, in the order they are told.
struct ReadingAlertState {
  TyreAlertState tyres;
  std::string updateTold;
  bool chargeStopTold = false;
};
struct ReadingAlerts {
  std::vector<std::string> texts;
  ReadingAlertState next;
};
ReadingAlerts readingAlerts(const AlertSet& on, const Json& reading, bool charging,
                            const ReadingAlertState& previous);

// No state query has worked for `healthOutage`: told once; then the first that works again.
inline constexpr Micros healthOutage = std::chrono::minutes(60);
inline constexpr std::string_view healthLostAlert = "차량 정보를 60분째 가져오지 못하고 있습니다.";
inline constexpr std::string_view healthBackAlert = "차량 정보를 다시 가져오고 있습니다.";
struct HealthAlertState {
  Clock::time_point lastWorked;  // the last query that worked, or the start
  bool told = false;             // the outage has been told and not yet its end
  bool operator==(const HealthAlertState&) const = default;
};
Alerted<HealthAlertState> healthAlert(const AlertSet& on, bool worked, Clock::time_point now,
                                      const HealthAlertState& previous);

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

inline constexpr std::string_view tokenNotSavedNotice =
    "새 리프레시 토큰을 파일에 저장하지 못했습니다. 지금은 계속 동작하지만, 다시 시작하기 전에 "
    "로그를 확인해 주세요.";
// Follows tokenNotSavedNotice once a retry has written the token.
inline constexpr std::string_view tokenSavedNotice =
    "새 리프레시 토큰을 파일에 저장했습니다. 이제 다시 시작해도 됩니다.";

}  // namespace carwatch
