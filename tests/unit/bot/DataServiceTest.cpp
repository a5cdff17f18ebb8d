#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/Emulation.h"
#include "bot/DataService.h"
#include "platform/Files.h"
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

namespace fs = std::filesystem;

std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

ino_t inodeOf(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every file under `root` whose name ends in ".tmp": none may outlive a write.
std::vector<fs::path> leftovers(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.path().extension() == ".tmp" || entry.path().extension() == ".new")
      found.push_back(entry.path());
  return found;
}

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
  // A disk that takes no more than a byte (a file size limit stands in for it, since
  // permissions do not stop root) makes the write fail.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  run(DataService::instance().saveKey("77"));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("Error: ")) << lines[1];
  std::ifstream in(dir / "teleKey.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "42");
}

TEST_F(DataServiceTest, ALinkStaysAndTheFileItNamesGetsTheId) {
  struct Case {
    const char* what;
    bool targetExists;
    void (*link)(const fs::path& dir);  // makes dir/teleKey.txt lead to dir/real/teleKey.txt
  };
  const Case cases[] = {
      {"relative link", true,
       [](const fs::path& d) { fs::create_symlink("real/teleKey.txt", d / "teleKey.txt"); }},
      {"absolute link", true,
       [](const fs::path& d) { fs::create_symlink(d / "real/teleKey.txt", d / "teleKey.txt"); }},
      {"chain of two links", true,
       [](const fs::path& d) {
         fs::create_symlink("teleKey.txt", d / "real/link");
         fs::create_symlink("real/link", d / "teleKey.txt");
       }},
      {"dangling link", false,
       [](const fs::path& d) { fs::create_symlink("real/teleKey.txt", d / "teleKey.txt"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir / "real");
    if (c.targetExists) writeFile(dir / "real/teleKey.txt", "123456789");
    c.link(dir);
    lines.clear();

    run(DataService::instance().saveKey("42"));

    EXPECT_EQ(lines, std::vector<std::string>{"파일에 데이터를 썼습니다."});
    EXPECT_TRUE(fs::is_symlink(dir / "teleKey.txt"));
    EXPECT_EQ(contentOf(dir / "real/teleKey.txt"), "42");
    EXPECT_EQ(fs::status(dir / "real/teleKey.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(run(DataService::instance().loadKey()), "42");
    EXPECT_EQ(leftovers(dir), std::vector<fs::path>{});
  }
}

TEST_F(DataServiceTest, ALinkLoopIsAnErrorLine) {
  fs::create_symlink("b", dir / "teleKey.txt");
  fs::create_symlink("teleKey.txt", dir / "b");
  run(DataService::instance().saveKey("42"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Error: ")) << lines[0];
  EXPECT_TRUE(fs::is_symlink(dir / "teleKey.txt"));
}

// The rename fails as it does for a file bind-mounted on its own (EBUSY), or in a directory the
// process may not change; the file is then written in place: the same inode, cut to the new
// length. Any other failure leaves the old content.
int renameError = 0;
int failingRename(const char*, const char*) {
  errno = renameError;
  return -1;
}

TEST_F(DataServiceTest, AFileThatCannotBeReplacedIsWrittenInPlace) {
  const struct {
    int error;
    bool inPlace;
  } cases[] = {{EBUSY, true}, {EXDEV, true}, {EACCES, true}, {EPERM, true}, {EROFS, true},
               {EIO, false}, {ENOSPC, false}};
  const fs::path file = dir / "teleKey.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    writeFile(file, "123456789");
    const ino_t inode = inodeOf(file);
    renameError = c.error;
    bool failed = false;
    try {
      files::detail::writeDurably(file, "-42", 0600, failingRename);
    } catch (const std::runtime_error& e) {
      failed = true;
      EXPECT_NE(std::string(e.what()).find(std::strerror(c.error)), std::string::npos) << e.what();
    }
    EXPECT_EQ(failed, !c.inPlace);
    EXPECT_EQ(contentOf(file), c.inPlace ? "-42" : "123456789");
    EXPECT_EQ(inodeOf(file), inode);
    EXPECT_EQ(leftovers(dir), std::vector<fs::path>{});
  }
}

// A writable file in a directory the process may not write, as carwatch meets it when the
// administrator places the file: no temporary file can be made beside it. The write runs in a
// child process as an unprivileged user, since permission bits do not stop root.
TEST_F(DataServiceTest, AFileInADirectoryWithoutWriteAccessIsWrittenInPlace) {
  if (test::underEmulation()) GTEST_SKIP() << "a forked copy of an emulated test can hang";
  constexpr uid_t nobody = 65534;
  const bool root = ::geteuid() == 0;
  const fs::path keys = dir / "keys", file = keys / "teleKey.txt";
  fs::create_directory(keys);
  writeFile(file, "123456789");
  const ino_t inode = inodeOf(file);
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0);
  }
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(keys, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec |
                            fs::perms::others_exec);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (root && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(2);
    try {
      files::writeDurably(file, "42");
    } catch (const std::exception&) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::permissions(keys, fs::perms::owner_all);

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(contentOf(file), "42");
  EXPECT_EQ(inodeOf(file), inode);
  EXPECT_EQ(leftovers(dir), std::vector<fs::path>{});
}

// An in-place write cut short (a crash, a full disk) leaves the new content whole in the copy
// beside the file, and the reader takes it; a write that completes leaves no copy behind.
struct CrashAfterCopy {};
int renameCalls = 0;
int busyThenCrash(const char* from, const char* to) {
  if (++renameCalls == 1) {
    errno = EBUSY;
    return -1;
  }
  ::rename(from, to);
  throw CrashAfterCopy{};
}

TEST_F(DataServiceTest, AnInterruptedInPlaceWriteIsReadBackFromItsCopy) {
  const fs::path file = dir / "teleKey.txt";
  const struct {
    const char* torn;  // what the crash left in the file itself
  } cases[] = {{"123456789"}, {"-4256789"}, {"-4"}, {""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.torn);
    writeFile(file, "123456789");
    renameCalls = 0;
    EXPECT_THROW(files::detail::writeDurably(file, "-42", 0600, busyThenCrash), CrashAfterCopy);
    EXPECT_EQ(contentOf(files::inPlaceCopy(file)), "-42");
    writeFile(file, c.torn);
    EXPECT_EQ(run(DataService::instance().loadKey()), "-42");

    // The next write that completes, by rename or in place, leaves the file alone to be read.
    files::writeDurably(file, "77");
    EXPECT_EQ(run(DataService::instance().loadKey()), "77");
    EXPECT_EQ(leftovers(dir), std::vector<fs::path>{});
  }
}

// A copy that was itself cut short (no whole chat ID) is passed over for the file's content.
TEST_F(DataServiceTest, AnUnusableCopyIsPassedOver) {
  const fs::path file = dir / "teleKey.txt";
  writeFile(file, "123456789");
  writeFile(files::inPlaceCopy(file), "");
  EXPECT_EQ(run(DataService::instance().loadKey()), "123456789");
}

// Temporary files have names of their own: another writer's half-written file is left alone.
TEST_F(DataServiceTest, AnotherWritersTemporaryFileIsLeftAlone) {
  const fs::path file = dir / "teleKey.txt";
  const fs::path theirs = dir / "teleKey.txt.tmp";
  writeFile(theirs, "half");
  files::writeDurably(file, "42");
  EXPECT_EQ(contentOf(file), "42");
  EXPECT_EQ(contentOf(theirs), "half");
}
