#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <vector>

#include "platform/Clock.h"
#include "platform/Timers.h"

using namespace carwatch;
using namespace std::chrono_literals;

namespace {

// Runs the loop in virtual time: the clock moves only when `advance` moves it.
class TimersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ManualClock::install(WallTime(1'700'000'000s));
    start = Clock::now();
  }
  void TearDown() override { ManualClock::uninstall(); }

  void advance(Micros by, Micros step = 100ms) {
    io.restart();
    io.poll();
    for (Micros done{0}; done < by; done += step) {
      ManualClock::advance(step);
      io.restart();
      io.poll();
    }
  }
  Micros elapsed() const { return Clock::now() - start; }

  asio::io_context io;
  Clock::time_point start;
};

}  // namespace

TEST_F(TimersTest, PeriodicTicksComeAtWholePeriodsNeverEarly) {
  std::vector<Micros> ticks;
  auto timer = PeriodicTimer::start(io.get_executor(), 5s, [&](PeriodicTimer&) -> Task<> {
    ticks.push_back(elapsed());
    co_return;
  }, "test");
  advance(4900ms);
  EXPECT_TRUE(ticks.empty());
  advance(10s);
  EXPECT_EQ(ticks, (std::vector<Micros>{5s, 10s}));
  EXPECT_TRUE(timer->isActive());
}

TEST_F(TimersTest, SlowHandlerOverlapsTheNextTick) {
  std::vector<std::pair<char, Micros>> events;
  auto timer = PeriodicTimer::start(io.get_executor(), 1s, [&](PeriodicTimer&) -> Task<> {
    events.emplace_back('+', elapsed());
    co_await sleepFor(2500ms);
    events.emplace_back('-', elapsed());
  }, "slow");
  advance(3600ms);
  timer->cancel();
  advance(5s);
  // Runs started at 1, 2 and 3 s; each finished 2.5 s after its start, after later ones began.
  const std::vector<std::pair<char, Micros>> expected = {
      {'+', 1s}, {'+', 2s}, {'+', 3s}, {'-', 3500ms}, {'-', 4500ms}, {'-', 5500ms}};
  EXPECT_EQ(events, expected);
}

TEST_F(TimersTest, CancelFromInsideStopsLaterTicksAndReadsInactive) {
  int ticks = 0;
  std::weak_ptr<PeriodicTimer> weak;
  {
    auto timer = PeriodicTimer::start(io.get_executor(), 10min, [&](PeriodicTimer& t) -> Task<> {
      ++ticks;
      t.cancel();
      EXPECT_FALSE(t.isActive());
      co_return;
    }, "once");
    weak = timer;
  }
  // Nobody holds the timer, yet it runs until cancelled.
  advance(10min);
  EXPECT_EQ(ticks, 1);
  advance(30min, 1s);
  EXPECT_EQ(ticks, 1);
  EXPECT_TRUE(weak.expired());
}

TEST_F(TimersTest, OneShotFiresOnceAfterItsDelay) {
  std::vector<Micros> fired;
  startOneShot(io.get_executor(), 30s, [&]() -> Task<> {
    fired.push_back(elapsed());
    co_return;
  }, "reminder");
  advance(29900ms);
  EXPECT_TRUE(fired.empty());
  advance(2min);
  EXPECT_EQ(fired, std::vector<Micros>{30s});
}

TEST_F(TimersTest, WallClockMovesWithTheManualClock) {
  const WallTime before = Clock::wallNow();
  advance(90s);
  EXPECT_EQ(Clock::wallNow() - before, 90s);
}

// A loop that stalls for ten periods (a suspended machine) runs the handler once for all the
// missed ticks, then goes on at the old phase.
TEST_F(TimersTest, MissedTicksAfterAStallRunOnce) {
  std::vector<Micros> ticks;
  auto timer = PeriodicTimer::start(io.get_executor(), 10s, [&](PeriodicTimer&) -> Task<> {
    ticks.push_back(elapsed());
    co_return;
  }, "watcher");
  advance(10s);
  ManualClock::advance(100s + 3s);  // the loop does not run meanwhile
  advance(20s);
  EXPECT_EQ(ticks, (std::vector<Micros>{10s, 113s, 120s, 130s}));
  timer->cancel();
}
