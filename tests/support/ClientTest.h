#pragma once
// A fixture for the clients' unit tests: a scripted transport, a manual clock in UTC, the log
// captured, and `run`, which takes a task to its end in virtual time.

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "support/ScriptedHttp.h"

namespace carwatch::test {

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ManualClock::install(fromLocal(2026, 12, 10, 9, 0, 0));
    previousSink = log::setSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    log::setSink(std::move(previousSink));
    ManualClock::uninstall();
  }

  // Runs `task` to its end, moving virtual time on by an hour whenever nothing is ready (a wait).
  template <typename T>
  T run(Task<T> task) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result = std::move(value);
    });
    for (int turn = 0; turn < 1000 && !result; ++turn) {
      io.restart();
      if (io.poll() == 0) ManualClock::advance(std::chrono::hours(1));
    }
    EXPECT_TRUE(result) << "the task did not end";
    return result.value_or(T{});
  }
  void run(Task<> task) {
    run([](Task<> t) -> Task<int> {
      co_await std::move(t);
      co_return 0;
    }(std::move(task)));
  }
  // Moves virtual time on in steps, running what falls due after each.
  void advance(Micros by, Micros step) {
    for (; by > Micros::zero(); by -= step) {
      ManualClock::advance(step);
      io.restart();
      io.poll();
    }
  }

  bool logged(const std::string& part) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  asio::io_context io;
  ScriptedHttp http;
  std::vector<std::string> lines;
  log::Sink previousSink;
};

}  // namespace carwatch::test
