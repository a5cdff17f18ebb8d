// The sleep and wake watcher: scripted sequences of state readings to notices and flag changes.

#include "support/MonitorFakes.h"

#include <algorithm>

#include "monitor/Notices.h"

namespace carwatch::test {
namespace {

class SleepWatcherTest : public MonitorTest {
 protected:
  // One tick reading `state`, run to its end.
  void tick(const std::string& state) {
    api->states.push_back(state);
    run(service->checkSleepState());
  }
  std::size_t announcements() const {
    return std::count_if(tele->sent.begin(), tele->sent.end(), [](const std::string& t) {
      return t.starts_with("10분 뒤에 방전방지를 시작합니다.");
    });
  }
};

// The first reading of an awake car is a wake without a time; it opens the drive checks.
TEST_F(SleepWatcherTest, OnlineAtFirstTick) {
  tick("online");
  EXPECT_EQ(logLines, (std::vector<std::string>{"online", "online 딥슬립 상태에서 깨어났습니다."}));
  EXPECT_EQ(tele->sent, std::vector<std::string>{"online 딥슬립 상태에서 깨어났습니다."});
  EXPECT_TRUE(service->isAwake);
  EXPECT_FALSE(service->isDriveCheckPaused);
  EXPECT_FALSE(service->wakeTime);
  EXPECT_FALSE(service->sleepTime);
}

// A car asleep since start-up causes nothing but the state lines.
TEST_F(SleepWatcherTest, OfflineFromStartIsQuiet) {
  service->isEnable12VMode();
  for (int i = 0; i < 3; ++i) tick("offline");
  EXPECT_EQ(logLines, (std::vector<std::string>{"offline", "offline", "offline"}));
  EXPECT_TRUE(tele->sent.empty());
  EXPECT_FALSE(service->isAwake);
  EXPECT_FALSE(service->sleepTime);
}

// A day of readings: the first wake and fall carry no time, every later one does; repeated
// readings of the same state change nothing.
TEST_F(SleepWatcherTest, ScriptedDay) {
  struct Step {
    Micros after;  // virtual time before the reading
    const char* state;
    const char* notice;  // nullptr: none
  };
  const Step steps[] = {
      {0s, "online", "online 딥슬립 상태에서 깨어났습니다."},
      {10s, "online", nullptr},
      {2h, "offline", "offline 딥슬립 상태로 바뀌었습니다."},
      {10s, "offline", nullptr},
      {10s, "offline", nullptr},
      {59min + 39s, "asleep", "0시간 59분 만에 딥슬립 상태에서 깨어났습니다. "},
      {2h + 15min + 59s, "offline", "135분 만에 딥슬립 상태로 바뀌었습니다. offline"},
      {1h, "online", "1시간 0분 만에 딥슬립 상태에서 깨어났습니다. "},
      {30s, "offline", "0분 만에 딥슬립 상태로 바뀌었습니다. offline"},
      {30s, "online", "0시간 0분 만에 딥슬립 상태에서 깨어났습니다. "},
      {10s, "online", nullptr},
  };
  std::size_t expectedSends = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.state);
    ManualClock::advance(step.after);
    const std::size_t logBefore = logLines.size();
    tick(step.state);
    EXPECT_EQ(logLines.at(logBefore), step.state);
    if (step.notice) {
      ++expectedSends;
      ASSERT_EQ(tele->sent.size(), expectedSends);
      EXPECT_EQ(tele->sent.back(), step.notice);
    }
    EXPECT_EQ(tele->sent.size(), expectedSends);
    EXPECT_EQ(service->isAwake, std::string(step.state) != "offline");
  }
}

// A car that sleeps as "asleep" counts as awake; when it turns "online" the drive and charge
// window opens as at a wake, silently, and its readings follow as after a wake: on the owner API
// 13 on the 5-second timer, on the Fleet API one at once and the closing one 75 s later. In
// 12 V protection (which runs its own wake-ups) nothing opens.
TEST_F(SleepWatcherTest, OnlineAfterAsleepOpensTheWindowSilently) {
  struct Case {
    Road road;
    bool protecting;
    std::size_t reads;  // in the 5 minutes after the rise
    Micros firstBy;     // the first of them at the latest, after the rise
    Micros span;        // from the first to the last
  };
  const Case cases[] = {
      {ownerApiRoad(), false, 13, 5s, 60s},
      {fleetRoad("client"), false, 2, 0s, 75s},
      {ownerApiRoad(), true, 0, 0s, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road.name + (c.protecting ? " protecting" : ""));
    useRoad(c.road);
    if (c.protecting) service->isEnable12VMode();
    api->readingFallback = Json::parse(
        R"({"drive_state":{"shift_state":null,"power":0},"vehicle_state":{"locked":true}})");
    api->stateFallback = "online";
    run(service->start());
    advance(5min, 1s);  // the wake's window has closed
    api->stateFallback = "asleep";
    advance(1h, 1s);
    ASSERT_TRUE(service->isAwake);
    ASSERT_TRUE(service->isDriveCheckPaused);
    const std::size_t sentBefore = tele->sent.size();
    const std::size_t readsBefore = api->statusTimes.size();
    ASSERT_EQ(readsBefore, c.protecting ? 0u : c.road.windowTicks + 1u);
    api->stateFallback = "online";
    const int stateRequests = api->stateRequests;
    while (api->stateRequests == stateRequests) advance(1s, 1s);
    const Micros rise = Clock::now().time_since_epoch();
    advance(5min, 1s);
    const std::vector<Micros> reads(api->statusTimes.begin() +
                                        static_cast<std::ptrdiff_t>(readsBefore),
                                    api->statusTimes.end());
    ASSERT_EQ(reads.size(), c.reads);
    if (!reads.empty()) {
      EXPECT_LE(reads.front() - rise, c.firstBy);
      EXPECT_EQ(reads.back() - reads.front(), c.span);
    }
    EXPECT_EQ(tele->sent.size(), sentBefore) << "no text: it was no deep sleep";
    EXPECT_TRUE(service->isDriveCheckPaused);
  }
}

// The log line of a transition is the state with the literal, also when the notice is timed.
TEST_F(SleepWatcherTest, TimedTransitionsLogTheState) {
  tick("online");
  tick("offline");
  ManualClock::advance(3h);
  const std::size_t before = logLines.size();
  tick("online");
  EXPECT_EQ(logSince(before),
            (std::vector<std::string>{"online", "online 딥슬립 상태에서 깨어났습니다."}));
  EXPECT_EQ(tele->sent.back(), "3시간 0분 만에 딥슬립 상태에서 깨어났습니다. ");
  EXPECT_EQ(service->wakeTime, at(12, 0, 0));
  EXPECT_EQ(service->sleepTime, at(9, 0, 0));
}

// A failed query ("") is no reading: in deep sleep it changes nothing, and the fall that follows
// the real wake counts from that wake; protection starts once per real fall.
TEST_F(SleepWatcherTest, FailedQueryIsNoReading) {
  service->isEnable12VMode();
  tick("online");
  tick("offline");
  EXPECT_EQ(announcements(), 1u);
  const std::size_t sentBefore = tele->sent.size();
  ManualClock::advance(5min);
  const std::size_t before = logLines.size();
  tick("");
  tick("offline");
  EXPECT_EQ(logSince(before), (std::vector<std::string>{"", "offline"}));
  EXPECT_EQ(tele->sent.size(), sentBefore);
  EXPECT_FALSE(service->isAwake);
  EXPECT_EQ(service->sleepTime, at(9, 0, 0));

  ManualClock::advance(55min);
  tick("online");
  EXPECT_NE(std::find(tele->sent.begin(), tele->sent.end(),
                      "1시간 0분 만에 딥슬립 상태에서 깨어났습니다. "),
            tele->sent.end());
  tick("");
  EXPECT_TRUE(service->isAwake);
  EXPECT_EQ(announcements(), 1u);
}

// Two ticks overlap and their answers come back in reverse order: the older reading ("online",
// asked before the car fell asleep) arrives after the newer fall has been acted on. It is logged
// and ignored, so there is no false wake, no second fall and no second protection sequence.
TEST_F(SleepWatcherTest, StaleReadingIsLoggedAndIgnored) {
  service->isEnable12VMode();
  tick("online");
  api->states = {"online", "offline"};
  api->stateLatency = 15s;
  run(service->checkSleepState());  // asked first, answered at 15 s
  advance(10s);
  api->stateLatency = 1s;
  run(service->checkSleepState());  // asked second, answered at 11 s
  const std::size_t before = logLines.size();
  advance(10s);
  EXPECT_EQ(logSince(before), (std::vector<std::string>{"offline",
                                                         "offline 딥슬립 상태로 바뀌었습니다.",
                                                         "online"}));
  EXPECT_FALSE(service->isAwake);
  EXPECT_EQ(announcements(), 1u);
  EXPECT_TRUE(tele->sent.back().starts_with("10분 뒤에 방전방지를 시작합니다.")) << tele->sent.back();
}

// Armed: a wake leaves the drive checks closed, and a fall starts protection while the car
// still counts as awake.
TEST_F(SleepWatcherTest, ArmedWakeAndFall) {
  service->isEnable12VMode();
  tele->latency = 2s;
  std::vector<bool> awakeAtSend;
  tele->onSend = [&](const std::string&) { awakeAtSend.push_back(service->isAwake); };

  api->states.push_back("online");
  run(service->checkSleepState());
  advance(2s);
  EXPECT_TRUE(service->isAwake);
  EXPECT_TRUE(service->isDriveCheckPaused);

  api->states.push_back("offline");
  run(service->checkSleepState());
  advance(2s);  // the fall notice is out; the announcement is under way
  EXPECT_EQ(tele->sent.back(), "10분 뒤에 방전방지를 시작합니다. (9:10:4)");
  EXPECT_TRUE(service->isAwake) << "isAwake is cleared only once protection has started";
  advance(2s);
  EXPECT_FALSE(service->isAwake);
  EXPECT_EQ(awakeAtSend, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(timerStatus(service->batteryProtectWaitTimer.get()), "true");
}

// Ticks every 10 s while each notice takes 25 s: the ticks that come during a transition log
// their reading and end, so each transition is told once and protection starts once.
TEST_F(SleepWatcherTest, OverlappingTicksDoNotRepeatATransition) {
  service->isEnable12VMode();
  tele->latency = 25s;
  api->stateFallback = "online";
  run(service->start());
  advance(60s);
  EXPECT_EQ(tele->sent, std::vector<std::string>{"online 딥슬립 상태에서 깨어났습니다."});
  EXPECT_TRUE(service->isAwake);

  api->stateFallback = "offline";
  advance(2min);
  EXPECT_EQ(tele->sent, (std::vector<std::string>{"online 딥슬립 상태에서 깨어났습니다.",
                                                  "offline 딥슬립 상태로 바뀌었습니다.",
                                                  "10분 뒤에 방전방지를 시작합니다. (9:11:35)"}));
  EXPECT_FALSE(service->isAwake);
  const auto states = std::count(logLines.begin(), logLines.end(), "offline");
  EXPECT_EQ(states, 12) << "every tick logs its reading";
}

// A transition that ends by an exception does not leave later ticks locked out.
TEST_F(SleepWatcherTest, FailedTransitionDoesNotBlockLaterTicks) {
  tele->throwOnNextSend = true;
  tick("online");
  EXPECT_FALSE(service->isAwake);
  tick("online");
  EXPECT_TRUE(service->isAwake);
  EXPECT_EQ(tele->sent.size(), 2u);
}

// With the health alert on: state queries that fail for 60 minutes (from the start, in deep
// sleep) are told once; the first that works again is told after its own wake notice.
TEST_F(SleepWatcherTest, HealthAlertAfterAnHourOfFailedQueries) {
  AlertSet health;
  health.health = true;
  service->enableAlerts(health);
  for (int i = 0; i < 359; ++i) {  // every 10 s up to 59 min 50 s
    advance(10s, 10s);
    tick("");
  }
  EXPECT_TRUE(tele->sent.empty());
  advance(10s, 10s);
  tick("");
  advance(10s, 10s);
  tick("");
  EXPECT_EQ(tele->sent, std::vector<std::string>{"차량 정보를 60분째 가져오지 못하고 있습니다."});
  advance(10s, 10s);
  tick("online");
  advance(10s, 10s);
  tick("online");
  EXPECT_EQ(tele->sent, (std::vector<std::string>{"차량 정보를 60분째 가져오지 못하고 있습니다.",
                                                  "online 딥슬립 상태에서 깨어났습니다.",
                                                  "차량 정보를 다시 가져오고 있습니다."}));
}

}  // namespace
}  // namespace carwatch::test
