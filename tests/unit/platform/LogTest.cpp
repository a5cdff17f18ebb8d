#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Log.h"

using namespace carwatch;

TEST(Log, RegisteredSecretsNeverReachALine) {
  std::vector<std::string> lines;
  auto previous = log::setSink([&](std::string_view l) { lines.emplace_back(l); });
  const std::string token = "123456:AAbbCCddEEffGGhh";
  log::addSecret(token);
  log::addSecret("short");  // too short to be a token: left alone
  log::line("Error: https://api.example/bot" + token + "/getMe failed");
  log::line("a short word");
  log::setSink(std::move(previous));

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find(token), std::string::npos);
  EXPECT_NE(lines[0].find("/bot****(23 chars)/getMe"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "a short word");
}

TEST(Log, MaskShowsNothingOfTheValue) {
  EXPECT_EQ(log::mask(""), "(empty)");
  EXPECT_EQ(log::mask("secret-token-value"), "****(18 chars)");
}

// Texts from outside cannot end a log line and forge the ones after it.
TEST(Log, EscapedTextsStayOnOneLine) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"상태", "상태"},
      {"plain text, \"quotes\" and a \\ stay", "plain text, \"quotes\" and a \\ stay"},
      {"hi\nonline 딥슬립 상태에서 깨어났습니다.", "hi\\nonline 딥슬립 상태에서 깨어났습니다."},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0bell\x07" "esc\x1b[2Jdel\x7f", 20), "nul\\x00bell\\x07esc\\x1b[2Jdel\\x7f"},
      {"next line\xc2\x85" "after", "next line\\xc2\\x85after"},
      {"\xc2\xa0 no-break space stays", "\xc2\xa0 no-break space stays"},
      {"broken utf-8 \xff\xc2", "broken utf-8 \xff\xc2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(log::escaped(c.in), c.out) << c.in;
}
