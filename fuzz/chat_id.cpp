// teleKey.txt: the saved chat ID, read back through the data service as start-up reads it.
//
// The input is the file's content. It is written to a private file, read with loadKey (which must
// give back exactly those bytes) and parsed with parseChatId, whose answer is compared with a
// plain reading of the same rule: an optional sign, decimal digits, white space around ignored.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "bot/DataService.h"

using namespace carwatch;

namespace {

std::filesystem::path keyFile;

std::optional<std::int64_t> reference(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value than the positive one.
  std::int64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceLog();
  keyFile = std::filesystem::temp_directory_path() /
            ("carwatch-fuzz-teleKey-" + std::to_string(::getpid()) + ".txt");
  DataService::instance().setPath(keyFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content = fuzz::asText(data, size);

  if (std::FILE* f = std::fopen(keyFile.c_str(), "wb")) {
    const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    if (std::fclose(f) == 0 && written) {
      asio::io_context io;
      const auto loaded = fuzz::runToEnd(io, DataService::instance().loadKey(), "loadKey");
      if (!loaded) fuzz::finding("loadKey did not finish");
      if (*loaded != content) fuzz::finding("loadKey changed the file's bytes");
    }
  }
  std::filesystem::remove(keyFile);

  const auto parsed = DataService::parseChatId(content);
  if (parsed != reference(content))
    fuzz::finding("parseChatId gave " + (parsed ? std::to_string(*parsed) : "nothing") +
                  " where the rule gives " +
                  (reference(content) ? std::to_string(*reference(content)) : "nothing"));
  if (parsed && DataService::parseChatId(std::to_string(*parsed)) != parsed)
    fuzz::finding("a chat ID does not read back from its decimal text");
  return 0;
}
