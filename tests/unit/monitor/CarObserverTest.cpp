// What the monitor tells an observer: every state answer, every reading, and every notice with
// its kind and the chat's very text.

#include "support/MonitorFakes.h"

#include "monitor/CarObserver.h"

namespace carwatch::test {
namespace {

struct Recorder : CarObserver {
  std::vector<std::string> states;
  std::vector<Json> readings;
  std::vector<std::pair<CarEventKind, std::string>> events;
  void carState(const std::string& state, const std::string&, const std::string&,
                WallTime) override {
    states.push_back(state);
  }
  void carReading(const Json& reading, WallTime) override { readings.push_back(reading); }
  void carEvent(const CarEvent& event) override { events.emplace_back(event.kind, event.text); }
};

class CarObserverTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    service->observeCar(&recorder);
    service->enableAlerts(AlertSet{.parked = true, .tyres = true, .update = true,
                                   .charging = true, .health = true, .plugin = false});
  }
  void tick(const std::string& state) {
    api->states.push_back(state);
    run(service->checkSleepState());
  }
  void read(const char* reading) {
    api->readings.push_back(Json::parse(reading));
    run(service->checkDriveState());
  }
  Recorder recorder;
};

// A day's notices reach the observer in the chat's order, with the chat's texts; every state
// answer and reading is told, a failed query is not.
TEST_F(CarObserverTest, NoticesStatesAndReadings) {
  tick("online");
  tick("");
  read(R"({"drive_state":{"shift_state":"D"},"charge_state":{"battery_level":80},
           "vehicle_state":{"locked":false}})");
  read(R"({"drive_state":{"shift_state":null,"power":0},"vehicle_state":{"locked":false,"rt":1},
           "charge_state":{"battery_level":74,"charging_state":"Charging"}})");
  tick("offline");

  EXPECT_EQ(recorder.states, (std::vector<std::string>{"online", "offline"}));
  ASSERT_EQ(recorder.readings.size(), 2u);
  std::vector<CarEventKind> kinds;
  std::vector<std::string> texts;
  for (const auto& [kind, text] : recorder.events) {
    kinds.push_back(kind);
    texts.push_back(text);
  }
  EXPECT_EQ(texts, tele->sent);
  // Locked is no part of the locked rule here: the reading without a gear and unlocked ends
  // nothing, so the drive goes on and the charge starts.
  EXPECT_EQ(kinds, (std::vector<CarEventKind>{CarEventKind::Wake, CarEventKind::DriveStart,
                                              CarEventKind::ChargeStart, CarEventKind::Sleep}));
}

// A drive's end and its parked alerts: the end, then each alert, as told.
TEST_F(CarObserverTest, DriveEndAndAlerts) {
  service->isDriveCheckPaused = false;
  service->isDriving = true;
  read(R"({"drive_state":{"shift_state":null,"power":0},"vehicle_state":{"locked":true,"rt":1},
           "charge_state":{"battery_level":70}})");
  ASSERT_EQ(recorder.events.size(), 2u);
  EXPECT_EQ(recorder.events[0].first, CarEventKind::DriveEnd);
  EXPECT_EQ(recorder.events[1], std::make_pair(CarEventKind::Alert,
                                               std::string("열려 있습니다: 트렁크")));
  EXPECT_EQ(tele->sent.size(), 2u);
  EXPECT_EQ(carEventName(CarEventKind::DriveEnd), "drive_end");
}

}  // namespace
}  // namespace carwatch::test
