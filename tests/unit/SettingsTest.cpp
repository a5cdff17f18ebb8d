#include <gtest/gtest.h>

#include <map>

#include "DataService.h"
#include "Settings.h"

using namespace carwatch;

namespace {

Environment envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

const std::map<std::string, std::string> fullEnv = {
    {"TELE_KEY", "env-bot"}, {"REFRESH_TOKEN", "env-refresh"}, {"12V_MODE", "true"}};

}  // namespace

TEST(Settings, FileIsUsedAndEnvironmentIgnored) {
  const auto r = parseSettings(
      R"({"TELE_KEY":"bot","REFRESH_TOKEN":"refresh","12V_MODE":false})", envOf(fullEnv));
  const auto& s = std::get<Settings>(r);
  EXPECT_EQ(s.teleKey, "bot");
  EXPECT_EQ(s.refreshToken, "refresh");
  EXPECT_FALSE(s.twelveVoltMode);
  EXPECT_EQ(s.endpoints.botApiUrl, Endpoints{}.botApiUrl);
}

TEST(Settings, UnusableFilesAreReportedWithoutTryingTheEnvironment) {
  const char* files[] = {
      "",
      "not json",
      "[1,2]",
      "\"text\"",
      R"({"REFRESH_TOKEN":"r","12V_MODE":true})",                      // no TELE_KEY
      R"({"TELE_KEY":"t","12V_MODE":true})",                           // no REFRESH_TOKEN
      R"({"TELE_KEY":"t","REFRESH_TOKEN":"r"})",                       // no 12V_MODE
      R"({"TELE_KEY":"t","REFRESH_TOKEN":"r","12V_MODE":"true"})",     // text, not a boolean
      R"({"TELE_KEY":1,"REFRESH_TOKEN":"r","12V_MODE":true})",
      R"({"TELE_KEY":"t","REFRESH_TOKEN":null,"12V_MODE":true})",
      R"({"TELE_KEY":"t","REFRESH_TOKEN":"r","12V_MODE":true,"BOT_API_URL":"http://x"})",
      "{\"TELE_KEY\":\"\xFF\",\"REFRESH_TOKEN\":\"r\",\"12V_MODE\":true}",  // not UTF-8
  };
  for (const char* file : files) {
    const auto r = parseSettings(std::string(file), envOf(fullEnv));
    ASSERT_TRUE(std::holds_alternative<SettingsError>(r)) << file;
    EXPECT_EQ(std::get<SettingsError>(r).kind, SettingsError::Kind::Unusable) << file;
  }
}

TEST(Settings, EmptyTokensAreAccepted) {
  const auto r = parseSettings(R"({"TELE_KEY":"","REFRESH_TOKEN":"","12V_MODE":true})", envOf({}));
  EXPECT_TRUE(std::get<Settings>(r).twelveVoltMode);
  const auto e = parseSettings(std::nullopt, envOf({{"TELE_KEY", ""}, {"REFRESH_TOKEN", ""}}));
  EXPECT_TRUE(std::holds_alternative<Settings>(e));
}

TEST(Settings, EnvironmentWithoutBothTokensGivesTheExitMessage) {
  for (const auto& env : {std::map<std::string, std::string>{{"TELE_KEY", "t"}},
                          std::map<std::string, std::string>{{"REFRESH_TOKEN", "r"}},
                          std::map<std::string, std::string>{}}) {
    const auto r = parseSettings(std::nullopt, envOf(env));
    const auto& e = std::get<SettingsError>(r);
    EXPECT_EQ(e.kind, SettingsError::Kind::Missing);
    EXPECT_EQ(e.message,
              "환결설정 파일 'config.json'이 없고 설정된 환경변수도 없습니다. 프로그램을 종료 합니다.");
  }
}

TEST(Settings, TwelveVoltModeSpellingsInTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool mode;
  } cases[] = {{std::nullopt, false}, {"true", true},  {"TRUE", true}, {"True", true},
               {" true", false},      {"true ", false}, {"yes", false}, {"1", false},
               {"", false}};
  for (const auto& c : cases) {
    auto env = std::map<std::string, std::string>{{"TELE_KEY", "t"}, {"REFRESH_TOKEN", "r"}};
    if (c.value) env["12V_MODE"] = *c.value;
    EXPECT_EQ(std::get<Settings>(parseSettings(std::nullopt, envOf(env))).twelveVoltMode, c.mode)
        << (c.value ? *c.value : "(absent)");
  }
}

TEST(Settings, BaseUrls) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {{"https://api.telegram.org", true},  {"https://127.0.0.1:8443", true},
               {"https://localhost:1", true},        {"http://api.telegram.org", false},
               {"https://", false},                  {"https://host/path", false},
               {"https://host:0", false},            {"https://host:70000", false},
               {"https://host:", false},             {"https://user@host", false},
               {"https://host?q", false},            {"ftp://host", false}};
  for (const auto& c : cases) EXPECT_EQ(isBaseUrl(c.url), c.ok) << c.url;

  auto env = std::map<std::string, std::string>{
      {"TELE_KEY", "t"}, {"REFRESH_TOKEN", "r"}, {"OWNER_API_URL", "https://127.0.0.1:9"}};
  EXPECT_EQ(std::get<Settings>(parseSettings(std::nullopt, envOf(env))).endpoints.ownerApiUrl,
            "https://127.0.0.1:9");
  env["AUTH_URL"] = "https://a/b";
  EXPECT_EQ(std::get<SettingsError>(parseSettings(std::nullopt, envOf(env))).kind,
            SettingsError::Kind::Unusable);
}

TEST(ChatIdFile, ContentToChatId) {
  struct Case {
    const char* content;
    std::optional<std::int64_t> id;
  } cases[] = {{"42", 42},         {"-42", -42},      {"42\n", 42},     {" 42 \r\n", 42},
               {"+42", 42},        {"0", 0},          {"", std::nullopt}, {"abc", std::nullopt},
               {"4 2", std::nullopt}, {"42abc", std::nullopt}, {"+-4", std::nullopt},
               {"99999999999999999999", std::nullopt},
               {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) EXPECT_EQ(DataService::parseChatId(c.content), c.id) << c.content;
}
