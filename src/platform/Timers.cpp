#include "platform/Timers.h"

#include <algorithm>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>

namespace carwatch {

Task<> sleepFor(Micros d) { co_await sleepUntil(Clock::now() + d); }

Task<> sleepUntil(Clock::time_point t) {
  Timer timer(co_await asio::this_coro::executor);
  timer.expires_at(t);
  co_await timer.async_wait(asio::use_awaitable);
}

PeriodicTimer::PeriodicTimer(asio::any_io_executor ex, Micros period, Handler handler,
                             std::string name)
    : _timer(std::move(ex)), _period(period), _handler(std::move(handler)), _name(std::move(name)) {}

std::shared_ptr<PeriodicTimer> PeriodicTimer::start(asio::any_io_executor ex, Micros period,
                                                    Handler handler, std::string name) {
  auto timer = std::make_shared<PeriodicTimer>(ex, period, std::move(handler), std::move(name));
  spawn(ex, timer->run(timer, Clock::now()), timer->_name);
  return timer;
}

void PeriodicTimer::cancel() {
  _active = false;
  _timer.cancel();
}

// `self` keeps the timer alive until it is cancelled, from before the loop's first step.
// Ticks count from `origin`, the moment the timer was started, not from the loop's first step.
Task<> PeriodicTimer::run(std::shared_ptr<PeriodicTimer> self, Clock::time_point origin) {
  auto ex = co_await asio::this_coro::executor;
  for (std::int64_t n = 1; _active;) {
    _timer.expires_at(origin + n * _period);
    std::error_code ec;
    co_await _timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!_active) break;
    // Each run holds the timer, so a handler may cancel it and still use it afterwards.
    spawn(ex, [](std::shared_ptr<PeriodicTimer> t) -> Task<> { co_await t->_handler(*t); }(self),
          _name);
    n = nextTick(n, Clock::now() - origin, _period);
  }
}

// After a stall (a suspended machine, a stopped process, a blocked output) the ticks that were
// missed are not made up in a burst: the one run just started stands for all of them, and the
// timer goes on with the first tick still ahead, on its old phase.
std::int64_t PeriodicTimer::nextTick(std::int64_t done, Micros sinceOrigin, Micros period) {
  return std::max(done + 1, sinceOrigin / period + 1);
}

void startOneShot(asio::any_io_executor ex, Micros delay, std::function<Task<>()> action,
                  std::string name) {
  spawn(ex,
        [](Clock::time_point due, std::function<Task<>()> act) -> Task<> {
          co_await sleepUntil(due);
          co_await act();
        }(Clock::now() + delay, std::move(action)),
        std::move(name));
}

}  // namespace carwatch
