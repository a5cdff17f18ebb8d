/*
 * Runs the Telegram bot service against a scripted HTTPS server and judges it by its requests, its
 * log lines, its chat file and the status it ends with. The fixture scripts the identity check and
 * the sends; a test adds the polls' answers and runs the event loop until the service reports its
 * end through a callback. Log lines drive the clock as well as the checks: an announced retry is
 * read from the line and the manual clock moved on by that much. The fixture's chat id, file and
 * logs are shared by all steps of a test, so a second run within one test needs the old end status
 * cleared first.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bot/DataService.h"
#include "bot/TeleService.h"
#include "integration/FakeServer.h"
#include "integration/Multipart.h"
#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "platform/TelegramBot.h"

using namespace carwatch;
using namespace std::chrono_literals;
using carwatch::fakes::FakeServerTest;
using carwatch::fakes::recordedHeader;

namespace {

// Its length matters: the tests of masked errors expect "****(28 chars)" in its place, and this
// string has 28 characters.
const std::string token = "123456:TEST-bot-token-abcdef";
const std::string bot = "/bot" + token;

// The body is dumped to a string because the script holds an HTTP answer whose body is text, not
// nested JSON.
Json ok(Json result) {
  return {{"status", 200},
          {"headers", {{"Content-Type", "application/json"}}},
          {"body", Json{{"ok", true}, {"result", std::move(result)}}.dump()}};
}
// Uses one code both as HTTP status and as error_code. Whatever is in extra is merged at the top
// level of the body, which is where the Bot API puts parameters.retry_after.
Json error(int code, std::string description, Json extra = Json::object()) {
  Json body{{"ok", false}, {"error_code", code}, {"description", std::move(description)}};
  body.update(extra);
  return {{"status", code}, {"headers", {{"Content-Type", "application/json"}}}, {"body", body.dump()}};
}
// The update id serves as message_id too. The fields are merged into the message last, so a test
// can add a text, a sticker or entities, or replace a default.
Json message(std::int64_t updateId, std::int64_t chat, Json fields) {
  Json m{{"message_id", updateId}, {"chat", {{"id", chat}, {"type", "private"}}}, {"date", 0}};
  m.update(fields);
  return {{"update_id", updateId}, {"message", m}};
}
Json text(std::int64_t updateId, std::int64_t chat, const std::string& t) {
  return message(updateId, chat, {{"text", t}});
}

// Runs the bot service against the fake Bot API in virtual time: every announced retry delay is
// skipped by advancing the manual clock, and recorded.
class TeleServiceTest : public FakeServerTest {
 protected:
  // The base comes first because the scripts below need its server. The directory carries the
  // process id, so parallel runs do not share a chat file, and is emptied in case an earlier
  // process with that id left one. The path is set before a test starts the service, which would
  // otherwise use another chat file. The clock's noon start is what the dated log lines are
  // compared with.
  void SetUp() override {
    FakeServerTest::SetUp();
    dir = std::filesystem::temp_directory_path() / ("carwatch-tele-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    DataService::instance().setPath(dir / "teleKey.txt");
    ManualClock::install(fromLocal(2026, 12, 15, 12, 0, 0));
    previous = log::setSink([this](std::string_view l) { lines.emplace_back(l); });
    service.addListener([this](const std::string& t) { heard.push_back(t); });
    server().script("GET", bot + "/getMe", {ok({{"id", 1}, {"is_bot", true}, {"username", "cw_bot"}})});
    server().script("POST", bot + "/sendMessage", {{{"repeat", true}, {"status", 200},
                                                    {"body", R"({"ok":true,"result":{}})"}}});
  }
  // The sink installed by SetUp captures this fixture, so the previous one must be back before the
  // fixture is destroyed; a later log line would otherwise write into a dead vector.
  void TearDown() override {
    log::setSink(std::move(previous));
    ManualClock::uninstall();
    DataService::instance().setPath("teleKey.txt");
    std::filesystem::remove_all(dir);
  }

  // Scripts the polls' answers, then a 401 that ends the service, and runs it to that end.
  void runPolls(std::vector<Json> answers) { runPolls(service, std::move(answers)); }
  // The closing 401 is what lets run() return: after the test's own answers the next poll is
  // refused and the service ends. When one of those answers ends it already, the 401 is never
  // fetched.
  void runPolls(TeleService& s, std::vector<Json> answers) {
    answers.push_back(error(401, "Unauthorized"));
    server().script("GET", bot + "/getUpdates", answers);
    run(s);
  }
  void run() { run(service); }
  // Starts the service and turns the loop in short slices, reading the new log lines after each,
  // until the callback sets fatal. fatal must be empty beforehand, or the loop is skipped and the
  // old status is taken for the new one.
  void run(TeleService& s) {
    spawn(io.get_executor(), s.init(), "bot service");
    // Measured on the real steady clock, since the manual clock moves only when a retry is
    // announced and could not end a hanging run.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::size_t seen = 0;
    while (!fatal && std::chrono::steady_clock::now() < deadline) {
      // A context that has run out of work counts as stopped, and run_one_for would then return at
      // once without running anything; restart clears that.
      io.restart();
      io.run_one_for(5ms);
      for (; seen < lines.size(); ++seen) {
        if (!lines[seen].starts_with("Retrying in ")) continue;
        // "Retrying in " is 12 characters long and stoi stops at the first character that is no
        // digit, so "Retrying in 14 second(s)..." gives 14.
        const auto seconds = std::stoi(lines[seen].substr(12));
        waits.push_back(seconds);
        ManualClock::advance(std::chrono::seconds(seconds));
      }
    }
    // A failed ASSERT leaves only this helper; the calling test goes on to its own expectations.
    ASSERT_TRUE(fatal) << "the service did not end";
  }
  // Compares the start of the path, because a poll carries its parameters there, as in
  // getUpdates?offset=0. The order of the server's record is kept.
  Json requestsTo(const std::string& method) {
    Json out = Json::array();
    for (const auto& r : server().requests())
      if (r["path"].get<std::string>().starts_with(bot + "/" + method)) out.push_back(r);
    return out;
  }
  // The bodies are returned as they were sent, still form-encoded, so expectations have to encode
  // their text too.
  std::vector<std::string> sentTexts() {
    std::vector<std::string> out;
    for (const auto& r : requestsTo("sendMessage")) out.push_back(r["body"]);
    return out;
  }
  // Reads the exact bytes, a final newline included. A file that does not exist gives an empty
  // string.
  std::string chatFile() {
    std::ifstream in(dir / "teleKey.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Wants the whole line to be equal, not just a part of it.
  bool logged(const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Members are built in this order and destroyed in reverse: the client and the service are made
  // with this context's executor, so it has to come before them.
  asio::io_context io;
  HttpClient http{io.get_executor(), {.caFile = fakes::FakeServer::caFile()}};
  // Empty while the service runs; the callback given to the service stores the end status here,
  // which is also what stops the loop in run().
  std::optional<int> fatal;
  TeleService service{io.get_executor(), http, server().url(), token,
                      [this](int status) { fatal = status; }};
  std::filesystem::path dir;
  std::vector<std::string> lines;
  std::vector<std::string> heard;
  std::vector<int> waits;
  log::Sink previous;
};

}  // namespace

TEST_F(TeleServiceTest, FirstPlainTextRegistersItsChatAndIsHandedOn) {
  // Two answers and the appended 401 make the three polls counted below.
  runPolls({ok(Json::array({text(10, 42, "상태")})), ok(Json::array())});
  EXPECT_EQ(service.chatId, 42);
  EXPECT_EQ(chatFile(), "42");
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"chat_id=42&text=" + formEncode("텔레그램 등록 완료")});
  // The message that registers the chat is not used up by that: its text still reaches the
  // listener.
  EXPECT_EQ(heard, std::vector<std::string>{"상태"});
  EXPECT_TRUE(logged("ChatID가 없습니다."));
  EXPECT_TRUE(logged("Received message: 상태"));
  EXPECT_TRUE(logged("파일에 데이터를 썼습니다."));
  // A 401 to a poll ends with status 1, whereas the same code to the identity check ends with 2.
  EXPECT_EQ(fatal, 1);

  // The polls: parameters in order, the offset one past the last update, from 0 at start.
  const Json polls = requestsTo("getUpdates");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0]["path"], bot + "/getUpdates?offset=0&limit=100&timeout=30&allowed_updates=null");
  EXPECT_EQ(polls[1]["path"], bot + "/getUpdates?offset=11&limit=100&timeout=30&allowed_updates=null");
  // An empty answer brings no new update id, so the offset stays at 11, one past update 10.
  EXPECT_EQ(polls[2]["path"], polls[1]["path"]);
  const Json send = requestsTo("sendMessage")[0];
  EXPECT_EQ(recordedHeader(send, "Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_TRUE(waits.empty());
}

// A sticker has no text, hence the "null" in the log line. The single send is the registration
// notice.
TEST_F(TeleServiceTest, StickerRegistersButReachesNoListener) {
  runPolls({ok(Json::array({message(3, 42, {{"sticker", {{"file_id", "x"}}}})}))});
  EXPECT_EQ(service.chatId, 42);
  EXPECT_TRUE(logged("Received message: null"));
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(sentTexts().size(), 1u);
}

TEST_F(TeleServiceTest, MessagesWithEntitiesAndOtherUpdateKindsNeverArrive) {
  runPolls({ok(Json::array({
      message(1, 42, {{"text", "/start"},
                      {"entities", Json::array({{{"type", "bot_command"}, {"offset", 0}, {"length", 6}}})}}),
      message(2, 42, {{"photo", Json::array()}, {"caption", "x"},
                      {"caption_entities", Json::array({{{"type", "url"}}})}}),
      {{"update_id", 3}, {"edited_message", {{"chat", {{"id", 42}}}, {"text", "상태"}}}},
      {{"update_id", 4}, {"something_new", {}}},
  }))});
  // 0 means that no chat is registered. Both messages from chat 42 carry entities, on the text or
  // on the caption, and so do not register it.
  EXPECT_EQ(service.chatId, 0);
  EXPECT_TRUE(heard.empty());
  EXPECT_TRUE(sentTexts().empty());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Received message"); }),
            0);
  EXPECT_TRUE(logged("Unrecognised update 4 skipped"));
  // Skipped updates still move the offset: the highest id is 4, so the next poll asks from 5.
  // Otherwise the server would hand out the same updates again and again.
  EXPECT_EQ(requestsTo("getUpdates")[1]["path"],
            bot + "/getUpdates?offset=5&limit=100&timeout=30&allowed_updates=null");
}

TEST_F(TeleServiceTest, RegisteredChatFromTheFileIgnoresStrangers) {
  // A negative number is a valid id, as Telegram gives groups, and the newline after it must not
  // spoil the reading.
  std::ofstream(dir / "teleKey.txt") << "-42\n";
  runPolls({ok(Json::array({text(1, 99, "상태"), text(2, -42, "깨우기")}))});
  EXPECT_EQ(service.chatId, -42);
  EXPECT_TRUE(logged("파일의 내용:\n-42\n"));
  // The stranger's message is logged although it is not handed on.
  EXPECT_TRUE(logged("Received message: 상태"));
  EXPECT_EQ(heard, std::vector<std::string>{"깨우기"});
  EXPECT_TRUE(sentTexts().empty());
  // The newline is still there, so the file was not written again with the bare number.
  EXPECT_EQ(chatFile(), "-42\n");
}

// OWNER_CHAT_ID: the chat file is neither read nor written, nobody registers whatever comes
// first (a stranger's plain text, a sticker), and the owner's texts reach the listeners.
TEST_F(TeleServiceTest, APinnedChatIsTheOwnersFromTheStartAndNoOtherRegisters) {
  // A different chat in the file shows which one wins: 7 must be treated as a stranger, since 42
  // is pinned.
  std::ofstream(dir / "teleKey.txt") << "7";
  // The last argument pins the chat. The fixture's own service is never started here; this one
  // shares its server, client and end status.
  TeleService pinned{io.get_executor(), http, server().url(), token,
                     [this](int status) { fatal = status; }, 42};
  pinned.addListener([this](const std::string& t) { heard.push_back(t); });
  runPolls(pinned, {ok(Json::array({text(1, 99, "상태"), message(2, 7, {{"sticker", {}}}),
                                    text(3, 7, "깨우기"), text(4, 42, "알람")}))});
  EXPECT_EQ(pinned.chatId, 42);
  EXPECT_EQ(heard, std::vector<std::string>{"알람"});
  EXPECT_TRUE(sentTexts().empty());
  EXPECT_EQ(chatFile(), "7");
  // The lines about reading and about writing the chat file both begin with this word, so one
  // prefix rules out either.
  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with("파일")) << line;
    EXPECT_NE(line, "ChatID가 없습니다.");
  }
}

// Text that holds no number is treated like a missing file: the next plain text registers its
// chat, and the 7 replaces "abc".
TEST_F(TeleServiceTest, ChatFileWithoutANumberLeavesTheChatUnregistered) {
  std::ofstream(dir / "teleKey.txt") << "abc";
  runPolls({ok(Json::array({text(1, 7, "hello")}))});
  EXPECT_TRUE(logged("ChatID가 없습니다."));
  EXPECT_EQ(service.chatId, 7);
  EXPECT_EQ(chatFile(), "7");
}

TEST_F(TeleServiceTest, FailedPollsWaitDoublingAndTooManyRequestsSetsTheDelay) {
  runPolls({
      {{"status", 502}, {"body", "<html>bad gateway</html>"}},
      error(500, "Internal Server Error"),
      error(429, "Too Many Requests: retry after 7", {{"parameters", {{"retry_after", 7}}}}),
      {{"status", 200}, {"body", R"({"ok":true,"result":[{"update_id":1,"mess)"}},  // cut short
      ok(Json::array()),
      {{"status", 200}, {"body", "[]"}},
  });
  // 502 starts at 5 and 500 doubles it to 10; the 429 sets 7 from retry_after, and the cut-off
  // answer doubles that to 14. The good empty answer resets the delay, so the last failure, JSON
  // without the expected envelope, waits 5 again.
  EXPECT_EQ(waits, (std::vector<int>{5, 10, 7, 14, 5}));
  // Each failure: a line with the local date and time and a description, then the wait.
  EXPECT_TRUE(logged("2026-12-15 12:00:00 unreadable answer (HTTP status 502)"));
  // Five seconds after the first failure, because the clock was moved on by exactly the first
  // wait.
  EXPECT_TRUE(logged("2026-12-15 12:00:05 500 Internal Server Error"));
  EXPECT_TRUE(logged("Retrying in 14 second(s)..."));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("2026-12-15 "); }),
            5);
}

TEST_F(TeleServiceTest, DoublingStopsAtItsBound) {
  std::vector<Json> failures(9, error(500, "Internal Server Error"));
  runPolls(failures);
  // 5 doubles up to 160; the next step would be 320 and is held at 300, where it stays.
  EXPECT_EQ(waits, (std::vector<int>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
}

TEST_F(TeleServiceTest, RefusedPollEndsTheServiceWithoutRetrying) {
  runPolls({error(409, "Conflict: terminated by other getUpdates request")});
  EXPECT_EQ(fatal, 1);
  EXPECT_TRUE(waits.empty());
  // One request proves that the 409 itself ended the service and not the 401 scripted after it.
  EXPECT_EQ(requestsTo("getUpdates").size(), 1u);
  EXPECT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("Error: ")) << lines.back();
}

// A token Telegram refuses (401, or 404 for no such bot) ends the service with status 2 and the
// advice `carwatch check` gives; any other failure of the identity check with status 1, for the
// supervisor to start it again.
TEST_F(TeleServiceTest, FailedIdentityCheckEndsTheService) {
  const std::string advice = "; put the token BotFather gave you in TELE_KEY; carwatch ends";
  // The answer without a username is a well-formed success, yet it ends the service with 1 like a
  // server error. For the garbage body only the start of the line is compared, as the rest is the
  // parser's wording.
  const struct {
    Json answer;
    int status;
    std::string line;  // the last line, or its start when it ends in "…"
  } cases[] = {
      {error(401, "Unauthorized"), 2,
       "Error: bot identity check failed: Telegram refused the bot token (401 Unauthorized)" +
           advice},
      {error(404, "Not Found"), 2,
       "Error: bot identity check failed: Telegram refused the bot token (404 Not Found)" +
           advice},
      {error(500, "Internal Server Error"), 1,
       "Error: bot identity check failed: 500 Internal Server Error"},
      {ok({{"id", 1}}), 1, "Error: bot identity check failed: no username in the answer"},
      {Json{{"status", 200}, {"body", "garbage"}}, 1, "Error: bot identity check failed: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Clears the scripts and requests of the case before, so that this case's getMe is the one
    // answered and the check for polls sees only its own.
    server().reset();
    server().script("GET", bot + "/getMe", {c.answer});
    // run() loops only while this is empty; with the last case's status left in it the service
    // would not get a single turn.
    fatal.reset();
    lines.clear();
    run();
    EXPECT_EQ(fatal, c.status);
    EXPECT_TRUE(requestsTo("getUpdates").empty());
    ASSERT_FALSE(lines.empty());
    // The ellipsis takes three bytes in UTF-8, so cutting three from the end leaves the bare
    // prefix.
    if (c.line.ends_with("…"))
      EXPECT_TRUE(lines.back().starts_with(c.line.substr(0, c.line.size() - 3))) << lines.back();
    else
      EXPECT_EQ(lines.back(), c.line);
  }
}

TEST_F(TeleServiceTest, SendingNeverFailsTowardsTheCallerAndNeverShowsTheToken) {
  // Before any chat: only the line.
  io.restart();
  // The call must finish normally even though nothing can be sent; its only trace is the log line.
  fakes::runUntilDone(io, service.sendMessage("x"));
  EXPECT_EQ(lines, std::vector<std::string>{"ChatID가 없습니다."});

  // A chat, but the bot not started: an error line, nothing sent.
  service.chatId = 42;
  lines.clear();
  // Setting chatId by hand gets past the first check, but init has not run, so there is no
  // identified bot to send with.
  fakes::runUntilDone(io, service.sendMessage("x"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Error: "));

  // Delivery refused by the Bot API: the description is logged, the token is not.
  server().reset();
  server().script("GET", bot + "/getMe", {ok({{"username", "cw_bot"}})});
  server().script("POST", bot + "/sendMessage",
                  {error(400, "Bad Request: chat not found " + token)});
  // Chat 42 is already set, so this text triggers no registration notice, and the one body counted
  // below is the explicit send. The polls have ended by then, but sending still works because
  // getMe was answered.
  runPolls({ok(Json::array({text(1, 42, "알람")}))});
  fakes::runUntilDone(io, service.sendMessage("안녕 하세요 & 100%"));
  // The scripted description ends with the token, which the log replaces with its length.
  EXPECT_TRUE(logged("Error: sendMessage: 400 Bad Request: chat not found ****(28 chars)"))
      << lines.back();
  const auto sent = sentTexts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "chat_id=42&text=" + formEncode("안녕 하세요 & 100%"));
  // Covers every line since the clear above: start, polls and the refused send.
  for (const auto& l : lines) EXPECT_EQ(l.find(token), std::string::npos) << l;
}

// A photo and a document go to the registered chat as the Bot API takes uploads: chat_id, the
// caption, and the file under its field with its name and type. A refused upload is one line,
// without the token; an upload before any chat is only the line that says so.
TEST_F(TeleServiceTest, UploadsGoToTheRegisteredChatAsForms) {
  fakes::runUntilDone(io, service.sendPhoto("png", "a.png", "c"));
  EXPECT_EQ(lines, std::vector<std::string>{"ChatID가 없습니다."});

  // The length is given because the bytes include zeros, at which a plain C string would end: 4 +
  // 4 + 4 + 4 makes 16.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  server().script("POST", bot + "/sendPhoto", {ok(Json::object())});
  // The first document is accepted and the second refused, in the order of the two sendDocument
  // calls below.
  server().script("POST", bot + "/sendDocument",
                  {ok(Json::object()), error(413, "Request Entity Too Large " + token)});
  runPolls({ok(Json::array({text(1, 42, "그래프")}))});
  fakes::runUntilDone(io, service.sendPhoto(png, "battery-week.png", "최근 7일 배터리"));
  fakes::runUntilDone(io, service.sendDocument("start,end\r\n", "drives.csv", ""));
  // Drops the lines of the registration and the polls, so the comparison below sees the refused
  // upload alone.
  lines.clear();
  fakes::runUntilDone(io, service.sendDocument("x", "charges.csv", "충전"));
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Error: sendDocument: 413 Request Entity Too Large ****(28 chars)"});

  struct Expected {
    const char* method;
    std::vector<std::string> names;
    std::string fileName, contentType, bytes, caption;
  };
  // An empty caption is left out of the form altogether, so the drives upload has two parts where
  // the others have three.
  const std::vector<Expected> expected = {
      {"sendPhoto", {"chat_id", "caption", "photo"}, "battery-week.png", "image/png", png,
       "최근 7일 배터리"},
      {"sendDocument", {"chat_id", "document"}, "drives.csv", "text/csv; charset=utf-8",
       "start,end\r\n", ""},
      {"sendDocument", {"chat_id", "caption", "document"}, "charges.csv",
       "text/csv; charset=utf-8", "x", "충전"},
  };
  // Photos first and documents after them, which is the order in which they were sent, so index i
  // pairs each upload with its expectation.
  Json uploads = requestsTo("sendPhoto");
  for (const auto& r : requestsTo("sendDocument")) uploads.push_back(r);
  ASSERT_EQ(uploads.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].method);
    EXPECT_EQ(uploads[i]["path"], bot + "/" + expected[i].method);
    const auto parts = fakes::formParts(uploads[i]);
    std::vector<std::string> names;
    for (const auto& p : parts) names.push_back(p.name);
    // Has to be an ASSERT: the lines below index into parts and call back(), which needs the names
    // and their number to be right.
    ASSERT_EQ(names, expected[i].names);
    EXPECT_EQ(parts[0].data, "42");
    // With three parts the middle one is the caption; with two, index 1 would be the file itself.
    if (parts.size() == 3) {
      EXPECT_EQ(parts[1].data, expected[i].caption);
    }
    EXPECT_EQ(parts.back().fileName, expected[i].fileName);
    EXPECT_EQ(parts.back().contentType, expected[i].contentType);
    // Compared as a bool, so a mismatch does not print raw image bytes into the test output.
    EXPECT_TRUE(parts.back().data == expected[i].bytes);
  }
}

// Case does not matter and only the last ending counts, so a.csv.gz is not taken for CSV. A name
// that is nothing but ".csv" has no ending, just as std::filesystem's extension() sees it.
// Whatever is not known falls back to plain bytes.
TEST(ContentTypeOf, FollowsTheFileNamesEnding) {
  EXPECT_EQ(contentTypeOf("drives.csv"), "text/csv; charset=utf-8");
  EXPECT_EQ(contentTypeOf("WEEK.PNG"), "image/png");
  EXPECT_EQ(contentTypeOf(".csv"), "application/octet-stream");
  EXPECT_EQ(contentTypeOf("logbook"), "application/octet-stream");
  EXPECT_EQ(contentTypeOf("a.csv.gz"), "application/octet-stream");
}

// A real plus has to become %2B, because a bare one stands for a blank. Text is escaped byte by
// byte in UTF-8, so the one Korean syllable gives three escapes.
TEST(FormEncode, BlanksBecomePlusAndEverythingElseIsEscaped) {
  EXPECT_EQ(formEncode("a b&c=d+e%\r\n상"), "a+b%26c%3Dd%2Be%25%0D%0A%EC%83%81");
  EXPECT_EQ(formEncode("AZaz09-._*"), "AZaz09-._*");
}
