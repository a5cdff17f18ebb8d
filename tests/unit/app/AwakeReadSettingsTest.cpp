// AWAKE_READ_MINUTES, from config.json and from the environment: 21 unless given, 0 to read only
// in the window, and nothing that would keep the car from ever falling asleep.

#include <gtest/gtest.h>

#include <map>

#include "app/Settings.h"
#include "support/SettingsEnv.h"

using namespace carwatch;

namespace {

using test::envOf;

const std::string fileHead = R"({"TELE_KEY":"bot","REFRESH_TOKEN":"refresh","12V_MODE":false)";

struct Case {
  const char* value;  // as written in config.json, or as the environment gives it; null: absent
  std::optional<std::int64_t> minutes;  // none: refused
};
const Case cases[] = {
    {nullptr, 21}, {"0", 0},       {"16", 16},       {"30", 30},      {"1440", 1440},
    {"15", {}},    {"1", {}},      {"-5", {}},       {"21.5", {}},    {"1441", {}},
    {"\"abc\"", {}},
};

}  // namespace

TEST(AwakeReadSettings, FromConfigFile) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "absent");
    const std::string extra = c.value ? std::string(R"(,"AWAKE_READ_MINUTES":)") + c.value : "";
    const auto r = parseSettings(fileHead + extra + "}", envOf({}));
    ASSERT_EQ(std::holds_alternative<Settings>(r), c.minutes.has_value());
    if (c.minutes) EXPECT_EQ(std::get<Settings>(r).awakeReadMinutes, *c.minutes);
    else EXPECT_NE(std::get<SettingsError>(r).message.find("AWAKE_READ_MINUTES"), std::string::npos);
  }
}

TEST(AwakeReadSettings, FromEnvironment) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "absent");
    std::map<std::string, std::string> vars{{"TELE_KEY", "bot"}, {"REFRESH_TOKEN", "refresh"}};
    if (c.value) vars["AWAKE_READ_MINUTES"] = c.value;
    const auto r = parseSettings(std::nullopt, envOf(vars));
    ASSERT_EQ(std::holds_alternative<Settings>(r), c.minutes.has_value());
    if (c.minutes) EXPECT_EQ(std::get<Settings>(r).awakeReadMinutes, *c.minutes);
  }
  // An empty value is no number.
  const auto empty = parseSettings(
      std::nullopt, envOf({{"TELE_KEY", "bot"}, {"REFRESH_TOKEN", "refresh"},
                           {"AWAKE_READ_MINUTES", ""}}));
  EXPECT_TRUE(std::holds_alternative<SettingsError>(empty));
}
