#include "bot/TeleService.h"

#include <asio/redirect_error.hpp>

#include "bot/DataService.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "platform/TelegramBot.h"

namespace carwatch {

TeleService::TeleService(asio::any_io_executor ex, HttpClient& http, std::string botApiUrl,
                         std::string key, FatalHandler onFatal,
                         std::optional<std::int64_t> pinnedChatId)
    : teleKey(std::move(key)),
      chatId(pinnedChatId.value_or(0)),
      _ex(std::move(ex)),
      _http(&http),
      _botApiUrl(std::move(botApiUrl)),
      _onFatal(std::move(onFatal)),
      _chatPinned(pinnedChatId.has_value()),
      _ready(std::make_unique<asio::steady_timer>(_ex, asio::steady_timer::time_point::max())) {
  log::addSecret(teleKey);
}

TeleService::TeleService() = default;

TeleService::~TeleService() = default;

void TeleService::addListener(Listener listener) { listeners.push_back(std::move(listener)); }

void TeleService::teleMsgEvent(const std::string& text) {
  // A listener registered by one of these calls is not called for this text.
  const std::size_t count = listeners.size();
  for (std::size_t i = 0; i < count; ++i) listeners[i](text);
}

// Any failure before the long poll runs, and the poll's own end, end the process: a service that
// no longer hears its owner is better restarted by its supervisor.
Task<> TeleService::init() {
  std::string why;
  try {
    co_await startAndPoll();
    co_return;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown exception";
  }
  log::line("Error: bot service: " + why);
  if (_onFatal) _onFatal(1);
}

Task<> TeleService::startAndPoll() {
  if (!_chatPinned) {
    const std::string content = co_await DataService::instance().loadKey();
    if (const auto id = DataService::parseChatId(content); id && *id != 0)
      chatId = *id;
    else
      log::line("ChatID가 없습니다.");
  }

  auto bot = std::make_unique<TelegramBot>(*_http, _botApiUrl, teleKey);
  const BotResult me = co_await bot->getMe();
  const Json* username = me.ok ? json::member(me.result, "username") : nullptr;
  if (!username || !username->is_string()) {
    // A token Telegram refuses stays refused: the settings need mending, and a restart would
    // only spend another start (status 2, as for the other settings).
    if (refusesToken(me)) {
      log::line("Error: bot identity check failed: " + refusedTokenAdvice(me) + "; carwatch ends");
      if (_onFatal) _onFatal(2);
      co_return;
    }
    log::line("Error: bot identity check failed: " +
              (me.ok ? std::string("no username in the answer")
                     : (me.errorAnswer ? std::to_string(me.errorCode) + " " : "") +
                           me.description));
    if (_onFatal) _onFatal(1);
    co_return;
  }
  _teleBot = std::move(bot);
  if (_ready) _ready->cancel();

  const BotResult end =
      co_await _teleBot->poll([this](const BotMessage& m) { return receive(m); });
  log::line("Error: polling stopped: " + std::to_string(end.errorCode) + " " + end.description);
  if (_onFatal) _onFatal(1);
}

Task<> TeleService::whenRunning() {
  if (_teleBot || !_ready) co_return;
  std::error_code ec;
  co_await _ready->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Task<> TeleService::receive(const BotMessage& message) {
  if (chatId == 0 && !_chatPinned) {
    chatId = message.chatId;
    spawn(_ex, DataService::instance().saveKey(std::to_string(chatId)), "chat ID file");
    co_await sendMessage("텔레그램 등록 완료");
  }
  log::line("Received message: " +
            (message.text ? log::escaped(*message.text) : std::string("null")));
  if (!message.text || message.chatId != chatId) co_return;
  teleMsgEvent(*message.text);
}

Task<> TeleService::sendMessage(std::string text) {
  co_await deliver("sendMessage", [&text](TelegramBot& bot, std::int64_t chat) {
    return bot.sendMessage(chat, std::move(text));
  });
}

Task<> TeleService::sendPhoto(std::string png, std::string fileName, std::string caption) {
  co_await deliver("sendPhoto", [&](TelegramBot& bot, std::int64_t chat) {
    return bot.sendPhoto(chat, std::move(png), std::move(fileName), std::move(caption));
  });
}

Task<> TeleService::sendDocument(std::string bytes, std::string fileName, std::string caption) {
  co_await deliver("sendDocument", [&](TelegramBot& bot, std::int64_t chat) {
    std::string type = contentTypeOf(fileName);
    return bot.sendDocument(chat, std::move(bytes), std::move(fileName), std::move(type),
                            std::move(caption));
  });
}

Task<> TeleService::deliver(
    const char* method,
    std::function<Task<BotResult>(TelegramBot& bot, std::int64_t chatId)> send) {
  if (chatId == 0) {
    log::line("ChatID가 없습니다.");
    co_return;
  }
  if (!_teleBot) {
    log::line(std::string("Error: ") + method + ": the bot is not running yet");
    co_return;
  }
  try {
    const BotResult r = co_await send(*_teleBot, chatId);
    if (!r.ok)
      log::line(std::string("Error: ") + method + ": " +
                (r.errorAnswer ? std::to_string(r.errorCode) + " " : std::string()) +
                r.description);
  } catch (const std::exception& e) {
    log::line(std::string("Error: ") + method + ": " + e.what());
  }
}

}  // namespace carwatch
