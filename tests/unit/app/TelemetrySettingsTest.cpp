// The car's stream settings: TELEMETRY_LISTEN and its files, and TELEMETRY_SILENT_MINUTES, from
// config.json and from the environment; unusable on the owner API.

#include <gtest/gtest.h>

#include <map>

#include "app/Settings.h"
#include "platform/Json.h"
#include "support/SettingsEnv.h"

using namespace carwatch;

namespace {

using test::envOf;

struct Case {
  const char* what;
  std::map<std::string, std::string> given;  // texts; SILENT_MINUTES a number in the file
  bool fleet;
  const char* error;  // nullptr: usable
};

const std::map<std::string, std::string> full = {{"TELEMETRY_LISTEN", "0.0.0.0:8443"},
                                                 {"TELEMETRY_CERT", "stream.pem"},
                                                 {"TELEMETRY_KEY", "stream.key"}};

std::map<std::string, std::string> with(std::map<std::string, std::string> m, const char* k,
                                        const char* v) {
  if (v)
    m[k] = v;
  else
    m.erase(k);
  return m;
}

}  // namespace

TEST(TelemetrySettings, FromConfigFileAndEnvironment) {
  const std::vector<Case> cases = {
      {"none: no stream", {}, true, nullptr},
      {"the three", full, true, nullptr},
      {"a name and an IPv6 address", with(full, "TELEMETRY_LISTEN", "[::]:8443"), true, nullptr},
      {"owner API", full, false, "TELEMETRY_LISTEN needs the Fleet API"},
      {"no port", with(full, "TELEMETRY_LISTEN", "0.0.0.0"), true, "TELEMETRY_LISTEN must be HOST:PORT"},
      {"port too big", with(full, "TELEMETRY_LISTEN", "h:65536"), true, "TELEMETRY_LISTEN must be HOST:PORT"},
      {"bare IPv6", with(full, "TELEMETRY_LISTEN", ":::8443"), true, nullptr},
      {"no host", with(full, "TELEMETRY_LISTEN", ":8443"), true, "TELEMETRY_LISTEN must be HOST:PORT"},
      {"a blank in the host", with(full, "TELEMETRY_LISTEN", "my car:8443"), true, "TELEMETRY_LISTEN must be HOST:PORT"},
      {"no certificate", with(full, "TELEMETRY_CERT", nullptr), true, "TELEMETRY_LISTEN needs TELEMETRY_CERT"},
      {"no key", with(full, "TELEMETRY_KEY", nullptr), true, "TELEMETRY_LISTEN needs TELEMETRY_KEY"},
      {"empty CA", with(full, "TELEMETRY_CAR_CA", ""), true, "TELEMETRY_CAR_CA must be the name of a PEM file"},
      {"silent 1", with(full, "TELEMETRY_SILENT_MINUTES", "1"), true, nullptr},
      {"silent 60", with(full, "TELEMETRY_SILENT_MINUTES", "60"), true, nullptr},
      {"silent 0", with(full, "TELEMETRY_SILENT_MINUTES", "0"), true, "TELEMETRY_SILENT_MINUTES must be"},
      {"silent 61", with(full, "TELEMETRY_SILENT_MINUTES", "61"), true, "TELEMETRY_SILENT_MINUTES must be"},
      {"silent 2.5", with(full, "TELEMETRY_SILENT_MINUTES", "2.5"), true, "TELEMETRY_SILENT_MINUTES must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> vars = {{"TELE_KEY", "bot"}, {"REFRESH_TOKEN", "refresh"}};
    Json file = {{"TELE_KEY", "bot"}, {"REFRESH_TOKEN", "refresh"}, {"12V_MODE", false}};
    if (c.fleet) vars["CLIENT_ID"] = "client", file["CLIENT_ID"] = "client";
    for (const auto& [k, v] : c.given) {
      vars[k] = v;
      file[k] = k == "TELEMETRY_SILENT_MINUTES" ? Json::parse(v) : Json(v);
    }
    for (const auto& r :
         {parseSettings(file.dump(), envOf({})), parseSettings(std::nullopt, envOf(vars))}) {
      if (c.error) {
        ASSERT_TRUE(std::holds_alternative<SettingsError>(r));
        EXPECT_NE(std::get<SettingsError>(r).message.find(c.error), std::string::npos)
            << std::get<SettingsError>(r).message;
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<Settings>(r)) << std::get<SettingsError>(r).message;
      const auto& t = std::get<Settings>(r).telemetry;
      ASSERT_EQ(t.has_value(), !c.given.empty());
      if (!t) continue;
      EXPECT_EQ(t->listen, c.given.at("TELEMETRY_LISTEN"));
      EXPECT_EQ(t->certFile, "stream.pem");
      EXPECT_EQ(t->carCaFile, "/usr/share/carwatch/maker-product-ca.pem");
      const auto silent = c.given.find("TELEMETRY_SILENT_MINUTES");
      EXPECT_EQ(t->silentMinutes, silent == c.given.end() ? 10 : std::stoi(silent->second));
    }
  }
}
