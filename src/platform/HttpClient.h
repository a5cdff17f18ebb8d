#pragma once
// An HTTPS client on the event loop: libcurl's multi-socket interface driven by Asio, on the one
// loop thread, no worker threads. Each request gets a fresh easy handle and a connection of its
// own that is closed after the answer. The TLS sessions that servers hand out are kept for the
// process, so a fresh connection to a host seen before resumes its session instead of fetching
// and checking the certificate chain again, and answers are asked for gzip-compressed. Failures
// come back as values, never as exceptions, and their descriptions hold nothing of the URL,
// headers or body.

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
  enum class Method { Get, Post, Delete };
  // Which redirects are followed. None of carwatch's requests needs one to another host, and a
  // 307 or 308 would send a POST's body (a refresh token, a client secret) on to it.
  enum class Redirects {
    SameHost,  // to the same scheme, host and port only; one elsewhere ends the request
    None,      // the 3xx answer itself comes back
  };
  Method method = Method::Get;
  Redirects redirects = Redirects::SameHost;
  std::string url;                   // https only
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // POST only; may be empty
  std::vector<HttpPart> parts;       // POST only: when any, a multipart/form-data body instead
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds timeout{30'000};  // the whole answer
  // false: a full handshake whatever was kept for the host, and nothing kept from it. The
  // ClientHello then looks as a first visit's does, with no pre-shared key offered.
  bool resumeSession = true;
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
    std::size_t maxBodyBytes = 8 * 1024 * 1024;  // of the decoded body
    int maxRedirects = 5;
    // Both on in production; the benchmarks' build can turn them off to measure what they save.
    bool resumeSessions = true;
    bool acceptGzip = true;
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
