#include "DataService.h"

#include <charconv>
#include <fstream>
#include <sstream>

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
  std::error_code ec;
  if (!std::filesystem::exists(_path, ec)) co_return "";
  std::ifstream in(_path, std::ios::binary);
  std::ostringstream content;
  if (!in || !(content << in.rdbuf())) {
    // An empty file makes `<<` fail as well; only a stream that could not be opened or read is
    // an error.
    if (!in.is_open() || in.bad()) {
      log::line("Error: cannot read " + _path.string());
      co_return "";
    }
  }
  log::line("파일의 내용:\n" + content.str());
  co_return content.str();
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
