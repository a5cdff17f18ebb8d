#include "platform/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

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

#include "platform/Log.h"
#include "platform/Timers.h"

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

Task<> writeInput(asio::posix::stream_descriptor& in, const std::string& input) {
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

// A started program: its pid and the service's ends of its three pipes (close-on-exec), or
// why it could not be started (pid -1).
struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string error;
};

// Starts `path` with its standard input, output and error on pipes. The child inherits no other
// descriptor: everything above the three is closed in it, whatever the service holds open
// without close-on-exec (libcurl's sockets among them). It starts with every signal at its
// default and none blocked, whatever the service ignores (SIGPIPE) or blocks.
Spawned spawnProgram(const std::string& path, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment) {
  ignoreSigpipe();
  Spawned spawned;
  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!makePipe(inRead, inWrite) || !makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) {
    spawned.error = std::string("pipe: ") + std::strerror(errno);
    return spawned;
  }
  std::vector<std::string> envText;
  for (const auto& name : environment)
    if (const char* v = std::getenv(name.c_str())) envText.push_back(name + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{path};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (failed != 0) {
    spawned.error = std::strerror(failed);
    return spawned;
  }
  spawned.pid = pid;
  spawned.in = inWrite.release();
  spawned.out = outRead.release();
  spawned.err = errRead.release();
  return spawned;
}

// The child's pidfd, on a kernel that has them.
std::optional<asio::posix::stream_descriptor> pidfdOf(const asio::any_io_executor& ex, pid_t pid) {
  std::optional<asio::posix::stream_descriptor> pidfd;
  if (const long fd = ::syscall(SYS_pidfd_open, pid, 0); fd >= 0)
    pidfd.emplace(ex, static_cast<int>(fd));
  return pidfd;
}

std::pair<ChildResult::Outcome, int> howItEnded(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return {ChildResult::Outcome::Signalled, WTERMSIG(waitStatus)};
  return {ChildResult::Outcome::Exited, WEXITSTATUS(waitStatus)};
}

}  // namespace

std::string programBesideThisOne(const std::string& name) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return name;
  return (self.parent_path() / name).string();
}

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
    auto ex = co_await asio::this_coro::executor;
    Spawned spawned = spawnProgram(request.path, request.args, request.environment);
    if (spawned.pid < 0) {
      result.err = std::move(spawned.error);
      co_return result;
    }
    Running child;
    child.pid = result.pid = spawned.pid;
    asio::posix::stream_descriptor in(ex, spawned.in);
    asio::posix::stream_descriptor out(ex, spawned.out);
    asio::posix::stream_descriptor err(ex, spawned.err);
    std::optional<asio::posix::stream_descriptor> pidfd = pidfdOf(ex, child.pid);

    const auto finished = co_await (
        (writeInput(in, request.input) &&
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
    } else {
      std::tie(result.outcome, result.status) = howItEnded(child.waitStatus);
    }
  } catch (const std::exception& e) {
    result.outcome = ChildResult::Outcome::NotStarted;
    result.err = e.what();
  }
  co_return result;
}

}  // namespace carwatch

namespace carwatch {

namespace {

std::string pauseText(Micros pause) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause).count();
  if (seconds < 120) return std::to_string(seconds) + " s";
  return std::to_string(seconds / 60) + " min";
}

}  // namespace

std::shared_ptr<KeptChild> KeptChild::start(asio::any_io_executor ex, KeptChildRequest request,
                                            LineHandler onLine) {
  auto child = std::make_shared<KeptChild>(ex, std::move(request), std::move(onLine));
  spawn(ex, child->run(), child->_request.name);
  return child;
}

KeptChild::KeptChild(asio::any_io_executor ex, KeptChildRequest request, LineHandler onLine)
    : _ex(std::move(ex)), _request(std::move(request)), _onLine(std::move(onLine)) {}

KeptChild::~KeptChild() {
  if (_pid > 0) ::kill(_pid, SIGTERM);
}

void KeptChild::stop() {
  if (_stopping) return;
  _stopping = true;
  _onLine = nullptr;
  if (_pause) _pause->cancel();
  if (_pid < 0) return;
  std::error_code ignored;
  if (_in) _in->close(ignored);
  ::kill(_pid, SIGTERM);
  // A program that does not end by itself is killed; `run` reaps it either way.
  startOneShot(
      _ex, _request.stopGrace,
      [self = shared_from_this(), pid = _pid]() -> Task<> {
        if (self->_pid == pid) ::kill(pid, SIGKILL);
        co_return;
      },
      _request.name + " stop");
}

Task<> KeptChild::readLines(asio::posix::stream_descriptor& from, bool isOutput) {
  std::string partial;
  bool skipping = false;  // inside a line that was too long
  char buffer[65536];
  const auto deliver = [&](std::string line) {
    if (!isOutput) {
      log::line(_request.name + ": " + log::escaped(line.substr(0, 1000)));
    } else if (_onLine) {
      _onLine(std::move(line));
    }
  };
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), quietly);
    if (ec) break;
    std::string_view chunk(buffer, n);
    while (!chunk.empty()) {
      const auto newline = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, newline);
      if (!skipping) partial.append(piece);
      if (partial.size() > _request.lineLimit) {
        log::line(_request.name + ": a line longer than " + std::to_string(_request.lineLimit) +
                  " bytes was left out");
        partial.clear();
        skipping = true;
      }
      if (newline == std::string_view::npos) break;
      if (!skipping) deliver(std::exchange(partial, std::string()));
      skipping = false;
      chunk.remove_prefix(newline + 1);
    }
  }
  if (!partial.empty() && !skipping) deliver(std::move(partial));
}

Task<> KeptChild::run() {
  const auto self = shared_from_this();
  Micros pause = _request.firstPause;
  while (!_stopping) {
    const Clock::time_point began = Clock::now();
    Spawned spawned = spawnProgram(_request.path, _request.args, _request.environment);
    std::string ended;
    if (spawned.pid < 0) {
      ended = "could not be started: " + spawned.error;
    } else {
      ++_starts;
      Running child;
      child.pid = _pid = spawned.pid;
      _in.emplace(_ex, spawned.in);
      asio::posix::stream_descriptor out(_ex, spawned.out);
      asio::posix::stream_descriptor err(_ex, spawned.err);
      std::optional<asio::posix::stream_descriptor> pidfd = pidfdOf(_ex, child.pid);
      co_await (readLines(out, true) && readLines(err, false) && waitForExit(pidfd, child));
      std::error_code ignored;
      _in->close(ignored);
      _in.reset();
      _pid = -1;
      ChildResult how;
      std::tie(how.outcome, how.status) = howItEnded(child.waitStatus);
      ended = "ended (" + how.describe() + ")";
    }
    if (_stopping) break;
    if (Clock::now() - began >= _request.steadyRun) pause = _request.firstPause;
    log::line(_request.name + ": the program " + ended + "; starting it again in " +
              pauseText(pause));
    _pause = std::make_shared<Timer>(_ex);
    _pause->expires_after(pause);
    co_await _pause->async_wait(quietly);
    pause = std::min(pause * 2, _request.longestPause);
  }
}

}  // namespace carwatch
