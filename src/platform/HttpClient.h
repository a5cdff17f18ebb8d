#pragma once
// An HTTPS client on the event loop: libcurl's multi-socket interface driven by Asio, on the one
// loop thread, no worker threads. Each request gets a fresh easy handle and a connection of its
// own that is closed after the answer. Failures come back as values, never as exceptions, and
// their descriptions hold nothing of the URL, headers or body.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "platform/Async.h"

namespace carwatch {

// One part of a multipart/form-data body: a field's value, or a file when it has a file name.
struct HttpPart {
  std::string name;
  std::string data;         // the value, or the file's bytes
  std::string fileName;     // empty: a plain field
  std::string contentType;  // empty: none stated
};

struct HttpRequest {
  enum class Method { Get, Post };
  Method method = Method::Get;
  std::string url;                   // https only
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // POST only; may be empty
  std::vector<HttpPart> parts;       // POST only: when any, a multipart/form-data body instead
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds timeout{30'000};  // the whole answer
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer
  std::string body;
  std::string error;  // empty when an answer arrived whole

  bool ok() const { return error.empty(); }
  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

class HttpClient {
 public:
  struct Options {
    std::string caFile;                        // empty: curl's default bundle
    std::size_t maxBodyBytes = 8 * 1024 * 1024;
    int maxRedirects = 5;
  };
  // The options a production client uses: the CA bundle from SSL_CERT_FILE when it is set.
  static Options defaultOptions();

  explicit HttpClient(asio::any_io_executor ex, Options options = defaultOptions());
  virtual ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  virtual Task<HttpResponse> request(HttpRequest request);

 protected:
  HttpClient();  // for fake transports (fuzzing, tests)

 private:
  class Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace carwatch
