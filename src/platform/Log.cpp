#include "platform/Log.h"

#include <cstdio>
#include <deque>

namespace carwatch::log {
namespace {

Sink& currentSink() {
  static Sink sink;
  return sink;
}

// The newest secrets first. Access tokens are replaced every 7 hours; the oldest drop out so the
// list cannot grow for the months the service runs.
std::deque<std::string>& secrets() {
  static std::deque<std::string> list;
  return list;
}
constexpr std::size_t maxSecrets = 16;

}  // namespace

std::string mask(std::string_view secret) {
  if (secret.empty()) return "(empty)";
  return "****(" + std::to_string(secret.size()) + " chars)";
}

void addSecret(std::string_view secret) {
  if (secret.size() < 8) return;
  auto& list = secrets();
  for (const auto& s : list)
    if (s == secret) return;
  list.emplace_front(secret);
  if (list.size() > maxSecrets) list.pop_back();
}

std::string scrub(std::string_view text) {
  std::string out(text);
  for (const auto& s : secrets()) {
    std::size_t pos = 0;
    while ((pos = out.find(s, pos)) != std::string::npos) {
      const std::string masked = mask(s);
      out.replace(pos, s.size(), masked);
      pos += masked.size();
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
