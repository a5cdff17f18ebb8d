#pragma once
// A helper program run as a child process on the event loop: its input written to its standard
// input, its standard output and error read back, all without blocking the loop. Used for work
// whose libraries should not live in the service's own memory (the logbook's pictures).
//
// The child gets a small environment built from an allowlist, never the service's own: the
// settings, tokens included, come from the environment. A child that outlives its time limit (on
// the injected clock) is killed with SIGKILL; every child is reaped before the call returns.

#include <cstddef>
#include <string>
#include <vector>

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

// Runs the program. Never throws; fails as a result.
Task<ChildResult> runChild(ChildRequest request);

}  // namespace carwatch
