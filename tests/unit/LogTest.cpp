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
