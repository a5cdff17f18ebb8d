// VIN, the car of the account to watch, from config.json and from the environment.

#include <gtest/gtest.h>

#include <map>

#include "app/Settings.h"
#include "support/SettingsEnv.h"

using namespace carwatch;

namespace {

using test::envOf;

struct Case {
  const char* given;  // nullptr: not given
  std::optional<std::string> vin;
  bool usable;
};
// The same texts in either place: a VIN is 17 letters and digits, never I, O or Q.
const Case cases[] = {
    {nullptr, std::nullopt, true},
    {"5YJ3E7EB0KF000000", "5YJ3E7EB0KF000000", true},
    {"5yj3e7eb0kf000000", "5YJ3E7EB0KF000000", true},  // as an owner may type it
    {"5YJ3E7EB0KF00000", std::nullopt, false},          // 16 characters
    {"5YJ3E7EB0KF0000000", std::nullopt, false},        // 18
    {"5YJ3E7EB0KF00000O", std::nullopt, false},         // the letter O
    {"5YJ3E7EB0KF 00000", std::nullopt, false},
    {"", std::nullopt, false},
};

}  // namespace

TEST(VinSettings, FromConfigFileAndEnvironment) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given ? c.given : "(not given)");
    std::string file = R"({"TELE_KEY":"bot","REFRESH_TOKEN":"refresh","12V_MODE":false)";
    if (c.given) file += std::string(R"(,"VIN":")") + c.given + "\"";
    std::map<std::string, std::string> vars = {{"TELE_KEY", "bot"}, {"REFRESH_TOKEN", "refresh"}};
    if (c.given) vars["VIN"] = c.given;
    for (const auto& r : {parseSettings(file + "}", envOf({})),
                          parseSettings(std::nullopt, envOf(vars))}) {
      ASSERT_EQ(std::holds_alternative<Settings>(r), c.usable);
      if (c.usable)
        EXPECT_EQ(std::get<Settings>(r).vin, c.vin);
      else
        EXPECT_NE(std::get<SettingsError>(r).message.find("VIN must be the car's 17-character"),
                  std::string::npos);
    }
  }
  // Not a text in the file.
  EXPECT_TRUE(std::holds_alternative<SettingsError>(
      parseSettings(R"({"TELE_KEY":"bot","REFRESH_TOKEN":"refresh","12V_MODE":false,"VIN":1})",
                    envOf({}))));
}
