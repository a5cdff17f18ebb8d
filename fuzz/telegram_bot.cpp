// Bot API answers, read by the real bot client through a scripted transport.
//
// Input: the first line is the bot token (it comes from the settings, so it is outside input
// too); then answers (see FuzzSupport.h) in the order the client asks:
//   1. getMe,
//   2. sendMessage,
//   3. and on: getUpdates, for two calls of poll().
// When the script runs out, every request gets a 401 error answer, which ends polling.

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "platform/TelegramBot.h"

using namespace carwatch;

namespace {

HttpResponse unauthorized() {
  HttpResponse r;
  r.status = 401;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = R"({"ok":false,"error_code":401,"description":"Unauthorized"})";
  return r;
}

void checkResult(const BotResult& r, const std::string& token, const char* what) {
  if (r.ok && r.errorAnswer) fuzz::finding(std::string(what) + ": ok and an error answer at once");
  // The token is kept out of descriptions by masking it. A token that overlaps its own masked
  // form ("****(N chars)") cannot be told apart from it afterwards, so those are not checked.
  const std::string masked = log::mask(token);
  if (!token.empty() && token.find_first_of("*)") == std::string::npos &&
      masked.find(token) == std::string::npos && r.description.find(token) != std::string::npos)
    fuzz::finding(std::string(what) + ": the token shows in the description");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [tokenLine, rest] = fuzz::firstLine(fuzz::asText(data, size));
  const std::string token(tokenLine);
  fuzz::ScriptedHttp http;
  for (const auto part : fuzz::splitAnswers(rest, 8)) http.script.push_back(fuzz::answerFrom(part));
  http.last = unauthorized();

  static const WallTime start = fromLocal(2024, 5, 1, 12, 0, 0);
  ManualClock::install(start);
  asio::io_context io;
  TelegramBot bot(http, "https://bot-api.fuzz.invalid", token);

  const auto me = fuzz::runToEnd(io, bot.getMe(), "getMe");
  if (!me) fuzz::finding("getMe did not finish");
  checkResult(*me, token, "getMe");

  const auto sent = fuzz::runToEnd(io, bot.sendMessage(42, "배터리 80% & more"), "sendMessage");
  if (!sent) fuzz::finding("sendMessage did not finish");
  checkResult(*sent, token, "sendMessage");

  int messages = 0;
  const auto onMessage = [&messages](const BotMessage&) -> Task<> {
    ++messages;
    co_return;
  };
  for (int round = 0; round < 2; ++round) {
    const auto end = fuzz::runToEnd(io, bot.poll(onMessage), "poll");
    if (!end) fuzz::finding("poll did not end although every answer ran out into a 401");
    checkResult(*end, token, "poll");
    if (!end->errorAnswer || end->errorCode < 400 || end->errorCode > 499 || end->errorCode == 429)
      fuzz::finding("poll ended without a final 4xx error answer (code " +
                    std::to_string(end->errorCode) + ")");
  }
  for (const auto& request : http.requests)
    if (!request.url.starts_with("https://bot-api.fuzz.invalid/bot" + token + "/"))
      fuzz::finding("request outside the bot's API path: " + request.url);
  ManualClock::uninstall();
  return 0;
}
