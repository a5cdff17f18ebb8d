#include <gtest/gtest.h>

#include <map>

#include "app/Register.h"
#include "app/Settings.h"
#include "app/SettingsWarnings.h"
#include "app/Startup.h"
#include "platform/Log.h"
#include "support/SettingsEnv.h"

using namespace carwatch;

// How a key of config.json that names no setting is told: the nearest known name when it is a
// slip away, case aside; otherwise that no setting has the name.
TEST(SettingsWarnings, UnknownKeysNameTheNearestSettingWhenItIsClose) {
  const std::pair<const char*, const char*> cases[] = {
      {"NOTICE", "NOTICE: did you mean NOTICES?"},                    // one letter short
      {"OWNER_CHATID", "OWNER_CHATID: did you mean OWNER_CHAT_ID?"},  // one left out
      {"tele_key", "tele_key: did you mean TELE_KEY?"},               // case alone
      {"TELE_KYE", "TELE_KYE: did you mean TELE_KEY?"},               // two swapped
      {"REDIRECT_URL", "REDIRECT_URL: did you mean REDIRECT_URI?"},
      {"CLIENTSECRT", "CLIENTSECRT: did you mean CLIENT_SECRET?"},    // two edits, long names
      {"LOGBOK", "LOGBOK: did you mean LOGBOOK?"},
      {"VIM", "VIM: did you mean VIN?"},
      {"PLUGIN", "PLUGIN: no setting has this name"},                 // six short of PLUGIN_BELOW
      {"KWH", "KWH: no setting has this name"},
      {"12V", "12V: no setting has this name"},
      {"NOTES", "NOTES: no setting has this name"},                   // two edits, short names
      {"COMMENT", "COMMENT: no setting has this name"},
      {"", ": no setting has this name"},
  };
  for (const auto& [key, text] : cases) EXPECT_EQ(unknownKeyText(key), text) << key;
  // A name from the file that would break the line is escaped.
  EXPECT_EQ(unknownKeyText("A\nB"), "A\\nB: no setting has this name");
}

TEST(SettingsWarnings, EditDistanceCountsSwapsAsOneAndIgnoresCase) {
  const std::tuple<const char*, const char*, std::size_t> cases[] = {
      {"", "", 0},         {"abc", "", 3},           {"NOTICES", "notices", 0},
      {"ab", "ba", 1},     {"KWH_PRICE", "KWH_PRCIE", 1}, {"12V_MODE", "12VMODE", 1},
      {"kitten", "sitting", 3},
  };
  for (const auto& [a, b, d] : cases) {
    EXPECT_EQ(nameDistance(a, b), d) << a << " / " << b;
    EXPECT_EQ(nameDistance(b, a), d) << b << " / " << a;
  }
}

TEST(SettingsWarnings, ConfigKeysNamingNoSettingAreKeptInTheFilesOrder) {
  // A known key is its own nearest name: no two known names are a slip apart in a way that
  // would point a typo of one at the other first.
  for (const std::string_view key : knownSettingKeys()) {
    EXPECT_EQ(nearestSettingKey(key), std::string(key));
  }
  const auto r = parseSettings(
      R"({"TELE_KEY":"t","REFRESH_TOKEN":"r","12V_MODE":false,"NOTICE":["all"],"OWNER_CHATID":1,)"
      R"("AWAKE_READ_MINUTES":30,"PLUGIN_BELOW":50,"VIN":"5YJ3E1EA7KF000001","COMMENT":"mine"})",
      test::envOf({}));
  ASSERT_TRUE(std::holds_alternative<Settings>(r));
  EXPECT_EQ(std::get<Settings>(r).unknownKeys,
            (std::vector<std::string>{"NOTICE", "OWNER_CHATID", "COMMENT"}));
  EXPECT_EQ(unknownKeysLogLine(std::get<Settings>(r).unknownKeys),
            "config.json: unknown settings, ignored: NOTICE: did you mean NOTICES?; "
            "OWNER_CHATID: did you mean OWNER_CHAT_ID?; COMMENT: no setting has this name");
  EXPECT_EQ(unknownKeysLogLine({}), std::nullopt);
  // The environment holds every other variable of the system: nothing there is "unknown".
  const auto e = parseSettings(std::nullopt, test::envOf({{"TELE_KEY", "t"},
                                                          {"REFRESH_TOKEN", "r"},
                                                          {"NOTICE", "x"}}));
  EXPECT_TRUE(std::get<Settings>(e).unknownKeys.empty());
}

TEST(SettingsWarnings, WhatCheckWarnsAbout) {
  const SecretFile privateConfig{"config.json", "the bot token", 0600};
  const SecretFile noTokenFile{"fleetToken.json", "the refresh token", std::nullopt};
  struct Case {
    const char* name;
    SettingsFacts facts;
    std::vector<std::string> expected;  // "what: text"
  } cases[] = {
      {"nothing to say", {{}, {privateConfig, noTokenFile}, "KST", 9 * 3600}, {}},
      {"an unknown key",
       {{"NOTICE"}, {privateConfig}, "KST", 9 * 3600},
       {"settings: config.json: NOTICE: did you mean NOTICES? (ignored)"}},
      {"files others can read, and one only its group can",
       {{},
        {{"config.json", "the bot token", 0644},
         {"fleetToken.json", "the refresh token", 0640},
         {"private-key.pem", "the application's private key", 0700}},
        "KST", 9 * 3600},
       {"files: config.json holds the bot token and other users can read it (mode 0644): chmod "
        "600 config.json",
        "files: fleetToken.json holds the refresh token and other users can read it (mode 0640): "
        "chmod 600 fleetToken.json"}},
      {"writable or runnable by others is not what is asked",
       {{}, {{"config.json", "the bot token", 0622}, {"x", "y", 0611}}, "KST", 9 * 3600}, {}},
      {"UTC",
       {{}, {}, "UTC", 0},
       {"time zone: the time zone is UTC, but the chat speaks Korean and tells the time, and its "
        "22:00 reminder comes, by the local clock: set TZ=Asia/Seoul (under systemd: "
        "Environment=TZ=Asia/Seoul in the unit)"}},
      {"London in winter is not UTC", {{}, {}, "GMT", 0}, {}},
      {"a zone named UTC with an offset is a chosen one", {{}, {}, "UTC", 3600}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& w : settingsWarnings(c.facts)) got.push_back(w.what + ": " + w.text);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// REGISTER_REGIONS and the domain settings of `carwatch register`, from either source.
TEST(RegisterSettings, DomainAndRegions) {
  const std::string na = "https://fleet-api.prd.na.vn.cloud.tesla.com";
  const std::string eu = "https://fleet-api.prd.eu.vn.cloud.tesla.com";
  struct Case {
    std::map<std::string, std::string> env;
    std::string domain, domainUrl;
    std::vector<std::string> regions;
  } cases[] = {
      {{}, "", "", {na}},
      {{{"APP_DOMAIN", "Carwatch.Example.com"}},
       "carwatch.example.com", "https://carwatch.example.com", {na}},
      {{{"APP_DOMAIN", "a.example"}, {"APP_DOMAIN_URL", "https://127.0.0.1:8443"}},
       "a.example", "https://127.0.0.1:8443", {na}},
      {{{"OWNER_API_URL", eu}}, "", "", {eu}},
      {{{"REGISTER_REGIONS", "all"}, {"OWNER_API_URL", eu}}, "", "", {na, eu}},
      {{{"REGISTER_REGIONS", " eu , na,eu,"}}, "", "", {eu, na}},
      {{{"REGISTER_REGIONS", "https://127.0.0.1:1,all"}}, "", "", {"https://127.0.0.1:1", na, eu}},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    env["CLIENT_ID"] = "app";
    const auto r = parseSettings(std::nullopt, test::envOf(env), SettingsUse::Register);
    ASSERT_TRUE(std::holds_alternative<Settings>(r)) << std::get<SettingsError>(r).message;
    const auto& s = std::get<Settings>(r);
    EXPECT_EQ(s.appDomain, c.domain);
    EXPECT_EQ(s.appDomainUrl, c.domainUrl);
    EXPECT_EQ(registerRegionsOf(s), c.regions);
  }
  const auto file = parseSettings(
      R"({"CLIENT_ID":"app","APP_DOMAIN":"b.example","REGISTER_REGIONS":["eu","na"]})",
      test::envOf({}), SettingsUse::Register);
  ASSERT_TRUE(std::holds_alternative<Settings>(file));
  EXPECT_EQ(std::get<Settings>(file).appDomain, "b.example");
  EXPECT_EQ(registerRegionsOf(std::get<Settings>(file)), (std::vector<std::string>{eu, na}));
  EXPECT_EQ(regionName(na), "na");
  EXPECT_EQ(regionName("https://127.0.0.1:1"), "https://127.0.0.1:1");
}

TEST(RegisterSettings, UnusableDomainsAndRegions) {
  const char* domains[] = {"https://a.example", "a.example/", "a.example:443", "localhost",
                           "-a.example", "a-.example", "a..example", ".a.example", "a_b.example",
                           "a.example."};
  for (const char* d : domains) {
    const auto r = parseSettings(std::nullopt, test::envOf({{"APP_DOMAIN", d}}),
                                 SettingsUse::Register);
    ASSERT_TRUE(std::holds_alternative<SettingsError>(r)) << d;
    EXPECT_EQ(std::get<SettingsError>(r).message,
              "APP_DOMAIN must be your application's domain alone, such as carwatch.example.com "
              "(no https://, port or path)");
  }
  const std::pair<const char*, const char*> files[] = {
      {R"({"REGISTER_REGIONS":"cn"})", "config.json: REGISTER_REGIONS names regions: na, eu, all, "
                                       "or a Fleet API base URL https://host[:port]"},
      {R"({"REGISTER_REGIONS":["na",1]})", "config.json: REGISTER_REGIONS names regions: na, eu, "
                                           "all, or a Fleet API base URL https://host[:port]"},
      {R"({"APP_DOMAIN":7})", "config.json: APP_DOMAIN must be text"},
      {R"({"APP_DOMAIN_URL":"http://a.example"})",
       "config.json: APP_DOMAIN_URL must be a base URL https://host[:port]"},
  };
  for (const auto& [text, message] : files) {
    const auto r = parseSettings(std::string(text), test::envOf({}), SettingsUse::Register);
    ASSERT_TRUE(std::holds_alternative<SettingsError>(r)) << text;
    EXPECT_EQ(std::get<SettingsError>(r).message, message);
  }
}

// The service names config.json's unknown keys in one line after its settings lines.
TEST(SettingsWarnings, StartUpLogsTheUnknownKeysOnce) {
  std::vector<std::string> lines;
  const auto previous = log::setSink([&lines](std::string_view l) { lines.emplace_back(l); });
  auto settings = std::get<Settings>(parseSettings(
      R"({"TELE_KEY":"t","REFRESH_TOKEN":"r","12V_MODE":true,"NOTICE":["all"]})",
      test::envOf({})));
  ASSERT_TRUE(std::holds_alternative<Startup>(prepareStartup(std::move(settings))));
  settings = std::get<Settings>(
      parseSettings(R"({"TELE_KEY":"t","REFRESH_TOKEN":"r","12V_MODE":true})", test::envOf({})));
  ASSERT_TRUE(std::holds_alternative<Startup>(prepareStartup(std::move(settings))));
  log::setSink(previous);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "REFRESH_TOKEN: " + log::mask("r"), "TELE_KEY: " + log::mask("t"),
                       "12V_MODE: true",
                       "config.json: unknown settings, ignored: NOTICE: did you mean NOTICES?",
                       "REFRESH_TOKEN: " + log::mask("r"), "TELE_KEY: " + log::mask("t"),
                       "12V_MODE: true"}));
}
