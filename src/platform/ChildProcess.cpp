#include "platform/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace carwatch {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto quietly = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t errKept = 4096;

// Closes what it holds unless a stream took it over.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

bool makePipe(Fd& read, Fd& write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read.fd = fds[0];
  write.fd = fds[1];
  return true;
}

// A write to a pipe whose reader has gone would otherwise end the service with SIGPIPE; the write
// fails with EPIPE instead, which the writer below takes as the child having had enough.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// The child as it runs: its pid until reaped, and how it ended.
struct Running {
  pid_t pid = -1;
  bool reaped = false;
  int waitStatus = 0;
  bool overflow = false;

  void kill() {
    if (!reaped && pid > 0) ::kill(pid, SIGKILL);
  }
  // Non-blocking: true once reaped.
  bool reap() {
    if (reaped) return true;
    const pid_t r = ::waitpid(pid, &waitStatus, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) reaped = true;
    return reaped;
  }
};

Task<> writeAll(asio::posix::stream_descriptor& in, const std::string& input) {
  if (!input.empty()) co_await asio::async_write(in, asio::buffer(input), quietly);
  std::error_code ignored;
  in.close(ignored);
}

Task<> readAll(asio::posix::stream_descriptor& from, std::string& into, std::size_t limit,
               Running& child, bool killOnOverflow) {
  char buffer[65536];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), quietly);
    if (ec) break;
    const std::size_t room = into.size() < limit ? limit - into.size() : 0;
    into.append(buffer, std::min(n, room));
    if (n > room && killOnOverflow && !child.overflow) {
      child.overflow = true;
      child.kill();
    }
  }
}

// Waits until the child has ended and reaps it: on its pidfd where the kernel has them, else by
// looking every few milliseconds.
Task<> waitForExit(std::optional<asio::posix::stream_descriptor>& pidfd, Running& child) {
  if (pidfd) {
    while (!child.reap()) {
      auto [ec] = co_await pidfd->async_wait(asio::posix::stream_descriptor::wait_read, quietly);
      if (ec) co_return;
    }
    co_return;
  }
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (!child.reap()) {
    poll.expires_after(std::chrono::milliseconds(5));
    auto [ec] = co_await poll.async_wait(quietly);
    if (ec) co_return;
  }
}

Task<> timeLimit(Micros limit) {
  Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string firstLine(const std::string& text) {
  const std::string line = text.substr(0, text.find('\n'));
  return log::escaped(line.substr(0, 200));
}

}  // namespace

std::string ChildResult::describe() const {
  std::string d;
  switch (outcome) {
    case Outcome::NotStarted:
      d = "could not be started";
      break;
    case Outcome::Exited:
      d = "exit status " + std::to_string(status);
      break;
    case Outcome::Signalled:
      d = "ended by signal " + std::to_string(status);
      break;
    case Outcome::TimedOut:
      d = "killed after its time limit";
      break;
    case Outcome::TooMuch:
      d = "killed for writing too much";
      break;
  }
  if (!err.empty()) d += ": " + firstLine(err);
  return d;
}

Task<ChildResult> runChild(ChildRequest request) {
  ChildResult result;
  try {
    ignoreSigpipe();
    auto ex = co_await asio::this_coro::executor;
    Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
    if (!makePipe(inRead, inWrite) || !makePipe(outRead, outWrite) ||
        !makePipe(errRead, errWrite)) {
      result.err = std::string("pipe: ") + std::strerror(errno);
      co_return result;
    }

    std::vector<std::string> envText;
    for (const auto& name : request.environment)
      if (const char* v = std::getenv(name.c_str())) envText.push_back(name + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText{request.path};
    argText.insert(argText.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inRead.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.fd, 2);
    // The child starts with every signal at its default and none blocked, whatever the service
    // ignores (SIGPIPE) or blocks.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, request.path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    if (spawned != 0) {
      result.err = std::strerror(spawned);
      co_return result;
    }

    Running child;
    child.pid = pid;
    result.pid = pid;
    asio::posix::stream_descriptor in(ex, inWrite.release());
    asio::posix::stream_descriptor out(ex, outRead.release());
    asio::posix::stream_descriptor err(ex, errRead.release());
    std::optional<asio::posix::stream_descriptor> pidfd;
    if (const long fd = ::syscall(SYS_pidfd_open, pid, 0); fd >= 0)
      pidfd.emplace(ex, static_cast<int>(fd));

    const auto finished = co_await (
        (writeAll(in, request.input) &&
         readAll(out, result.out, request.outputLimit, child, true) &&
         readAll(err, result.err, errKept, child, false) && waitForExit(pidfd, child)) ||
        timeLimit(request.timeLimit));
    const bool timedOut = finished.index() == 1 && !child.reaped;
    if (!child.reaped) {
      child.kill();
      co_await waitForExit(pidfd, child);
    }

    if (child.overflow) {
      result.outcome = ChildResult::Outcome::TooMuch;
    } else if (timedOut) {
      result.outcome = ChildResult::Outcome::TimedOut;
    } else if (WIFEXITED(child.waitStatus)) {
      result.outcome = ChildResult::Outcome::Exited;
      result.status = WEXITSTATUS(child.waitStatus);
    } else if (WIFSIGNALED(child.waitStatus)) {
      result.outcome = ChildResult::Outcome::Signalled;
      result.status = WTERMSIG(child.waitStatus);
    }
  } catch (const std::exception& e) {
    result.outcome = ChildResult::Outcome::NotStarted;
    result.err = e.what();
  }
  co_return result;
}

}  // namespace carwatch
