// Real child processes on the loop: their output, status and environment, the time limit on the
// injected clock, and the reaping of every one of them.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <fcntl.h>
#include <unistd.h>

#include "platform/Log.h"

#include "platform/ChildProcess.h"
#include "platform/Clock.h"
#include "support/Emulation.h"

using namespace carwatch;
using namespace std::chrono_literals;

namespace {

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ManualClock::install(WallTime(1'700'000'000s)); }
  void TearDown() override { ManualClock::uninstall(); }

  void start(ChildRequest request) {
    if (request.timeLimit == Micros::zero()) request.timeLimit = 1min;
    spawn(io.get_executor(), [](ChildRequest r, std::optional<ChildResult>& out) -> Task<> {
      out = co_await runChild(std::move(r));
    }(std::move(request), result), "child");
  }
  // Runs the loop until the child's result is in: it comes with the child's pipes and exit.
  // The deadline only keeps a broken build from hanging the test.
  ChildResult finish() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!result && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(result) << "no result";
    return result.value_or(ChildResult{});
  }
  ChildResult run(ChildRequest request) {
    start(std::move(request));
    return finish();
  }
  // Runs what is ready, without waiting: the loop is free while the child works.
  void settle() {
    for (int i = 0; i < 100; ++i) {
      io.restart();
      if (io.poll() == 0) return;
    }
  }
  static ChildRequest request(std::string path, std::vector<std::string> args = {},
                              std::string input = "") {
    ChildRequest r;
    r.path = std::move(path);
    r.args = std::move(args);
    r.input = std::move(input);
    return r;
  }
  static bool gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

  asio::io_context io;
  std::optional<ChildResult> result;
};

TEST_F(ChildProcessTest, InputGoesInAndOutputComesBackWhole) {
  // More than a pipe holds either way, so writing and reading must go on together.
  std::string input(3 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + i / 251);
  const ChildResult r = run(request("/bin/cat", {}, input));
  EXPECT_TRUE(r.succeeded()) << r.describe();
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
  EXPECT_TRUE(gone(r.pid));
}

// How a child ends, as the result and its one-line description say it.
TEST_F(ChildProcessTest, HowItEndedIsTold) {
  struct Case {
    std::vector<std::string> args;
    ChildResult::Outcome outcome;
    int status;
    std::string describe;
  };
  const std::vector<Case> cases = {
      {{"-c", "echo fine"}, ChildResult::Outcome::Exited, 0, "exit status 0"},
      {{"-c", "echo 'no font\nat all' >&2; exit 3"}, ChildResult::Outcome::Exited, 3,
       "exit status 3: no font"},
      {{"-c", "kill -TERM $$"}, ChildResult::Outcome::Signalled, SIGTERM,
       "ended by signal " + std::to_string(SIGTERM)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.describe);
    result.reset();
    const ChildResult r = run(request("/bin/sh", c.args));
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.describe(), c.describe);
    EXPECT_EQ(r.succeeded(), c.status == 0 && c.outcome == ChildResult::Outcome::Exited);
    EXPECT_TRUE(gone(r.pid));
  }
}

TEST_F(ChildProcessTest, AProgramThatCannotStartIsAResult) {
  if (test::underEmulation()) GTEST_SKIP() << "the emulator cannot report a failed exec";
  const ChildResult r = run(request("/nonexistent/carwatch-draw", {}, "{}"));
  EXPECT_EQ(r.outcome, ChildResult::Outcome::NotStarted);
  EXPECT_FALSE(r.succeeded());
  EXPECT_EQ(r.describe(), "could not be started: No such file or directory");
}

// A child that never reads its input and ends: the write fails quietly (no SIGPIPE for the
// service), and the exit counts.
TEST_F(ChildProcessTest, AChildThatIgnoresItsInputDoesNotHurtTheService) {
  const ChildResult r = run(request("/bin/true", {}, std::string(4 << 20, 'x')));
  EXPECT_TRUE(r.succeeded()) << r.describe();
}

TEST_F(ChildProcessTest, OnlyTheAllowedEnvironmentReachesTheChild) {
  setenv("CARWATCH_TEST_SECRET", "refresh-token-value", 1);
  setenv("TZ", "Asia/Seoul", 1);
  ChildRequest env = request("/usr/bin/env");
  env.environment = {"TZ", "CARWATCH_TEST_UNSET"};
  const ChildResult r = run(env);
  unsetenv("CARWATCH_TEST_SECRET");
  unsetenv("TZ");
  EXPECT_EQ(r.out, "TZ=Asia/Seoul\n");
}

// At the time limit on the injected clock, and not before, the child is killed and reaped.
TEST_F(ChildProcessTest, AChildPastItsTimeLimitIsKilledAndReaped) {
  ChildRequest sleeper = request("/bin/sleep", {"1000"});
  sleeper.timeLimit = 30s;
  start(sleeper);
  settle();
  ManualClock::advance(29s);
  settle();
  EXPECT_FALSE(result);
  ManualClock::advance(1s);
  const ChildResult r = finish();
  EXPECT_EQ(r.outcome, ChildResult::Outcome::TimedOut);
  EXPECT_EQ(r.describe(), "killed after its time limit");
  EXPECT_TRUE(gone(r.pid));
}

TEST_F(ChildProcessTest, OutputPastTheLimitIsAFailure) {
  ChildRequest cat = request("/bin/cat", {}, std::string(2 << 20, 'x'));
  cat.outputLimit = 1 << 20;
  const ChildResult r = run(cat);
  EXPECT_EQ(r.outcome, ChildResult::Outcome::TooMuch);
  EXPECT_LE(r.out.size(), std::size_t{1} << 20);
  EXPECT_TRUE(gone(r.pid));
}

// A descriptor the service holds open without close-on-exec (as libcurl holds its sockets) does
// not reach the child: it sees its three pipes and nothing else.
TEST_F(ChildProcessTest, TheChildInheritsOnlyItsThreePipes) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // no O_CLOEXEC, on purpose
  const int other = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(other, 0);
  const ChildResult r = run(request("/bin/ls", {"/proc/self/fd"}));
  ::close(leaky[0]);
  ::close(leaky[1]);
  ::close(other);
  ASSERT_TRUE(r.succeeded()) << r.describe();
  // ls itself opens the directory it lists: one more descriptor, above the three.
  std::vector<int> fds;
  for (std::size_t at = 0; at < r.out.size();) {
    const auto end = r.out.find('\n', at);
    fds.push_back(std::stoi(r.out.substr(at, end - at)));
    at = end == std::string::npos ? r.out.size() : end + 1;
  }
  ASSERT_EQ(fds.size(), 4u) << r.out;
  EXPECT_EQ(fds[0], 0);
  EXPECT_EQ(fds[1], 1);
  EXPECT_EQ(fds[2], 2);
}

// A program kept running beside the service: its lines, its restarts with a growing pause on
// the injected clock, and its stop.
class KeptChildTest : public ChildProcessTest {
 protected:
  void SetUp() override {
    ChildProcessTest::SetUp();
    previous = log::setSink([this](std::string_view l) { logLines.emplace_back(l); });
  }
  void TearDown() override {
    if (child) child->stop();
    runFor([&] { return !child || child->pid() < 0; });
    log::setSink(previous);
    ChildProcessTest::TearDown();
  }
  // Runs the loop until `done`; the deadline only keeps a broken build from hanging the test.
  template <class Done>
  bool runFor(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  void keep(std::string script) {
    KeptChildRequest r;
    r.name = "stream";
    r.path = "/bin/sh";
    r.args = {"-c", std::move(script)};
    r.firstPause = 5s;
    r.longestPause = 20s;
    r.steadyRun = 10min;
    child = KeptChild::start(io.get_executor(), r, [this](std::string l) { lines.push_back(l); });
  }
  bool logged(const std::string& text) const {
    for (const auto& l : logLines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::shared_ptr<KeptChild> child;
  std::vector<std::string> lines;
  std::vector<std::string> logLines;
  log::Sink previous;
};

TEST_F(KeptChildTest, OutputLinesAreHandedOnAndErrorLinesLogged) {
  keep("printf 'one\\ntwo\\n'; printf 'a bad cert\\n' >&2; printf 'three\\n'; exec cat");
  ASSERT_TRUE(runFor([&] { return lines.size() == 3 && logged("stream: a bad cert"); }));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(child->starts(), 1);
}

// After each end the pause doubles up to the longest; each restart is one log line.
TEST_F(KeptChildTest, AnEndedProgramIsStartedAgainAfterAGrowingPause) {
  keep("echo started; exit 2");
  ASSERT_TRUE(runFor([&] { return logged("starting it again in 5 s"); }));
  EXPECT_TRUE(logged("stream: the program ended (exit status 2); starting it again in 5 s"));
  settle();
  ManualClock::advance(4s);
  settle();
  EXPECT_EQ(child->starts(), 1);
  ManualClock::advance(1s);
  ASSERT_TRUE(runFor([&] { return logged("starting it again in 10 s"); }));
  EXPECT_EQ(child->starts(), 2);
  ManualClock::advance(10s);
  ASSERT_TRUE(runFor([&] { return logged("starting it again in 20 s"); }));
  ManualClock::advance(20s);
  ASSERT_TRUE(runFor([&] { return child->starts() == 4 && logLines.size() >= 4; }));
  // The longest pause holds.
  ASSERT_TRUE(runFor([&] {
    std::size_t n = 0;
    for (const auto& l : logLines) n += l.find("again in 20 s") != std::string::npos;
    return n == 2;
  }));
  EXPECT_EQ(lines, std::vector<std::string>(4, "started"));
}

// A stop ends the program (its input closes, SIGTERM) and starts nothing again.
TEST_F(KeptChildTest, AStopEndsTheProgramForGood) {
  keep("echo up; exec sleep 1000");
  ASSERT_TRUE(runFor([&] { return lines.size() == 1; }));
  const int pid = child->pid();
  ASSERT_GT(pid, 0);
  child->stop();
  ASSERT_TRUE(runFor([&] { return child->pid() < 0; }));
  EXPECT_TRUE(gone(pid));
  ManualClock::advance(1h);
  settle();
  EXPECT_EQ(child->starts(), 1);
  EXPECT_FALSE(logged("starting it again"));
}

// The end of its input tells the program that the service has gone: a program that reads it
// ends by itself, and is started again after the pause.
TEST_F(KeptChildTest, ItsInputStaysOpenWhileItRuns) {
  keep("cat; echo input-ended");
  settle();
  ManualClock::advance(1min);
  settle();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(child->starts(), 1);
}

}  // namespace
