// The car's stream on the service's side, in virtual time: the receiver's lines fed as it writes
// them, each record one reading for the watchers, and the vehicle-data reads counted.

#include "support/MonitorFakes.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "monitor/ReadingLog.h"
#include "vehicle/Road.h"

namespace carwatch::test {
namespace {

std::string data(std::int64_t createdAtMs, const char* signals, bool resend = false) {
  return std::string(R"({"type":"data","vin":")") + FakeTeslaApi::vin +
         R"(","created_at_ms":)" + std::to_string(createdAtMs) +
         R"(,"resend":)" + (resend ? "true" : "false") + R"(,"signals":)" + signals + "}";
}

const char* const driveOn = R"({"Gear":"D","VehicleSpeed":30,"BatteryLevel":70.4,"Locked":false})";
const char* const parkedLocked = R"({"Gear":"P","VehicleSpeed":0,"Locked":true})";

const std::string started = "운행이 시작 되었습니다.\r\n현재 배터리는 70% 입니다.";
const std::string ended = "운행이 종료 되었습니다.\r\n현재 배터리는 70% 입니다.";

class CountingLog : public ReadingLog {
 public:
  std::vector<WatcherVerdict> records;
  void record(const Json&, WallTime, const WatcherVerdict& verdict) override {
    records.push_back(verdict);
  }
  bool failureToTell() override { return false; }
  std::string failureNotice() const override { return ""; }
  Task<bool> answer(const std::string&, TeleService&) override { co_return false; }
};

class StreamTest : public MonitorTest {
 protected:
  // The Fleet API road with the stream, the car `state` on every query, started.
  void startStreaming(const std::string& state, Micros silentFor = 10min) {
    useRoad(fleetRoad("client-id"));
    service->setAwakeReads(21min);
    StreamAccess stream;
    stream.silentFor = silentFor;
    service->useStream(stream);
    api->stateFallback = state;
    run(service->start());
  }
  void feed(const std::string& line) {
    service->onStreamLine(line);
    drain();
  }
  bool logged(const std::string& text) const {
    return std::any_of(logLines.begin(), logLines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

}  // namespace

// The newest record's time is noted for `carwatch check`, at most once a minute.
TEST_F(StreamTest, TheNewestRecordIsNotedForTheCheck) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("carwatch-stream-state-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "stream-state.json").string();
  useRoad(fleetRoad("client-id"));
  StreamAccess stream;
  stream.stateFile = file;
  service->useStream(stream);
  api->stateFallback = "online";
  run(service->start());
  advance(2min);
  feed(data(1000, driveOn));
  const auto noted = [&] {
    std::ifstream in(file);
    return Json::parse(in)["last_record"].get<std::int64_t>();
  };
  const std::int64_t first = noted();
  EXPECT_EQ(first, std::chrono::duration_cast<std::chrono::seconds>(
                       Clock::wallNow().time_since_epoch()).count());
  advance(30s);
  feed(data(2000, R"({"VehicleSpeed":55})"));
  EXPECT_EQ(noted(), first);  // within the minute: not written again
  advance(31s);
  feed(data(3000, R"({"VehicleSpeed":50})"));
  EXPECT_GT(noted(), first);
  std::filesystem::remove_all(dir);
}

// A car that wakes and streams is never read: its drive is told from the records.
TEST_F(StreamTest, ADriveIsToldFromTheRecordsWithoutARead) {
  startStreaming("online");
  advance(2min);
  ASSERT_EQ(tele->sent, std::vector<std::string>{"online 딥슬립 상태에서 깨어났습니다."});
  feed(data(1000, driveOn));
  feed(data(2000, R"({"VehicleSpeed":55})"));
  feed(data(3000, parkedLocked));
  EXPECT_EQ(tele->sent, (std::vector<std::string>{"online 딥슬립 상태에서 깨어났습니다.", started,
                                                  ended}));
  advance(8min);
  EXPECT_EQ(api->statusRequests, 0);
  EXPECT_FALSE(service->isDriving);
}

// From a car held asleep, a record is the wake: its notice first, and the next query that says
// online tells nothing more.
TEST_F(StreamTest, ARecordFromASleepingCarIsItsWake) {
  startStreaming("offline");
  advance(2min);
  ASSERT_TRUE(tele->sent.empty());
  feed(data(1000, driveOn));
  api->stateFallback = "online";
  advance(3min);
  EXPECT_EQ(tele->sent,
            (std::vector<std::string>{"online 딥슬립 상태에서 깨어났습니다.", started}));
  EXPECT_TRUE(service->isAwake);
  EXPECT_EQ(api->statusRequests, 0);
}

// Records are judged by when the car made them: an older one, or one resent, is not told again.
TEST_F(StreamTest, OlderAndResentRecordsAreNotActedOn) {
  startStreaming("online");
  advance(2min);
  const std::size_t before = tele->sent.size();
  feed(data(5000, driveOn));
  feed(data(5000, driveOn, true));      // the ack was lost: resent
  feed(data(4000, parkedLocked));       // kept through an outage, delivered late
  feed(data(0, parkedLocked, true));    // a resend that says nothing of its time
  feed(R"({"type":"data","vin":"5YJ3OTHER","created_at_ms":9000,"resend":false,"signals":{"Gear":"P","Locked":true}})");
  EXPECT_EQ(std::vector<std::string>(tele->sent.begin() + static_cast<std::ptrdiff_t>(before),
                                     tele->sent.end()),
            std::vector<std::string>{started});
  EXPECT_TRUE(service->isDriving);
  feed(data(6000, parkedLocked));
  EXPECT_EQ(tele->sent.back(), ended);
  // The maker bills every signal sent, the resent and the late ones too: 4 + 4 + 3 + 3 + 2 + 3.
  EXPECT_EQ(api->meter().signals(), 19);
}

// Silent for the set minutes with the car online: the watchers read as without the stream (one
// log line), until a record comes (one more), counted from the later of the last record and the
// car coming online.
TEST_F(StreamTest, ASilentStreamLetsTheWatchersReadUntilItSpeaksAgain) {
  startStreaming("online");
  api->readingFallback = Json::parse(
      R"({"drive_state":{"shift_state":null,"power":0},"vehicle_state":{"locked":true},
          "charge_state":{"battery_level":70,"charging_state":"Disconnected"}})");
  advance(5min);
  feed(data(1000, R"({"BatteryLevel":70})"));
  advance(9min + 50s);  // 14:50 after the start, 9:50 after the record
  EXPECT_EQ(api->statusRequests, 0);
  EXPECT_FALSE(logged("silent"));
  advance(2min);
  EXPECT_GE(api->statusRequests, 1);
  EXPECT_TRUE(logged("The car's stream has been silent for 10 min with the car online"));
  feed(data(2000, R"({"BatteryLevel":69})"));
  EXPECT_TRUE(logged("The car's stream speaks again"));
  const int reads = api->statusRequests;
  advance(9min);
  EXPECT_EQ(api->statusRequests, reads);
  // A car that is not online is not read however long the stream is silent.
  api->stateFallback = "asleep";
  advance(30min);
  EXPECT_EQ(api->statusRequests, reads);
}

// A drive that stands still ends on the standing rule although the car sends nothing more, and
// the parked alerts come with it; told while 12 V protection is armed too.
TEST_F(StreamTest, AStandingDriveEndsOnTheStreamAndArmedProtectionTellsToo) {
  startStreaming("online", 30min);
  AlertSet alerts;
  alerts.parked = true;
  service->enableAlerts(alerts);
  service->isEnable12VMode();
  advance(2min);
  feed(data(1000, driveOn));
  feed(data(2000, R"({"Gear":"P","VehicleSpeed":0})"));
  ASSERT_TRUE(service->isDriving);
  advance(9min + 50s);
  EXPECT_TRUE(service->isDriving);
  advance(20s);
  EXPECT_FALSE(service->isDriving);
  ASSERT_GE(tele->sent.size(), 2u);
  EXPECT_EQ(tele->sent[tele->sent.size() - 2], ended);
  EXPECT_EQ(tele->sent.back(), std::string(unlockedAlert));
  EXPECT_EQ(api->statusRequests, 0);
}

// A record a second keeps a sample a minute in the logbook, and every record that changes a row.
TEST_F(StreamTest, TheLogbookKeepsAtMostOneStreamedSampleAMinute) {
  startStreaming("online");
  auto log = std::make_unique<CountingLog>();
  CountingLog* book = log.get();
  service->useLogBook(std::move(log));
  advance(2min);
  std::int64_t ms = 1000;
  feed(data(ms, driveOn));
  for (int s = 0; s < 300; ++s) {
    advance(1s);
    feed(data(ms += 1000, R"({"VehicleSpeed":40,"Odometer":1000.5})"));
  }
  feed(data(ms += 1000, parkedLocked));
  // The start, one a minute for five minutes, the end.
  EXPECT_GE(book->records.size(), 6u);
  EXPECT_LE(book->records.size(), 8u);
  EXPECT_TRUE(book->records.front().driving);
  EXPECT_TRUE(book->records.back().driveEnded);
  // The drive's last distance, sent after the gear once its interval has passed, reaches the
  // logbook at once (it belongs to the drive just ended); an unchanged odometer waits its minute.
  const std::size_t ended = book->records.size();
  advance(20s);
  feed(data(ms += 20000, R"({"Odometer":1000.9})"));
  ASSERT_EQ(book->records.size(), ended + 1);
  EXPECT_FALSE(book->records.back().driving);
  advance(5s);
  feed(data(ms += 5000, R"({"Locked":false})"));
  EXPECT_EQ(book->records.size(), ended + 1);
}

// The receiver as a program of its own: started once the car list has named the VIN, with its
// own settings alone; its records reach the watchers through the pipe, its log lines the log.
TEST_F(StreamTest, TheReceiversLinesReachTheWatchers) {
  useRoad(fleetRoad("client-id"));
  // A fake receiver: says what it was given, writes two records, and waits for its input to end.
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/carwatch-stream-XXXXXX";
  const int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  const std::string script = "#!/bin/sh\necho \"args: $*\" >&2\necho '" + data(1000, driveOn) +
                             "'\necho '" + data(2000, parkedLocked) + "'\nexec cat\n";
  ASSERT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ::fchmod(fd, 0700);
  ::close(fd);
  StreamAccess stream;
  stream.receiverPath = path;
  stream.listen = "127.0.0.1:0";
  stream.certFile = "stream.pem";
  stream.keyFile = "stream.key";
  stream.carCaFile = "ca.pem";
  service->useStream(stream);
  api->stateFallback = "online";
  run(service->start());
  advance(1min, 1s);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((tele->sent.size() < 3 || !logged("stream: args: ")) &&
         std::chrono::steady_clock::now() < deadline) {
    io->restart();
    io->run_one_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(tele->sent, (std::vector<std::string>{"online 딥슬립 상태에서 깨어났습니다.", started,
                                                  ended}));
  EXPECT_TRUE(logged(std::string("stream: args: --listen 127.0.0.1:0 --cert stream.pem --key "
                                 "stream.key --car-ca ca.pem --vin ") +
                     FakeTeslaApi::vin));
  EXPECT_EQ(api->statusRequests, 0);
  service->stopStream();
  ::unlink(path.c_str());
}

}  // namespace carwatch::test
