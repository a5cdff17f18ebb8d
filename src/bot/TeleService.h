#pragma once
// The Telegram bot service: registers the owner's chat (the first chat that writes), keeps its ID
// across restarts, hands every text from that chat to the listeners, and sends texts to it.
// With a pinned owner chat (OWNER_CHAT_ID) that chat is the owner's from the start: no chat
// registers and the chat ID file is neither read nor written.
// Never fails towards its callers. The operations are virtual so that the monitor's tests can put
// a fake in its place.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "platform/Async.h"

namespace carwatch {

class HttpClient;
class TelegramBot;
struct BotMessage;
struct BotResult;

class TeleService {
 public:
  using Listener = std::function<void(const std::string& text)>;
  // Called when the service must end the process (failed identity check, a poll refused with a
  // 4xx other than 429), with the exit status.
  using FatalHandler = std::function<void(int status)>;

  TeleService(asio::any_io_executor ex, HttpClient& http, std::string botApiUrl,
              std::string teleKey, FatalHandler onFatal,
              std::optional<std::int64_t> pinnedChatId = std::nullopt);
  virtual ~TeleService();

  // Start-up and then the receive loop, for the life of the process. Nobody waits for it.
  virtual Task<> init();
  virtual void addListener(Listener listener);
  // Calls every listener in order with `text`; waits for nothing they go on doing.
  void teleMsgEvent(const std::string& text);
  // Sends `text` to the registered chat. Returns after the attempt, delivered or not.
  virtual Task<> sendMessage(std::string text);
  // Uploads a PNG picture to the registered chat as a photo under `caption`; as sendMessage.
  virtual Task<> sendPhoto(std::string png, std::string fileName, std::string caption);
  // Uploads a file to the registered chat as a document under `caption`; as sendMessage. Its
  // content type follows the file name's ending (".csv", ".png"; anything else is plain bytes).
  virtual Task<> sendDocument(std::string bytes, std::string fileName, std::string caption);
  // Completes once the bot has passed its identity check and can deliver (at once if it has).
  virtual Task<> whenRunning();

  std::string teleKey;
  std::int64_t chatId = 0;

 protected:
  TeleService();  // for fakes

 private:
  Task<> receive(const BotMessage& message);
  Task<> startAndPoll();
  // The one road of every send: to the registered chat, once the bot runs, with a failure
  // turned into one log line naming `method`.
  Task<> deliver(const char* method,
                 std::function<Task<BotResult>(TelegramBot& bot, std::int64_t chatId)> send);

  asio::any_io_executor _ex;
  HttpClient* _http = nullptr;
  std::string _botApiUrl;
  FatalHandler _onFatal;
  bool _chatPinned = false;
  // Waiters of `whenRunning` wait on this timer, which never expires; it is cancelled once the
  // bot runs.
  std::unique_ptr<asio::steady_timer> _ready;

 protected:
  std::unique_ptr<TelegramBot> _teleBot;
  std::vector<Listener> listeners;
};

}  // namespace carwatch
