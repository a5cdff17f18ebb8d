#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "DataService.h"
#include "platform/Log.h"

using namespace carwatch;

namespace {

class DataServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("carwatch-data-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    DataService::instance().setPath(dir / "teleKey.txt");
    previous = log::setSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override {
    log::setSink(std::move(previous));
    DataService::instance().setPath("teleKey.txt");
    std::filesystem::remove_all(dir);
  }
  template <typename T>
  T run(Task<T> task) {
    T out{};
    asio::co_spawn(io, [&]() -> Task<> { out = co_await std::move(task); }, asio::detached);
    io.restart();
    io.run();
    return out;
  }
  void run(Task<> task) {
    asio::co_spawn(io, std::move(task), asio::detached);
    io.restart();
    io.run();
  }

  asio::io_context io;
  std::filesystem::path dir;
  std::vector<std::string> lines;
  log::Sink previous;
};

}  // namespace

TEST_F(DataServiceTest, MissingFileReadsEmptyWithoutALine) {
  EXPECT_EQ(run(DataService::instance().loadKey()), "");
  EXPECT_TRUE(lines.empty());
}

TEST_F(DataServiceTest, SavedIdReadsBackAndReplacesTheOldContent) {
  run(DataService::instance().saveKey("123456789"));
  run(DataService::instance().saveKey("-42"));
  EXPECT_EQ(run(DataService::instance().loadKey()), "-42");
  EXPECT_EQ(lines, (std::vector<std::string>{"파일에 데이터를 썼습니다.", "파일에 데이터를 썼습니다.",
                                             "파일의 내용:\n-42"}));
  // Written whole, without a line end, and no temporary file left behind.
  std::ifstream in(dir / "teleKey.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "-42");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(DataServiceTest, FailedWriteKeepsTheOldFileAndLogsAnError) {
  run(DataService::instance().saveKey("42"));
  // A directory where the temporary file would go makes the write fail.
  std::filesystem::create_directory(dir / "teleKey.txt.tmp");
  run(DataService::instance().saveKey("77"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("Error: ")) << lines[1];
  std::ifstream in(dir / "teleKey.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "42");
}
