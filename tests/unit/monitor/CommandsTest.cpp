// The chat commands: the status report, the wake-up, the 22:00 reminder and the manual start of
// battery protection.

#include "support/MonitorFakes.h"

#include <algorithm>

#include "monitor/Notices.h"
#include "support/ExampleReading.h"

namespace carwatch::test {
namespace {

std::string head(const std::string& state, const char* wait, const char* keep, bool armed) {
  return state + "\r\nbatteryProtectWaitTimer: " + wait + "\r\nbatteryKeepWakeupTimer: " + keep +
         "\r\n12v보호 실행중 여부:" + (armed ? "true" : "false") + "\r\n\r\n";
}

class CommandsTest : public MonitorTest {
 protected:
  void command(const std::string& text) { run(service->onCommand(text)); }
};

// After one protection sequence has run to its end, the report of an online, charging car.
TEST_F(CommandsTest, ExampleReport) {
  service->isEnable12VMode();
  run(service->startBatteryProtect());
  advance(14min, 1s);
  ASSERT_FALSE(service->is12VMode);
  tele->sent.clear();

  api->states.push_back("online");
  api->readings.push_back(Json::parse(exampleVehicleData));
  command("상태");
  const std::string lines[] = {
      "online",
      "batteryProtectWaitTimer: false",
      "batteryKeepWakeupTimer: false",
      "12v보호 실행중 여부:false",
      "",
      "현재 충전중입니다.",
      "공기압 : 앞왼 42 앞오 42 뒤왼 41 뒤오 43",
      "",
      "왼쪽 뒷바퀴 공기압 경고, 현재 공기압 : 41",
      "현재 배터리는 80% 입니다",
  };
  std::string expected;
  for (const std::string& line : lines) expected += line + "\r\n";
  EXPECT_EQ(tele->sent, std::vector<std::string>{expected});
}

// What the report holds in the other situations: the car not online, the product list or the
// vehicle data failing, and the timers before and during a first sequence.
TEST_F(CommandsTest, ReportHeads) {
  api->states = {"offline", "", "online"};
  command("상태");
  command("상태");
  command("상태");  // the vehicle data fails: null
  EXPECT_EQ(tele->sent, (std::vector<std::string>{head("offline", "null", "null", false),
                                                  head("", "null", "null", false),
                                                  head("online", "null", "null", false)}));
  EXPECT_EQ(api->statusRequests, 1) << "vehicle data only when online";

  service->isEnable12VMode();
  run(service->startBatteryProtect());
  api->states = {"asleep"};
  command("상태");
  EXPECT_EQ(tele->sent.back(), head("asleep", "true", "null", true));
}

// The timers and the flag are read when the product-list state has arrived, not when asked.
TEST_F(CommandsTest, ReportReadsTheStateRecordAfterTheStateArrives) {
  service->isEnable12VMode();
  api->stateLatency = 5s;
  spawn(io->get_executor(), service->onCommand("상태"), "test");
  drain();
  run(service->startBatteryProtect());
  advance(5s);
  EXPECT_EQ(tele->sent.back(), head("offline", "true", "null", true));
}

// Only the whole text acts: near-misses get no answer and touch nothing.
TEST_F(CommandsTest, NonCommandsAreIgnored) {
  service->isEnable12VMode();
  for (const char* text : {"상태 ", " 상태", "상태?", "현재 상태", "깨우기 ", "알람\n", "방전방지 시작",
                           "방전방지시작!", "", "status", "알람알람"}) {
    SCOPED_TRACE(text);
    command(text);
  }
  EXPECT_TRUE(tele->sent.empty());
  EXPECT_EQ(api->stateRequests + api->statusRequests + api->awakeRequests, 0);
  EXPECT_EQ(service->batteryProtectWaitTimer, nullptr);
}

// The wake-up is requested after the confirmation has been sent.
TEST_F(CommandsTest, WakeUp) {
  tele->latency = 1s;
  command("깨우기");
  EXPECT_EQ(tele->sent, std::vector<std::string>{"깨우기 요청 완료"});
  EXPECT_EQ(api->awakeRequests, 0);
  advance(1s);
  EXPECT_EQ(api->awakeRequests, 1);
}

// The manual start answers only when armed.
TEST_F(CommandsTest, ManualProtectionStart) {
  command("방전방지시작");
  EXPECT_TRUE(tele->sent.empty());
  EXPECT_EQ(service->batteryProtectWaitTimer, nullptr);

  service->isEnable12VMode();
  command("방전방지시작");
  EXPECT_EQ(tele->sent, std::vector<std::string>{"10분 뒤에 방전방지를 시작합니다. (9:10:0)"});
  EXPECT_EQ(timerStatus(service->batteryProtectWaitTimer.get()), "true");
}

class AlarmTest : public CommandsTest {
 protected:
  const std::string reminder = "저녁 10시가 되었습니다! 경부하가 시작됩니다.";
  int reminders() const {
    return static_cast<int>(std::count(tele->sent.begin(), tele->sent.end(), reminder));
  }
};

// The confirmation at different times of day, and the reminder at 22:00.
TEST_F(AlarmTest, ConfirmationAndReminder) {
  struct Case {
    int h, m, s;
    const char* confirmation;
  };
  const Case cases[] = {
      {9, 15, 30, "10시에 실행되도록 12시간 44분 후에 대기 중입니다."},
      {0, 0, 0, "10시에 실행되도록 22시간 0분 후에 대기 중입니다."},
      {21, 59, 30, "10시에 실행되도록 0시간 0분 후에 대기 중입니다."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confirmation);
    tele->sent.clear();
    setClock(at(c.h, c.m, c.s));  // the previous case's reminder has fired: nothing is armed
    command("알람");
    EXPECT_EQ(tele->sent, std::vector<std::string>{c.confirmation});
    advance(at(22, 0, 0) - at(c.h, c.m, c.s) - 1s, 1min);
    EXPECT_EQ(reminders(), 0) << "not before 22:00";
    advance(1s, 100ms);
    EXPECT_EQ(reminders(), 1);
  }
}

// At 22:00:00 and later the reminder is not carried over to the next day.
TEST_F(AlarmTest, AtOrAfterTenPm) {
  setClock(at(22, 0, 0));
  command("알람");
  EXPECT_EQ(tele->sent, std::vector<std::string>{"저녁 10시가 이미 지났습니다."});
  advance(25h, 10min);
  EXPECT_EQ(tele->sent.size(), 1u);
}

// The wait is computed before the confirmation is sent and armed after it: a slow send makes
// the reminder late by the send's time.
TEST_F(AlarmTest, ReminderIsLateByTheSend) {
  setClock(at(21, 59, 30));
  tele->latency = 5s;
  command("알람");
  advance(35s - 100ms);
  EXPECT_EQ(reminders(), 0);
  advance(100ms);
  EXPECT_EQ(reminders(), 1);
}

// Each alarm arms its own reminder.
TEST_F(AlarmTest, TwoAlarmsTwoReminders) {
  setClock(at(20, 0, 0));
  command("알람");
  advance(30min, 1min);
  command("알람");
  EXPECT_EQ(tele->sent.at(1), "10시에 실행되도록 1시간 30분 후에 대기 중입니다.");
  advance(2h, 1min);
  EXPECT_EQ(reminders(), 2);
}

}  // namespace
}  // namespace carwatch::test
