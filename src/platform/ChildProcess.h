#pragma once
// A helper program run as a child process on the event loop: its input written to its standard
// input, its standard output and error read back, all without blocking the loop. Used for work
// whose libraries should not live in the service's own memory (the logbook's pictures), and,
// kept running beside the service, for a listener that faces the internet (the car's stream).
//
// The child gets a small environment built from an allowlist, never the service's own: the
// settings, tokens included, come from the environment. A child that outlives its time limit (on
// the injected clock) is killed with SIGKILL; every child is reaped before the call returns.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "platform/Async.h"
#include "platform/Clock.h"

namespace carwatch {

struct ChildRequest {
  std::string path;                // an absolute path: no search of PATH
  std::vector<std::string> args;   // after argv[0], which is `path`
  std::string input;               // written to its standard input, which is then closed
  Micros timeLimit{};              // from the start to its exit
  std::size_t outputLimit = 16 << 20;  // more on standard output is a failure (and a kill)
  // The names of the service's environment variables the child may see (when set).
  std::vector<std::string> environment;
};

struct ChildResult {
  enum class Outcome {
    NotStarted,  // the program could not be started (missing, not executable, no pipes)
    Exited,      // it ended by itself; `status` is its exit status
    Signalled,   // a signal ended it; `status` is the signal
    TimedOut,    // still running at the time limit: killed
    TooMuch      // its output passed the limit: killed
  };
  Outcome outcome = Outcome::NotStarted;
  int status = -1;
  int pid = -1;
  std::string out;
  std::string err;  // the first 4 KiB

  bool succeeded() const { return outcome == Outcome::Exited && status == 0; }
  // For one log line: "exit status 3: <the first line of its error output>", "killed after the
  // time limit", ...
  std::string describe() const;
};

// The helper program `name` installed beside the running one (carwatch-draw, carwatch-stream);
// the bare name when the running program's own path is unknown.
std::string programBesideThisOne(const std::string& name);

// Runs the program. Never throws; fails as a result.
Task<ChildResult> runChild(ChildRequest request);

struct KeptChildRequest {
  std::string name;  // its log lines start with it and ": "
  std::string path;  // an absolute path, as ChildRequest's
  std::vector<std::string> args;
  std::vector<std::string> environment;
  // After an end that the service did not ask for, the pause before the next start: the first,
  // doubled after each end up to the longest, and the first again after a run of `steadyRun`.
  Micros firstPause = std::chrono::seconds(5);
  Micros longestPause = std::chrono::minutes(10);
  Micros steadyRun = std::chrono::minutes(10);
  // A longer line on standard output is left out (one log line).
  std::size_t lineLimit = 4 << 20;
  // After a stop: SIGTERM and the end of its input, then SIGKILL once this has passed.
  Micros stopGrace = std::chrono::seconds(5);
};

// A helper program kept running beside the service: started at once, started again after every
// end with a growing pause (one log line each time), stopped with the service. Each line of its
// standard output goes to `onLine`; each line of its standard error into the log, after the name.
// Nothing is written to its standard input, which stays open while it runs: its end tells the
// program that the service has gone, even when the service is killed.
class KeptChild : public std::enable_shared_from_this<KeptChild> {
 public:
  using LineHandler = std::function<void(std::string line)>;
  static std::shared_ptr<KeptChild> start(asio::any_io_executor ex, KeptChildRequest request,
                                          LineHandler onLine);
  KeptChild(asio::any_io_executor ex, KeptChildRequest request, LineHandler onLine);
  // Gone with the loop before a stop: the running program gets SIGTERM.
  ~KeptChild();
  // No restart from now on, and no more lines to `onLine`; the running program is ended.
  void stop();
  // The running program's pid; -1 while none runs.
  int pid() const { return _pid; }
  // How many times it has been started.
  int starts() const { return _starts; }

 private:
  Task<> run();
  Task<> readLines(asio::posix::stream_descriptor& from, bool isOutput);

  asio::any_io_executor _ex;
  KeptChildRequest _request;
  LineHandler _onLine;
  bool _stopping = false;
  int _pid = -1;
  int _starts = 0;
  std::optional<asio::posix::stream_descriptor> _in;
  std::shared_ptr<Timer> _pause;  // the wait before the next start
};

}  // namespace carwatch
