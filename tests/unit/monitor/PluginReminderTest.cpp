// The evening plug-in reminder: its rule as a table, the wait for the next 22:00, and the monitor
// sending it at 22:00 from the newest reading, in virtual time.

#include "monitor/PluginReminder.h"

#include <algorithm>

#include "support/MonitorFakes.h"

namespace carwatch::test {
namespace {

const char* const reminder40 = "충전기가 연결되지 않았습니다. 현재 배터리는 40% 입니다.";

TEST(PluginReminderRule, Table) {
  const WallTime now = fromLocal(2024, 5, 10, 22, 0, 0);
  auto reading = [&](Micros age, std::optional<double> level, const char* state) {
    return std::optional<PluginReading>(PluginReading{now - age, level, state});
  };
  struct Case {
    const char* what;
    std::optional<PluginReading> last;
    double below;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"cable out, level low", reading(4h, 40, "Disconnected"), 50, reminder40},
      {"the whole percent", reading(4h, 49.9, "Disconnected"), 50,
       "충전기가 연결되지 않았습니다. 현재 배터리는 49% 입니다."},
      {"at the mark is not below it", reading(4h, 50, "Disconnected"), 50, std::nullopt},
      {"a mark of 0 never speaks", reading(4h, 0, "Disconnected"), 0, std::nullopt},
      {"charging", reading(4h, 40, "Charging"), 50, std::nullopt},
      {"complete", reading(4h, 40, "Complete"), 50, std::nullopt},
      {"stopped: plugged in all the same", reading(4h, 40, "Stopped"), 50, std::nullopt},
      {"no power: plugged in", reading(4h, 40, "NoPower"), 50, std::nullopt},
      {"no charge state", reading(4h, 40, ""), 50, std::nullopt},
      {"no level", reading(4h, std::nullopt, "Disconnected"), 50, std::nullopt},
      {"a level beyond any whole number", reading(4h, -1e300, "Disconnected"), 50,
       std::nullopt},
      {"a huge negative level that still converts", reading(4h, -1e18, "Disconnected"), 50,
       "충전기가 연결되지 않았습니다. 현재 배터리는 -1000000000000000000% 입니다."},
      {"24 hours old is still trusted", reading(24h, 40, "Disconnected"), 50, reminder40},
      {"older than 24 hours", reading(24h + 1s, 40, "Disconnected"), 50, std::nullopt},
      {"no reading since the start", std::nullopt, 50, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pluginReminder(c.last, now, c.below), c.text);
  }
}

TEST(PluginReminderRule, ReadingOf) {
  const WallTime t = fromLocal(2024, 5, 10, 18, 0, 0);
  EXPECT_EQ(pluginReadingOf(Json::parse(R"({"charge_state":{"battery_level":40,
                                            "charging_state":"Disconnected"}})"), t),
            (PluginReading{t, 40, "Disconnected"}));
  EXPECT_EQ(pluginReadingOf(Json::parse(R"({"charge_state":{"battery_level":null}})"), t),
            (PluginReading{t, std::nullopt, ""}));
}

// The next 22:00 local: today's while it is ahead, else tomorrow's, across a month's end and a
// change to summer time.
TEST(PluginReminderRule, UntilNextTenPm) {
  struct Case {
    const char* zone;
    WallTime now;
    Micros atLeast;
    Micros wait;
  };
  const auto seoul = [](int month, int day, int h, int m, int s) {
    setenv("TZ", "Asia/Seoul", 1);
    tzset();
    return fromLocal(2024, month, day, h, m, s);
  };
  const auto berlin = [](int month, int day, int h, int m, int s) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return fromLocal(2024, month, day, h, m, s);
  };
  const Case cases[] = {
      {"Asia/Seoul", seoul(5, 10, 9, 15, 30), 0s, 12h + 44min + 30s},
      {"Asia/Seoul", seoul(5, 10, 21, 59, 59), 0s, 1s},
      {"Asia/Seoul", seoul(5, 10, 22, 0, 0), 0s, 24h},
      {"Asia/Seoul", seoul(5, 10, 23, 0, 0), 0s, 23h},
      {"Asia/Seoul", seoul(5, 31, 23, 0, 0), 0s, 23h},
      // A timer that fired a moment early is not due again at once.
      {"Asia/Seoul", seoul(5, 10, 21, 59, 59), 1min, 24h + 1s},
      // The night the clocks go forward is an hour short.
      {"Europe/Berlin", berlin(3, 30, 23, 0, 0), 0s, 22h},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(untilNextTenPm(c.now, c.atLeast), c.wait) << c.zone;
  }
  setenv("TZ", "UTC", 1);
  tzset();
}

class PluginReminderTest : public MonitorTest {
 protected:
  void start(bool plugin, double below = 50) {
    AlertSet alerts;
    alerts.plugin = plugin;
    service->enableAlerts(alerts);
    service->setPluginBelow(below);
    run(service->start());
  }
  // One reading of the drive and charge watcher at the current time.
  void reading(double level, const char* state) {
    api->readings.push_back(Json::parse(
        R"({"drive_state":{"shift_state":null,"power":0},"vehicle_state":{"locked":true},
            "charge_state":{"battery_level":)" + std::to_string(level) +
        R"(,"charging_state":")" + state + R"("}})"));
    service->isDriveCheckPaused = false;
    run(service->checkDriveState());
    service->isDriveCheckPaused = true;
    service->driveCheckCount = 0;
  }
  // Moves the clock on to `hour`:`minute` today (tomorrow when that has passed).
  void advanceTo(int hour, int minute) {
    const LocalTime l = toLocal(Clock::wallNow());
    WallTime target = fromLocal(l.year, l.month, l.day, hour, minute, 0);
    if (target <= Clock::wallNow()) target = fromLocal(l.year, l.month, l.day + 1, hour, minute, 0);
    advance(target - Clock::wallNow() - 1s, 1min);
    advance(1s, 100ms);
  }
  std::vector<std::string> reminders() const {
    std::vector<std::string> out;
    std::copy_if(tele->sent.begin(), tele->sent.end(), std::back_inserter(out),
                 [](const std::string& s) { return s.starts_with("충전기가"); });
    return out;
  }
};

// Each evening at 22:00 from the newest reading, not a moment before; no request of its own.
TEST_F(PluginReminderTest, AtTenEachEveningFromTheNewestReading) {
  start(true);
  advanceTo(18, 0);
  reading(40, "Disconnected");
  const int asked = api->statusRequests;
  advanceTo(21, 59);
  advance(59s, 1s);
  EXPECT_TRUE(reminders().empty()) << "not before 22:00";
  advance(1s, 100ms);
  EXPECT_EQ(reminders(), std::vector<std::string>{reminder40});
  EXPECT_EQ(api->statusRequests, asked) << "the reminder asks the car nothing";

  // The next evening's from that evening's reading.
  advanceTo(20, 0);
  reading(35, "Disconnected");
  advanceTo(22, 1);
  EXPECT_EQ(reminders(), (std::vector<std::string>{
                             reminder40, "충전기가 연결되지 않았습니다. 현재 배터리는 35% 입니다."}));
  // No reading for a day: the one from yesterday evening is no longer trusted.
  advanceTo(22, 1);
  EXPECT_EQ(reminders().size(), 2u);
}

// Plugged in by the evening: the newest reading counts, the status report's included.
TEST_F(PluginReminderTest, ThePlugInSeenLaterCounts) {
  start(true);
  advanceTo(18, 0);
  reading(40, "Disconnected");
  advanceTo(21, 0);
  api->stateFallback = "online";
  api->readings.push_back(Json::parse(
      R"({"charge_state":{"battery_level":40,"charging_state":"Charging"}})"));
  run(service->onCommand("상태"));
  advanceTo(22, 1);
  EXPECT_TRUE(reminders().empty());
}

// Not asked for, or above the owner's mark: nothing.
TEST_F(PluginReminderTest, OnlyWhenAskedAndBelowTheMark) {
  for (const auto& [plugin, below] : {std::pair{false, 50.0}, std::pair{true, 30.0}}) {
    SCOPED_TRACE(below);
    TearDown();
    SetUp();
    start(plugin, below);
    advanceTo(18, 0);
    reading(40, "Disconnected");
    advanceTo(22, 1);
    EXPECT_TRUE(reminders().empty());
  }
}

}  // namespace
}  // namespace carwatch::test
