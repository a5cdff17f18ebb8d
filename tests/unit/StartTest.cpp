#include "MonitorFakes.h"
#include "Notices.h"

namespace carwatch::test {
namespace {

class StartTest : public MonitorTest {};

// The first refresh comes first; only when it is over do the handler and the timers exist.
TEST_F(StartTest, TimersAndCommandsWaitForTheFirstRefresh) {
  api->refreshLatency = 3s;
  api->stateFallback = "online";
  run(service->start());
  EXPECT_EQ(api->refreshes, std::vector<std::string>{"refresh-token"});

  // A command during the refresh reaches no handler.
  advance(1s);
  tele->teleMsgEvent("깨우기");
  drain();
  EXPECT_TRUE(tele->sent.empty());

  advance(2s);  // the refresh is over: handler registered, timers started
  tele->teleMsgEvent("깨우기");
  drain();
  EXPECT_EQ(tele->sent, std::vector<std::string>{"깨우기 요청 완료"});
  EXPECT_EQ(api->awakeRequests, 1);

  // The first sleep check 10 seconds after the timers start, not before.
  advance(9900ms);
  EXPECT_EQ(api->stateRequests, 0);
  advance(100ms);
  EXPECT_EQ(api->stateRequests, 1);
}

TEST_F(StartTest, EveryRefreshSendsTheConfiguredTokenEverySevenHours) {
  run(service->start());
  advance(7h - 1min, 1min);
  advance(59s, 1s);
  EXPECT_EQ(api->refreshes.size(), 1u);
  advance(1s, 1s);
  advance(7h, 1min);
  EXPECT_EQ(api->refreshes, std::vector<std::string>(3, "refresh-token"));
}

TEST_F(StartTest, ArmingBeforeStartHoldsTheDriveChecksClosedOnTheFirstWake) {
  service->isEnable12VMode();
  EXPECT_TRUE(service->is12VMode);
  api->stateFallback = "online";
  run(service->start());
  advance(10s);
  EXPECT_TRUE(service->isAwake);
  EXPECT_TRUE(service->isDriveCheckPaused);
}

// A refresh that fails (no network at boot, a 5xx, a 429) is tried again after 1, 2, 4 … minutes,
// at most 30 apart, until one succeeds; the 7-hour round goes on from the start as before.
TEST_F(StartTest, FailedRefreshIsRetriedWithGrowingPauses) {
  api->refreshOutcomes = std::deque<RefreshOutcome>(7, RefreshOutcome::Failed);
  const Micros t0 = Clock::now().time_since_epoch();
  run(service->start());
  advance(3h, 1s);
  std::vector<Micros> at;
  for (const Micros t : api->refreshTimes) at.push_back(t - t0);
  // Failed at 0, 1, 3, 7, 15, 31 and 61 minutes; the eighth, 30 minutes later, succeeds.
  EXPECT_EQ(at, (std::vector<Micros>{0min, 1min, 3min, 7min, 15min, 31min, 61min, 91min}));
  advance(7h - 3h, 1min);
  EXPECT_EQ(api->refreshes.size(), 9u) << "the 7-hour refresh still comes 7 hours after start";
  EXPECT_TRUE(tele->sent.empty());
}

// The retries of a round stop when the next 7-hour round comes; that round starts again at a
// minute.
TEST_F(StartTest, RetriesStopAtTheNextRound) {
  api->refreshFallback = RefreshOutcome::Failed;
  const Micros t0 = Clock::now().time_since_epoch();
  run(service->start());
  advance(7h + 2min, 1min);
  std::vector<Micros> at;
  for (const Micros t : api->refreshTimes) at.push_back(t - t0);
  // 0, 1, 3, 7, 15, 31, then every 30 minutes: 61 … 421 (7 h 1 min) would be the round's next, but
  // the round at 420 starts over: 420, 421.
  std::vector<Micros> expected = {0min, 1min, 3min, 7min, 15min, 31min};
  for (Micros t = 61min; t < 420min; t += 30min) expected.push_back(t);
  expected.push_back(420min);
  expected.push_back(421min);
  EXPECT_EQ(at, expected);
}

// A refresh refused outright (400/401) is not retried early, and the owner is told once.
TEST_F(StartTest, RefusedRefreshIsToldOnceAndNotRetriedEarly) {
  api->refreshFallback = RefreshOutcome::Refused;
  run(service->start());
  advance(14h + 1min, 1min);
  EXPECT_EQ(api->refreshes.size(), 3u);
  EXPECT_EQ(tele->sent, std::vector<std::string>{std::string(tokenRefusedNotice)});
}

// `carwatch check` (or `carwatch login`) beside the running service spends the refresh token in
// use and keeps its successor in the token file: the refused refresh goes on with that one at
// once and the owner hears nothing. A refusal with nothing newer in the file is told as before.
TEST_F(StartTest, ARefusalGoesOnWithANewerTokenFromTheTokenFile) {
  std::optional<std::string> stored = "refresh-token";
  FleetAccess fleet;
  fleet.storedRefreshToken = [&stored] { return stored; };
  useRoad(fleetRoad("app"), std::move(fleet));
  api->refreshOutcomes = {RefreshOutcome::Done, RefreshOutcome::Refused};
  run(service->start());
  stored = "kept-by-check";
  advance(7h, 1min);
  EXPECT_EQ(api->refreshes,
            (std::vector<std::string>{"refresh-token", "refresh-token", "kept-by-check"}));
  EXPECT_EQ(api->refreshTimes[1], api->refreshTimes[2]);
  EXPECT_TRUE(tele->sent.empty());

  api->refreshFallback = RefreshOutcome::Refused;
  advance(7h, 1min);
  EXPECT_EQ(api->refreshes.back(), "kept-by-check");
  EXPECT_EQ(api->refreshes.size(), 4u);
  EXPECT_EQ(tele->sent, std::vector<std::string>{std::string(tokenRefusedNotice)});
}

// A refresh still on its way when a retry or the next round comes is never joined by a second.
TEST_F(StartTest, NeverTwoRefreshesAtOnce) {
  api->refreshOutcomes = {RefreshOutcome::Failed};
  api->refreshLatency = 90s;  // the retry at 1 min 30 s (after the slow first) is slow too
  run(service->start());
  advance(7h, 1s);
  api->refreshLatency = 7h + 1min;  // the 7-hour refresh outlasts the next round
  advance(7h + 2min, 1min);
  int inFlight = 0, most = 0;
  std::vector<std::pair<Micros, int>> events;
  for (std::size_t i = 0; i < api->refreshTimes.size(); ++i) {
    const Micros latency = i < 2 ? 90s : 7h + 1min;
    events.emplace_back(api->refreshTimes[i], +1);
    events.emplace_back(api->refreshTimes[i] + latency, -1);
  }
  std::sort(events.begin(), events.end(),
            [](const auto& a, const auto& b) { return a.first < b.first || (a.first == b.first && a.second < b.second); });
  for (const auto& e : events) most = std::max(most, inFlight += e.second);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(api->refreshes.size(), 3u) << "start, its retry, the 7-hour round; the 14-hour one "
                                          "found the 7-hour one still on its way";
}

}  // namespace
}  // namespace carwatch::test
