#pragma once
// A small Telegram Bot API client: getMe, sendMessage, sendPhoto and sendDocument (multipart
// uploads), and long polling with getUpdates.
// Every answer is a JSON object whose `ok` decides; the HTTP status is not looked at.
// The token is part of every request's path; it never appears in a description this client
// produces.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Async.h"
#include "platform/Json.h"

namespace carwatch {

class HttpClient;
struct HttpRequest;

struct BotMessage {
  std::int64_t chatId = 0;
  std::optional<std::string> text;
};

struct BotResult {
  bool ok = false;
  Json result;                 // when ok
  bool errorAnswer = false;    // the Bot API answered ok=false
  std::int64_t errorCode = 0;  // of an error answer
  std::optional<std::int64_t> retryAfter;
  std::string description;     // of an error answer or of a failure without one
};

class TelegramBot {
 public:
  using MessageHandler = std::function<Task<>(const BotMessage&)>;

  TelegramBot(HttpClient& http, std::string apiUrl, std::string token);

  Task<BotResult> getMe();
  Task<BotResult> sendMessage(std::int64_t chatId, std::string text);
  // Uploads a PNG picture as a photo.
  Task<BotResult> sendPhoto(std::int64_t chatId, std::string png, std::string fileName,
                            std::string caption);
  // Uploads a file as a general document, sent as it is.
  Task<BotResult> sendDocument(std::int64_t chatId, std::string bytes, std::string fileName,
                               std::string contentType, std::string caption);
  // One getUpdates request.
  Task<BotResult> getUpdates(std::int64_t offset);

  // Long polling until polling stops for good: an error answer from 400 to 499 other than 429.
  // Each message that passes the filters is handed to `onMessage` and waited for, in order.
  // Returns that final error answer.
  Task<BotResult> poll(MessageHandler onMessage);

  // How long one poll may take; the Bot API holds it for up to 30 seconds.
  std::chrono::milliseconds pollTimeout{33'000};
  // The first retry delay and the bound of its doubling.
  std::chrono::seconds firstRetryDelay{5};
  std::chrono::seconds maxRetryDelay{300};

 private:
  Task<BotResult> call(const std::string& method, bool post, std::string query,
                       std::string formBody, std::chrono::milliseconds timeout);
  // Sends a request to the method's URL (the token in its path) and reads the answer.
  Task<BotResult> send(const std::string& methodAndQuery, HttpRequest request);
  Task<BotResult> upload(const std::string& method, std::string field, std::int64_t chatId,
                         std::string bytes, std::string fileName, std::string contentType,
                         std::string caption);

  HttpClient& _http;
  std::string _apiUrl;
  std::string _token;
  std::int64_t _offset = 0;
};

// A getMe answer that refuses the token itself (401, or 404 for a token that names no bot): no
// retry can help until TELE_KEY is mended.
bool refusesToken(const BotResult& me);
// What an error answer to getMe means and what to do about it, in the words that the service's
// log and `carwatch check` both use.
std::string refusedTokenAdvice(const BotResult& me);

// application/x-www-form-urlencoded encoding of UTF-8 text (a blank becomes '+').
std::string formEncode(std::string_view text);

// The content type an upload of that file name states: by its ending (".csv", ".png", ".json",
// ".txt"), otherwise application/octet-stream.
std::string contentTypeOf(std::string_view fileName);

}  // namespace carwatch
