#pragma once
// Timers on the event loop, all on the injected `Clock`.

#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include "platform/Async.h"
#include "platform/Clock.h"

namespace carwatch {

// Waits for `d` on the injected clock.
Task<> sleepFor(Micros d);
Task<> sleepUntil(Clock::time_point t);

// A periodic timer. Tick n comes n periods after the start, never earlier; each tick starts the
// handler and does not wait for it, so a slow run overlaps the next one. Ticks missed while the
// loop stalled give one run, not one each. The handler gets the timer that ticked and may cancel
// it; a cancelled timer never ticks again and reads as inactive. A running timer keeps itself
// alive: dropping every reference to it does not stop it.
class PeriodicTimer {
 public:
  using Handler = std::function<Task<>(PeriodicTimer&)>;

  static std::shared_ptr<PeriodicTimer> start(asio::any_io_executor ex, Micros period,
                                              Handler handler, std::string name);

  void cancel();
  bool isActive() const { return _active; }

  PeriodicTimer(asio::any_io_executor ex, Micros period, Handler handler, std::string name);

 private:
  Task<> run(std::shared_ptr<PeriodicTimer> self, Clock::time_point origin);
  // The tick to wait for after tick `done` has run, `sinceOrigin` after the start.
  static std::int64_t nextTick(std::int64_t done, Micros sinceOrigin, Micros period);

  Timer _timer;
  Micros _period;
  Handler _handler;
  std::string _name;
  bool _active = true;
};

// Runs `action` once, `delay` from now. It can be neither seen nor cancelled.
void startOneShot(asio::any_io_executor ex, Micros delay, std::function<Task<>()> action,
                  std::string name);

}  // namespace carwatch
