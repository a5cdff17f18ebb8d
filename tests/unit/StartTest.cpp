#include "MonitorFakes.h"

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

}  // namespace
}  // namespace carwatch::test
