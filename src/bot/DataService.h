#pragma once
// Keeps the registered chat's ID in `teleKey.txt` in the working directory, the only state that
// survives a restart. One instance per process. The file may be a symbolic link (the link stays,
// the file it names gets the content) or a file bind-mounted on its own (written in place).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Async.h"

namespace carwatch {

class DataService {
 public:
  static DataService& instance();

  // Replaces the file's content with `text`; logs "파일에 데이터를 썼습니다." or an "Error: " line.
  Task<> saveKey(std::string text);
  // The file's content, or "" when it is missing or cannot be read.
  Task<std::string> loadKey();

  // Where the file lives; tests point it elsewhere.
  void setPath(std::filesystem::path path) { _path = std::move(path); }
  const std::filesystem::path& path() const { return _path; }

  // A chat ID from the file's content: a decimal whole number with an optional sign, white space
  // around it ignored. Nothing for empty or other content.
  static std::optional<std::int64_t> parseChatId(std::string_view content);

 private:
  DataService() = default;
  std::filesystem::path _path = "teleKey.txt";
};

}  // namespace carwatch
