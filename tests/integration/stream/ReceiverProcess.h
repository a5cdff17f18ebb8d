#pragma once
// carwatch-stream as the service runs it, for the tests: a child with pipes on its standard
// input, output and error, its lines collected as they come; and a car's side of the connection
// (Boost.Beast over TLS with a client certificate).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

extern char** environ;

namespace carwatch::testing {

// Long enough for a loaded machine; a test waits for an event, never for this time.
inline constexpr auto eventTimeout = std::chrono::seconds(30);

// The car of the receiver's tests: its VIN and its certificate's extended key usage.
inline constexpr const char* vin = "5YJ3E1EA7KF000001";
inline constexpr const char* carOid = "clientAuth,1.3.6.1.4.1.49279.2.5.1";

class ReceiverProcess {
 public:
  // `program` is carwatch-stream unless a benchmark runs another beside it the same way.
  explicit ReceiverProcess(const std::vector<std::string>& args, const char* program = CARWATCH_STREAM_EXE) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&_pid, program, &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    _in = in[1];
    _out = out[0];
    _err = err[0];
  }
  ~ReceiverProcess() {
    if (_pid > 0) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
    for (int fd : {_in, _out, _err}) {
      if (fd >= 0) close(fd);
    }
  }

  // The first standard output line (from `from` on) for which `match` holds.
  std::optional<std::string> outLine(const std::function<bool(const std::string&)>& match,
                                     std::size_t from = 0) {
    return waitFor(_outLines, match, from);
  }
  std::optional<std::string> outLineWith(const std::string& part, std::size_t from = 0) {
    return outLine([&](const std::string& l) { return l.find(part) != std::string::npos; }, from);
  }
  std::optional<std::string> errLineWith(const std::string& part) {
    return waitFor(_errLines, [&](const std::string& l) { return l.find(part) != std::string::npos; }, 0);
  }
  const std::vector<std::string>& outLines() const { return _outLines; }
  const std::vector<std::string>& errLines() const { return _errLines; }

  // The port of the "listening" line.
  int port() {
    const auto line = outLineWith("\"listening\"");
    if (!line) return 0;
    return std::stoi(line->substr(line->find("\"port\":") + 7));
  }

  void closeStdin() {
    close(_in);
    _in = -1;
  }
  void signal(int sig) { kill(_pid, sig); }
  int pid() const { return _pid; }

  // The exit status (or -1 when killed by a signal or not ended in time).
  int exitStatus() {
    const auto deadline = std::chrono::steady_clock::now() + eventTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pump(50);
      int status = 0;
      if (waitpid(_pid, &status, WNOHANG) == _pid) {
        _pid = -1;
        pump(0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return -1;
  }

  std::string log() const {
    std::string all;
    for (const auto& l : _errLines) all += l + "\n";
    return all;
  }

 private:
  std::optional<std::string> waitFor(const std::vector<std::string>& lines,
                                     const std::function<bool(const std::string&)>& match,
                                     std::size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + eventTimeout;
    for (std::size_t seen = from;;) {
      for (; seen < lines.size(); ++seen) {
        if (match(lines[seen])) return lines[seen];
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      if (!pump(100) && _outEnded && _errEnded) {
        for (; seen < lines.size(); ++seen) {
          if (match(lines[seen])) return lines[seen];
        }
        return std::nullopt;
      }
    }
  }

  // Reads what is there (waiting up to `ms`); false when nothing came.
  bool pump(int ms) {
    pollfd fds[2] = {{_outEnded ? -1 : _out, POLLIN, 0}, {_errEnded ? -1 : _err, POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0) return false;
    bool any = false;
    const auto take = [&](int fd, std::string& buffer, std::vector<std::string>& lines, bool& ended) {
      char chunk[65536];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        ended = true;
        return;
      }
      any = true;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        lines.push_back(buffer.substr(0, nl));
        buffer.erase(0, nl + 1);
      }
    };
    if (fds[0].revents & (POLLIN | POLLHUP)) take(_out, _outBuffer, _outLines, _outEnded);
    if (fds[1].revents & (POLLIN | POLLHUP)) take(_err, _errBuffer, _errLines, _errEnded);
    return any;
  }

  pid_t _pid = -1;
  int _in = -1, _out = -1, _err = -1;
  bool _outEnded = false, _errEnded = false;
  std::string _outBuffer, _errBuffer;
  std::vector<std::string> _outLines, _errLines;
};

// The car's side: a WebSocket over TLS with a client certificate, read with a time limit.
class CarClient {
 public:
  using Ws = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

  // `certChain` and `key` in PEM (either may be empty: no client certificate); `serverCa` verifies
  // the receiver's certificate for "localhost".
  CarClient(const std::string& certChain, const std::string& key, const std::string& serverCa)
      : _tls(boost::asio::ssl::context::tls_client) {
    namespace ssl = boost::asio::ssl;
    if (!certChain.empty()) _tls.use_certificate_chain(boost::asio::buffer(certChain));
    if (!key.empty()) _tls.use_private_key(boost::asio::buffer(key), ssl::context::pem);
    _tls.add_certificate_authority(boost::asio::buffer(serverCa));
    _tls.set_verify_mode(ssl::verify_peer);
    _ws.emplace(_io, _tls);
    _ws->next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
    SSL_set_tlsext_host_name(_ws->next_layer().native_handle(), "localhost");
  }

  // Connects, shakes hands and upgrades on `path`; the error's text, or empty on success.
  std::string connect(int port, const std::string& path = "/") {
    namespace net = boost::asio;
    boost::system::error_code ec;
    auto& socket = boost::beast::get_lowest_layer(*_ws);
    socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return "connect: " + ec.message();
    timeval limit{static_cast<time_t>(eventTimeout.count()), 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    _ws->next_layer().handshake(net::ssl::stream_base::client, ec);
    if (ec) return "tls: " + ec.message();
    _ws->handshake(_answer, "localhost", path, ec);
    if (ec) return "upgrade: " + ec.message();
    _ws->binary(true);
    return {};
  }

  bool send(const std::string& frame) {
    boost::system::error_code ec;
    _ws->write(boost::asio::buffer(frame), ec);
    return !ec;
  }
  bool sendText(const std::string& text) {
    boost::system::error_code ec;
    _ws->text(true);
    _ws->write(boost::asio::buffer(text), ec);
    return !ec;
  }

  // The next frame from the receiver, or nothing when the connection ended (or time ran out).
  std::optional<std::string> read() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    _ws->read(buffer, ec);
    if (ec) {
      _lastError = ec;
      return std::nullopt;
    }
    return boost::beast::buffers_to_string(buffer.data());
  }
  boost::system::error_code lastError() const { return _lastError; }
  Ws& ws() { return *_ws; }
  // The receiver's answer to the upgrade.
  const boost::beast::websocket::response_type& upgradeAnswer() const { return _answer; }

 private:
  boost::asio::io_context _io;
  boost::asio::ssl::context _tls;
  std::optional<Ws> _ws;
  boost::beast::websocket::response_type _answer;
  boost::system::error_code _lastError;
};

}  // namespace carwatch::testing
