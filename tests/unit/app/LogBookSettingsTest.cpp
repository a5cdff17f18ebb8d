// The logbook's settings, LOGBOOK and KWH_PRICE, from config.json and from the environment.

#include <gtest/gtest.h>

#include <map>

#include "app/Settings.h"
#include "support/SettingsEnv.h"

using namespace carwatch;

namespace {

using test::envOf;

const std::string fileHead = R"({"TELE_KEY":"bot","REFRESH_TOKEN":"refresh","12V_MODE":false)";

}  // namespace

TEST(LogBookSettings, FromConfigFile) {
  struct Case {
    const char* extra;  // members after the required ones
    bool usable, logBook;
    std::optional<double> price;
  };
  const Case cases[] = {
      {"", true, true, std::nullopt},  // on by default, no price
      {R"(,"LOGBOOK":false)", true, false, std::nullopt},
      {R"(,"LOGBOOK":true,"KWH_PRICE":215.5)", true, true, 215.5},
      {R"(,"KWH_PRICE":0)", true, true, 0.0},
      {R"(,"LOGBOOK":"false")", false, true, std::nullopt},
      {R"(,"LOGBOOK":0)", false, true, std::nullopt},
      {R"(,"KWH_PRICE":-1)", false, true, std::nullopt},
      {R"(,"KWH_PRICE":"200")", false, true, std::nullopt},
      {R"(,"KWH_PRICE":null)", false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const auto r = parseSettings(fileHead + c.extra + "}", envOf({}));
    ASSERT_EQ(std::holds_alternative<Settings>(r), c.usable);
    if (!c.usable) {
      EXPECT_EQ(std::get<SettingsError>(r).kind, SettingsError::Kind::Unusable);
      continue;
    }
    EXPECT_EQ(std::get<Settings>(r).logBook, c.logBook);
    EXPECT_EQ(std::get<Settings>(r).kwhPrice, c.price);
  }
}

TEST(LogBookSettings, FromEnvironment) {
  struct Case {
    std::map<std::string, std::string> extra;
    bool usable, logBook;
    std::optional<double> price;
  };
  const Case cases[] = {
      {{}, true, true, std::nullopt},
      {{{"LOGBOOK", "FALSE"}}, true, false, std::nullopt},
      {{{"LOGBOOK", "true"}, {"KWH_PRICE", "180"}}, true, true, 180.0},
      {{{"KWH_PRICE", "0.5"}}, true, true, 0.5},
      {{{"LOGBOOK", "no"}}, false, true, std::nullopt},
      {{{"KWH_PRICE", "-3"}}, false, true, std::nullopt},
      {{{"KWH_PRICE", "abc"}}, false, true, std::nullopt},
      {{{"KWH_PRICE", ""}}, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    auto vars = c.extra;
    vars.insert({{"TELE_KEY", "bot"}, {"REFRESH_TOKEN", "refresh"}});
    const auto r = parseSettings(std::nullopt, envOf(vars));
    ASSERT_EQ(std::holds_alternative<Settings>(r), c.usable);
    if (!c.usable) continue;
    EXPECT_EQ(std::get<Settings>(r).logBook, c.logBook);
    EXPECT_EQ(std::get<Settings>(r).kwhPrice, c.price);
  }
}
