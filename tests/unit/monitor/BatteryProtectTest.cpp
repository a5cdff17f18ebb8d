// Battery protection in virtual time: announcement, 10-minute wait, 3-minute keep-awake window.

#include "monitor/Notices.h"
#include "support/MonitorFakes.h"

#include <algorithm>

namespace carwatch::test {
namespace {

class BatteryProtectTest : public MonitorTest {
 protected:
  std::string waitStatus() const { return timerStatus(service->batteryProtectWaitTimer.get()); }
  std::string keepStatus() const { return timerStatus(service->batteryKeepWakeupTimer.get()); }
  std::size_t wakeupLogLines() const {
    return std::count_if(logLines.begin(), logLines.end(),
                         [](const std::string& l) { return l.starts_with("깨우기 시간: "); });
  }
};

// Unarmed, the sequence is silent and leaves the timer references alone.
TEST_F(BatteryProtectTest, UnarmedDoesNothing) {
  run(service->startBatteryProtect());
  advance(15min, 1s);
  EXPECT_TRUE(tele->sent.empty());
  EXPECT_EQ(service->batteryProtectWaitTimer, nullptr);
  EXPECT_EQ(service->batteryKeepWakeupTimer, nullptr);
  EXPECT_EQ(api->awakeRequests, 0);
}

// The whole sequence with sends that take 2 s: the wait counts from the completed announcement,
// the window from its own start; four wake-ups, three log lines, then disarmed for good.
TEST_F(BatteryProtectTest, FullSequenceThenDisarmed) {
  service->isEnable12VMode();
  tele->latency = 2s;
  EXPECT_EQ(waitStatus(), "null");
  EXPECT_EQ(keepStatus(), "null");

  run(service->startBatteryProtect());
  EXPECT_EQ(tele->sent, std::vector<std::string>{"10분 뒤에 방전방지를 시작합니다. (9:10:0)"});
  EXPECT_EQ(waitStatus(), "null") << "armed only once the announcement is out";
  advance(2s);
  EXPECT_EQ(waitStatus(), "true");
  EXPECT_EQ(keepStatus(), "null");

  advance(10min - 100ms);  // 9:10:01.9, the wait has 100 ms to go
  EXPECT_EQ(tele->sent.size(), 1u);
  advance(100ms);  // 9:10:02
  EXPECT_EQ(waitStatus(), "false");
  ASSERT_EQ(tele->sent.size(), 2u);
  EXPECT_EQ(tele->sent[1], "3분동안 방전방지를 시작합니다 (9:10 ~ 9:13)");
  EXPECT_EQ(api->awakeRequests, 0) << "the first wake-up follows the start text";
  advance(2s);
  EXPECT_EQ(api->awakeRequests, 1);
  EXPECT_EQ(keepStatus(), "true");

  const std::size_t before = logLines.size();
  advance(4min);
  EXPECT_EQ(logSince(before), (std::vector<std::string>{"깨우기 시간: 9:11:4", "깨우기 시간: 9:12:4",
                                                        "깨우기 시간: 9:13:4"}));
  EXPECT_EQ(api->awakeRequests, 4);
  EXPECT_EQ(tele->sent.back(), "방전 방지 종료");
  EXPECT_EQ(tele->sent.size(), 3u);
  EXPECT_FALSE(service->is12VMode);
  EXPECT_EQ(waitStatus(), "false");
  EXPECT_EQ(keepStatus(), "false");

  // Disarmed: nothing ticks on, and a further start does nothing.
  run(service->startBatteryProtect());
  advance(20min, 1s);
  EXPECT_EQ(tele->sent.size(), 3u);
  EXPECT_EQ(api->awakeRequests, 4);
  EXPECT_EQ(wakeupLogLines(), 3u);
}

// The announced start is ten minutes on, across midnight too.
TEST_F(BatteryProtectTest, AnnouncementAcrossMidnight) {
  setClock(at(23, 55, 0));
  service->isEnable12VMode();
  run(service->startBatteryProtect());
  EXPECT_EQ(tele->sent, std::vector<std::string>{"10분 뒤에 방전방지를 시작합니다. (0:5:0)"});
}

// The window text shows no seconds.
TEST_F(BatteryProtectTest, WindowTextWithoutSeconds) {
  setClock(at(9, 3, 40));
  service->isEnable12VMode();
  run(service->startKeepWakeup());
  EXPECT_EQ(tele->sent, std::vector<std::string>{"3분동안 방전방지를 시작합니다 (9:3 ~ 9:6)"});
  EXPECT_EQ(api->awakeRequests, 1);
}

// A start text sent in no time puts the third tick exactly on the window's end, which does not
// end the window: only a tick strictly later does.
TEST_F(BatteryProtectTest, TickExactlyAtTheEndDoesNotEndTheWindow) {
  setClock(at(9, 3, 40));
  service->isEnable12VMode();
  run(service->startKeepWakeup());
  advance(3min);  // tick 3 at 9:06:40, the end itself
  EXPECT_EQ(wakeupLogLines(), 3u);
  EXPECT_EQ(logLines.back(), "깨우기 시간: 9:6:40");
  EXPECT_EQ(keepStatus(), "true");
  EXPECT_TRUE(service->is12VMode);
  EXPECT_EQ(tele->sent.size(), 1u);

  advance(1min);
  EXPECT_EQ(wakeupLogLines(), 4u);
  EXPECT_EQ(api->awakeRequests, 5);
  EXPECT_EQ(keepStatus(), "false");
  EXPECT_FALSE(service->is12VMode);
  EXPECT_EQ(tele->sent.back(), "방전 방지 종료");
}

// Two starts a minute apart make two independent sequences; the first window's end disarms,
// and the second window still runs to its own end.
TEST_F(BatteryProtectTest, TwoOverlappingSequences) {
  service->isEnable12VMode();
  tele->latency = 1s;
  run(service->startBatteryProtect());
  advance(1s);
  const auto firstWait = service->batteryProtectWaitTimer;
  advance(59s);  // 9:01:00
  run(service->startBatteryProtect());
  advance(1s);
  EXPECT_NE(service->batteryProtectWaitTimer, firstWait) << "the field holds the newer timer";
  EXPECT_TRUE(firstWait->isActive()) << "the older timer is not cancelled";

  advance(12min + 30s);  // 9:13:31: the first window has ended, the second has not
  EXPECT_FALSE(service->is12VMode);
  EXPECT_EQ(keepStatus(), "true");
  advance(1min);
  EXPECT_EQ(keepStatus(), "false");

  EXPECT_EQ(tele->sent, (std::vector<std::string>{
                            "10분 뒤에 방전방지를 시작합니다. (9:10:0)",
                            "10분 뒤에 방전방지를 시작합니다. (9:11:0)",
                            "3분동안 방전방지를 시작합니다 (9:10 ~ 9:13)",
                            "3분동안 방전방지를 시작합니다 (9:11 ~ 9:14)",
                            "방전 방지 종료",
                            "방전 방지 종료",
                        }));
  EXPECT_EQ(api->awakeRequests, 8);
  EXPECT_EQ(wakeupLogLines(), 6u);
  advance(10min, 1s);
  EXPECT_EQ(tele->sent.size(), 6u);
}

}  // namespace
}  // namespace carwatch::test

namespace carwatch::test {
namespace {

// The clock is set back an hour just after a window starts: the window still ends once 3 minutes
// have passed, with its usual four wake-ups, instead of waking the car every minute for an hour.
TEST_F(BatteryProtectTest, ClockSetBackDoesNotStretchTheWindow) {
  service->isEnable12VMode();
  tele->latency = 2s;
  run(service->startKeepWakeup());
  advance(2s);
  ManualClock::shiftWall(-1h);
  advance(10min, 1s);
  EXPECT_EQ(api->awakeRequests, 4);
  EXPECT_EQ(wakeupLogLines(), 3u);
  EXPECT_EQ(tele->sent.back(), "방전 방지 종료");
  EXPECT_FALSE(service->is12VMode);
  EXPECT_EQ(keepStatus(), "false");
}

}  // namespace
}  // namespace carwatch::test
