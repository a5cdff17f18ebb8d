// The monitor with its logbook on a real file: the watcher's readings reach it without changing a
// notice, the commands answer from it, and a logbook that cannot be used costs no notice.

#include <filesystem>
#include <fstream>

#include "logbook/LogBook.h"
#include "logbook/LogTexts.h"
#include "support/Emulation.h"
#include "support/MonitorFakes.h"

namespace carwatch::test {
namespace {

namespace fs = std::filesystem;

const char* const driving =
    R"({"drive_state":{"shift_state":"D","power":20},"vehicle_state":{"locked":false,"odometer":1000},
        "charge_state":{"battery_level":80}})";
const char* const parkedCharging =
    R"({"drive_state":{"shift_state":null,"power":0},"vehicle_state":{"locked":true,"odometer":1012.5},
        "charge_state":{"battery_level":74,"charging_state":"Charging","charge_energy_added":0.4}})";
const char* const complete =
    R"({"drive_state":{"shift_state":null,"power":0},"vehicle_state":{"locked":true,"odometer":1012.5},
        "charge_state":{"battery_level":90,"charging_state":"Complete","charge_energy_added":11.25}})";

class LogBookChat : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    std::string templ = (fs::temp_directory_path() / "carwatch-chat-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
    service->isDriveCheckPaused = false;
  }
  void TearDown() override {
    MonitorTest::TearDown();
    fs::remove_all(dir);
  }

  // A drive of 12.5 miles from 09:00 to 09:30, then a charge to 11:30; notices as sent.
  std::vector<std::string> playADay() {
    api->readings.push_back(Json::parse(driving));
    run(service->checkDriveState());
    advance(30min, 1min);
    api->readings.push_back(Json::parse(parkedCharging));
    run(service->checkDriveState());
    advance(2h, 1min);
    api->readings.push_back(Json::parse(complete));
    run(service->checkDriveState());
    return tele->sent;
  }

  std::vector<std::string> answer(const std::string& command) {
    tele->sent.clear();
    run(service->onCommand(command));
    return tele->sent;
  }
  // The picture's answer comes once the drawer, a process of its own, has ended: the loop runs
  // until the photo or a text is there (the deadline only stops a broken build from hanging).
  std::vector<std::string> picture() {
    tele->sent.clear();
    const std::size_t photos = tele->photos.size();
    spawn(io->get_executor(), service->onCommand("그래프"), "test");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (tele->photos.size() == photos && tele->sent.empty() &&
           std::chrono::steady_clock::now() < deadline) {
      io->restart();
      io->run_one_for(std::chrono::milliseconds(100));
    }
    drain();
    return tele->sent;
  }
  // A logbook whose pictures come from `drawer`.
  std::unique_ptr<LogBook> logBook(std::optional<double> price,
                                   const std::string& drawer = CARWATCH_DRAW_EXE) {
    auto book = std::make_unique<LogBook>((dir / "carwatch.db").string(), price);
    book->useDrawer(drawer);
    return book;
  }

  fs::path dir;
};

const std::vector<std::string> dayNotices = {
    "운행이 시작 되었습니다.\r\n현재 배터리는 80% 입니다.",
    "운행이 종료 되었습니다.\r\n현재 배터리는 74% 입니다.",
    "충전 시작.\r\n현재 배터리는 74% 입니다. \r\n ",
    "충전 종료.\r\n현재 배터리는 90% 입니다. 이번 충전량은 11.25kWh",
};

// The day's notices are those of a monitor without a logbook, and the commands read it back.
TEST_F(LogBookChat, CommandsAnswerFromTheDay) {
  service->useLogBook(logBook(123.4));
  EXPECT_EQ(playADay(), dayNotices);
  EXPECT_EQ(answer("기록"), (std::vector<std::string>{
                                "05/10 09:30 충전 2시간 0분 11.2kWh 74%→90% 1,388원\r\n"
                                "05/10 09:00 운행 30분 20.1km 80%→74%"}));
  EXPECT_EQ(answer("이번달"),
            (std::vector<std::string>{"2024년 5월\r\n운행 1회 20.1km 30분\r\n충전 1회 11.2kWh "
                                      "1,388원\r\n전비 1.8km/kWh"}));
  EXPECT_EQ(answer("지난달"), (std::vector<std::string>{"2024년 4월\r\n운행 0회 0.0km 0분\r\n"
                                                         "충전 0회 0.0kWh 0원\r\n전비 -"}));
  EXPECT_TRUE(picture().empty());
  ASSERT_EQ(tele->photos.size(), 1u);
  EXPECT_EQ(tele->photos[0].caption, "최근 7일 배터리");
  EXPECT_TRUE(tele->photos[0].bytes.starts_with("\x89PNG"));
  EXPECT_TRUE(answer("내보내기").empty());
  ASSERT_EQ(tele->documents.size(), 2u);
  EXPECT_EQ(tele->documents[0].fileName, "drives.csv");
  EXPECT_EQ(tele->documents[1].fileName, "charges.csv");
  EXPECT_NE(tele->documents[1].bytes.find(",11.25,,false,1388\r\n"), std::string::npos);
}

// A drawer that fails, is missing or answers with something other than a PNG costs one log line
// and a short answer; the monitor goes on answering.
TEST_F(LogBookChat, AFailedDrawingIsOneLineAndAShortAnswer) {
  const std::vector<std::pair<std::string, std::string>> drawers = {
      {"/bin/false", "exit status 1"},
      {(dir / "no-such-drawer").string(), test::underEmulation()
                                               ? "exit status 127"
                                               : "could not be started: No such file or directory"},
      {"/bin/cat", "answered without a PNG"},
  };
  bool first = true;
  for (const auto& [drawer, why] : drawers) {
    SCOPED_TRACE(drawer);
    service->useLogBook(logBook(std::nullopt, drawer));
    if (first) playADay();
    first = false;
    const std::size_t from = logLines.size();
    EXPECT_EQ(picture(), std::vector<std::string>{"그래프를 만들 수 없습니다."});
    EXPECT_TRUE(tele->photos.empty());
    std::vector<std::string> errors;
    for (const auto& line : logSince(from))
      if (line.starts_with("Error: ")) errors.push_back(line);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Error: drawing a picture: " + drawer + " " + why);
    EXPECT_EQ(answer("기록").size(), 1u);
  }
}

// An empty logbook says so.
TEST_F(LogBookChat, NothingKept) {
  service->useLogBook(std::make_unique<LogBook>((dir / "carwatch.db").string(), std::nullopt));
  for (const char* command : {"기록", "그래프", "내보내기"})
    EXPECT_EQ(answer(command), std::vector<std::string>{"기록이 없습니다."}) << command;
}

// A corrupt file: the same notices, one notice about the logbook, the commands say it cannot be
// used, and the file is not touched.
TEST_F(LogBookChat, CorruptFileCostsNoNotice) {
  const fs::path db = dir / "carwatch.db";
  std::ofstream(db, std::ios::binary) << std::string(4096, 'x');
  service->useLogBook(std::make_unique<LogBook>(db.string(), std::nullopt));
  drain();
  std::vector<std::string> expected = {"기록을 저장하지 못했습니다. 로그를 확인해 주세요."};
  expected.insert(expected.end(), dayNotices.begin(), dayNotices.end());
  EXPECT_EQ(playADay(), expected);
  for (const char* command : {"기록", "이번달", "지난달", "그래프", "내보내기"})
    EXPECT_EQ(answer(command), std::vector<std::string>{"기록을 사용할 수 없습니다."}) << command;
  EXPECT_EQ(fs::file_size(db), 4096u);
  EXPECT_EQ(std::count_if(logLines.begin(), logLines.end(),
                          [](const std::string& l) { return l.starts_with("Error: logbook"); }),
            1);
}

// Without a logbook (LOGBOOK false) its commands are ordinary texts: no answer.
TEST_F(LogBookChat, WithoutALogbookNoAnswer) {
  playADay();
  for (const char* command : {"기록", "이번달", "지난달", "그래프", "내보내기"})
    EXPECT_TRUE(answer(command).empty()) << command;
  EXPECT_TRUE(tele->photos.empty());
  EXPECT_FALSE(fs::exists(dir / "carwatch.db"));
}


// Restarted in the middle of a drive: the new run takes the drive up from the file without a
// second start notice, tells its end once, and the file holds one drive.
TEST_F(LogBookChat, ARestartInTheMiddleOfADriveTellsItsStartOnce) {
  service->useLogBook(logBook(std::nullopt));
  api->readings.push_back(Json::parse(driving));
  run(service->checkDriveState());
  EXPECT_EQ(tele->sent, std::vector<std::string>{dayNotices[0]});

  useRoad(ownerApiRoad());
  service->isDriveCheckPaused = false;
  service->useLogBook(logBook(std::nullopt));
  advance(10min, 1min);
  api->readings.push_back(Json::parse(driving));
  run(service->checkDriveState());
  EXPECT_TRUE(service->isDriving);
  EXPECT_TRUE(tele->sent.empty());
  advance(20min, 1min);
  api->readings.push_back(Json::parse(parkedCharging));
  run(service->checkDriveState());
  EXPECT_EQ(tele->sent, (std::vector<std::string>{dayNotices[1], dayNotices[2]}));
  EXPECT_EQ(answer("기록"), (std::vector<std::string>{
                                "05/10 09:30 충전 0분 0.4kWh 74%→ (진행 중)\r\n"
                                "05/10 09:00 운행 30분 20.1km 80%→74%"}));
}

}  // namespace
}  // namespace carwatch::test
