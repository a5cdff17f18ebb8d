// What months of running do to the clients: secrets that must stay masked after many token
// refreshes, and a bot that cannot start.

#include "support/ClientTest.h"
#include "support/MonitorFakes.h"

#include <algorithm>

namespace carwatch::test {
namespace {

constexpr const char* botToken = "123456789:AAbbCCddEEffGGhhIIjjKKllMMnnOOpp";
constexpr const char* configuredRefresh = "configured-refresh-token-0123456789";

class LongRunTest : public ClientTest {};

// After 21 refreshes (six days, each with a new access and refresh token) the configured tokens
// are still masked wherever a line carries them: a refused refresh's body, a received text, an
// error quoting a URL.
TEST_F(LongRunTest, ConfiguredTokensStayMaskedAfterManyRefreshes) {
  int issued = 0;
  http.fallback = [&](const HttpRequest& r) {
    if (r.url.ends_with("/oauth2/v3/token")) {
      ++issued;
      return ScriptedHttp::answer(
          200, Json{{"access_token", "access-token-number-" + std::to_string(issued)},
                    {"refresh_token", "returned-refresh-token-" + std::to_string(issued)}}
                   .dump());
    }
    return ScriptedHttp::answer(404, R"({"ok":false,"error_code":404,"description":"x"})");
  };
  log::addSecret(configuredRefresh);  // as main registers the settings
  TeslaService service(io.get_executor(), std::make_unique<TeslaApi>(http, "https://o", "https://a"),
                       std::make_unique<TeleService>(io.get_executor(), http, "https://b",
                                                     botToken, [](int) {}),
                       configuredRefresh);
  spawn(io.get_executor(), service.start(), "start");
  advance(7h * 20 + 1min, 1min);
  ASSERT_EQ(issued, 21);

  http.fallback = [](const HttpRequest&) {
    return ScriptedHttp::answer(
        401, std::string(R"({"error":"login_required","refresh_token":")") + configuredRefresh +
                 R"("})");
  };
  advance(7h, 1min);
  log::line(std::string("Received message: ") + botToken);
  log::line(std::string("Error: https://b/bot") + botToken + "/getUpdates failed");

  EXPECT_TRUE(logged("Response body: "));
  EXPECT_FALSE(logged(configuredRefresh));
  EXPECT_FALSE(logged(botToken));
  EXPECT_FALSE(logged("access-token-number-21")) << "the token in use stays masked too";
}

// An exception in the bot service before its poll loop (here from the transport, during the
// identity check) ends the process with status 1, like the bot's other failures.
TEST_F(LongRunTest, BotThatCannotStartEndsTheProcess) {
  http.fallback = [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); };
  std::vector<int> fatal;
  TeleService tele(io.get_executor(), http, "https://b", botToken,
                   [&](int status) { fatal.push_back(status); });
  spawn(io.get_executor(), tele.init(), "bot service");
  advance(1s, 100ms);
  EXPECT_EQ(fatal, std::vector<int>{1});
  EXPECT_TRUE(logged("boom"));
}

}  // namespace
}  // namespace carwatch::test
