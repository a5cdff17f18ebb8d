// A small HTTPS server for the benchmarks: one thread, one connection at a time, one HTTP/1.1
// request per connection, fixed answers. It stays out of the way of the client being measured:
// a few hundred microseconds of its own CPU per request, no request log, no growth.
//
//   bench_https_server --certs DIR [--max-seconds S] [--max-connections N] [--tickets]
//
// Listens on 127.0.0.1 (ephemeral port) with DIR/server.pem and DIR/server.key (made by
// tests/fakes/gen-certs.sh) and prints the port on one line. Exits when its stdin closes, after
// S seconds (default 7200) or after N connections (default 1,000,000), whichever comes first,
// and then prints one line of counts to stderr.
//
// The server issues no session tickets and keeps no session cache, so every connection is a
// full handshake whatever the client remembers; with --tickets it issues TLS 1.3 tickets
// (OpenSSL's default, as the real hosts do) and takes them back, for measuring resumption.
//
// Answers:
//   POST /oauth2/v3/token         a token answer (access_token, refresh_token)
//   GET  /api/1/products...       a one-car product list, state "online"
//   GET  /bot.../getUpdates...    {"ok":true,"result":[]}
//   anything else                 404

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

constexpr std::string_view kTokenAnswer =
    R"({"access_token":"bench-access-token-0123456789abcdef","refresh_token":"bench-refresh-token-0123456789abcdef","id_token":"x","expires_in":28800,"token_type":"Bearer"})";

// Shaped like a real product list: one car with its usual fields.
constexpr std::string_view kProducts = R"({"response":[{"id":1492931520123456,"vehicle_id":1350141234,"vin":"5YJ3E7EB0KF000000","color":null,"access_type":"OWNER","display_name":"Bench Car","option_codes":null,"granular_access":{"hide_private":false},"tokens":["0123456789abcdef","fedcba9876543210"],"state":"online","in_service":false,"id_s":"1492931520123456","calendar_enabled":true,"api_version":71,"backseat_token":null,"backseat_token_updated_at":null,"ble_autopair_enrolled":false,"vehicle_config":null,"command_signing":"allowed","release_notes_supported":true}],"count":1})";

constexpr std::string_view kNoUpdates = R"({"ok":true,"result":[]})";
constexpr std::string_view kNotFound = R"({"error":"not found"})";

struct Counts {
  unsigned long connections = 0;
  unsigned long answered = 0;
  unsigned long failed = 0;
  unsigned long resumed = 0;
};

void die(const char* what) {
  std::fprintf(stderr, "bench_https_server: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void dieSsl(const char* what) {
  std::fprintf(stderr, "bench_https_server: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

bool writeAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one request (head and Content-Length body) and answers it. False on any failure.
bool serve(SSL* ssl) {
  std::string in;
  std::size_t headEnd = std::string::npos;
  char buf[4096];
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > 64 * 1024) return false;
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
  const std::string_view head(in.data(), headEnd);
  std::size_t contentLength = 0;
  for (std::size_t p = head.find("\r\n"); p != std::string_view::npos;
       p = head.find("\r\n", p + 2)) {
    const std::string_view line = head.substr(p + 2, head.find("\r\n", p + 2) - (p + 2));
    if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0)
      contentLength = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
  }
  if (contentLength > 1024 * 1024) return false;
  while (in.size() < headEnd + 4 + contentLength) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }

  const std::string_view requestLine = head.substr(0, head.find("\r\n"));
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = requestLine.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  const std::string_view method = requestLine.substr(0, sp1);
  const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view path = target.substr(0, target.find('?'));

  int status = 200;
  std::string_view body;
  if (method == "POST" && path == "/oauth2/v3/token") {
    body = kTokenAnswer;
  } else if (method == "GET" && path == "/api/1/products") {
    body = kProducts;
  } else if (method == "GET" && path.starts_with("/bot") && path.ends_with("/getUpdates")) {
    body = kNoUpdates;
  } else {
    status = 404;
    body = kNotFound;
  }
  std::string out = status == 200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
  out += "Content-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return writeAll(ssl, out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string certs;
  long maxSeconds = 7200;
  unsigned long maxConnections = 1'000'000;
  bool tickets = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--certs" && i + 1 < argc) {
      certs = argv[++i];
    } else if (a == "--max-seconds" && i + 1 < argc) {
      maxSeconds = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--max-connections" && i + 1 < argc) {
      maxConnections = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--tickets") {
      tickets = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s --certs DIR [--max-seconds S] [--max-connections N] [--tickets]\n",
                   argv[0]);
      return 2;
    }
  }
  if (certs.empty()) {
    std::fprintf(stderr, "bench_https_server: --certs DIR is required\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) dieSsl("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, (certs + "/server.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, (certs + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)
    dieSsl("cannot load server.pem/server.key");
  if (!tickets) {
    // Full handshakes only: no TLS 1.3 tickets, no TLS 1.2 session IDs or tickets.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
  }

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) die("socket");
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (listen(listener, 64) != 0) die("listen");
  socklen_t len = sizeof addr;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  Counts counts;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
  bool stdinOpen = true;
  while (counts.connections < maxConnections) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int ready = poll(fds, stdinOpen ? 2 : 1, static_cast<int>(std::min<long long>(
                                                       left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    if (stdinOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char c;
      const ssize_t n = read(STDIN_FILENO, &c, 1);
      if (n == 0) break;  // the driver has gone: stop
      if (n < 0 && errno != EINTR && errno != EAGAIN) stdinOpen = false;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++counts.connections;
    // A client that stalls cannot hold the server for long.
    const timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    bool ok = SSL_accept(ssl) == 1;
    if (ok && SSL_session_reused(ssl)) ++counts.resumed;
    ok = ok && serve(ssl);
    if (ok) {
      ++counts.answered;
      SSL_shutdown(ssl);
    } else {
      ++counts.failed;
    }
    SSL_free(ssl);
    ERR_clear_error();
    close(fd);
  }
  close(listener);
  SSL_CTX_free(ctx);
  std::fprintf(stderr,
               "bench_https_server: %lu connections, %lu answered, %lu failed, %lu resumed\n",
               counts.connections, counts.answered, counts.failed, counts.resumed);
  return 0;
}
