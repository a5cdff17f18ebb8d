#pragma once
// Shared pieces of the fuzz targets: a scripted transport in place of the HTTPS client, the
// text format that turns one fuzz input into several answers, and a loop runner that drives a
// coroutine to its end on manual time.
//
// Multi-answer input format (readable, so seed files can be written by hand):
//
//   200 application/json; charset=utf-8     <- status, one blank, Content-Type (may be empty)
//   {"ok":true,"result":[]}                 <- body: everything up to the separator
//   --                                      <- a line holding only "--" ends an answer
//   !connection reset                       <- a line starting with "!" is a transport failure
//
// Anything that fails a check here calls `finding`, which aborts so libFuzzer keeps the input.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"

namespace carwatch::fuzz {

[[noreturn]] inline void finding(const std::string& what) {
  std::fprintf(stderr, "FUZZ FINDING: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Log lines still go through scrubbing; only the writing is dropped. CARWATCH_FUZZ_LOG=1 keeps
// them on standard output, to follow what a saved input does.
inline void silenceLog() {
  if (const char* keep = std::getenv("CARWATCH_FUZZ_LOG"); keep && *keep == '1') return;
  log::setSink([](std::string_view) {});
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits at every "\n--\n"; at most `max` parts, the last one keeping the rest.
inline std::vector<std::string_view> splitAnswers(std::string_view input, std::size_t max) {
  static constexpr std::string_view separator = "\n--\n";
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max) {
    const auto at = input.find(separator);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + separator.size());
  }
  parts.push_back(input);
  return parts;
}

// The first line of `text` (without its line break) and what follows it.
inline std::pair<std::string_view, std::string_view> firstLine(std::string_view text) {
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return {text, {}};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

inline HttpResponse answerFrom(std::string_view part) {
  const auto [head, body] = firstLine(part);
  HttpResponse r;
  if (!head.empty() && head.front() == '!') {
    r.error = head.size() > 1 ? std::string(head.substr(1)) : std::string("transport failure");
    return r;
  }
  std::size_t digits = 0;
  while (digits < head.size() && digits < 9 && head[digits] >= '0' && head[digits] <= '9')
    ++digits;
  std::from_chars(head.data(), head.data() + digits, r.status);
  std::string_view contentType = head.substr(digits);
  if (!contentType.empty() && contentType.front() == ' ') contentType.remove_prefix(1);
  if (!contentType.empty()) r.headers.emplace_back("Content-Type", std::string(contentType));
  r.body = std::string(body);
  return r;
}

// Answers requests from a script, in order; once it runs out, every request gets `last`.
class ScriptedHttp : public HttpClient {
 public:
  std::deque<HttpResponse> script;
  HttpResponse last;
  std::vector<HttpRequest> requests;

  Task<HttpResponse> request(HttpRequest request) override {
    requests.push_back(std::move(request));
    HttpResponse answer = last;
    if (!script.empty()) {
      answer = std::move(script.front());
      script.pop_front();
    }
    co_return answer;
  }
};

// Runs `task` on a fresh loop until it ends, advancing manual time whenever the loop has nothing
// ready (a retry wait): first by an hour, which covers every ordinary wait in one turn, then in
// doubling steps so that even absurd waits cost few turns. Nothing when the
// task has not ended after `maxTurns` turns. An exception that escapes the task is a finding:
// the code under test promises never to throw to its caller.
template <typename T>
std::optional<T> runToEnd(asio::io_context& io, Task<T> task, const char* what,
                          int maxTurns = 2000) {
  std::optional<T> result;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        finding(std::string(what) + " threw: " + ex.what());
      } catch (...) {
        finding(std::string(what) + " threw a non-standard exception");
      }
    }
    result.emplace(std::move(value));
    done = true;
  });
  const auto firstStep = std::chrono::duration_cast<Micros>(std::chrono::hours(1));
  auto step = firstStep;
  const auto maxStep = Micros(std::int64_t{1} << 50);  // about 35 years
  for (int turn = 0; turn < maxTurns && !done; ++turn) {
    io.restart();
    if (io.poll() > 0) {
      step = firstStep;
      continue;
    }
    ManualClock::advance(step);
    if (step < maxStep) step *= 2;
  }
  if (!done) return std::nullopt;
  return result;
}

struct Done {};

inline std::optional<Done> runToEnd(asio::io_context& io, Task<> task, const char* what,
                                    int maxTurns = 2000) {
  return runToEnd<Done>(
      io, [](Task<> t) -> Task<Done> { co_await std::move(t); co_return Done{}; }(std::move(task)),
      what, maxTurns);
}

}  // namespace carwatch::fuzz
