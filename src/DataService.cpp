#include "DataService.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "platform/Log.h"

namespace carwatch {

DataService& DataService::instance() {
  static DataService service;
  return service;
}

namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes `text` to `path` so that a crash at any moment leaves either the old or the new content,
// never an empty or cut file: a temporary file in the same directory, flushed to disk, then
// renamed over the old one.
void writeAtomically(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(systemError("cannot create " + tmp.string()));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto message = systemError("cannot write " + tmp.string());
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error(message);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const auto message = systemError("cannot flush " + tmp.string());
    ::unlink(tmp.c_str());
    throw std::runtime_error(message);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const auto message = systemError("cannot replace " + path.string());
    ::unlink(tmp.c_str());
    throw std::runtime_error(message);
  }
  // Make the rename itself durable.
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

Task<> DataService::saveKey(std::string text) {
  try {
    writeAtomically(_path, text);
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
