#include "monitor/Notices.h"
#include "support/MonitorFakes.h"

#include <optional>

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
  EXPECT_EQ(tele->sent, std::vector<std::string>{std::string(fleetRoad("app").tokenRefusedNotice)});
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

// Refresh times since the test's start.
std::vector<Micros> refreshesSince(const FakeTeslaApi& api, Micros t0) {
  std::vector<Micros> at;
  for (const Micros t : api.refreshTimes) at.push_back(t - t0);
  return at;
}

// A round that lands on a retry in flight starts nothing of its own, and the retry chain goes on
// for it: the access token is not left to lapse until the round after.
TEST_F(StartTest, RetryChainSurvivesARoundThatLandsOnIt) {
  api->refreshOutcomes = std::deque<RefreshOutcome>(8, RefreshOutcome::Failed);
  const Micros t0 = Clock::now().time_since_epoch();
  run(service->start());
  api->refreshLatency = 50min;
  advance(8h, 1min);
  // Failed at 0, 1, 53, 107, 165, 231, 311 and 391 minutes (in flight at the round, 420); the
  // round began its retries again at a minute, after 441.
  EXPECT_EQ(refreshesSince(*api, t0), (std::vector<Micros>{0min, 1min, 53min, 107min, 165min,
                                                          231min, 311min, 391min, 442min}));
}

// A refresh token refused (400/401, or three other 4xx in a row) while another one is at hand
// that differs and was not refused: that one is tried at once, before the owner is told.
TEST_F(StartTest, OtherTokenIsTriedBeforeTheOwnerIsTold) {
  using enum RefreshOutcome;
  struct Case {
    const char* name;
    std::deque<RefreshOutcome> outcomes;
    std::string other;
    std::vector<std::string> sent;  // the refresh tokens sent in the first hour
    bool told;
  } cases[] = {
      {"the other one works", {Refused, Done}, "file-token", {"refresh-token", "file-token"},
       false},
      {"both refused", {Refused, Refused}, "file-token", {"refresh-token", "file-token"}, true},
      {"no other one", {Refused}, "", {"refresh-token"}, true},
      {"three rejections, then the other works",
       {Rejected, Rejected, Rejected, Done},
       "file-token",
       {"refresh-token", "refresh-token", "refresh-token", "file-token"},
       false},
      {"a failure is no refusal", {Failed, Done}, "file-token", {"refresh-token", "refresh-token"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FleetAccess fleet;
    fleet.otherRefreshToken = c.other;
    fleet.otherRefreshTokenIs = "fleetToken.json's refresh token";
    useRoad(ownerApiRoad(), std::move(fleet));
    api->refreshOutcomes = c.outcomes;
    run(service->start());
    advance(1h, 1min);
    EXPECT_EQ(api->refreshes, c.sent);
    EXPECT_EQ(tele->sent, c.told ? std::vector<std::string>{std::string(tokenRefusedNotice)}
                                 : std::vector<std::string>{});
    // The round goes on with the token last tried.
    advance(6h, 1min);
    EXPECT_EQ(api->refreshes.back(), c.sent.back());
  }
}

// Another 4xx than 400/401 (a 403, say) is retried like a failure twice, and the third in a row
// is a refusal: the owner is told, on the Fleet road to sign in again, and the retries stop
// until the next round. A row broken by another outcome starts again.
TEST_F(StartTest, ThirdRejectionInARowIsToldAsARefusal) {
  using enum RefreshOutcome;
  struct Case {
    const char* name;
    std::deque<RefreshOutcome> outcomes;
    std::vector<Micros> at;  // the attempts in the first 7 hours
    bool told;
  } cases[] = {
      {"three in a row", {Rejected, Rejected, Rejected}, {0min, 1min, 3min}, true},
      {"broken by a failure", {Rejected, Rejected, Failed, Rejected, Rejected, Done},
       {0min, 1min, 3min, 7min, 15min, 31min}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useRoad(fleetRoad("client-abc"));
    api->refreshOutcomes = c.outcomes;
    api->refreshFallback = Rejected;
    const Micros t0 = Clock::now().time_since_epoch();
    run(service->start());
    advance(7h - 1min, 1min);
    EXPECT_EQ(refreshesSince(*api, t0), c.at);
    EXPECT_EQ(tele->sent, c.told ? std::vector<std::string>{"토큰 갱신이 거부되었습니다. carwatch "
                                                            "login 으로 다시 로그인해 주세요."}
                                 : std::vector<std::string>{});
  }
}

// A rotated refresh token that cannot be written is written again every minute until it is; the
// owner hears of the failure once and of its end once. A token rotated meanwhile is the one
// written.
TEST_F(StartTest, FailedSaveIsRetriedEveryMinuteUntilItWorks) {
  std::vector<std::string> writes;
  int failuresLeft = 5;
  FleetAccess fleet;
  fleet.keepRefreshToken = [&](const std::string& token) -> std::optional<std::string> {
    writes.push_back(token);
    if (failuresLeft-- > 0) return "No space left on device";
    return std::nullopt;
  };
  useRoad(fleetRoad("client-abc"), std::move(fleet));
  api->rotates = true;
  const std::size_t logStart = logLines.size();
  run(service->start());
  advance(2min, 1s);
  EXPECT_EQ(writes, std::vector<std::string>(3, "rotated-1"));
  EXPECT_EQ(tele->sent, std::vector<std::string>{std::string(tokenNotSavedNotice)});
  advance(30s, 1s);
  run(service->refreshTick());
  EXPECT_EQ(writes.back(), "rotated-2");
  advance(2min, 1s);
  EXPECT_EQ(writes, (std::vector<std::string>{"rotated-1", "rotated-1", "rotated-1", "rotated-2",
                                              "rotated-2", "rotated-2"}));
  EXPECT_EQ(tele->sent, (std::vector<std::string>{std::string(tokenNotSavedNotice),
                                                  std::string(tokenSavedNotice)}));
  advance(7h, 1min);
  EXPECT_EQ(writes.size(), 7u) << "no retries once written; the round's token written once";
  EXPECT_EQ(tele->sent.size(), 2u);
  const auto log = logSince(logStart);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) {
                            return l.starts_with("Error: the new refresh token could not be saved");
                          }),
            1);
}

// An access token that lives less than 8 hours is refreshed at three quarters of its life, and
// the 7-hour round goes on beside it; with 8 hours or more the round alone.
TEST_F(StartTest, ShortLivedAccessTokensAreRefreshedEarly) {
  struct Case {
    std::optional<Micros> lifetime;
    std::vector<Micros> at;  // the refreshes in the first 8 hours
  } cases[] = {
      {std::nullopt, {0h, 7h}},
      {8h, {0h, 7h}},
      {4h, {0h, 3h, 6h, 7h}},
      {2h, {0h, 90min, 3h, 270min, 6h, 7h}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.size());
    useRoad(fleetRoad("client-abc"));
    api->refreshLifetime = c.lifetime;
    const Micros t0 = Clock::now().time_since_epoch();
    run(service->start());
    advance(8h, 1min);
    EXPECT_EQ(refreshesSince(*api, t0), c.at);
  }
}

// A car request answered 401 brings one refresh at once, and no more than one per 10 minutes;
// none after the refresh token was refused.
TEST_F(StartTest, UnauthorizedAnswerBringsAnEarlyRefresh) {
  const Micros t0 = Clock::now().time_since_epoch();
  run(service->start());
  api->stateUnauthorized = true;
  advance(25min, 1s);
  EXPECT_EQ(refreshesSince(*api, t0), (std::vector<Micros>{0s, 10s, 10min + 10s, 20min + 10s}));

  api->refreshFallback = RefreshOutcome::Refused;
  advance(20min, 1s);
  EXPECT_EQ(api->refreshes.size(), 5u) << "the one at 30 min 10 s was refused; no more after it";
  EXPECT_EQ(tele->sent, std::vector<std::string>{std::string(tokenRefusedNotice)});
}

}  // namespace
}  // namespace carwatch::test
