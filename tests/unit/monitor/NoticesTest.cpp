// The monitor's texts and arithmetic, as tables.

#include "monitor/Notices.h"
#include "support/ExampleReading.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace carwatch {
namespace {

using namespace std::chrono_literals;
using test::exampleVehicleData;

Json parse(const char* text) { return Json::parse(text); }

TEST(DurationTest, WholeUnitsTruncateTowardZero) {
  struct Case {
    Micros d;
    std::int64_t minutes;
    HoursMinutes hm;
  };
  const Case cases[] = {
      {2h + 15min + 59s, 135, {2, 15}},
      {59min + 59s, 59, {0, 59}},
      {1h, 60, {1, 0}},
      {30s, 0, {0, 0}},
      {Micros(0), 0, {0, 0}},
      {25h + 3min, 1503, {25, 3}},
      {1h - 1us, 59, {0, 59}},
      // A clock set back: toward zero, not toward minus infinity.
      {-5min, -5, {0, -5}},
      {-65min, -65, {-1, -5}},
      {-30s, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.count());
    EXPECT_EQ(wholeMinutes(c.d), c.minutes);
    EXPECT_EQ(hoursAndMinutes(c.d), c.hm);
  }
}

TEST(SleepNoticeTest, TransitionFromStateAndReading) {
  struct Case {
    bool isAwake;
    const char* state;
    SleepTransition expected;
  };
  const Case cases[] = {
      {false, "offline", SleepTransition::None}, {true, "offline", SleepTransition::Fall},
      {false, "online", SleepTransition::Wake},  {true, "online", SleepTransition::None},
      {false, "asleep", SleepTransition::Wake},  {false, "", SleepTransition::None},
      {true, "", SleepTransition::None},         {true, "Offline", SleepTransition::None},
      {false, "offline ", SleepTransition::Wake},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.isAwake ? " awake" : " not awake"));
    EXPECT_EQ(sleepTransition(c.isAwake, c.state), c.expected);
  }
}

// Only "asleep" turning "online" in a car that counts as awake rises from a light sleep.
TEST(SleepNoticeTest, RiseFromLightSleep) {
  struct Case {
    bool isAwake;
    const char* before;
    const char* state;
    bool rises;
  };
  const Case cases[] = {
      {true, "asleep", "online", true},    {false, "asleep", "online", false},
      {true, "online", "online", false},   {true, "asleep", "asleep", false},
      {true, "offline", "online", false},  {true, "", "online", false},
      {true, "asleep", "offline", false},  {true, "asleep", "", false},
      {true, "Asleep", "online", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " -> " + c.state + (c.isAwake ? " awake" : ""));
    EXPECT_EQ(risesFromLightSleep(c.isAwake, c.before, c.state), c.rises);
  }
}

TEST(SleepNoticeTest, Texts) {
  struct Case {
    std::string actual;
    std::string expected;
  };
  const Case cases[] = {
      {fallNotice("offline", std::nullopt), "offline 딥슬립 상태로 바뀌었습니다."},
      {fallNotice("offline", 2h + 15min + 59s), "135분 만에 딥슬립 상태로 바뀌었습니다. offline"},
      {fallNotice("offline", 20s), "0분 만에 딥슬립 상태로 바뀌었습니다. offline"},
      {fallNotice("offline", -5min), "-5분 만에 딥슬립 상태로 바뀌었습니다. offline"},
      {wakeNotice("online", std::nullopt), "online 딥슬립 상태에서 깨어났습니다."},
      {wakeNotice("", std::nullopt), " 딥슬립 상태에서 깨어났습니다."},
      {wakeNotice("online", 2h + 15min), "2시간 15분 만에 딥슬립 상태에서 깨어났습니다. "},
      {wakeNotice("", 25h + 3min), "25시간 3분 만에 딥슬립 상태에서 깨어났습니다. "},
      {wakeNotice("online", -65min), "-1시간 -5분 만에 딥슬립 상태에서 깨어났습니다. "},
      {fallLogLine("offline"), "offline 딥슬립 상태로 바뀌었습니다."},
      {wakeLogLine(""), " 딥슬립 상태에서 깨어났습니다."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(ProtectNoticeTest, ClockTimesWithoutLeadingZeros) {
  struct Case {
    std::string actual;
    std::string expected;
  };
  const Case cases[] = {
      {protectAnnouncement({2024, 5, 11, 0, 5, 0}), "10분 뒤에 방전방지를 시작합니다. (0:5:0)"},
      {protectAnnouncement({2024, 5, 10, 14, 5, 2}), "10분 뒤에 방전방지를 시작합니다. (14:5:2)"},
      {keepWakeupAnnouncement({2024, 5, 10, 9, 3, 40}, {2024, 5, 10, 9, 6, 40}),
       "3분동안 방전방지를 시작합니다 (9:3 ~ 9:6)"},
      {keepWakeupAnnouncement({2024, 5, 10, 23, 58, 0}, {2024, 5, 11, 0, 1, 0}),
       "3분동안 방전방지를 시작합니다 (23:58 ~ 0:1)"},
      {wakeupLogLine({2024, 5, 10, 9, 4, 0}), "깨우기 시간: 9:4:0"},
      {wakeupLogLine({2024, 5, 10, 10, 10, 10}), "깨우기 시간: 10:10:10"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(DriveRuleTest, ReadingsToTransitions) {
  struct Case {
    const char* name;
    const char* reading;
    bool startsDrive, endsDrive, startsCharge, endsCharge;
  };
  const Case cases[] = {
      {"D gear", R"({"drive_state":{"shift_state":"D"}})", true, false, false, false},
      {"R gear", R"({"drive_state":{"shift_state":"R"}})", false, false, false, false},
      {"lower-case d", R"({"drive_state":{"shift_state":"d"}})", false, false, false, false},
      {"parked and locked",
       R"({"drive_state":{"shift_state":null,"power":0},"vehicle_state":{"locked":true}})", false,
       true, false, false},
      {"power real 0.0",
       R"({"drive_state":{"power":0.0},"vehicle_state":{"locked":true}})", false, true, false,
       false},
      {"power -0.0", R"({"drive_state":{"power":-0.0},"vehicle_state":{"locked":true}})", false,
       true, false, false},
      {"gear P", R"({"drive_state":{"shift_state":"P","power":0},"vehicle_state":{"locked":true}})",
       false, false, false, false},
      {"unlocked", R"({"drive_state":{"power":0},"vehicle_state":{"locked":false}})", false,
       false, false, false},
      {"locked absent", R"({"drive_state":{"power":0},"vehicle_state":{}})", false, false, false,
       false},
      {"locked as text", R"({"drive_state":{"power":0},"vehicle_state":{"locked":"true"}})", false,
       false, false, false},
      {"power absent", R"({"drive_state":{},"vehicle_state":{"locked":true}})", false, false, false,
       false},
      {"power as text", R"({"drive_state":{"power":"0"},"vehicle_state":{"locked":true}})", false,
       false, false, false},
      {"power 0.5", R"({"drive_state":{"power":0.5},"vehicle_state":{"locked":true}})", false,
       false, false, false},
      {"power -3", R"({"drive_state":{"power":-3},"vehicle_state":{"locked":true}})", false, false,
       false, false},
      {"no vehicle_state", R"({"drive_state":{"power":0}})", false, false, false, false},
      // Parked at a charger the power is the charging power: switched off all the same.
      {"charging, no gear, locked",
       R"({"drive_state":{"shift_state":null,"power":-11},"vehicle_state":{"locked":true},
           "charge_state":{"charging_state":"Charging"}})",
       false, true, true, false},
      {"starting, gear absent, locked",
       R"({"drive_state":{"power":-1},"vehicle_state":{"locked":true},
           "charge_state":{"charging_state":"Starting"}})",
       false, true, false, false},
      {"charging in P, locked",
       R"({"drive_state":{"shift_state":"P","power":-11},"vehicle_state":{"locked":true},
           "charge_state":{"charging_state":"Charging"}})",
       false, false, true, false},
      {"charging, unlocked",
       R"({"drive_state":{"power":-11},"vehicle_state":{"locked":false},
           "charge_state":{"charging_state":"Charging"}})",
       false, false, true, false},
      {"stopped, power -3, locked",
       R"({"drive_state":{"power":-3},"vehicle_state":{"locked":true},
           "charge_state":{"charging_state":"Stopped"}})",
       false, false, false, false},
      {"charging in D", R"({"drive_state":{"shift_state":"D","power":-11},
           "vehicle_state":{"locked":true},"charge_state":{"charging_state":"Charging"}})",
       true, false, true, false},
      {"drive_state not an object", R"({"drive_state":5,"vehicle_state":{"locked":true}})", false,
       false, false, false},
      {"Charging", R"({"charge_state":{"charging_state":"Charging"}})", false, false, true, false},
      {"Complete", R"({"charge_state":{"charging_state":"Complete"}})", false, false, false, true},
      {"Disconnected", R"({"charge_state":{"charging_state":"Disconnected"}})", false, false,
       false, true},
      {"Stopped", R"({"charge_state":{"charging_state":"Stopped"}})", false, false, false, false},
      {"charging lower-case", R"({"charge_state":{"charging_state":"charging"}})", false, false,
       false, false},
      {"charging_state null", R"({"charge_state":{"charging_state":null}})", false, false, false,
       false},
      {"charge_state an array", R"({"charge_state":["Charging"]})", false, false, false, false},
      {"empty reading", R"({})", false, false, false, false},
      {"not an object", R"([1,2])", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json reading = parse(c.reading);
    EXPECT_EQ(startsDrive(reading), c.startsDrive);
    EXPECT_EQ(endsDrive(reading), c.endsDrive);
    EXPECT_EQ(startsCharge(reading), c.startsCharge);
    EXPECT_EQ(endsCharge(reading), c.endsCharge);
  }
}

// A drive's end over a run of readings 5 seconds apart: the locked rule at once, standing still
// (power 0, no gear or "P", locked or not) once the run spans 10 minutes; anything else starts the
// run over.
TEST(DriveRuleTest, DriveEndsLockedAtOnceOrAfterTenMinutesStanding) {
  const char* locked =
      R"({"drive_state":{"shift_state":null,"power":0},"vehicle_state":{"locked":true}})";
  const char* unlocked =
      R"({"drive_state":{"shift_state":null,"power":0},"vehicle_state":{"locked":false}})";
  const char* inP =
      R"({"drive_state":{"shift_state":"P","power":0},"vehicle_state":{"locked":true}})";
  const char* pNoLock = R"({"drive_state":{"shift_state":"P","power":0.0}})";
  const char* reverse = R"({"drive_state":{"shift_state":"R","power":0}})";
  const char* drawing = R"({"drive_state":{"shift_state":"P","power":2}})";
  const char* noPower = R"({"drive_state":{"shift_state":"P"}})";
  const char* emptyGear = R"({"drive_state":{"shift_state":"","power":0}})";
  const char* chargingLocked = R"({"drive_state":{"shift_state":null,"power":-11},
      "vehicle_state":{"locked":true},"charge_state":{"charging_state":"Charging"}})";
  const char* chargingInP = R"({"drive_state":{"shift_state":"P","power":-11},
      "vehicle_state":{"locked":false},"charge_state":{"charging_state":"Charging"}})";
  const char* startingNoGear = R"({"drive_state":{"power":-2},
      "charge_state":{"charging_state":"Starting"}})";
  const char* stoppedInP = R"({"drive_state":{"shift_state":"P","power":-2},
      "charge_state":{"charging_state":"Stopped"}})";
  const char* chargingInR = R"({"drive_state":{"shift_state":"R","power":-11},
      "charge_state":{"charging_state":"Charging"}})";
  struct Case {
    const char* name;
    std::vector<const char*> readings;
    DriveEnd end;  // of the last reading; every reading before it ends nothing
  };
  const std::vector<const char*> standing120(120, unlocked);
  auto then = [](std::vector<const char*> v, const std::vector<const char*>& more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  const Case cases[] = {
      {"locked ends at once", {locked}, DriveEnd::Locked},
      {"locked ends a standing run at once", {unlocked, inP, locked}, DriveEnd::Locked},
      {"unlocked: 9 min 55 s is not enough", standing120, DriveEnd::None},
      {"unlocked: 10 minutes", then(standing120, {unlocked}), DriveEnd::Standing},
      {"P and locked: 10 minutes", std::vector<const char*>(121, inP), DriveEnd::Standing},
      {"P without locked, mixed with no gear", then(std::vector<const char*>(60, pNoLock),
                                                    std::vector<const char*>(61, unlocked)),
       DriveEnd::Standing},
      {"reverse starts it over", then(standing120, {reverse, unlocked}), DriveEnd::None},
      {"power starts it over", then(standing120, {drawing, unlocked}), DriveEnd::None},
      {"absent power starts it over", then(standing120, {noPower, unlocked}), DriveEnd::None},
      {"an empty gear is not P", then(standing120, {emptyGear, unlocked}), DriveEnd::None},
      {"10 minutes after the start over", then(then(standing120, {reverse}), standing120),
       DriveEnd::None},
      {"plugged in and locked ends at once", {chargingLocked}, DriveEnd::Locked},
      {"charging in P: 10 minutes", std::vector<const char*>(121, chargingInP),
       DriveEnd::Standing},
      {"starting then charging: 10 minutes",
       then(std::vector<const char*>(60, startingNoGear), std::vector<const char*>(61, chargingInP)),
       DriveEnd::Standing},
      {"a stopped charge draws no charging power", std::vector<const char*>(121, stoppedInP),
       DriveEnd::None},
      {"charging in R starts it over", then(standing120, {chargingInR, unlocked}),
       DriveEnd::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Clock::time_point> since;
    Clock::time_point now{};
    DriveEnd end = DriveEnd::None;
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
      const DriveEndCheck check = checkDriveEnd(parse(c.readings[i]), since, now);
      if (i + 1 < c.readings.size()) {
        ASSERT_EQ(check.end, DriveEnd::None) << "reading " << i;
      }
      end = check.end;
      since = check.standingSince;
      now += 5s;
    }
    EXPECT_EQ(end, c.end);
    if (end != DriveEnd::None) {
      EXPECT_FALSE(since);
    }
  }
  // A timer that fired a few milliseconds late on the first standing reading still ends the
  // drive on the reading that completes the 10 minutes.
  const Json unlockedReading = parse(unlocked);
  const Clock::time_point first{10ms};
  EXPECT_EQ(checkDriveEnd(unlockedReading, first, Clock::time_point(10min)).end,
            DriveEnd::Standing);
  EXPECT_EQ(checkDriveEnd(unlockedReading, first, Clock::time_point(10min - 2s)).end,
            DriveEnd::None);
}

// When the car took a reading: drive_state's integer `timestamp`, nothing for anything else.
TEST(ReadingOrderTest, CarTimeFromTheDriveState) {
  struct Case {
    const char* reading;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {R"({"drive_state":{"shift_state":"D","timestamp":1766131313000}})", 1766131313000},
      {R"({"drive_state":{"timestamp":9223372036854775807}})", INT64_MAX},
      {R"({"drive_state":{"shift_state":"D"},"charge_state":{"timestamp":1766131313000}})",
       std::nullopt},
      {R"({"drive_state":{"timestamp":1766131313000.5}})", std::nullopt},
      {R"({"drive_state":{"timestamp":"1766131313000"}})", std::nullopt},
      {R"({"drive_state":{"timestamp":null}})", std::nullopt},
      {R"({"drive_state":{"timestamp":0}})", std::nullopt},
      {R"({"drive_state":{"timestamp":-5}})", std::nullopt},
      {R"({"drive_state":{"timestamp":18446744073709551615}})", std::nullopt},
      {R"({"drive_state":[1766131313000]})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reading);
    EXPECT_EQ(carTimeMs(parse(c.reading)), c.ms);
  }
}

// Answers in the order they come back, each with its number in the order of asking, the car's
// time in it and how many had been asked when it came: which are acted on. Answers in flight
// together are ordered by the car's time where both have one, by the order of asking otherwise;
// an answer asked after the one acted on came back is acted on whatever its time says.
TEST(ReadingOrderTest, AnAnswerOlderThanTheOneActedOnIsLeftAlone) {
  struct Answer {
    std::uint64_t asked;
    std::optional<std::int64_t> carMs;
    std::uint64_t askedBy;  // readings asked when it came back
    bool actedOn;
  };
  struct Case {
    const char* name;
    std::vector<Answer> answers;
  };
  const std::optional<std::int64_t> none;
  const Case cases[] = {
      {"one after the other", {{1, 1000, 1, true}, {2, 6000, 2, true}, {3, 11000, 3, true}}},
      {"asked first, back last", {{2, 6000, 2, true}, {1, 1000, 2, false}}},
      {"asked first, back last, without times", {{2, none, 2, true}, {1, none, 2, false}}},
      {"asked first, back last, taken later: still the older asking",
       {{2, 6000, 2, true}, {1, 7000, 2, false}}},
      {"asked first and back first, but taken after the one asked next",
       {{1, 7000, 2, true}, {2, 6000, 2, false}}},
      {"three in flight, the middle taken last",
       {{1, 5000, 3, true}, {2, 9000, 3, true}, {3, 8000, 3, false}}},
      {"taken at the same time", {{1, 7000, 2, true}, {2, 7000, 2, true}}},
      {"in flight together, one without a time", {{1, 7000, 2, true}, {2, none, 2, true}}},
      {"in flight together, the first without a time", {{1, none, 2, true}, {2, 6000, 2, true}}},
      {"asked after the last came back: a car clock set back does not matter",
       {{1, 9000000000000, 1, true}, {2, 6000, 2, true}, {3, 1000, 3, true}}},
      {"the order of asking holds after a left-alone answer",
       {{1, 7000, 3, true}, {2, 6000, 3, false}, {3, 8000, 3, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActedOnReading last;
    for (const Answer& a : c.answers) {
      SCOPED_TRACE(a.asked);
      const bool older = olderThanActedOn(a.asked, a.carMs, last);
      EXPECT_EQ(!older, a.actedOn);
      if (!older) last = {.asked = a.asked, .askedBy = a.askedBy, .carMs = a.carMs};
    }
  }
}

TEST(DriveNoticeTest, ValuesAsTheReadingHoldsThem) {
  struct Case {
    const char* chargeState;
    const char* driveStart;
    const char* chargeStart;
    const char* chargeEnd;
  };
  const Case cases[] = {
      {R"({"battery_level":80,"charge_energy_added":12.0})",
       "운행이 시작 되었습니다.\r\n현재 배터리는 80% 입니다.",
       "충전 시작.\r\n현재 배터리는 80% 입니다. \r\n ",
       "충전 종료.\r\n현재 배터리는 80% 입니다. 이번 충전량은 12.0kWh"},
      {R"({"battery_level":79.5,"charge_energy_added":12.34})",
       "운행이 시작 되었습니다.\r\n현재 배터리는 79.5% 입니다.",
       "충전 시작.\r\n현재 배터리는 79.5% 입니다. \r\n ",
       "충전 종료.\r\n현재 배터리는 79.5% 입니다. 이번 충전량은 12.34kWh"},
      {R"({"battery_level":null,"charge_energy_added":0})",
       "운행이 시작 되었습니다.\r\n현재 배터리는 null% 입니다.",
       "충전 시작.\r\n현재 배터리는 null% 입니다. \r\n ",
       "충전 종료.\r\n현재 배터리는 null% 입니다. 이번 충전량은 0kWh"},
      {R"({})", "운행이 시작 되었습니다.\r\n현재 배터리는 null% 입니다.",
       "충전 시작.\r\n현재 배터리는 null% 입니다. \r\n ",
       "충전 종료.\r\n현재 배터리는 null% 입니다. 이번 충전량은 nullkWh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chargeState);
    Json reading = Json::object();
    reading["charge_state"] = parse(c.chargeState);
    EXPECT_EQ(driveStartNotice(reading), c.driveStart);
    EXPECT_EQ(chargeStartNotice(reading), c.chargeStart);
    EXPECT_EQ(chargeEndNotice(reading), c.chargeEnd);
  }
  EXPECT_EQ(driveEndNotice(parse(R"({"charge_state":{"battery_level":64}})")),
            "운행이 종료 되었습니다.\r\n현재 배터리는 64% 입니다.");
  // A reading without the group at all reads as its values absent.
  EXPECT_EQ(driveEndNotice(parse(R"({"drive_state":{}})")),
            "운행이 종료 되었습니다.\r\n현재 배터리는 null% 입니다.");
}

// ---- Alerts ----------------------------------------------------------------------------------

AlertSet allAlerts() {
  AlertSet set;
  for (const auto& entry : alertNames) set.*entry.second = true;
  return set;
}

TEST(ParkedAlertTest, AtADriveEndUnlockedAndOpenParts) {
  struct Case {
    const char* name;
    const char* vehicleState;
    DriveEnd end;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"locked and closed", R"({"locked":true,"df":0,"ft":0,"fd_window":0})", DriveEnd::Locked,
       {}},
      {"unlocked, standing", R"({"locked":false,"df":0})", DriveEnd::Standing,
       {"차량이 잠기지 않았습니다."}},
      {"no drive end", R"({"locked":false,"df":1})", DriveEnd::None, {}},
      {"every part open, in order, any non-zero number",
       R"({"locked":true,"rt":1,"ft":3,"rp_window":2,"fp_window":1,"rd_window":-1,
           "fd_window":0.5,"pr":1,"pf":1,"dr":7,"df":1})",
       DriveEnd::Locked,
       {"열려 있습니다: 운전석 문, 운전석 뒷문, 조수석 문, 조수석 뒷문, 운전석 창문, 운전석 뒷창문, "
        "조수석 창문, 조수석 뒷창문, 프렁크, 트렁크"}},
      {"booleans, as the cached form gives them", R"({"locked":false,"df":false,"pf":true})",
       DriveEnd::Standing, {"차량이 잠기지 않았습니다.", "열려 있습니다: 조수석 문"}},
      {"absent, null and other kinds are no occasion",
       R"({"locked":null,"df":null,"dr":"1","pf":[1],"fd_window":null})", DriveEnd::Standing, {}},
      {"a trunk open on a locked car", R"({"locked":true,"rt":1})", DriveEnd::Locked,
       {"열려 있습니다: 트렁크"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json reading = Json::object();
    reading["vehicle_state"] = parse(c.vehicleState);
    EXPECT_EQ(parkedAlerts(allAlerts(), reading, c.end), c.texts);
    EXPECT_TRUE(parkedAlerts(AlertSet{}, reading, c.end).empty());
  }
  EXPECT_TRUE(parkedAlerts(allAlerts(), parse("{}"), DriveEnd::Standing).empty());
}

// A conversation of readings with the tyre alert: each reading, and the text it gives.
TEST(TyreAlertTest, ANewWarningOnceAndItsClearingOnce) {
  struct Step {
    const char* name;
    const char* vehicleState;
    std::optional<std::string> text;
  };
  const char* none = R"({"tpms_soft_warning_fl":false,"tpms_soft_warning_fr":false,
      "tpms_soft_warning_rl":false,"tpms_soft_warning_rr":false,"tpms_hard_warning_fl":false,
      "tpms_hard_warning_fr":false,"tpms_hard_warning_rl":false,"tpms_hard_warning_rr":false})";
  const Step steps[] = {
      {"no warnings", none, std::nullopt},
      {"rear left soft", R"({"tpms_soft_warning_rl":true,"tpms_pressure_rl":2.875})",
       "왼쪽 뒷바퀴 공기압 경고, 현재 공기압 : 41"},
      {"still on", R"({"tpms_soft_warning_rl":true,"tpms_pressure_rl":2.8})", std::nullopt},
      {"no flags at all: no occasion", R"({"tpms_pressure_rl":2.8})", std::nullopt},
      {"flags null: no occasion", R"({"tpms_soft_warning_rl":null})", std::nullopt},
      {"two more, one hard; pressure unknown",
       R"({"tpms_soft_warning_rl":true,"tpms_soft_warning_fl":true,"tpms_pressure_fl":2.0,
           "tpms_hard_warning_rr":true})",
       "왼쪽 앞바퀴 공기압 경고, 현재 공기압 : 29\r\n오른쪽 뒷바퀴 공기압 경고, 현재 공기압 : null"},
      {"one clears, two stay", R"({"tpms_soft_warning_rl":false})", std::nullopt},
      {"the rest clear", none, "공기압 경고가 해제되었습니다."},
      {"still clear", none, std::nullopt},
      {"a warning again is a new occasion", R"({"tpms_hard_warning_fr":true})",
       "오른쪽 앞바퀴 공기압 경고, 현재 공기압 : null"},
  };
  TyreAlertState state;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Json reading = Json::object();
    reading["vehicle_state"] = parse(step.vehicleState);
    const Alerted<TyreAlertState> alerted = tyreAlert(reading, state);
    EXPECT_EQ(alerted.text, step.text);
    state = alerted.next;
  }
  // A warning standing at the first reading (after a restart) is told.
  EXPECT_EQ(tyreAlert(parse(exampleVehicleData), {}).text,
            "왼쪽 뒷바퀴 공기압 경고, 현재 공기압 : 41");
}

TEST(UpdateAlertTest, EachOfferedVersionOnce) {
  struct Case {
    const char* update;  // software_update, or nullptr for none
    const char* told;
    std::optional<std::string> text;
    const char* toldAfter;
  };
  const Case cases[] = {
      {R"({"status":"available","version":"2026.44.1"})", "",
       "소프트웨어 업데이트가 있습니다. 2026.44.1", "2026.44.1"},
      {R"({"status":"downloading_wifi_wait","version":"2026.44.1"})", "",
       "소프트웨어 업데이트가 있습니다. 2026.44.1", "2026.44.1"},
      {R"({"status":"downloading","version":"2026.44.1"})", "2026.44.1", std::nullopt,
       "2026.44.1"},
      {R"({"status":"scheduled","version":"2026.44.2"})", "2026.44.1",
       "소프트웨어 업데이트가 있습니다. 2026.44.2", "2026.44.2"},
      {R"({"status":"installing","version":"2026.44.3"})", "", std::nullopt, ""},
      {R"({"status":"","version":" "})", "2026.44.1", std::nullopt, "2026.44.1"},
      {R"({"status":"available","version":" "})", "", std::nullopt, ""},
      {R"({"status":"available","version":""})", "", std::nullopt, ""},
      {R"({"status":"available","version":null})", "", std::nullopt, ""},
      {R"({"status":"available"})", "", std::nullopt, ""},
      {R"({"status":"Available","version":"2026.44.1"})", "", std::nullopt, ""},
      {R"({"version":"2026.44.1"})", "", std::nullopt, ""},
      {R"("available")", "", std::nullopt, ""},
      {nullptr, "2026.44.1", std::nullopt, "2026.44.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update ? c.update : "none");
    Json reading = parse(R"({"vehicle_state":{}})");
    if (c.update) reading["vehicle_state"]["software_update"] = parse(c.update);
    const Alerted<std::string> alerted = updateAlert(reading, c.told);
    EXPECT_EQ(alerted.text, c.text);
    EXPECT_EQ(alerted.next, c.toldAfter);
  }
}

TEST(ChargeStopAlertTest, StoppedShortOncePerCharge) {
  struct Case {
    const char* name;
    const char* chargeState;
    bool charging, told;
    std::optional<std::string> text;
    bool toldAfter;
  };
  const Case cases[] = {
      {"stopped below the limit",
       R"({"charging_state":"Stopped","battery_level":64,"charge_limit_soc":80})", true, false,
       "충전이 중단되었습니다.\r\n현재 배터리는 64% 입니다.", true},
      {"no power below the limit",
       R"({"charging_state":"NoPower","battery_level":64.5,"charge_limit_soc":80})", true, false,
       "충전이 중단되었습니다.\r\n현재 배터리는 64.5% 입니다.", true},
      {"already told this charge",
       R"({"charging_state":"Stopped","battery_level":64,"charge_limit_soc":80})", true, true,
       std::nullopt, true},
      {"resumed: still the same charge",
       R"({"charging_state":"Charging","battery_level":66,"charge_limit_soc":80})", true, true,
       std::nullopt, true},
      {"stopped at the limit",
       R"({"charging_state":"Stopped","battery_level":80,"charge_limit_soc":80})", true, false,
       std::nullopt, false},
      {"no charge on", R"({"charging_state":"Stopped","battery_level":64,"charge_limit_soc":80})",
       false, false, std::nullopt, false},
      {"the charge over: the next may be told", R"({"charging_state":"Disconnected"})", false,
       true, std::nullopt, false},
      {"limit absent", R"({"charging_state":"Stopped","battery_level":64})", true, false,
       std::nullopt, false},
      {"level absent", R"({"charging_state":"NoPower","charge_limit_soc":80})", true, false,
       std::nullopt, false},
      {"limit as text",
       R"({"charging_state":"Stopped","battery_level":64,"charge_limit_soc":"80"})", true, false,
       std::nullopt, false},
      {"Complete is no stop",
       R"({"charging_state":"Complete","battery_level":64,"charge_limit_soc":80})", true, false,
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json reading = Json::object();
    reading["charge_state"] = parse(c.chargeState);
    const Alerted<bool> alerted = chargeStopAlert(reading, c.charging, c.told);
    EXPECT_EQ(alerted.text, c.text);
    EXPECT_EQ(alerted.next, c.toldAfter);
  }
}

// One reading's alerts: only those asked for, in the order tyres, update, charging.
TEST(ReadingAlertsTest, OnlyThoseAskedForInOrder) {
  const Json reading = parse(R"({
    "vehicle_state":{"tpms_soft_warning_fl":true,"tpms_pressure_fl":2.0,
                     "software_update":{"status":"available","version":"2026.50.1"}},
    "charge_state":{"charging_state":"Stopped","battery_level":50,"charge_limit_soc":90}})");
  const ReadingAlerts all = readingAlerts(allAlerts(), reading, true, {});
  EXPECT_EQ(all.texts, (std::vector<std::string>{
                           "왼쪽 앞바퀴 공기압 경고, 현재 공기압 : 29",
                           "소프트웨어 업데이트가 있습니다. 2026.50.1",
                           "충전이 중단되었습니다.\r\n현재 배터리는 50% 입니다."}));
  // The same reading again: every occasion has been told.
  EXPECT_TRUE(readingAlerts(allAlerts(), reading, true, all.next).texts.empty());

  AlertSet updateOnly;
  updateOnly.update = true;
  const ReadingAlerts some = readingAlerts(updateOnly, reading, true, {});
  EXPECT_EQ(some.texts, std::vector<std::string>{"소프트웨어 업데이트가 있습니다. 2026.50.1"});
  EXPECT_EQ(some.next.tyres, TyreAlertState{});
  EXPECT_FALSE(some.next.chargeStopTold);
  EXPECT_TRUE(readingAlerts(AlertSet{}, reading, true, {}).texts.empty());
}

// State queries over time: the outage is told once, 60 minutes after the last that worked, and
// its end once.
TEST(HealthAlertTest, AnOutageOfAnHourOnceAndItsEndOnce) {
  struct Step {
    Micros at;
    bool worked;
    std::optional<std::string> text;
  };
  const Step steps[] = {
      {10s, true, std::nullopt},
      {20s, false, std::nullopt},
      {60min + 9s, false, std::nullopt},
      {60min + 10s, false, "차량 정보를 60분째 가져오지 못하고 있습니다."},
      {60min + 20s, false, std::nullopt},
      {5h, false, std::nullopt},
      {5h + 10s, true, "차량 정보를 다시 가져오고 있습니다."},
      {5h + 20s, true, std::nullopt},
      {6h + 19s, false, std::nullopt},
      {6h + 20s, false, "차량 정보를 60분째 가져오지 못하고 있습니다."},
  };
  HealthAlertState state{Clock::time_point{}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    const Alerted<HealthAlertState> alerted =
        healthAlert(allAlerts(), step.worked, Clock::time_point(step.at), state);
    EXPECT_EQ(alerted.text, step.text);
    state = alerted.next;
  }
  // From the start, before any query has worked; and not at all unless asked for.
  EXPECT_EQ(healthAlert(allAlerts(), false, Clock::time_point(60min), {}).text,
            "차량 정보를 60분째 가져오지 못하고 있습니다.");
  EXPECT_EQ(healthAlert(AlertSet{}, false, Clock::time_point(60min), {}).text, std::nullopt);
}

TEST(StatusReportTest, PressureInWholePsi) {
  struct Case {
    const char* bar;  // JSON text, or nullptr for absent
    const char* psi;
  };
  const Case cases[] = {
      {"2.9", "42"},   {"2.875", "41"}, {"3.0", "43"},   {"3", "43"},       {"0", "0"},
      {"-0.01", "0"},  {"-1.0", "-14"}, {"\"2.9\"", "null"}, {"true", "null"}, {"null", "null"},
      {nullptr, "null"}, {"1e300", "null"}, {"-1e300", "null"}, {"6.4e17", "null"},
      {"6.3e17", "9135000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bar ? c.bar : "absent");
    if (!c.bar) {
      EXPECT_EQ(psiText(nullptr), c.psi);
      continue;
    }
    const Json value = parse(c.bar);
    EXPECT_EQ(psiText(&value), c.psi);
  }
}

// The car's estimate to full, in hours within what a charge can last.
TEST(ChargeEstimate, HoursToFullWithinAChargesLength) {
  struct Case {
    const char* value;
    std::optional<double> hours;
  };
  const Case cases[] = {
      {"1.5", 1.5},   {"0", 0.0},     {"-2", 0.0},     {"1e18", 100.0}, {"-1e18", 0.0},
      {"1e308", 100.0}, {"18446744073709551615", 100.0}, {"\"1\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(hoursToFull(parse((std::string(R"({"charge_state":{"time_to_full_charge":)") +
                                c.value + "}}").c_str())),
              c.hours);
  }
}

TEST(StatusReportTest, OnlineChargingWithOneWarning) {
  const Json data = parse(exampleVehicleData);
  EXPECT_EQ(statusReport({"online", "false", "false", false}, &data),
            "online\r\n"
            "batteryProtectWaitTimer: false\r\n"
            "batteryKeepWakeupTimer: false\r\n"
            "12v보호 실행중 여부:false\r\n"
            "\r\n"
            "현재 충전중입니다.\r\n"
            "공기압 : 앞왼 42 앞오 42 뒤왼 41 뒤오 43\r\n"
            "\r\n"
            "왼쪽 뒷바퀴 공기압 경고, 현재 공기압 : 41\r\n"
            "현재 배터리는 80% 입니다\r\n");
}

TEST(StatusReportTest, HeadOnlyWithoutVehicleData) {
  EXPECT_EQ(statusReport({"offline", "null", "true", true}, nullptr),
            "offline\r\nbatteryProtectWaitTimer: null\r\nbatteryKeepWakeupTimer: true\r\n"
            "12v보호 실행중 여부:true\r\n\r\n");
  EXPECT_EQ(statusReport({"", "null", "null", false}, nullptr),
            "\r\nbatteryProtectWaitTimer: null\r\nbatteryKeepWakeupTimer: null\r\n"
            "12v보호 실행중 여부:false\r\n\r\n");
}

TEST(StatusReportTest, UnusableValuesReadAsNullOrAreLeftOut) {
  const char* head =
      "online\r\nbatteryProtectWaitTimer: null\r\nbatteryKeepWakeupTimer: null\r\n"
      "12v보호 실행중 여부:false\r\n\r\n";
  struct Case {
    const char* name;
    const char* data;
    std::string body;
  };
  const Case cases[] = {
      {"no groups", R"({})", "공기압 : 앞왼 null 앞오 null 뒤왼 null 뒤오 null\r\n\r\n"
                             "현재 배터리는 null% 입니다\r\n"},
      {"tyres absent or not numbers; warnings all on",
       R"({"charge_state":{"charging_state":"Complete","battery_level":55},
           "vehicle_state":{"tpms_pressure_fl":null,"tpms_pressure_fr":"2.9",
             "tpms_pressure_rr":2.9,
             "tpms_soft_warning_fl":true,"tpms_soft_warning_fr":true,
             "tpms_soft_warning_rl":true,"tpms_soft_warning_rr":true}})",
       "공기압 : 앞왼 null 앞오 null 뒤왼 null 뒤오 42\r\n\r\n"
       "왼쪽 앞바퀴 공기압 경고, 현재 공기압 : null\r\n"
       "오른쪽 앞바퀴 공기압 경고, 현재 공기압 : null\r\n"
       "왼쪽 뒷바퀴 공기압 경고, 현재 공기압 : null\r\n"
       "오른쪽 뒷바퀴 공기압 경고, 현재 공기압 : 42\r\n"
       "현재 배터리는 55% 입니다\r\n"},
      {"warnings that are not exactly true",
       R"({"charge_state":{"charging_state":"charging","battery_level":61.5},
           "vehicle_state":{"tpms_pressure_fl":2.9,"tpms_pressure_fr":2.9,
             "tpms_pressure_rl":2.9,"tpms_pressure_rr":2.9,
             "tpms_soft_warning_fl":"true","tpms_soft_warning_fr":1,
             "tpms_soft_warning_rl":null}})",
       "공기압 : 앞왼 42 앞오 42 뒤왼 42 뒤오 42\r\n\r\n현재 배터리는 61.5% 입니다\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json data = parse(c.data);
    EXPECT_EQ(statusReport({"online", "null", "null", false}, &data), head + c.body);
  }
}

class AlarmArithmeticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(AlarmArithmeticTest, WaitUntilTenPm) {
  struct Case {
    int h, m, s;
    Micros extra;
    std::optional<Micros> wait;
  };
  const Case cases[] = {
      {9, 15, 30, Micros(0), 12h + 44min + 30s},
      {21, 59, 30, Micros(0), 30s},
      {0, 0, 0, Micros(0), 22h},
      {21, 59, 59, 999999us, 1us},
      {22, 0, 0, Micros(0), std::nullopt},
      {22, 0, 0, 1us, std::nullopt},
      {23, 59, 59, Micros(0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + ":" + std::to_string(c.m) + ":" + std::to_string(c.s));
    EXPECT_EQ(untilTenPm(fromLocal(2024, 5, 10, c.h, c.m, c.s) + c.extra), c.wait);
  }
}

TEST_F(AlarmArithmeticTest, ConfirmationText) {
  struct Case {
    Micros wait;
    const char* text;
  };
  const Case cases[] = {
      {12h + 44min + 30s, "10시에 실행되도록 12시간 44분 후에 대기 중입니다."},
      {30s, "10시에 실행되도록 0시간 0분 후에 대기 중입니다."},
      {22h, "10시에 실행되도록 22시간 0분 후에 대기 중입니다."},
      {1h - 1us, "10시에 실행되도록 0시간 59분 후에 대기 중입니다."},
  };
  for (const Case& c : cases) EXPECT_EQ(alarmConfirmation(c.wait), c.text);
}

}  // namespace
}  // namespace carwatch
