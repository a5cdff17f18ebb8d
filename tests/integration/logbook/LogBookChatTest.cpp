// The monitor with its logbook on a real file: the watcher's readings reach it without changing a
// notice, the commands answer from it, and a logbook that cannot be used costs no notice.

#include <filesystem>
#include <fstream>

#include "logbook/LogBook.h"
#include "logbook/LogTexts.h"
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
  service->useLogBook(std::make_unique<LogBook>((dir / "carwatch.db").string(), 123.4));
  EXPECT_EQ(playADay(), dayNotices);
  EXPECT_EQ(answer("기록"), (std::vector<std::string>{
                                "05/10 09:30 충전 2시간 0분 11.2kWh 74%→90% 1,388원\r\n"
                                "05/10 09:00 운행 30분 20.1km 80%→74%"}));
  EXPECT_EQ(answer("이번달"),
            (std::vector<std::string>{"2024년 5월\r\n운행 1회 20.1km 30분\r\n충전 1회 11.2kWh "
                                      "1,388원\r\n전비 1.8km/kWh"}));
  EXPECT_EQ(answer("지난달"), (std::vector<std::string>{"2024년 4월\r\n운행 0회 0.0km 0분\r\n"
                                                         "충전 0회 0.0kWh 0원\r\n전비 -"}));
  EXPECT_TRUE(answer("그래프").empty());
  ASSERT_EQ(tele->photos.size(), 1u);
  EXPECT_EQ(tele->photos[0].caption, "최근 7일 배터리");
  EXPECT_TRUE(tele->photos[0].bytes.starts_with("\x89PNG"));
  EXPECT_TRUE(answer("내보내기").empty());
  ASSERT_EQ(tele->documents.size(), 2u);
  EXPECT_EQ(tele->documents[0].fileName, "drives.csv");
  EXPECT_EQ(tele->documents[1].fileName, "charges.csv");
  EXPECT_NE(tele->documents[1].bytes.find(",11.25,,false,1388\r\n"), std::string::npos);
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

}  // namespace
}  // namespace carwatch::test
