#include "platform/TelegramBot.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <strings.h>
#include <utility>

#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "platform/Timers.h"

namespace carwatch {

std::string formEncode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '*') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string contentTypeOf(std::string_view fileName) {
  static constexpr std::pair<std::string_view, std::string_view> known[] = {
      {".csv", "text/csv; charset=utf-8"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}};
  for (const auto& [ending, type] : known)
    if (fileName.size() > ending.size() &&
        strncasecmp(fileName.data() + fileName.size() - ending.size(), ending.data(),
                    ending.size()) == 0)
      return std::string(type);
  return "application/octet-stream";
}

TelegramBot::TelegramBot(HttpClient& http, std::string apiUrl, std::string token)
    : _http(http), _apiUrl(std::move(apiUrl)), _token(std::move(token)) {}

namespace {

// Reads a Bot API answer: an object whose `ok` decides.
BotResult readAnswer(const HttpResponse& response) {
  BotResult r;
  if (!response.ok()) {
    r.description = response.error;
    return r;
  }
  // Bot API answers are JSON in UTF-8 and say no charset; bytes invalid in UTF-8 make the
  // answer unreadable.
  const auto answer = json::parse(response.body);
  const Json* ok = answer ? json::member(*answer, "ok") : nullptr;
  if (!ok || !ok->is_boolean()) {
    r.description = "unreadable answer (HTTP status " + std::to_string(response.status) + ")";
    return r;
  }
  if (ok->get<bool>()) {
    r.ok = true;
    if (const Json* result = json::member(*answer, "result")) r.result = *result;
    return r;
  }
  r.errorAnswer = true;
  if (const Json* code = json::member(*answer, "error_code"); code && code->is_number_integer())
    r.errorCode = code->get<std::int64_t>();
  if (const Json* d = json::member(*answer, "description"); d && d->is_string())
    r.description = log::escaped(d->get<std::string>());
  if (const Json* after = json::member(&*answer, "parameters", "retry_after");
      after && after->is_number_integer())
    r.retryAfter = after->get<std::int64_t>();
  return r;
}

// The longest wait a 429 answer's retry_after is followed for. No real answer asks for more, and
// a wait of any length must stay countable in microseconds, doubled.
constexpr std::int64_t longestRetryAfter = 24 * 60 * 60;

std::string describe(const BotResult& r) {
  if (!r.errorAnswer) return r.description;
  return std::to_string(r.errorCode) + " " + r.description;
}

std::string localNowText() {
  const auto now = Clock::wallNow();
  const LocalTime t = toLocal(now);
  std::array<char, 40> buf{};
  std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  return buf.data();
}

// Update kinds the Bot API documents besides `message`: dropped without a word.
constexpr std::array knownOtherKinds = {
    "edited_message",       "channel_post",           "edited_channel_post",
    "business_connection",  "business_message",       "edited_business_message",
    "deleted_business_messages", "message_reaction",  "message_reaction_count",
    "inline_query",         "chosen_inline_result",   "callback_query",
    "shipping_query",       "pre_checkout_query",     "purchased_paid_media",
    "poll",                 "poll_answer",            "my_chat_member",
    "chat_member",          "chat_join_request",      "chat_boost",
    "removed_chat_boost"};

}  // namespace

bool refusesToken(const BotResult& me) {
  return me.errorAnswer && (me.errorCode == 401 || me.errorCode == 404);
}

std::string refusedTokenAdvice(const BotResult& me) {
  return "Telegram refused the bot token (" + std::to_string(me.errorCode) + " " +
         me.description + "); put the token BotFather gave you in TELE_KEY";
}

Task<BotResult> TelegramBot::call(const std::string& method, bool post, std::string query,
                                  std::string formBody, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = post ? HttpRequest::Method::Post : HttpRequest::Method::Get;
  request.timeout = timeout;
  if (post) {
    request.headers = {"Content-Type: application/x-www-form-urlencoded; charset=utf-8"};
    request.body = std::move(formBody);
  }
  co_return co_await send(method + query, std::move(request));
}

Task<BotResult> TelegramBot::upload(const std::string& method, std::string field,
                                    std::int64_t chatId, std::string bytes, std::string fileName,
                                    std::string contentType, std::string caption) {
  HttpRequest request;
  request.method = HttpRequest::Method::Post;
  // A slow uplink may need longer for a file than for a text.
  request.timeout = std::chrono::milliseconds(60'000);
  request.parts.push_back({"chat_id", std::to_string(chatId), "", ""});
  if (!caption.empty()) request.parts.push_back({"caption", std::move(caption), "", ""});
  request.parts.push_back(
      {std::move(field), std::move(bytes), std::move(fileName), std::move(contentType)});
  co_return co_await send(method, std::move(request));
}

Task<BotResult> TelegramBot::sendPhoto(std::int64_t chatId, std::string png, std::string fileName,
                                       std::string caption) {
  co_return co_await upload("sendPhoto", "photo", chatId, std::move(png), std::move(fileName),
                            "image/png", std::move(caption));
}

Task<BotResult> TelegramBot::sendDocument(std::int64_t chatId, std::string bytes,
                                          std::string fileName, std::string contentType,
                                          std::string caption) {
  co_return co_await upload("sendDocument", "document", chatId, std::move(bytes),
                            std::move(fileName), std::move(contentType), std::move(caption));
}

Task<BotResult> TelegramBot::send(const std::string& methodAndQuery, HttpRequest request) {
  request.url = _apiUrl + "/bot" + _token + "/" + methodAndQuery;
  auto result = readAnswer(co_await _http.request(std::move(request)));
  // Whatever an error text quotes, the token stays out of it. The search goes on after the
  // masked form: a short token can occur in it ("1" in "****(1 chars)").
  if (!_token.empty()) {
    const std::string masked = log::mask(_token);
    for (auto p = result.description.find(_token); p != std::string::npos;
         p = result.description.find(_token, p + masked.size()))
      result.description.replace(p, _token.size(), masked);
  }
  co_return result;
}

Task<BotResult> TelegramBot::getMe() {
  co_return co_await call("getMe", false, "", "", std::chrono::milliseconds(30'000));
}

Task<BotResult> TelegramBot::sendMessage(std::int64_t chatId, std::string text) {
  std::string body = "chat_id=" + std::to_string(chatId) + "&text=" + formEncode(text);
  co_return co_await call("sendMessage", true, "", std::move(body),
                          std::chrono::milliseconds(30'000));
}

Task<BotResult> TelegramBot::getUpdates(std::int64_t offset) {
  const std::string query = "?offset=" + std::to_string(offset) +
                            "&limit=100&timeout=30&allowed_updates=null";
  co_return co_await call("getUpdates", false, query, "", pollTimeout);
}

Task<BotResult> TelegramBot::poll(MessageHandler onMessage) {
  auto delay = firstRetryDelay;
  for (;;) {
    BotResult r = co_await getUpdates(_offset);
    if (r.ok && !r.result.is_array()) {
      r.ok = false;
      r.description = "getUpdates result is not a list";
    }
    if (r.ok) {
      // Every update needs its number, or the offset could not move past it; so does one whose
      // successor does not fit the offset.
      const bool numbered = std::all_of(r.result.begin(), r.result.end(), [](const Json& u) {
        constexpr auto last = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        const Json* id = json::member(u, "update_id");
        return id && id->is_number_integer() &&
               !(id->is_number_unsigned() && id->get<std::uint64_t>() >= last);
      });
      if (!numbered) {
        r.ok = false;
        r.description = "update without an update_id";
      }
    }
    if (r.ok) {
      for (const Json& update : r.result) {
        const std::int64_t id = update["update_id"].get<std::int64_t>();
        if (const Json* message = json::member(update, "message")) {
          const Json* chat = json::member(message, "chat", "id");
          const Json* text = json::member(message, "text");
          if (json::member(message, "entities") || json::member(message, "caption_entities")) {
            // Commands, links, mentions and formatting never reach the service.
          } else if (!chat || !chat->is_number_integer() ||
                     (chat->is_number_unsigned() &&
                      chat->get<std::uint64_t>() >
                          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
            log::line("Error: message without a chat id in update " + std::to_string(id));
          } else {
            BotMessage m{chat->get<std::int64_t>(), std::nullopt};
            if (text && text->is_string()) m.text = text->get<std::string>();
            co_await onMessage(m);
          }
        } else if (!std::any_of(knownOtherKinds.begin(), knownOtherKinds.end(),
                                [&](const char* kind) { return update.contains(kind); })) {
          log::line("Unrecognised update " + std::to_string(id) + " skipped");
        }
        _offset = id + 1;
      }
      delay = firstRetryDelay;
      continue;
    }
    if (r.errorAnswer && r.errorCode >= 400 && r.errorCode <= 499 && r.errorCode != 429)
      co_return r;
    // A retry_after of 0 or less would leave the doubling stuck at no pause at all.
    if (r.errorAnswer && r.errorCode == 429 && r.retryAfter)
      delay = std::chrono::seconds(std::clamp<std::int64_t>(*r.retryAfter, 1, longestRetryAfter));
    log::line(localNowText() + " " + describe(r));
    log::line("Retrying in " + std::to_string(delay.count()) + " second(s)...");
    co_await sleepFor(delay);
    delay = std::min(delay * 2, std::max(maxRetryDelay, delay));
  }
}

}  // namespace carwatch
