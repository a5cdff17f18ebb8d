#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "vehicle/OAuth.h"
#include "vehicle/TokenStore.h"

using namespace carwatch;
namespace fs = std::filesystem;

namespace {

constexpr const char* configured = "configured-refresh-token-0001";
constexpr const char* rotated = "rotated-refresh-token-0002";

class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "carwatch-tokens-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
    previous = log::setSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override {
    log::setSink(std::move(previous));
    fs::remove_all(dir);
  }

  fs::path file() const { return dir / "fleetToken.json"; }
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  std::string content() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // No line names a token in the clear, whichever the store has seen.
  void expectNoTokenLogged(const std::vector<std::string>& tokens) {
    for (const auto& line : lines)
      for (const auto& t : tokens) EXPECT_EQ(line.find(t), std::string::npos) << line;
  }

  fs::path dir;
  std::vector<std::string> lines;
  log::Sink previous;
};

}  // namespace

// Which token a start takes, from what the file holds and what is configured now, and which
// other one is at hand should it be refused.
TEST_F(TokenStoreTest, StartingToken) {
  struct Case {
    const char* name;
    std::optional<std::string> chainBeganWith;  // the file saved by such a chain; none: no file
    std::string configuredNow;
    std::string expected;
    std::string line;  // the one log line's start; "" for the file's token
    std::string other;
    std::string otherIs;
  } cases[] = {
      {"no file", std::nullopt, configured, configured,
       "Refresh token: the configured REFRESH_TOKEN (no ", "", ""},
      {"no file, nothing configured", std::nullopt, "", "", "Refresh token: none configured", "",
       ""},
      {"descends from the configured one", configured, configured, rotated, "", configured,
       "the configured REFRESH_TOKEN"},
      {"a newly configured token wins", configured, "configured-again-0003",
       "configured-again-0003", "Refresh token: the configured REFRESH_TOKEN, newer than", rotated,
       file().string() + "'s refresh token"},
      {"nothing configured uses the file", configured, "", rotated, "", "", ""},
      {"signed in without one, nothing configured", "", "", rotated, "", "", ""},
      {"signed in without one, one configured since", "", configured, configured,
       "Refresh token: the configured REFRESH_TOKEN, newer than", rotated,
       file().string() + "'s refresh token"},
      {"the configured token put in the file by hand", configured, rotated, rotated,
       "Refresh token: the configured REFRESH_TOKEN, newer than", "", ""},
  };
  for (const auto& c : cases) {
    fs::remove(file());
    const TokenStore store(file());
    if (c.chainBeganWith) {
      ASSERT_EQ(store.save(rotated, *c.chainBeganWith), std::nullopt);
    }
    lines.clear();
    const auto starting = store.startingToken(c.configuredNow);
    EXPECT_EQ(starting.token, c.expected) << c.name;
    EXPECT_EQ(starting.other, c.other) << c.name;
    EXPECT_EQ(starting.otherIs, c.otherIs) << c.name;
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const std::string start =
        c.line.empty() ? "Refresh token: " + file().string() + "'s, saved " : c.line;
    EXPECT_TRUE(lines[0].starts_with(start)) << c.name << ": " << lines[0];
    expectNoTokenLogged({configured, rotated, "configured-again-0003"});
  }
}

// Rotations across restarts: each start takes the newest, and the configured token never
// reaches the file, only its fingerprint.
TEST_F(TokenStoreTest, DescentIsKeptAcrossRestarts) {
  std::string current = configured;
  for (int restart = 0; restart < 3; ++restart) {
    const TokenStore store(file());
    EXPECT_EQ(store.startingToken(configured).token, current);
    const std::string next = "rotated-token-of-start-" + std::to_string(restart);
    ASSERT_EQ(store.save(next, configured), std::nullopt);
    current = next;
  }
  const std::string text = content();
  EXPECT_EQ(text.find(configured), std::string::npos);
  const Json saved = Json::parse(text);
  EXPECT_EQ(saved["refresh_token"], current);
  EXPECT_EQ(saved["configured_sha256"], oauth::sha256Hex(configured));
  EXPECT_TRUE(std::regex_match(saved["saved"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << saved["saved"];
  expectNoTokenLogged({configured, current});
}

TEST_F(TokenStoreTest, DamagedFileIsAnErrorLineAndTheConfiguredTokenIsUsed) {
  const std::string files[] = {
      "",
      "not json",
      "[]",
      "{\"refresh_token\":\"\xFF\",\"configured_sha256\":\"\"}",  // not UTF-8
      R"({"refresh_token":5,"configured_sha256":""})",
      R"({"refresh_token":"","configured_sha256":""})",
      R"({"refresh_token":"rotated-refresh-token-0002"})",
      R"({"refresh_token":"rotated-refresh-token-0002","configured_sha256":null})",
  };
  for (const auto& text : files) {
    write(text);
    lines.clear();
    EXPECT_EQ(TokenStore(file()).startingToken(configured).token, configured) << text;
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_TRUE(lines[0].starts_with("Error: " + file().string() + " cannot be used (")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("the configured REFRESH_TOKEN is used")) << lines[0];
  }
  expectNoTokenLogged({configured, rotated});
}

// An in-place write cut short leaves the new token whole in the copy beside the file; the start
// takes it, whatever the file itself was left holding.
TEST_F(TokenStoreTest, TheCopyOfAnInterruptedInPlaceWriteIsTakenAtStart) {
  const std::string whole = R"({"refresh_token":"rotated-refresh-token-0002","configured_sha256":""})";
  for (const std::string& torn : {std::string(R"({"refresh_token":"older-token-0001","conf)"),
                                 std::string(R"({"refresh_token":"older-token-0001","configured_sha256":""})")}) {
    write(torn);
    std::ofstream(files::inPlaceCopy(file()), std::ios::binary) << whole;
    lines.clear();
    EXPECT_EQ(TokenStore(file()).startingToken("").token, rotated) << torn;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Refresh token: " + file().string() + "'s");
  }
  // A save that completes leaves the file alone to be read.
  ASSERT_EQ(TokenStore(file()).save("newest-refresh-token-0003", ""), std::nullopt);
  EXPECT_FALSE(fs::exists(files::inPlaceCopy(file())));
  EXPECT_EQ(TokenStore(file()).startingToken("").token, "newest-refresh-token-0003");
}

TEST_F(TokenStoreTest, FileIsForTheOwnerOnly) {
  const TokenStore store(file());
  ASSERT_EQ(store.save(rotated, configured), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file someone made readable by others is replaced by one that is not.
  ::chmod(file().c_str(), 0644);
  ASSERT_EQ(store.save(rotated, configured), std::nullopt);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TokenStoreTest, FailedWriteIsReportedAndLeavesTheOldFile) {
  // A directory that does not exist.
  const TokenStore nowhere(dir / "missing" / "fleetToken.json");
  const auto error = nowhere.save(rotated, configured);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("missing"), std::string::npos) << *error;
  EXPECT_EQ(error->find(rotated), std::string::npos);

  // A disk that takes no more than a few bytes (a file size limit stands in for it, since
  // permissions do not stop root): the write fails and the old token stays whole.
  const TokenStore store(file());
  ASSERT_EQ(store.save(rotated, configured), std::nullopt);
  const std::string before = content();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto full = store.save("a-newer-token-that-does-not-fit", configured);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(content(), before);
  EXPECT_EQ(store.startingToken(configured).token, rotated);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

// The file's "saved" text reaches the log only when it is a short printable text.
TEST_F(TokenStoreTest, SavedTimeIsShownOnlyWhenPlain) {
  write(R"({"refresh_token":"rotated-refresh-token-0002","configured_sha256":"","saved":"x\nError: forged"})");
  EXPECT_EQ(TokenStore(file()).startingToken("").token, rotated);
  EXPECT_EQ(lines, std::vector<std::string>{"Refresh token: " + file().string() + "'s"});
}

// A chain rotates about 1,250 times a year: each saved token stays scrubbed while it is among the
// newest, the configured one for good, and the list each log line is searched against stays short.
TEST_F(TokenStoreTest, ThousandsOfRotationsKeepOnlyTheNewestTokensScrubbed) {
  // Each save is written durably: on tmpfs, where there is one, thousands take a moment.
  fs::path where = dir;
  if (fs::is_directory("/dev/shm")) {
    std::string templ = "/dev/shm/carwatch-tokens-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    where = templ;
  }
  struct Remove {
    fs::path path;
    ~Remove() { fs::remove_all(path); }
  } remove{where};
  const TokenStore store(where / "fleetToken.json");
  log::addSecret(configured);
  const std::size_t before = log::registeredSecrets();
  const auto token = [](int i) { return "rotated-refresh-token-" + std::to_string(100000 + i); };
  constexpr int rotations = 3000;
  for (int i = 0; i < rotations; ++i) {
    // As the service meets each one: from the token answer first, then saved.
    log::addSecret(token(i), log::Keep::WhileRecent);
    ASSERT_EQ(store.save(token(i), configured), std::nullopt) << i;
  }
  EXPECT_LE(log::registeredSecrets(), before + 16);
  EXPECT_EQ(log::scrub(token(rotations - 1)).find(token(rotations - 1)), std::string::npos);
  EXPECT_EQ(log::scrub(configured).find(configured), std::string::npos);
  // Long dead, and no longer searched for.
  EXPECT_EQ(log::scrub(token(0)), token(0));
  ASSERT_EQ(store.stored(), token(rotations - 1));
}
