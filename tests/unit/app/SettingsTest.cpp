#include <gtest/gtest.h>

#include <map>

#include "app/Settings.h"
#include "bot/DataService.h"
#include "platform/Json.h"
#include "support/SettingsEnv.h"

using namespace carwatch;

namespace {

using test::envOf;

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

// A file that does not parse is reported by line and column (characters, from 1), never by
// quoting it: it may hold a token.
TEST(Settings, AFileThatDoesNotParseSaysWhere) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "config.json is not valid JSON at line 1, column 1"},
      {"{", "config.json is not valid JSON at line 1, column 2"},
      {"{\n  \"TELE_KEY\": \"123:secret\",\n  \"12V_MODE\": true,\n}\n",
       "config.json is not valid JSON at line 4, column 1"},
      {"{\"TELE_KEY\": \"123:secret\" \"REFRESH_TOKEN\": \"r\"}",
       "config.json is not valid JSON at line 1, column 41"},  // where the parser stopped
      // Characters, not bytes: the Korean before the fault counts one column each.
      {"{\"NOTE\": \"차량\", x}", "config.json is not valid JSON at line 1, column 16"},
      {"{\n\"TELE_KEY\":\"\xFF\"}", "config.json is not UTF-8 text at line 2, column 13"},
      {std::string(600, '[') + std::string(600, ']'),
       "config.json nests arrays or objects too deeply"},
  };
  for (const auto& [file, report] : cases) {
    const auto r = parseSettings(file, envOf(fullEnv));
    ASSERT_TRUE(std::holds_alternative<SettingsError>(r)) << file;
    EXPECT_EQ(std::get<SettingsError>(r).message, report) << file;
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

// Where the region answer may send the access token.
TEST(Settings, TrustedRegionalHosts) {
  const std::string makers = "https://fleet-api.prd.na.vn.cloud.tesla.com";
  const struct {
    std::string url, regionUrl;
    bool ok;
  } cases[] = {
      {"https://fleet-api.prd.eu.vn.cloud.tesla.com", makers, true},
      {"https://fleet-api.prd.cn.vn.cloud.tesla.cn", makers, true},
      {"https://FLEET-API.prd.na.vn.cloud.Tesla.com:443", makers, true},
      {"https://tesla.com", makers, true},
      {"https://eviltesla.com", makers, false},
      {"https://tesla.com.evil.example", makers, false},
      {"https://fleet-api.example", makers, false},
      {"http://fleet-api.prd.na.vn.cloud.tesla.com", makers, false},
      {"https://user@fleet-api.prd.na.vn.cloud.tesla.com", makers, false},
      // A relay's or a simulator's host, asked through REGION_URL, on any port.
      {"https://127.0.0.1:9443", "https://127.0.0.1:8443", true},
      {"https://relay.example", "https://Relay.example:8443", true},
      {"https://127.0.0.2:9443", "https://127.0.0.1:8443", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isTrustedRegionalHost(c.url, c.regionUrl), c.ok) << c.url << " " << c.regionUrl;
}

// The Fleet road is chosen by CLIENT_ID alone, the same way from both sources.
TEST(Settings, ClientIdChoosesTheRoadAndItsDefaults) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> extra;  // besides TELE_KEY (and 12V_MODE in the file)
    bool fleet;
    std::string refreshToken;
    std::string authUrl;
    bool ownerApiUrlSet;
  } cases[] = {
      {"owner API", {{"REFRESH_TOKEN", "r"}}, false, "r", "https://auth.tesla.com", false},
      {"ownerapi is the owner API", {{"CLIENT_ID", "ownerapi"}, {"REFRESH_TOKEN", "r"}}, false,
       "r", "https://auth.tesla.com", false},
      {"fleet without a refresh token", {{"CLIENT_ID", "app-1"}}, true, "",
       "https://fleet-auth.prd.vn.cloud.tesla.com", false},
      {"fleet with one", {{"CLIENT_ID", "app-1"}, {"REFRESH_TOKEN", "r"}}, true, "r",
       "https://fleet-auth.prd.vn.cloud.tesla.com", false},
      {"fleet, AUTH_URL given",
       {{"CLIENT_ID", "app-1"}, {"AUTH_URL", "https://127.0.0.1:8443"}}, true, "",
       "https://127.0.0.1:8443", false},
      {"fleet, OWNER_API_URL given",
       {{"CLIENT_ID", "OwnerAPI"}, {"OWNER_API_URL", "https://relay.example"}}, true, "",
       "https://fleet-auth.prd.vn.cloud.tesla.com", true},
  };
  for (const auto& c : cases) {
    auto env = c.extra;
    env["TELE_KEY"] = "t";
    Json file(env);
    file["12V_MODE"] = false;
    for (const auto& r : {parseSettings(std::nullopt, envOf(env)),
                          parseSettings(file.dump(), envOf({}))}) {
      ASSERT_TRUE(std::holds_alternative<Settings>(r)) << c.name;
      const auto& s = std::get<Settings>(r);
      EXPECT_EQ(s.fleet(), c.fleet) << c.name;
      EXPECT_EQ(s.refreshToken, c.refreshToken) << c.name;
      EXPECT_EQ(s.endpoints.authUrl, c.authUrl) << c.name;
      EXPECT_EQ(s.endpoints.ownerApiUrlSet, c.ownerApiUrlSet) << c.name;
      EXPECT_EQ(s.teleKey, "t") << c.name;
    }
  }
}

TEST(Settings, FleetTextsAndUrlsAreTaken) {
  const std::map<std::string, std::string> env = {
      {"TELE_KEY", "t"},
      {"CLIENT_ID", "app-1"},
      {"CLIENT_SECRET", "secret"},
      {"ACCESS_TOKEN", "relay-key-0123456789"},
      {"REDIRECT_URI", "https://example.com/callback?x=1"},
      {"REGION_URL", "https://127.0.0.1:9001"},
      {"AUTHORIZE_URL", "https://127.0.0.1:9002"}};
  Json file(env);
  file["12V_MODE"] = true;
  for (const auto& r :
       {parseSettings(std::nullopt, envOf(env)), parseSettings(file.dump(), envOf({}))}) {
    const auto& s = std::get<Settings>(r);
    EXPECT_EQ(s.clientId, "app-1");
    EXPECT_EQ(s.clientSecret, "secret");
    EXPECT_EQ(s.accessToken, "relay-key-0123456789");
    EXPECT_EQ(s.redirectUri, "https://example.com/callback?x=1");
    EXPECT_EQ(s.endpoints.regionUrl, "https://127.0.0.1:9001");
    EXPECT_EQ(s.endpoints.authorizeUrl, "https://127.0.0.1:9002");
    EXPECT_EQ(s.endpoints.ownerApiUrl, Endpoints{}.ownerApiUrl);
  }
  // Without them: nothing of Fleet mode, and the defaults.
  const auto parsed = parseSettings(std::nullopt, envOf({{"TELE_KEY", "t"}, {"REFRESH_TOKEN", "r"}}));
  const auto& plain = std::get<Settings>(parsed);
  EXPECT_EQ(plain.clientId, std::nullopt);
  EXPECT_EQ(plain.accessToken, std::nullopt);
  EXPECT_EQ(plain.clientSecret, "");
  EXPECT_EQ(plain.redirectUri, "");
  EXPECT_EQ(plain.endpoints.regionUrl, "https://fleet-api.prd.na.vn.cloud.tesla.com");
  EXPECT_EQ(plain.endpoints.authorizeUrl, "https://auth.tesla.com");
}

TEST(Settings, UnusableFleetSettings) {
  struct Case {
    const char* key;
    Json value;  // in config.json
    std::optional<std::string> envValue;  // the same in the environment, when it can be said
  } cases[] = {
      {"CLIENT_ID", 5, std::nullopt},
      {"CLIENT_ID", nullptr, std::nullopt},
      {"CLIENT_ID", "", ""},
      {"CLIENT_SECRET", true, std::nullopt},
      {"REDIRECT_URI", Json::array(), std::nullopt},
      {"ACCESS_TOKEN", 1234, std::nullopt},
      {"ACCESS_TOKEN", "", ""},
      {"ACCESS_TOKEN", "key\r\nX-Injected: 1", "key\r\nX-Injected: 1"},
      {"ACCESS_TOKEN", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"REGION_URL", "http://127.0.0.1", "http://127.0.0.1"},
      {"AUTHORIZE_URL", "https://auth.tesla.com/", "https://auth.tesla.com/"},
  };
  for (const auto& c : cases) {
    Json file = {{"TELE_KEY", "t"}, {"CLIENT_ID", "app"}, {"12V_MODE", false}};
    file[c.key] = c.value;
    for (const auto use : {SettingsUse::Service, SettingsUse::Login}) {
      const auto r = parseSettings(file.dump(), envOf({}), use);
      ASSERT_TRUE(std::holds_alternative<SettingsError>(r)) << file.dump();
      EXPECT_EQ(std::get<SettingsError>(r).kind, SettingsError::Kind::Unusable) << file.dump();
      EXPECT_TRUE(std::get<SettingsError>(r).message.starts_with("config.json: "));
      if (!c.envValue) continue;
      auto env = std::map<std::string, std::string>{{"TELE_KEY", "t"}, {"CLIENT_ID", "app"}};
      env[c.key] = *c.envValue;
      const auto e = parseSettings(std::nullopt, envOf(env), use);
      ASSERT_TRUE(std::holds_alternative<SettingsError>(e)) << c.key << "=" << *c.envValue;
      EXPECT_EQ(std::get<SettingsError>(e).kind, SettingsError::Kind::Unusable);
      EXPECT_NE(std::get<SettingsError>(e).message.find(c.key), std::string::npos);
    }
  }
}

// OWNER_CHAT_ID is a chat ID as teleKey.txt holds one; in config.json also a JSON number.
TEST(Settings, OwnerChatId) {
  const Json base = {{"TELE_KEY", "t"}, {"REFRESH_TOKEN", "r"}, {"12V_MODE", false}};
  struct Case {
    Json value;
    std::optional<std::int64_t> expected;  // nothing: unusable
  } fileCases[] = {
      {123456789, 123456789},
      {-1001234567890, -1001234567890},
      {"42", 42},
      {" -42\n", -42},
      {0, std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"42a", std::nullopt},
      {1.5, std::nullopt},
      {std::uint64_t{9223372036854775808u}, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : fileCases) {
    Json file = base;
    file["OWNER_CHAT_ID"] = c.value;
    const auto r = parseSettings(file.dump(), envOf({}));
    if (c.expected) {
      ASSERT_TRUE(std::holds_alternative<Settings>(r)) << file.dump();
      EXPECT_EQ(std::get<Settings>(r).ownerChatId, c.expected) << file.dump();
    } else {
      ASSERT_TRUE(std::holds_alternative<SettingsError>(r)) << file.dump();
      EXPECT_EQ(std::get<SettingsError>(r).message,
                "config.json: OWNER_CHAT_ID must be a chat ID: a whole number such as 123456789 "
                "(not 0)");
    }
  }
  const std::pair<std::string, std::optional<std::int64_t>> envCases[] = {
      {"987654321", 987654321}, {"-42", -42}, {"0", std::nullopt}, {"me", std::nullopt}};
  for (const auto& [text, expected] : envCases) {
    auto env = fullEnv;
    env["OWNER_CHAT_ID"] = text;
    const auto r = parseSettings(std::nullopt, envOf(env));
    if (expected) {
      ASSERT_TRUE(std::holds_alternative<Settings>(r)) << text;
      EXPECT_EQ(std::get<Settings>(r).ownerChatId, expected);
    } else {
      ASSERT_TRUE(std::holds_alternative<SettingsError>(r)) << text;
      EXPECT_EQ(std::get<SettingsError>(r).kind, SettingsError::Kind::Unusable);
    }
  }
  // Not given: no pinned chat, registration as before.
  EXPECT_EQ(std::get<Settings>(parseSettings(std::nullopt, envOf(fullEnv))).ownerChatId,
            std::nullopt);
  EXPECT_EQ(std::get<Settings>(parseSettings(base.dump(), envOf({}))).ownerChatId, std::nullopt);
}

// The owner API keeps its rules whatever else is set: the refresh token stays required.
TEST(Settings, OwnerApiStillNeedsItsRefreshToken) {
  for (const auto& extra : {std::map<std::string, std::string>{},
                            {{"CLIENT_ID", "ownerapi"}},
                            {{"ACCESS_TOKEN", "relay-key-0123456789"}}}) {
    auto env = extra;
    env["TELE_KEY"] = "t";
    EXPECT_EQ(std::get<SettingsError>(parseSettings(std::nullopt, envOf(env))).kind,
              SettingsError::Kind::Missing);
    Json file(env);
    file["12V_MODE"] = true;
    const auto r = parseSettings(file.dump(), envOf({}));
    EXPECT_EQ(std::get<SettingsError>(r).message, "config.json lacks REFRESH_TOKEN");
  }
  // Fleet mode still needs the bot token.
  EXPECT_EQ(std::get<SettingsError>(parseSettings(std::nullopt, envOf({{"CLIENT_ID", "app"}})))
                .kind,
            SettingsError::Kind::Missing);
  EXPECT_EQ(std::get<SettingsError>(
                parseSettings(R"({"CLIENT_ID":"app","12V_MODE":true})", envOf({})))
                .message,
            "config.json lacks TELE_KEY");
}

// `carwatch login` reads the same sources but needs neither token nor 12V_MODE.
TEST(Settings, LoginNeedsNoTokens) {
  const auto fromEnv = parseSettings(
      std::nullopt, envOf({{"CLIENT_ID", "app"}, {"REDIRECT_URI", "https://x.example/cb"}}),
      SettingsUse::Login);
  EXPECT_EQ(std::get<Settings>(fromEnv).redirectUri, "https://x.example/cb");
  EXPECT_EQ(std::get<Settings>(fromEnv).teleKey, "");
  const auto fromFile = parseSettings(R"({"CLIENT_ID":"app","REFRESH_TOKEN":"r"})", envOf(fullEnv),
                                      SettingsUse::Login);
  EXPECT_EQ(std::get<Settings>(fromFile).refreshToken, "r");
  EXPECT_TRUE(std::get<Settings>(fromFile).fleet());
  // Nothing at all is no error here: the login command says what it lacks.
  EXPECT_TRUE(std::holds_alternative<Settings>(
      parseSettings(std::nullopt, envOf({}), SettingsUse::Login)));
  // Kinds are still checked.
  EXPECT_EQ(std::get<SettingsError>(
                parseSettings(R"({"CLIENT_ID":"app","12V_MODE":"yes"})", envOf({}),
                              SettingsUse::Login))
                .kind,
            SettingsError::Kind::Unusable);
}

// NOTICES: an array of names in config.json, a comma-separated list in the environment; "all"
// takes every alert; not given is none at all (and no start-up line).
TEST(Settings, NoticesNameTheAlerts) {
  AlertSet every;
  for (const auto& entry : alertNames) every.*entry.second = true;
  AlertSet tyresAndHealth;
  tyresAndHealth.tyres = tyresAndHealth.health = true;
  struct Case {
    const char* fileValue;  // the JSON text of NOTICES in config.json; nullptr: no such key
    const char* envValue;   // NOTICES in the environment; nullptr: not set
    std::optional<AlertSet> notices;
  };
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt},
      {"[]", "", AlertSet{}},
      {R"(["tyres","health"])", "tyres,health", tyresAndHealth},
      {R"(["health","tyres","health"])", " health , tyres,,", tyresAndHealth},
      {R"(["all"])", "all", every},
      {R"(["parked","tyres","update","charging","health","plugin"])",
       "parked,tyres,update,charging,health,plugin", every},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileValue ? c.fileValue : "absent");
    std::string file = R"({"TELE_KEY":"t","REFRESH_TOKEN":"r","12V_MODE":true)";
    if (c.fileValue) file += std::string(R"(,"NOTICES":)") + c.fileValue;
    EXPECT_EQ(std::get<Settings>(parseSettings(file + "}", envOf({}))).notices, c.notices);
    auto env = fullEnv;
    if (c.envValue) env["NOTICES"] = c.envValue;
    EXPECT_EQ(std::get<Settings>(parseSettings(std::nullopt, envOf(env))).notices, c.notices);
  }
  EXPECT_EQ(alertNamesText(every), "parked,tyres,update,charging,health,plugin");
  EXPECT_EQ(alertNamesText(tyresAndHealth), "tyres,health");
  EXPECT_EQ(alertNamesText(AlertSet{}), "");
}

TEST(Settings, UnusableNotices) {
  for (const char* value : {R"("all")", R"(["tyre"])", R"(["Parked"])", R"([1])", "null",
                            R"(["all", null])", R"({"parked":true})"}) {
    SCOPED_TRACE(value);
    const auto r = parseSettings(
        std::string(R"({"TELE_KEY":"t","REFRESH_TOKEN":"r","12V_MODE":true,"NOTICES":)") + value +
            "}",
        envOf({}));
    ASSERT_TRUE(std::holds_alternative<SettingsError>(r));
    EXPECT_EQ(std::get<SettingsError>(r).kind, SettingsError::Kind::Unusable);
  }
  for (const char* value : {"tyre", "parked;tyres", "all,ALL", "parked tyres"}) {
    SCOPED_TRACE(value);
    auto env = fullEnv;
    env["NOTICES"] = value;
    const auto r = parseSettings(std::nullopt, envOf(env));
    ASSERT_TRUE(std::holds_alternative<SettingsError>(r));
    EXPECT_EQ(std::get<SettingsError>(r).kind, SettingsError::Kind::Unusable);
  }
  auto env = fullEnv;
  env["NOTICES"] = "parked,tyre";
  EXPECT_EQ(std::get<SettingsError>(parseSettings(std::nullopt, envOf(env))).message,
            "NOTICES: no notice is named 'tyre' (known: parked, tyres, update, charging, "
            "health, plugin, all)");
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

// TELEMETRY_HOST is a DNS name; TELEMETRY_PORT a port, TELEMETRY_LISTEN's when not given.
TEST(Settings, StreamingServerAsTheCarIsToldOfIt) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string host;
    int port;
  } cases[] = {
      {{}, "", 443},
      {{{"TELEMETRY_HOST", "Car.Example.org"}}, "car.example.org", 443},
      {{{"TELEMETRY_LISTEN", "0.0.0.0:8443"}, {"TELEMETRY_CERT", "c"}, {"TELEMETRY_KEY", "k"}},
       "",
       8443},
      {{{"TELEMETRY_LISTEN", "[::]:9443"}, {"TELEMETRY_CERT", "c"}, {"TELEMETRY_KEY", "k"},
        {"TELEMETRY_PORT", "443"}},
       "",
       443},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    env.insert({{"TELE_KEY", "t"}, {"CLIENT_ID", "app"}, {"REFRESH_TOKEN", "r"}});
    const auto r = parseSettings(std::nullopt, envOf(env));
    ASSERT_TRUE(std::holds_alternative<Settings>(r)) << std::get<SettingsError>(r).message;
    EXPECT_EQ(std::get<Settings>(r).telemetryHost, c.host);
    EXPECT_EQ(std::get<Settings>(r).telemetryPort, c.port);
  }
  const auto file = parseSettings(
      R"({"TELE_KEY":"t","CLIENT_ID":"app","12V_MODE":false,"TELEMETRY_PORT":9443})", envOf({}));
  ASSERT_TRUE(std::holds_alternative<Settings>(file));
  EXPECT_EQ(std::get<Settings>(file).telemetryPort, 9443);
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"TELEMETRY_HOST", "https://car.example.org"},
           {"TELEMETRY_HOST", "car.example.org:443"},
           {"TELEMETRY_PORT", "0"},
           {"TELEMETRY_PORT", "70000"},
           {"TELEMETRY_PORT", "44x"}}) {
    const auto e = parseSettings(
        std::nullopt, envOf({{"TELE_KEY", "t"}, {"CLIENT_ID", "app"}, {key, value}}));
    ASSERT_TRUE(std::holds_alternative<SettingsError>(e)) << key << "=" << value;
    EXPECT_NE(std::get<SettingsError>(e).message.find(key), std::string::npos);
  }
}
