// Inputs that once hung or crashed the program (found by the targets in fuzz/, or while
// writing them), each kept as a case so the fault cannot come back unnoticed.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/TelegramBot.h"
#include "support/ClientTest.h"

using namespace carwatch;
using namespace std::chrono_literals;

namespace {

HttpResponse answer(long status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// Bot requests are answered from the script; once it runs out, with 401 so that polling ends.
class FuzzRegressionTest : public test::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    http.fallback = [](const HttpRequest&) {
      return answer(401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})");
    };
  }
};

}  // namespace

// A token that occurs in its own masked form ("1" in "****(1 chars)") used to be masked again
// and again inside the mask, for ever. Fuzz input: token "1", then an answer "1n" (status 1,
// Content-Type "n", no body).
TEST_F(FuzzRegressionTest, TokenInsideItsOwnMaskIsMaskedOnce) {
  struct Case {
    const char* token;
    HttpResponse response;
    const char* description;
  } cases[] = {
      {"1", answer(1, ""), "unreadable answer (HTTP status ****(1 chars))"},
      {"chars", answer(400, R"({"ok":false,"error_code":400,"description":"bad chars"})"),
       "bad ****(5 chars)"},
      {"*", answer(404, R"({"ok":false,"error_code":404,"description":"/bot*/getMe"})"),
       "/bot****(1 chars)/getMe"},
  };
  for (auto& c : cases) {
    http.script = {c.response};
    TelegramBot bot(http, "https://bot.test", c.token);
    EXPECT_EQ(run(bot.getMe()).description, c.description) << c.token;
  }
}

// update_id + 1 overflowed for the largest 64-bit ID, and an ID past it wrapped to a negative
// offset. Such an update cannot be moved past, so the answer is refused like one without an ID.
TEST_F(FuzzRegressionTest, UpdateIdWhoseSuccessorDoesNotFitIsRefused) {
  struct Case {
    const char* id;
    const char* nextOffset;  // of the following getUpdates; nullptr: the answer is refused
  } cases[] = {
      {"9223372036854775806", "offset=9223372036854775807&"},
      {"9223372036854775807", nullptr},
      {"18446744073709551615", nullptr},
      {"-5", "offset=-4&"},
  };
  for (const auto& c : cases) {
    lines.clear();
    http.requests.clear();
    http.script = {answer(200, std::string(R"({"ok":true,"result":[{"update_id":)") + c.id +
                                    R"(,"message":{"chat":{"id":7},"text":"hi"}}]})")};
    TelegramBot bot(http, "https://bot.test", "123456:token");
    int handled = 0;
    const auto end = run(bot.poll([&](const BotMessage&) -> Task<> {
      ++handled;
      co_return;
    }));
    EXPECT_EQ(end.errorCode, 401) << c.id;
    ASSERT_EQ(http.requests.size(), 2u) << c.id;
    if (c.nextOffset) {
      EXPECT_EQ(handled, 1) << c.id;
      EXPECT_NE(http.requests[1].url.find(c.nextOffset), std::string::npos) << http.requests[1].url;
    } else {
      EXPECT_EQ(handled, 0) << c.id;
      EXPECT_TRUE(logged("update without an update_id")) << c.id;
      EXPECT_NE(http.requests[1].url.find("offset=0&"), std::string::npos) << http.requests[1].url;
    }
  }
}

// A huge retry_after overflowed when turned into microseconds and when doubled. The wait now
// follows retry_after up to a day, and never drops below a second: at 0 the doubling would stay
// at 0 and every later failure would be retried with no pause at all.
TEST_F(FuzzRegressionTest, RetryAfterIsFollowedUpToADay) {
  struct Case {
    const char* retryAfter;
    const char* line;
  } cases[] = {
      {"-5", "Retrying in 1 second(s)..."},
      {"0", "Retrying in 1 second(s)..."},
      {"7", "Retrying in 7 second(s)..."},
      {"86400", "Retrying in 86400 second(s)..."},
      {"86401", "Retrying in 86400 second(s)..."},
      {"9223372036854775807", "Retrying in 86400 second(s)..."},
  };
  for (const auto& c : cases) {
    lines.clear();
    http.script = {answer(429, std::string(R"({"ok":false,"error_code":429,"description":"slow",)"
                                            R"("parameters":{"retry_after":)") +
                                    c.retryAfter + "}}")};
    TelegramBot bot(http, "https://bot.test", "123456:token");
    const auto end = run(bot.poll([](const BotMessage&) -> Task<> { co_return; }));
    EXPECT_EQ(end.errorCode, 401) << c.retryAfter;
    EXPECT_TRUE(logged(c.line)) << c.retryAfter;
  }
}

// Copying or rendering a value recurses once per level: a 200 KB answer of nested brackets
// crashed the process with a stack overflow. Such texts are refused when parsed.
TEST(FuzzRegression, NestingDeeperThanTheLimitIsNotJson) {
  const auto nested = [](int depth, const std::string& open, const std::string& close,
                         const std::string& inner = "1") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(json::parse(nested(json::maxDepth, "[", "]")));
  EXPECT_FALSE(json::parse(nested(json::maxDepth + 1, "[", "]")));
  EXPECT_TRUE(json::parse(nested(json::maxDepth, "{\"a\":", "}")));
  EXPECT_FALSE(json::parse(nested(json::maxDepth + 1, "{\"a\":", "}")));
  EXPECT_FALSE(json::parse(nested(100'000, "[", "]")));
  // Brackets inside strings, escaped quotes among them, are text and do not count.
  const std::string brackets(5000, '[');
  EXPECT_TRUE(json::parse("[\"" + brackets + "\"]"));
  EXPECT_TRUE(json::parse("[\"\\\"" + brackets + "\\\\\", [[1]]]"));
  // Depth comes back down after a closed array.
  EXPECT_TRUE(json::parse("[" + nested(json::maxDepth - 1, "[", "]") + "," +
                          nested(json::maxDepth - 1, "[", "]") + "]"));
}

TEST_F(FuzzRegressionTest, DeeplyNestedBotAnswerIsUnreadable) {
  std::string result(100'000, '[');
  result += std::string(100'000, ']');
  http.script = {answer(200, R"({"ok":true,"result":)" + result + "}")};
  TelegramBot bot(http, "https://bot.test", "123456:token");
  const auto me = run(bot.getMe());
  EXPECT_FALSE(me.ok);
  EXPECT_EQ(me.description, "unreadable answer (HTTP status 200)");
}
