// PLUGIN_BELOW, the plug-in reminder's level, from config.json and from the environment.

#include <gtest/gtest.h>

#include <map>

#include "app/Settings.h"
#include "support/SettingsEnv.h"

using namespace carwatch;
using test::envOf;

// The same values are taken, or refused, in both places; 50 when not given.
TEST(PluginSettings, PluginBelow) {
  struct Case {
    const char* file;  // the JSON text of PLUGIN_BELOW; nullptr: not given
    const char* env;
    std::optional<double> below;  // nothing: the settings are unusable
  };
  const Case cases[] = {
      {nullptr, nullptr, 50.0}, {"30", "30", 30.0},     {"42.5", "42.5", 42.5},
      {"0", "0", 0.0},          {"100", "100", 100.0},  {"101", "101", std::nullopt},
      {"-1", "-1", std::nullopt}, {R"("40")", "forty", std::nullopt},
      {"null", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "absent");
    std::string file = R"({"TELE_KEY":"bot","REFRESH_TOKEN":"refresh","12V_MODE":false)";
    if (c.file) file += std::string(R"(,"PLUGIN_BELOW":)") + c.file;
    std::map<std::string, std::string> vars{{"TELE_KEY", "bot"}, {"REFRESH_TOKEN", "refresh"}};
    if (c.env) vars["PLUGIN_BELOW"] = c.env;
    for (const auto& r :
         {parseSettings(file + "}", envOf({})), parseSettings(std::nullopt, envOf(vars))}) {
      ASSERT_EQ(std::holds_alternative<Settings>(r), c.below.has_value());
      if (c.below) EXPECT_EQ(std::get<Settings>(r).pluginBelow, *c.below);
      else EXPECT_EQ(std::get<SettingsError>(r).kind, SettingsError::Kind::Unusable);
    }
  }
}
