#pragma once
// The scriptable HTTPS server (tests/fakes/fake_server.py) as a child process, for integration
// tests. It listens on 127.0.0.1 with certificates from a throwaway CA that is made once per test
// binary run; a client under test trusts it through HttpClient::Options{.caFile = caFile()}.
//
//   server.script("GET", "/api/1/products", {{{"status", 200}, {"body", "{}"}}});
//   ... run the code under test against server.url() ...
//   auto seen = server.requests();
//
// The child reads its stdin until it closes, so it ends with the test binary however that ends.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/Async.h"

namespace carwatch::fakes {

class FakeServer {
 public:
  // Starts the server and waits for its ports; throws std::runtime_error when it cannot.
  FakeServer();
  // Closes the child's stdin and reaps it.
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Listeners: "good" (a certificate for 127.0.0.1 from caFile()), "wronghost" (from caFile(),
  // for another host name), "untrusted" (for 127.0.0.1, from untrustedCaFile()).
  // Returns "https://127.0.0.1:PORT", no trailing slash.
  std::string url(std::string_view listener = "good") const;
  // Also knows "control": a plain-HTTP server, for a client that must refuse to speak to one.
  int port(std::string_view listener = "good") const;

  // The throwaway certificates' directory, made on first use and removed at exit.
  static const std::string& certDir();
  static std::string caFile();
  static std::string untrustedCaFile();

  // Queues answers for requests of that method to that path (matched without the query).
  // Each answer is an object: status, headers, body or body_b64, delay (seconds), cut (bytes of
  // the body sent before the connection drops), chunked, repeat (answers every later request).
  // Unscripted requests get 404 {"error": "not scripted"}. Throws when the server refuses.
  void script(std::string_view method, std::string_view path, nlohmann::json responses);
  // Every HTTPS request received so far, oldest first: method, path (with query),
  // headers ([[name, value], ...]), body, body_b64, listener.
  nlohmann::json requests() const;
  // Empties the queues and the request log.
  void reset();

 private:
  void stop();
  std::string control(const char* method, std::string_view path, const std::string& body) const;

  int _pid = -1;
  int _stdin = -1;
  int _stdout = -1;
  nlohmann::json _ports;
};

// Base64 of raw bytes, for a scripted body_b64 (bytes that are not UTF-8 survive the trip).
std::string base64(std::string_view in);

// The value of the first header of that name (case-insensitive) in a recorded request.
std::optional<std::string> recordedHeader(const nlohmann::json& request, std::string_view name);

// A suite with one server for all its tests, emptied before each test.
class FakeServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static FakeServer& server() { return *_server; }

 private:
  inline static std::unique_ptr<FakeServer> _server;
  inline static std::string _startError;
};

// Runs `io` until `task` finishes and returns its result (or rethrows its exception). Throws
// std::runtime_error if it has not finished within `limit`: a guard against a hung test, not a
// measure of speed.
template <typename T>
T runUntilDone(asio::io_context& io, Task<T> task,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  // Shared with the completion handler, which may outlive this call when the limit is hit.
  struct State {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  asio::co_spawn(io, std::move(task), [state](std::exception_ptr e, T value) {
    state->error = e;
    if (!e) state->result.emplace(std::move(value));
    state->done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!state->done) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero() || io.run_one_for(left) == 0)
      if (!state->done) throw std::runtime_error("the task did not finish");
  }
  if (state->error) std::rethrow_exception(state->error);
  return std::move(*state->result);
}

inline void runUntilDone(asio::io_context& io, Task<> task,
                         std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  runUntilDone(
      io, [](Task<> t) -> Task<bool> { co_await std::move(t); co_return true; }(std::move(task)),
      limit);
}

}  // namespace carwatch::fakes
