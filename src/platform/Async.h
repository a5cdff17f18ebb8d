#pragma once
// Coroutine plumbing shared by the whole program: the awaitable type, and `spawn`, which starts a
// coroutine that nobody waits for. No coroutine is started with a bare `detached`: an exception
// that escapes one is logged as one line, so a bug shows up in the log instead of as a dead task.

#include <exception>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/Log.h"

namespace carwatch {

template <typename T = void>
using Task = asio::awaitable<T>;

template <typename Executor>
void spawn(const Executor& ex, Task<> task, std::string what) {
  asio::co_spawn(ex, std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::line("Error: " + what + ": " + ex.what());
    } catch (...) {
      log::line("Error: " + what + ": unknown exception");
    }
  });
}

// Clears a flag when the scope ends, also when an exception or the end of the loop unwinds a
// suspended coroutine: for "under way" flags that must not outlive the work they guard.
class ClearOnExit {
 public:
  explicit ClearOnExit(bool& flag) : _flag(flag) {}
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;
  ~ClearOnExit() { _flag = false; }

 private:
  bool& _flag;
};

}  // namespace carwatch
