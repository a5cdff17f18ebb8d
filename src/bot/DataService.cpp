#include "bot/DataService.h"

#include <charconv>

#include "platform/Files.h"
#include "platform/Log.h"

namespace carwatch {

DataService& DataService::instance() {
  static DataService service;
  return service;
}

Task<> DataService::saveKey(std::string text) {
  try {
    files::writeDurably(_path, text);
    log::line("파일에 데이터를 썼습니다.");
  } catch (const std::exception& e) {
    log::line(std::string("Error: ") + e.what());
  }
  co_return;
}

Task<std::string> DataService::loadKey() {
  std::optional<std::string> content;
  try {
    content = files::readBack(_path, [](std::string_view text) {
      return parseChatId(text).has_value();
    });
  } catch (const std::exception&) {
    log::line("Error: cannot read " + _path.string());
    co_return "";
  }
  if (!content) co_return "";
  log::line("파일의 내용:\n" + *content);
  co_return *content;
}

std::optional<std::int64_t> DataService::parseChatId(std::string_view content) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
                                           c == '\v' || c == '\f'; };
  while (!content.empty() && isSpace(content.front())) content.remove_prefix(1);
  while (!content.empty() && isSpace(content.back())) content.remove_suffix(1);
  if (!content.empty() && content.front() == '+') {
    content.remove_prefix(1);
    if (!content.empty() && content.front() == '-') return std::nullopt;
  }
  if (content.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, err] = std::from_chars(content.data(), content.data() + content.size(), value);
  if (err != std::errc() || end != content.data() + content.size()) return std::nullopt;
  return value;
}

}  // namespace carwatch
