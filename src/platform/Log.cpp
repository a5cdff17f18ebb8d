#include "platform/Log.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <vector>

namespace carwatch::log {
namespace {

Sink& currentSink() {
  static Sink sink;
  return sink;
}

// The configured tokens stay for the life of the process. Replaced tokens come every few hours
// for months, so only the newest of them are kept; a replaced token is dead soon after anyway.
struct Secrets {
  std::vector<std::string> always;
  std::deque<std::string> recent;  // newest first
};
Secrets& secrets() {
  static Secrets list;
  return list;
}
constexpr std::size_t maxRecentSecrets = 16;

}  // namespace

std::string mask(std::string_view secret) {
  if (secret.empty()) return "(empty)";
  return "****(" + std::to_string(secret.size()) + " chars)";
}

void addSecret(std::string_view secret, Keep keep) {
  if (secret.size() < 8) return;
  auto& list = secrets();
  if (std::find(list.always.begin(), list.always.end(), secret) != list.always.end()) return;
  if (const auto it = std::find(list.recent.begin(), list.recent.end(), secret);
      it != list.recent.end()) {
    if (keep == Keep::WhileRecent) return;
    list.recent.erase(it);
  }
  if (keep == Keep::Always) {
    list.always.emplace_back(secret);
    return;
  }
  list.recent.emplace_front(secret);
  if (list.recent.size() > maxRecentSecrets) list.recent.pop_back();
}

std::size_t registeredSecrets() { return secrets().always.size() + secrets().recent.size(); }

std::string scrub(std::string_view text) {
  std::string out(text);
  const auto scrubOne = [&out](const std::string& s) {
    std::size_t pos = 0;
    while ((pos = out.find(s, pos)) != std::string::npos) {
      const std::string masked = mask(s);
      out.replace(pos, s.size(), masked);
      pos += masked.size();
    }
  };
  for (const auto& s : secrets().always) scrubOne(s);
  for (const auto& s : secrets().recent) scrubOne(s);
  return out;
}

std::string escaped(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escape = [&out](unsigned char c) {
    switch (c) {
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      default:
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      escape(c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F, among them NEL, which some readers take for a line break.
      escape(c);
      escape(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Sink setSink(Sink sink) {
  Sink old = std::move(currentSink());
  currentSink() = std::move(sink);
  return old;
}

void line(std::string_view text) {
  const std::string clean = scrub(text);
  if (const auto& sink = currentSink()) {
    sink(clean);
    return;
  }
  std::fwrite(clean.data(), 1, clean.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace carwatch::log
