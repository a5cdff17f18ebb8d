#include "stream/Receiver.h"

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "stream/CarIdentity.h"
#include "stream/Decoder.h"
#include "stream/LineOut.h"

namespace carwatch::stream {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
// Without permessage-deflate, which the receiver never offers: its code stays out of the binary.
using Ws = websocket::stream<ssl::stream<beast::tcp_stream>, false>;
constexpr auto noThrow = net::as_tuple(net::use_awaitable);

// The most replies (acks, error frames) waiting for a car that does not read them.
constexpr std::size_t maxOutbox = 1000;
// The bytes of lines the service has not read yet beyond which records are refused.
constexpr std::size_t outputBound = 1024 * 1024;
// How much of a message one read takes at most.
constexpr std::size_t readChunk = 64 * 1024;

void logLine(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// A coroutine's end: an exception that escaped it is a log line, never a silent dead task.
void logFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logLine("internal error: " + shortened(e.what(), 200));
  }
}

std::string endpointText(const tcp::endpoint& e) {
  const auto address = e.address();
  const std::string host = address.is_v6() && !address.to_v6().is_v4_mapped()
                               ? "[" + address.to_string() + "]"
                               : (address.is_v6() ? address.to_v6().to_v4().to_string()
                                                  : address.to_string());
  return host + ":" + std::to_string(e.port());
}

std::string lineOf(const nlohmann::ordered_json& object) { return object.dump() + "\n"; }

// One car's connection once it is upgraded: its socket, and the replies waiting to go out.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket socket, ssl::context& tls) : ws(beast::tcp_stream(std::move(socket)), tls) {}

  // Queues a reply frame; the writer sends them one by one.
  void send(std::string frame) {
    if (!open) return;
    if (outbox.size() >= maxOutbox) {
      close("does not read its acks");
      return;
    }
    outbox.push_back(std::move(frame));
    if (writing) return;
    writing = true;
    net::co_spawn(ws.get_executor(), write(shared_from_this()), logFailure);
  }

  static net::awaitable<void> write(std::shared_ptr<Connection> self) {
    while (self->open && !self->outbox.empty()) {
      auto [ec, n] = co_await self->ws.async_write(net::buffer(self->outbox.front()), noThrow);
      if (ec) break;
      self->outbox.pop_front();
    }
    self->outbox.clear();
    self->writing = false;
  }

  // Ends the connection from our side; its read loop ends with `reason`.
  void close(std::string why) {
    if (!open) return;
    open = false;
    reason = std::move(why);
    beast::get_lowest_layer(ws).close();
  }

  Ws ws;
  std::string peer;
  bool open = false;
  bool writing = false;
  std::deque<std::string> outbox;
  std::string reason;  // set when we closed it
};

class Receiver {
 public:
  Receiver(const Options& options, ssl::context& tls, LineOut& out)
      : _options(options), _tls(tls), _out(out) {}

  net::awaitable<void> accept(tcp::acceptor acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(noThrow);
      if (ec) {
        if (ec == net::error::operation_aborted) co_return;
        logLine("accept failed: " + ec.message());
        continue;
      }
      net::co_spawn(acceptor.get_executor(), serve(std::move(socket)), logFailure);
    }
  }

 private:
  void refuse(const std::string& peer, const std::string& why) {
    logLine("refused " + peer + ": " + why);
  }

  net::awaitable<void> serve(tcp::socket socket) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    const std::string peer = ec ? "unknown peer" : endpointText(remote);
    if (_connections >= _options.maxConnections) {
      refuse(peer, "already " + std::to_string(_connections) + " connections");
      co_return;
    }
    ++_connections;
    struct Count {
      std::size_t& n;
      ~Count() { --n; }
    } count{_connections};

    auto c = std::make_shared<Connection>(std::move(socket), _tls);
    c->peer = peer;
    const std::string problem = co_await handshake(*c);
    if (!problem.empty()) {
      refuse(peer, problem);
      beast::get_lowest_layer(c->ws).close();
      co_return;
    }
    co_await run(c);
  }

  // TLS, the certificate's identity and the WebSocket upgrade, all within the handshake time.
  // Returns what went wrong, or an empty text once the car is connected.
  net::awaitable<std::string> handshake(Connection& c) {
    const auto seconds = std::to_string(_options.handshake.count());
    std::string verifyProblem;
    auto& tls = c.ws.next_layer();
    tls.set_verify_callback([&verifyProblem](bool preverified, ssl::verify_context& context) {
      if (preverified) return true;
      X509_STORE_CTX* ctx = context.native_handle();
      if (overlookedVerifyError(ctx)) return true;
      if (verifyProblem.empty()) {
        verifyProblem = std::string("certificate refused: ") +
                        X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)) + " (depth " +
                        std::to_string(X509_STORE_CTX_get_error_depth(ctx)) + ", CN \"" +
                        shortened(commonName(X509_STORE_CTX_get_current_cert(ctx))) +
                        "\")";
      }
      return false;
    });
    beast::get_lowest_layer(c.ws).expires_after(_options.handshake);
    if (auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, noThrow); ec) {
      if (!verifyProblem.empty()) co_return verifyProblem;
      if (ec == beast::error::timeout) co_return "no TLS handshake within " + seconds + " s";
      co_return "TLS handshake failed: " + shortened(ec.message(), 120);
    }

    STACK_OF(X509)* chain = SSL_get0_verified_chain(tls.native_handle());
    X509* leaf = chain != nullptr && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
    auto identity = carVin(leaf);
    if (const auto* refusal = std::get_if<Refusal>(&identity)) co_return refusal->reason;
    const std::string& vin = std::get<std::string>(identity);
    if (vin != _options.vin) co_return "the certificate is car " + vin + "'s, not the watched car's";

    beast::flat_buffer buffer(16 * 1024);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8 * 1024);
    if (auto [ec, n] = co_await http::async_read(tls, buffer, parser, noThrow); ec) {
      if (ec == beast::error::timeout) co_return "no WebSocket upgrade within " + seconds + " s";
      co_return "no HTTP request: " + shortened(ec.message(), 120);
    }
    const auto request = parser.release();
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    const bool upgrade = websocket::is_upgrade(request);
    if (!upgrade || path != "/") {
      http::response<http::string_body> answer{
          upgrade ? http::status::not_found : http::status::bad_request, request.version()};
      answer.set(http::field::connection, "close");
      answer.prepare_payload();
      co_await http::async_write(tls, answer, noThrow);
      if (!upgrade) co_return "not a WebSocket upgrade (" + shortened(target) + ")";
      co_return "a WebSocket upgrade on path \"" + shortened(target) + "\", not \"/\"";
    }

    websocket::stream_base::timeout limits;
    limits.handshake_timeout = _options.handshake;
    limits.idle_timeout = _options.idle;
    limits.keep_alive_pings = false;
    c.ws.set_option(limits);
    c.ws.read_message_max(0);  // no limit of Beast's: the read loop counts
    c.ws.binary(true);
    c.ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& answer) { answer.set(http::field::server, "carwatch-stream"); }));
    beast::get_lowest_layer(c.ws).expires_never();
    if (auto [ec] = co_await c.ws.async_accept(request, noThrow); ec) {
      co_return "WebSocket upgrade failed: " + shortened(ec.message(), 120);
    }
    co_return std::string();
  }

  // A connected car: its frames in, records out, replies back, until it ends.
  net::awaitable<void> run(std::shared_ptr<Connection> c) {
    c->open = true;
    if (auto old = _car.lock()) old->close("replaced");
    _car = c;
    const std::string& vin = _options.vin;
    _out.write(lineOf({{"type", "connected"}, {"vin", vin}, {"peer", c->peer}}), {}, false);
    logLine("car connected from " + c->peer);

    // The message size is counted here, not by Beast's own limit: when that one trips, the error
    // that ends the read is the TLS teardown's, and the reason would be lost.
    std::string reason;
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await c->ws.async_read_some(buffer, readChunk, noThrow);
      if (ec) {
        if (!c->reason.empty()) {
          reason = c->reason;
        } else if (ec == beast::error::timeout) {
          reason = "idle";
        } else if (ec == websocket::error::closed) {
          reason = "closed";
        } else {
          reason = "error";
          logLine("connection from " + c->peer + " failed: " + shortened(ec.message(), 120));
        }
        break;
      }
      if (c->ws.got_text()) {
        reason = "text frame";
        co_await c->ws.async_close(websocket::close_code::unknown_data, noThrow);
        break;
      }
      if (buffer.size() > _options.maxMessage) {
        reason = "too big";
        logLine("from " + c->peer + ": a message over " + std::to_string(_options.maxMessage) +
                " bytes");
        co_await c->ws.async_close(websocket::close_code::too_big, noThrow);
        break;
      }
      if (!c->ws.is_message_done()) continue;
      const auto data = buffer.cdata();
      take(c, {static_cast<const char*>(data.data()), data.size()});
      buffer.consume(buffer.size());
      if (buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
    }
    c->close(reason);
    if (_car.lock() == c) _car.reset();
    _out.write(lineOf({{"type", "disconnected"}, {"vin", vin}, {"peer", c->peer}, {"reason", reason}}),
               {}, false);
    logLine("car disconnected from " + c->peer + ": " + reason);
  }

  void take(const std::shared_ptr<Connection>& c, std::string_view frame) {
    Decoded d = decodeFrame(frame, _options.vin, _options.maxMessage);
    switch (d.kind) {
      case Decoded::Kind::Record: {
        std::weak_ptr<Connection> weak = c;
        _out.write(std::move(d.line),
                   [weak, txid = std::move(d.txid), topic = std::move(d.topic)] {
                     if (auto c = weak.lock()) c->send(ackFrame(txid, topic));
                   },
                   true);
        return;
      }
      case Decoded::Kind::Malformed:
        logLine("from " + c->peer + ": " + d.problem + "; not acked");
        c->send(errorFrame(d.txid));
        return;
      case Decoded::Kind::Ignored:
        logLine("from " + c->peer + ": " + d.problem + "; not acked");
        return;
    }
  }

  const Options& _options;
  ssl::context& _tls;
  LineOut& _out;
  std::size_t _connections = 0;   // sockets open, in any state
  std::weak_ptr<Connection> _car;  // the verified connection, which a newer one replaces
};

// The server's side of TLS: its certificate and key, the car CA that a client must chain to.
std::optional<std::string> setUp(ssl::context& tls, const Options& o) {
  boost::system::error_code ec;
  SSL_CTX* ctx = tls.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                  ssl::context::single_dh_use);
  // The verify callback lives only as long as the handshake; no second one may follow.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // Every connection verifies the car's certificate afresh: a resumed session would carry no
  // verified chain to read the VIN from. The car reconnects seldom enough for a full handshake.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  if (tls.use_certificate_chain_file(o.certFile, ec); ec) {
    return "carwatch-stream: the certificate " + o.certFile + " cannot be used: " + ec.message();
  }
  if (tls.use_private_key_file(o.keyFile, ssl::context::pem, ec); ec) {
    return "carwatch-stream: the key " + o.keyFile + " cannot be used with the certificate " +
           o.certFile + ": " + ec.message();
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return "carwatch-stream: the key " + o.keyFile + " does not belong to the certificate " + o.certFile;
  }
  if (tls.load_verify_file(o.carCaFile, ec); ec) {
    return "carwatch-stream: the car CA " + o.carCaFile + " cannot be used: " + ec.message();
  }
  // The certificate request names the CAs, so a car with several certificates picks the right one.
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(o.carCaFile.c_str())) {
    SSL_CTX_set_client_CA_list(ctx, names);
  }
  tls.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  return std::nullopt;
}

std::variant<tcp::acceptor, std::string> listen(net::io_context& io, const Options& o) {
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(o.host, o.port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return "carwatch-stream: cannot listen on " + o.host + ": " + ec.message();
  std::string failure = "no address";
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(io);
    const auto e = entry.endpoint();
    if (!acceptor.open(e.protocol(), ec) && !acceptor.set_option(tcp::acceptor::reuse_address(true), ec) &&
        !acceptor.bind(e, ec) && !acceptor.listen(net::socket_base::max_listen_connections, ec)) {
      return acceptor;
    }
    failure = endpointText(e) + ": " + ec.message();
  }
  return "carwatch-stream: cannot listen on " + failure;
}

}  // namespace

int runReceiver(const Options& options) {
  std::signal(SIGPIPE, SIG_IGN);
  net::io_context io(1);
  ssl::context tls(ssl::context::tls_server);
  if (const auto problem = setUp(tls, options)) {
    logLine(*problem);
    return 2;
  }
  auto listening = listen(io, options);
  if (auto* problem = std::get_if<std::string>(&listening)) {
    logLine(*problem);
    return 2;
  }
  auto& acceptor = std::get<tcp::acceptor>(listening);
  const auto port = acceptor.local_endpoint().port();

  // The service holds our standard input open; its end is the service's.
  net::posix::stream_descriptor in(io, ::dup(STDIN_FILENO));
  std::array<char, 256> scratch;
  std::function<void(const boost::system::error_code&, std::size_t)> onInput =
      [&](const boost::system::error_code& ec, std::size_t) {
        if (ec) {
          io.stop();
          return;
        }
        in.async_read_some(net::buffer(scratch), onInput);
      };
  in.async_read_some(net::buffer(scratch), onInput);

  net::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) io.stop();
  });

  LineOut out(io.get_executor(), STDOUT_FILENO, outputBound, logLine);
  out.write(lineOf({{"type", "listening"}, {"port", port}}), {}, false);
  // The VIN's last characters only, as the service's own lines name the car.
  const std::string& vin = options.vin;
  logLine("listening on " + endpointText(acceptor.local_endpoint()) + " for the car with VIN …" +
          vin.substr(vin.size() > 4 ? vin.size() - 4 : 0));

  Receiver receiver(options, tls, out);
  net::co_spawn(io, receiver.accept(std::move(acceptor)), logFailure);
  io.run();
  // The loop's coroutines still hold the receiver, its output and their sockets; nothing is left
  // to do with them, so the process ends here rather than unwinding them in some order.
  std::fflush(stderr);
  std::exit(0);
}

}  // namespace carwatch::stream
