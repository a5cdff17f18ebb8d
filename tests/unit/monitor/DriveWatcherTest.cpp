// The drive and charge watcher: readings to notices, and the life of the check window.

#include "support/MonitorFakes.h"

#include <algorithm>

namespace carwatch::test {
namespace {

const char* const parked =
    R"({"drive_state":{"shift_state":null,"power":0},"vehicle_state":{"locked":true},
        "charge_state":{"battery_level":70}})";
const char* const driving =
    R"({"drive_state":{"shift_state":"D","power":20},"vehicle_state":{"locked":false},
        "charge_state":{"battery_level":70}})";

class DriveWatcherTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    service->isDriveCheckPaused = false;
  }
  std::vector<std::string> countLines() const {
    std::vector<std::string> out;
    std::copy_if(logLines.begin(), logLines.end(), std::back_inserter(out),
                 [](const std::string& l) { return l.starts_with("드라이브 체크 타이머 "); });
    return out;
  }
  static std::vector<std::string> counts(std::initializer_list<int> values) {
    std::vector<std::string> out;
    for (int v : values) out.push_back("드라이브 체크 타이머 " + std::to_string(v));
    return out;
  }
};

// One tick on one reading, from given flags: which notices, in which order, and the flags after.
TEST_F(DriveWatcherTest, ReadingsToNotices) {
  struct Case {
    const char* name;
    bool isDriving, isCharging;
    const char* reading;
    std::vector<std::string> notices;
    bool drivingAfter, chargingAfter;
    std::int64_t countAfter;  // from 5 before the tick
  };
  const Case cases[] = {
      {"drive starts", false, false,
       R"({"drive_state":{"shift_state":"D"},"charge_state":{"battery_level":80}})",
       {"운행이 시작 되었습니다.\r\n현재 배터리는 80% 입니다."}, true, false, 6},
      {"reverse is no drive", false, false, R"({"drive_state":{"shift_state":"R"}})", {}, false,
       false, 6},
      {"D while driving", true, false, driving, {}, true, false, 6},
      {"drive ends", true, false, parked, {"운행이 종료 되었습니다.\r\n현재 배터리는 70% 입니다."},
       false, false, 0},
      {"drive ends on real 0.0 and a missing gear key", true, false,
       R"({"drive_state":{"power":0.0},"vehicle_state":{"locked":true},
           "charge_state":{"battery_level":69.5}})",
       {"운행이 종료 되었습니다.\r\n현재 배터리는 69.5% 입니다."}, false, false, 0},
      {"gear P", true, false,
       R"({"drive_state":{"shift_state":"P","power":0},"vehicle_state":{"locked":true}})", {},
       true, false, 6},
      {"unlocked", true, false,
       R"({"drive_state":{"shift_state":null,"power":0},"vehicle_state":{"locked":false}})", {},
       true, false, 6},
      {"power absent", true, false, R"({"drive_state":{},"vehicle_state":{"locked":true}})", {},
       true, false, 6},
      {"still drawing power", true, false,
       R"({"drive_state":{"power":3},"vehicle_state":{"locked":true}})", {}, true, false, 6},
      {"no vehicle_state", true, false, R"({"drive_state":{"power":0}})", {}, true, false, 6},
      {"plugged in at the end: drive ends, charge starts", true, false,
       R"({"drive_state":{"shift_state":null,"power":-11},"vehicle_state":{"locked":true},
           "charge_state":{"charging_state":"Charging","battery_level":61}})",
       {"운행이 종료 되었습니다.\r\n현재 배터리는 61% 입니다.",
        "충전 시작.\r\n현재 배터리는 61% 입니다. \r\n "},
       false, true, 0},
      {"charge starting at the end, already told charging", true, true,
       R"({"drive_state":{"power":-1},"vehicle_state":{"locked":true},
           "charge_state":{"charging_state":"Starting","battery_level":61}})",
       {"운행이 종료 되었습니다.\r\n현재 배터리는 61% 입니다."}, false, true, 0},
      {"negative power without a charge", true, false,
       R"({"drive_state":{"power":-11},"vehicle_state":{"locked":true},
           "charge_state":{"charging_state":"Stopped"}})",
       {}, true, false, 6},
      {"parked while not driving", false, false, parked, {}, false, false, 6},
      {"charge starts", false, false,
       R"({"charge_state":{"charging_state":"Charging","battery_level":55}})",
       {"충전 시작.\r\n현재 배터리는 55% 입니다. \r\n "}, false, true, 6},
      {"charge completes", false, true,
       R"({"charge_state":{"charging_state":"Complete","battery_level":90,
           "charge_energy_added":12.0}})",
       {"충전 종료.\r\n현재 배터리는 90% 입니다. 이번 충전량은 12.0kWh"}, false, false, 6},
      {"cable pulled", false, true,
       R"({"charge_state":{"charging_state":"Disconnected","battery_level":88,
           "charge_energy_added":12.34}})",
       {"충전 종료.\r\n현재 배터리는 88% 입니다. 이번 충전량은 12.34kWh"}, false, false, 6},
      {"charging ends with nothing else", false, true,
       R"({"charge_state":{"charging_state":"Stopped"}})", {}, false, true, 6},
      {"Complete while not charging", false, false,
       R"({"charge_state":{"charging_state":"Complete"}})", {}, false, false, 6},
      {"Charging while charging", false, true, R"({"charge_state":{"charging_state":"Charging"}})",
       {}, false, true, 6},
      {"drive and charge in one reading: drive first", false, false,
       R"({"drive_state":{"shift_state":"D"},
           "charge_state":{"charging_state":"Charging","battery_level":50}})",
       {"운행이 시작 되었습니다.\r\n현재 배터리는 50% 입니다.",
        "충전 시작.\r\n현재 배터리는 50% 입니다. \r\n "},
       true, true, 6},
      {"drive end and charge end in one reading", true, true,
       R"({"drive_state":{"power":0},"vehicle_state":{"locked":true},
           "charge_state":{"charging_state":"Complete","battery_level":81,
           "charge_energy_added":3}})",
       {"운행이 종료 되었습니다.\r\n현재 배터리는 81% 입니다.",
        "충전 종료.\r\n현재 배터리는 81% 입니다. 이번 충전량은 3kWh"},
       false, false, 0},
      {"battery level absent, no charge_state at all", false, false,
       R"({"drive_state":{"shift_state":"D"}})",
       {"운행이 시작 되었습니다.\r\n현재 배터리는 null% 입니다."}, true, false, 6},
      {"charge_state missing while charging", false, true, R"({"drive_state":{}})", {}, false,
       true, 6},
      {"groups that are not objects", true, true,
       R"({"drive_state":"D","vehicle_state":[true],"charge_state":"Complete"})", {}, true, true,
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tele->sent.clear();
    service->isDriving = c.isDriving;
    service->isCharging = c.isCharging;
    service->driveCheckCount = 5;
    api->readings.push_back(Json::parse(c.reading));
    run(service->checkDriveState());
    EXPECT_EQ(tele->sent, c.notices);
    EXPECT_EQ(service->isDriving, c.drivingAfter);
    EXPECT_EQ(service->isCharging, c.chargingAfter);
    EXPECT_EQ(service->driveCheckCount, c.countAfter);
    EXPECT_FALSE(service->isDriveCheckPaused);
  }
}

// A closed window makes no request and writes nothing.
TEST_F(DriveWatcherTest, ClosedWindowIsSilent) {
  service->isDriveCheckPaused = true;
  service->startDriveTimer();
  drain();
  advance(5min, 1s);
  EXPECT_EQ(api->statusRequests, 0);
  EXPECT_TRUE(logLines.empty());
  EXPECT_EQ(service->driveCheckCount, 0);
}

// Opened with the count at 0 and no drive, the window gives 13 readings on the 5-second timer;
// the 13th tick logs 0, closes it and still reads.
TEST_F(DriveWatcherTest, WindowGivesThirteenReadings) {
  api->readingFallback = Json::parse(parked);
  service->startDriveTimer();
  drain();
  advance(65s);
  EXPECT_EQ(countLines(), counts({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0}));
  EXPECT_EQ(api->statusRequests, 13);
  EXPECT_TRUE(service->isDriveCheckPaused);
  advance(1min);
  EXPECT_EQ(api->statusRequests, 13);
  EXPECT_EQ(countLines().size(), 13u);
}

// A drive keeps the window open past 12; its end resets the count and 13 more readings follow.
TEST_F(DriveWatcherTest, DriveKeepsTheWindowOpen) {
  api->readingFallback = Json::parse(parked);
  for (int i = 0; i < 2; ++i) api->readings.push_back(Json::parse(parked));
  for (int i = 0; i < 13; ++i) api->readings.push_back(Json::parse(driving));
  service->startDriveTimer();
  drain();
  advance(15 * 5s);
  EXPECT_TRUE(service->isDriving);
  EXPECT_EQ(countLines(), counts({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  advance(5s);  // tick 16 reads parked: the drive ends
  EXPECT_FALSE(service->isDriving);
  EXPECT_EQ(service->driveCheckCount, 0);
  EXPECT_EQ(tele->sent, (std::vector<std::string>{
                            "운행이 시작 되었습니다.\r\n현재 배터리는 70% 입니다.",
                            "운행이 종료 되었습니다.\r\n현재 배터리는 70% 입니다."}));
  const std::size_t before = countLines().size();
  advance(2min);
  const auto after = countLines();
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before),
                                     after.end()),
            counts({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0}));
  EXPECT_EQ(api->statusRequests, 16 + 13);
  EXPECT_TRUE(service->isDriveCheckPaused);
}

// The count starts over when a drive ends and again once its notice is out: ticks counted during
// a slow send neither close the window (a long drive's count is far past it) nor shorten it.
TEST_F(DriveWatcherTest, CountResetAfterTheDriveEndNotice) {
  tele->latency = 12s;
  service->isDriving = true;
  service->driveCheckCount = 400;  // a drive of half an hour at a reading every 5 s
  api->readingFallback = Json::parse(parked);
  service->startDriveTimer();
  drain();
  advance(15s);  // the tick at 5 s ends the drive; those at 10 s and 15 s count during the send
  EXPECT_EQ(countLines(), counts({401, 1, 2}));
  EXPECT_FALSE(service->isDriveCheckPaused);
  advance(2s);
  EXPECT_EQ(service->driveCheckCount, 0);
  advance(3s);
  EXPECT_EQ(countLines().back(), "드라이브 체크 타이머 1");
  EXPECT_FALSE(service->isDriveCheckPaused);
}

// A drive that starts on the closing tick is told; the window stays closed, and its end waits
// for a later wake to open the window again.
TEST_F(DriveWatcherTest, DriveStartingOnTheClosingTick) {
  service->driveCheckCount = 12;
  api->readings.push_back(Json::parse(driving));
  run(service->checkDriveState());
  EXPECT_EQ(countLines(), counts({0}));
  EXPECT_TRUE(service->isDriveCheckPaused);
  EXPECT_TRUE(service->isDriving);
  EXPECT_EQ(tele->sent.size(), 1u);

  api->readings.push_back(Json::parse(parked));
  run(service->checkDriveState());
  EXPECT_TRUE(service->isDriving);
  EXPECT_EQ(api->statusRequests, 1);
}

// A tick without a reading still counts, logs and can close the window.
TEST_F(DriveWatcherTest, NoReadingStillCounts) {
  service->driveCheckCount = 12;
  service->isCharging = true;
  run(service->checkDriveState());  // the fallback reading is null
  EXPECT_EQ(countLines(), counts({0}));
  EXPECT_TRUE(service->isDriveCheckPaused);
  EXPECT_TRUE(service->isCharging);
  EXPECT_TRUE(tele->sent.empty());
}

// Ticks that overlap while the vehicle data is slow both count, and a change is told once.
TEST_F(DriveWatcherTest, OverlappingTicksTellAChangeOnce) {
  api->statusLatency = 7s;
  tele->latency = 3s;
  api->readingFallback = Json::parse(
      R"({"drive_state":{"shift_state":"D"},"charge_state":{"charging_state":"Charging"}})");
  service->startDriveTimer();
  drain();
  advance(30s);
  EXPECT_EQ(countLines(), counts({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(tele->sent, (std::vector<std::string>{
                            "운행이 시작 되었습니다.\r\n현재 배터리는 null% 입니다.",
                            "충전 시작.\r\n현재 배터리는 null% 입니다. \r\n "}));
}

}  // namespace
}  // namespace carwatch::test

namespace carwatch::test {
namespace {

// Two ticks overlap and their readings come back in reverse order: the older one (still driving)
// arrives after the newer one (parked and locked) ended the drive. It is ignored: no second
// drive start.
TEST_F(DriveWatcherTest, StaleReadingIsIgnored) {
  service->isDriving = true;
  api->readings = {Json::parse(driving), Json::parse(parked)};
  api->statusLatency = 8s;
  run(service->checkDriveState());  // asked first, answered at 8 s
  advance(5s);
  api->statusLatency = 1s;
  run(service->checkDriveState());  // asked second, answered at 6 s
  advance(10s);
  EXPECT_EQ(countLines(), counts({1, 2}));
  EXPECT_EQ(tele->sent, std::vector<std::string>{"운행이 종료 되었습니다.\r\n현재 배터리는 70% 입니다."});
  EXPECT_FALSE(service->isDriving);
}

// What the watcher hands to the logbook: whether it holds a drive after each reading.
class VerdictLog : public ReadingLog {
 public:
  std::vector<bool> driving;
  void record(const Json&, WallTime, const WatcherVerdict& verdict) override {
    driving.push_back(verdict.driving);
  }
  bool failureToTell() override { return false; }
  std::string failureNotice() const override { return ""; }
  Task<bool> answer(const std::string&, TeleService&) override { co_return false; }
};

Json takenAt(const char* reading, std::int64_t carMs) {
  Json r = Json::parse(reading);
  r["drive_state"]["timestamp"] = carMs;
  return r;
}

// Two ticks overlap, and the answer asked first is the newer one: the service took it from the
// car just after it parked and locked, and it comes back first; the one asked second was taken
// a moment before (still in D) and comes back after. It is the older by the car's time and is
// left alone: the drive's end is told once, no drive starts again, and the logbook holds no
// drive after the end. A reading asked after them is acted on as always.
TEST_F(DriveWatcherTest, AnswerTakenBeforeTheOneActedOnIsIgnored) {
  auto log = std::make_unique<VerdictLog>();
  VerdictLog* verdicts = log.get();
  service->useLogBook(std::move(log));
  service->isDriving = true;
  api->readings = {takenAt(parked, 1766131307000), takenAt(driving, 1766131306000),
                   takenAt(driving, 1766131320000)};
  api->statusLatency = 2s;
  run(service->checkDriveState());  // asked at 0, answered at 2 s
  advance(1s);
  api->statusLatency = 5s;
  run(service->checkDriveState());  // asked at 1 s, answered at 6 s
  advance(10s);
  EXPECT_EQ(tele->sent, std::vector<std::string>{"운행이 종료 되었습니다.\r\n현재 배터리는 70% 입니다."});
  EXPECT_FALSE(service->isDriving);
  EXPECT_EQ(verdicts->driving, std::vector<bool>{false});
  // The owner does pull away again.
  api->statusLatency = 0s;
  run(service->checkDriveState());
  EXPECT_TRUE(service->isDriving);
  EXPECT_EQ(tele->sent.size(), 2u);
  EXPECT_EQ(verdicts->driving, (std::vector<bool>{false, true}));
}

// A car parked unlocked, or left in "P", after a drive: the drive-end notice comes with the
// reading asked 10 minutes after the first that showed it standing, not before, and the window
// then closes as after any drive end, on both roads' cadences.
TEST_F(DriveWatcherTest, StandingStillEndsTheDriveAfterTenMinutes) {
  struct Case {
    const char* name;
    Road road;
    const char* standing;
    int readingsAfterTheEnd;
  };
  const char* unlocked =
      R"({"drive_state":{"shift_state":null,"power":0},"vehicle_state":{"locked":false},
          "charge_state":{"battery_level":64}})";
  const char* inP =
      R"({"drive_state":{"shift_state":"P","power":0},"vehicle_state":{"locked":true},
          "charge_state":{"battery_level":64}})";
  const Case cases[] = {
      {"owner API, unlocked", ownerApiRoad(), unlocked, 13},
      {"owner API, in P and locked", ownerApiRoad(), inP, 13},
      // On the Fleet API the end's reading is the first of the window after it.
      {"Fleet API, unlocked", fleetRoad("client"), unlocked, 1},
      {"Fleet API, in P and locked", fleetRoad("client"), inP, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Micros period = c.road.drivePeriod;
    useRoad(c.road);
    service->isDriveCheckPaused = false;
    api->readingFallback = Json::parse(driving);
    service->startDriveTimer();
    advance(3 * period, 1s);
    ASSERT_TRUE(service->isDriving);

    api->readingFallback = Json::parse(c.standing);
    advance(10min, 1s);  // the first standing reading was asked one period in
    EXPECT_TRUE(service->isDriving);
    EXPECT_EQ(tele->sent.size(), 1u);
    advance(period, 1s);
    EXPECT_FALSE(service->isDriving);
    EXPECT_EQ(tele->sent.back(), "운행이 종료 되었습니다.\r\n현재 배터리는 64% 입니다.");
    EXPECT_EQ(service->driveCheckCount, c.road.driveEndOpensWindow ? 1 : 0);

    const int atTheEnd = api->statusRequests;
    advance(15 * period, 1s);
    EXPECT_EQ(api->statusRequests - atTheEnd, c.readingsAfterTheEnd);
    EXPECT_TRUE(service->isDriveCheckPaused);
    EXPECT_EQ(tele->sent.size(), 2u);
  }
}

// Every alert on, over a drive: a tyre warning during it (once, after the drive-start notice of
// the same reading), and at its end, standing unlocked with a window open, the drive-end notice
// and then the two parked texts.
TEST_F(DriveWatcherTest, AlertsFollowTheNoticesOfTheirReading) {
  AlertSet every;
  for (const auto& entry : alertNames) every.*entry.second = true;
  service->enableAlerts(every);
  const char* warnedDriving =
      R"({"drive_state":{"shift_state":"D","power":20},
          "vehicle_state":{"locked":false,"tpms_soft_warning_fr":true,"tpms_pressure_fr":2.5},
          "charge_state":{"battery_level":70}})";
  const char* standingOpen =
      R"({"drive_state":{"shift_state":"P","power":0},
          "vehicle_state":{"locked":false,"fd_window":2,"tpms_soft_warning_fr":true},
          "charge_state":{"battery_level":69}})";
  for (int i = 0; i < 3; ++i) api->readings.push_back(Json::parse(warnedDriving));
  api->readingFallback = Json::parse(standingOpen);
  service->startDriveTimer();
  advance(15s, 1s);
  EXPECT_EQ(tele->sent, (std::vector<std::string>{
                            "운행이 시작 되었습니다.\r\n현재 배터리는 70% 입니다.",
                            "오른쪽 앞바퀴 공기압 경고, 현재 공기압 : 36"}));
  advance(10min + 5min, 1s);
  EXPECT_EQ(tele->sent, (std::vector<std::string>{
                            "운행이 시작 되었습니다.\r\n현재 배터리는 70% 입니다.",
                            "오른쪽 앞바퀴 공기압 경고, 현재 공기압 : 36",
                            "운행이 종료 되었습니다.\r\n현재 배터리는 69% 입니다.",
                            "차량이 잠기지 않았습니다.", "열려 있습니다: 운전석 창문"}));
  EXPECT_TRUE(service->isDriveCheckPaused);
}


// A log that holds a drive from before the start until its first reading, as the logbook does
// when the process was stopped in the middle of a drive.
class DriveFromBeforeLog : public ReadingLog {
 public:
  explicit DriveFromBeforeLog(bool held, bool stuck = false) : _held(held), _stuck(stuck) {}
  // A stuck log keeps holding it: its writes fail (busy) and its state never moves on.
  void record(const Json&, WallTime, const WatcherVerdict&) override { _held = _held && _stuck; }
  bool failureToTell() override { return false; }
  std::string failureNotice() const override { return ""; }
  bool holdsDriveFromBefore() const override { return _held; }
  Task<bool> answer(const std::string&, TeleService&) override { co_return false; }

 private:
  bool _held;
  bool _stuck;
};

// After a restart in the middle of a drive, a first reading that shows it going on takes it up
// without telling its start again; its end is told once. A drive held but found over, or none
// held, leaves the next drive's start to be told as always.
TEST_F(DriveWatcherTest, ADriveFromBeforeTheStartGoesOnUntold) {
  const std::string start = "운행이 시작 되었습니다.\r\n현재 배터리는 70% 입니다.";
  const std::string end = "운행이 종료 되었습니다.\r\n현재 배터리는 70% 입니다.";
  struct Case {
    const char* name;
    bool held, stuck;
    std::vector<const char*> readings;
    std::vector<std::string> notices;
    bool goesOnLogged;
  };
  const Case cases[] = {
      {"driving on at the first reading", true, false, {driving, driving, parked}, {end}, true},
      {"parked at the first reading, a drive later", true, false, {parked, driving, parked},
       {start, end}, false},
      {"no drive held", false, false, {driving, parked}, {start, end}, false},
      {"a log that never moves on: the run's second drive is told", true, true,
       {driving, parked, driving, parked}, {end, start, end}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useRoad(ownerApiRoad());
    service->isDriveCheckPaused = false;
    service->useLogBook(std::make_unique<DriveFromBeforeLog>(c.held, c.stuck));
    logLines.clear();
    for (const char* reading : c.readings) {
      api->readings.push_back(Json::parse(reading));
      run(service->checkDriveState());
    }
    EXPECT_EQ(tele->sent, c.notices);
    EXPECT_FALSE(service->isDriving);
    EXPECT_EQ(std::count(logLines.begin(), logLines.end(),
                         "The drive from before the start goes on"),
              c.goesOnLogged ? 1 : 0);
  }
}

}  // namespace
}  // namespace carwatch::test
