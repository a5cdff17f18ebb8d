// Reads of a car that stays awake past the window: when the next one is due, and what the
// watchers do with it on either road.

#include "support/MonitorFakes.h"

#include <algorithm>

#include "monitor/ReadingLog.h"

namespace carwatch::test {
namespace {

const char* const parked =
    R"({"drive_state":{"shift_state":null,"power":0},"vehicle_state":{"locked":true},
        "charge_state":{"battery_level":70,"charging_state":"Disconnected"}})";
const char* const driving =
    R"({"drive_state":{"shift_state":"D","power":20},"vehicle_state":{"locked":false},
        "charge_state":{"battery_level":70,"charging_state":"Disconnected"}})";

Json chargingFor(double hours, int level = 60) {
  Json r = Json::parse(parked);
  r["charge_state"]["charging_state"] = "Charging";
  r["charge_state"]["battery_level"] = level;
  r["charge_state"]["time_to_full_charge"] = hours;
  return r;
}
Json complete(int level) {
  Json r = Json::parse(parked);
  r["charge_state"]["charging_state"] = "Complete";
  r["charge_state"]["battery_level"] = level;
  r["charge_state"]["charge_energy_added"] = 12.5;
  return r;
}

// Clock times on a fixed day, as "it would read at 21:14" puts them.
Clock::time_point hm(int hour, int minute, int second = 0) {
  return Clock::time_point(std::chrono::hours(hour) + std::chrono::minutes(minute) +
                           std::chrono::seconds(second));
}

}  // namespace

// When the next reading is due, from the state, the last reading and the road's cadence.
TEST(NextAwakeRead, Table) {
  const AwakeCadence owner{21min, 10min};
  const AwakeCadence fleet{21min, 15min};
  const AwakeCadence off{0min, 10min};
  const AwakeWatch awake{.online = true, .lastRead = hm(20, 53), .hoursToFull = {}};
  auto with = [&](auto change) {
    AwakeWatch w = awake;
    change(w);
    return w;
  };
  struct Case {
    const char* name;
    AwakeWatch watch;
    AwakeCadence cadence;
    Clock::time_point now;
    std::optional<Clock::time_point> due;
  };
  const Case cases[] = {
      {"awake and parked: the interval after the last reading", awake, owner, hm(21, 0),
       hm(21, 14)},
      {"overdue: now", awake, owner, hm(21, 30), hm(21, 30)},
      {"never read: now", with([](AwakeWatch& w) { w.lastRead.reset(); }), owner, hm(21, 0),
       hm(21, 0)},
      {"the setting at 0: never", awake, off, hm(21, 30), std::nullopt},
      {"asleep: never", with([](AwakeWatch& w) { w.online = false; }), owner, hm(21, 30),
       std::nullopt},
      {"12 V protection armed: never", with([](AwakeWatch& w) { w.protecting = true; }), owner,
       hm(21, 30), std::nullopt},
      {"window open: the window reads", with([](AwakeWatch& w) { w.windowOpen = true; }), owner,
       hm(21, 30), std::nullopt},
      {"charging, end predicted in 3 min: a minute after it",
       with([](AwakeWatch& w) { w.charging = true; w.hoursToFull = 0.05; }), owner, hm(20, 54),
       hm(20, 57)},
      {"charging for hours, owner API: 10 min", with([](AwakeWatch& w) {
         w.charging = true;
         w.hoursToFull = 4.5;
       }),
       owner, hm(20, 54), hm(21, 3)},
      {"charging for hours, Fleet API: 15 min", with([](AwakeWatch& w) {
         w.charging = true;
         w.hoursToFull = 4.5;
       }),
       fleet, hm(20, 54), hm(21, 8)},
      {"charging, no estimate: the road's longest wait",
       with([](AwakeWatch& w) { w.charging = true; }), fleet, hm(20, 54), hm(21, 8)},
      {"charging, said done already: a minute on, not at once", with([](AwakeWatch& w) {
         w.charging = true;
         w.hoursToFull = 0.0;
       }),
       owner, hm(20, 53, 30), hm(20, 54)},
      {"charging, a nonsense estimate: the road's longest wait", with([](AwakeWatch& w) {
         w.charging = true;
         w.hoursToFull = 1e300;
       }),
       owner, hm(20, 54), hm(21, 3)},
      {"charging but asleep: never",
       with([](AwakeWatch& w) { w.charging = true; w.online = false; }), owner, hm(20, 54),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nextAwakeRead(c.watch, c.cadence, c.now), c.due);
  }
}

namespace {

// Records when each reading reached the log, by how many notices had been sent by then.
class OrderLog : public ReadingLog {
 public:
  explicit OrderLog(FakeTeleService* tele) : _tele(tele) {}
  std::vector<std::pair<WatcherVerdict, std::size_t>> records;
  void record(const Json&, WallTime, const WatcherVerdict& verdict) override {
    records.emplace_back(verdict, _tele->sent.size());
  }
  bool failureToTell() override { return false; }
  std::string failureNotice() const override { return ""; }
  Task<bool> answer(const std::string&, TeleService&) override { co_return false; }

 private:
  FakeTeleService* _tele;
};

class AwakeReadTest : public MonitorTest {
 protected:
  // The service on `road`, started with awake reads every 21 minutes; the car online, the
  // window's first reading `first`. Returns with the window closed.
  void startAwake(Road road, const Json& first) {
    useRoad(std::move(road));
    service->setAwakeReads(21min);
    api->stateFallback = "online";
    api->readingFallback = first;
    run(service->start());
    advance(3min, 1s);
    ASSERT_TRUE(service->isDriveCheckPaused);
  }
};

}  // namespace

// A parked car that stays awake is read every 21 minutes from the last reading, on both roads;
// one that falls asleep is left alone.
TEST_F(AwakeReadTest, ReadsEveryIntervalWhileOnline) {
  for (const Road& road : {ownerApiRoad(), fleetRoad("client")}) {
    SCOPED_TRACE(road.name);
    startAwake(road, Json::parse(parked));
    const std::size_t windowReads = api->statusTimes.size();
    const Micros lastWindowRead = api->statusTimes.back();
    advance(45min, 1s);
    ASSERT_EQ(api->statusTimes.size(), windowReads + 2);
    EXPECT_EQ(api->statusTimes[windowReads] - lastWindowRead, 21min);
    EXPECT_EQ(api->statusTimes[windowReads + 1] - api->statusTimes[windowReads], 21min);
    EXPECT_TRUE(tele->sent.size() == 1);  // the wake notice alone
    // Asleep: no reading at all.
    api->stateFallback = "offline";
    advance(2min, 1s);
    const std::size_t asleep = api->statusTimes.size();
    advance(2h, 10s);
    EXPECT_EQ(api->statusTimes.size(), asleep);
  }
}

// At 0 only the window that a wake opens reads.
TEST_F(AwakeReadTest, ZeroKeepsTheWindowAlone) {
  api->stateFallback = "online";
  api->readingFallback = Json::parse(parked);
  run(service->start());
  advance(3min, 1s);
  const int windowReads = api->statusRequests;
  EXPECT_EQ(windowReads, 13);
  advance(2h, 10s);
  EXPECT_EQ(api->statusRequests, windowReads);
}

// 12 V protection runs its own wake-ups: no reads past the window.
TEST_F(AwakeReadTest, NoReadsWhileProtecting) {
  service->setAwakeReads(21min);
  service->isEnable12VMode();
  service->isDriveCheckPaused = true;
  api->stateFallback = "online";
  api->readingFallback = Json::parse(parked);
  run(service->start());
  advance(2h, 10s);
  EXPECT_EQ(api->statusRequests, 0);
}

// A drive after the window has closed (an errand without a sleep between): the awake reading
// tells its start, the window opens again and its end is told as for any drive; the logbook
// hears of each reading before its notices go out.
TEST_F(AwakeReadTest, DriveSeenByAnAwakeReadIsFollowedToItsEnd) {
  for (const Road& road : {ownerApiRoad(), fleetRoad("client")}) {
    SCOPED_TRACE(road.name);
    startAwake(road, Json::parse(parked));
    auto log = std::make_unique<OrderLog>(tele);
    OrderLog* order = log.get();
    service->useLogBook(std::move(log));
    tele->latency = 20s;
    api->readingFallback = Json::parse(driving);
    advance(21min, 1s);
    EXPECT_TRUE(service->isDriving);
    EXPECT_FALSE(service->isDriveCheckPaused);
    api->readingFallback = Json::parse(parked);
    advance(3min, 1s);
    EXPECT_FALSE(service->isDriving);
    EXPECT_EQ(tele->sent, (std::vector<std::string>{
                              "online 딥슬립 상태에서 깨어났습니다.",
                              "운행이 시작 되었습니다.\r\n현재 배터리는 70% 입니다.",
                              "운행이 종료 되었습니다.\r\n현재 배터리는 70% 입니다."}));
    // The drive's opening and closing readings were recorded before their notices were sent.
    const auto opened = std::find_if(order->records.begin(), order->records.end(),
                                     [](const auto& r) { return r.first.driving; });
    ASSERT_NE(opened, order->records.end());
    EXPECT_EQ(opened->second, 1u);
    const auto closed = std::find_if(order->records.begin(), order->records.end(),
                                     [](const auto& r) { return r.first.driveEnded.has_value(); });
    ASSERT_NE(closed, order->records.end());
    EXPECT_EQ(closed->second, 2u);
    advance(3min, 1s);
    EXPECT_TRUE(service->isDriveCheckPaused);
  }
}

// A charge that goes on past the window is read at its predicted end, never more than the
// road's longest wait after the previous reading, and its end is told at that reading.
TEST_F(AwakeReadTest, ChargeIsFollowedToItsEnd) {
  struct Case {
    Road road;
    Micros cap;
  };
  for (const Case& c : {Case{ownerApiRoad(), 10min}, Case{fleetRoad("client"), 15min}}) {
    SCOPED_TRACE(c.road.name);
    startAwake(c.road, chargingFor(2.0));
    EXPECT_TRUE(service->isCharging);
    const std::size_t from = api->statusTimes.size();
    // Read at the cap while the estimate is far; at the estimate plus a minute once it is near.
    api->readings = {chargingFor(2.0, 62), chargingFor(0.1, 64), complete(65)};
    advance(c.cap * 2 + 8min, 1s);
    ASSERT_GE(api->statusTimes.size(), from + 3);
    EXPECT_EQ(api->statusTimes[from] - api->statusTimes[from - 1], c.cap);
    EXPECT_EQ(api->statusTimes[from + 1] - api->statusTimes[from], c.cap);
    EXPECT_EQ(api->statusTimes[from + 2] - api->statusTimes[from + 1], 7min);
    EXPECT_FALSE(service->isCharging);
    EXPECT_EQ(tele->sent.back(),
              "충전 종료.\r\n현재 배터리는 65% 입니다. 이번 충전량은 12.5kWh");
  }
}

// A charge that stopped short ("Stopped", still plugged in) has no end to wait for: the car is
// read as a parked one, every interval, and can fall asleep between.
TEST_F(AwakeReadTest, StoppedChargeIsReadAsAParkedCar) {
  startAwake(ownerApiRoad(), chargingFor(2.0));
  Json stopped = chargingFor(0.0);
  stopped["charge_state"]["charging_state"] = "Stopped";
  api->readingFallback = stopped;
  const std::size_t from = api->statusTimes.size();
  advance(10min, 1s);  // the charge's next reading finds it stopped
  ASSERT_EQ(api->statusTimes.size(), from + 1);
  EXPECT_TRUE(service->isCharging);
  advance(30min, 1s);
  ASSERT_EQ(api->statusTimes.size(), from + 2);
  EXPECT_EQ(api->statusTimes[from + 1] - api->statusTimes[from], 21min);
}

}  // namespace carwatch::test

namespace carwatch::test {

// After a failed reading of the awake car: a state period, then twice the wait each time, up
// to the interval; a reading that works starts over.
TEST(FailedReadWait, DoublesUpToTheInterval) {
  struct Case {
    Micros previous, first, most, wait;
  };
  const Case cases[] = {
      {0s, 10s, 21min, 10s},          {10s, 10s, 21min, 20s},       {320s, 10s, 21min, 640s},
      {640s, 10s, 21min, 21min},      {21min, 10s, 21min, 21min},   {0s, 60s, 21min, 60s},
      {960s, 60s, 21min, 21min},      {3s, 10s, 21min, 10s},        {0s, 30min, 21min, 21min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.previous.count()));
    EXPECT_EQ(failedReadWait(c.previous, c.first, c.most), c.wait);
  }
}

// A car that answers its state but not its data, past the window: the tries back off, one log
// line tells the outage and one its end; then the car is read every interval again.
TEST_F(AwakeReadTest, FailingReadingsBackOff) {
  struct Case {
    Road road;
    std::vector<Micros> tries;  // after the first failure, within the hour
  };
  const Case cases[] = {
      {ownerApiRoad(), {0s, 10s, 30s, 70s, 150s, 310s, 630s, 1270s, 2530s}},
      {fleetRoad("client"), {0s, 60s, 180s, 420s, 900s, 1860s, 3120s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road.name);
    startAwake(c.road, Json::parse(parked));
    api->readingFallback = nullptr;  // every reading fails
    const std::size_t logFrom = logLines.size();
    const std::size_t from = api->statusTimes.size();
    while (api->statusTimes.size() == from) advance(1s, 1s);  // the interval's reading
    const Micros first = api->statusTimes[from];
    advance(1h - 1s, 1s);
    std::vector<Micros> tries;
    for (std::size_t i = from; i < api->statusTimes.size(); ++i)
      tries.push_back(api->statusTimes[i] - first);
    EXPECT_EQ(tries, c.tries);
    const auto failed = std::count_if(
        logLines.begin() + static_cast<std::ptrdiff_t>(logFrom), logLines.end(),
        [](const std::string& l) { return l.starts_with("Reading the awake car failed"); });
    EXPECT_EQ(failed, 1);

    // Readings work again: the next try finds it, and the car is read every 21 minutes.
    api->readingFallback = Json::parse(parked);
    const std::size_t working = api->statusTimes.size();
    advance(1h, 1s);
    ASSERT_GE(api->statusTimes.size(), working + 2);
    EXPECT_EQ(api->statusTimes[working + 1] - api->statusTimes[working], 21min);
    const auto back = std::count(logLines.begin() + static_cast<std::ptrdiff_t>(logFrom),
                                 logLines.end(), "Reading the awake car works again");
    EXPECT_EQ(back, 1);
    EXPECT_EQ(tele->sent.size(), 1u) << "the wake notice alone";
  }
}

}  // namespace carwatch::test
