#include "mqtt/MqttLink.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/Log.h"
#include "platform/Timers.h"

namespace carwatch {

using namespace std::chrono_literals;

namespace {

// Seconds between the client's keepalive pings: a carwatch that was killed reads "offline"
// about one and a half of them later.
constexpr int keepaliveSeconds = 30;
// The network's own time limits are real seconds, as the HTTP client's are.
constexpr auto connectLimit = std::chrono::seconds(15);
constexpr auto miscPeriod = std::chrono::seconds(1);
// Messages handed to libmosquitto and not yet written to the socket, at most.
constexpr int unsentLimit = 256;

struct LibraryInit {
  LibraryInit() { mosquitto_lib_init(); }
};

bool isIpLiteral(const std::string& host) {
  std::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string sslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "";
}

}  // namespace

Micros mqttRetryPause(int failures, MqttFailure failure) {
  if (failure == MqttFailure::Refused) return 1min;
  Micros pause = 1s;
  for (int i = 1; i < failures && pause < 1min; ++i) pause *= 2;
  return std::min<Micros>(pause, 1min);
}

struct MqttLink::State {
  MqttLink& link;
  asio::any_io_executor ex;
  MqttSettings settings;
  std::string clientId, willTopic, will;
  SSL_CTX* tls = nullptr;

  mosquitto* m = nullptr;
  asio::posix::stream_descriptor socket;
  asio::steady_timer deadline, misc;
  std::optional<Timer> retry;
  std::uint64_t attempt = 0;  // handlers of an older attempt find it changed and do nothing
  bool readArmed = false, writeArmed = false;

  // Set by libmosquitto's callbacks, read once its call returns.
  std::optional<int> connack;
  std::deque<std::pair<std::string, std::string>> inbox;
  int unsent = 0;
  bool wasFull = false;

  bool running = false;   // `start` was called and `stop` not yet
  bool probing = false;   // one attempt for `probe`, never retried
  int failures = 0;       // attempts in a row that failed
  bool outageTold = false, refusalTold = false;
  std::optional<std::pair<MqttFailure, std::string>> probeResult;
  std::optional<Timer> probeDone;
  std::string verifyError;  // why the broker's certificate was refused in this attempt
  std::string tlsSetupError;  // the CA file could not be read
  // Handlers hold a weak reference: one that runs after the link is gone (a cancelled wait, a
  // name lookup still under way) does nothing.
  std::shared_ptr<int> life = std::make_shared<int>(0);

  State(MqttLink& l, asio::any_io_executor e, MqttSettings s, std::string id, std::string wt,
        std::string w)
      : link(l), ex(e), settings(std::move(s)), clientId(std::move(id)), willTopic(std::move(wt)),
        will(std::move(w)), socket(e), deadline(e), misc(e) {
    static LibraryInit init;
    if (settings.tls) makeTls();
  }

  ~State() {
    close();
    if (tls) SSL_CTX_free(tls);
  }

  // Verification as for every TLS peer: the CA from MQTT_CA, or SSL_CERT_FILE when set, or the
  // system's store; the name (or address) of MQTT_URL checked against the certificate, and sent
  // as SNI. libmosquitto is handed the context and connects to the address resolved on the loop.
  void makeTls() {
    tls = SSL_CTX_new(TLS_client_method());
    if (!tls) return;
    SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
    // The verification's own reason is kept for the log line: libmosquitto empties OpenSSL's
    // error queue before its call returns.
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, [](int ok, X509_STORE_CTX* store) {
      if (!ok) {
        auto* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* self = ssl ? static_cast<State*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))
                         : nullptr;
        if (self && self->verifyError.empty())
          self->verifyError = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
      }
      return ok;
    });
    const char* envCa = std::getenv("SSL_CERT_FILE");
    if (!settings.ca.empty()) {
      if (SSL_CTX_load_verify_locations(tls, settings.ca.c_str(), nullptr) != 1)
        tlsSetupError = "MQTT_CA " + settings.ca + " cannot be read as PEM certificates";
    }
    else if (envCa && *envCa)
      SSL_CTX_load_verify_locations(tls, envCa, nullptr);
    else
      SSL_CTX_set_default_verify_paths(tls);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(tls);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isIpLiteral(settings.host))
      X509_VERIFY_PARAM_set1_ip_asc(param, settings.host.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, settings.host.c_str(), 0);
    SSL_CTX_set_app_data(tls, this);
    // libmosquitto names the address it was given as SNI; the name is the one to send.
    SSL_CTX_set_info_callback(tls, [](const SSL* ssl, int where, int) {
      if (!(where & SSL_CB_HANDSHAKE_START)) return;
      auto* self = static_cast<State*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
      if (self && !isIpLiteral(self->settings.host))
        SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), self->settings.host.c_str());
    });
    ERR_clear_error();
  }

  // ---- one attempt ---------------------------------------------------------------------------

  void begin() {
    const std::uint64_t mine = ++attempt;
    if (isIpLiteral(settings.host)) {
      connectTo(settings.host);
      return;
    }
    // The name is looked up off the loop (Asio's resolver), never by libmosquitto on it.
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(ex);
    resolver->async_resolve(
        settings.host, std::to_string(settings.port),
        [this, mine, resolver, alive = std::weak_ptr<int>(life)](
            std::error_code ec, asio::ip::tcp::resolver::results_type r) {
          if (alive.expired() || mine != attempt) return;
          if (ec || r.empty()) {
            failed(MqttFailure::Unreachable, "the name " + settings.host + " cannot be resolved (" +
                                                 ec.message() + ")");
            return;
          }
          connectTo(r.begin()->endpoint().address().to_string());
        });
  }

  void connectTo(const std::string& address) {
    verifyError.clear();
    m = mosquitto_new(clientId.c_str(), true, this);
    if (!m) {
      failed(MqttFailure::Unreachable, "the MQTT client could not be made");
      return;
    }
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!settings.user.empty())
      mosquitto_username_pw_set(m, settings.user.c_str(),
                                settings.password.empty() ? nullptr : settings.password.c_str());
    if (!willTopic.empty())
      mosquitto_will_set(m, willTopic.c_str(), static_cast<int>(will.size()), will.data(), 1, true);
    if (settings.tls) {
      if (!tls || !tlsSetupError.empty()) {
        failed(MqttFailure::Unreachable,
               tlsSetupError.empty() ? "TLS could not be set up" : tlsSetupError);
        return;
      }
      mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, tls);
      mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    }
    mosquitto_connect_callback_set(m, [](mosquitto*, void* self, int rc) {
      static_cast<State*>(self)->connack = rc;
    });
    mosquitto_publish_callback_set(m, [](mosquitto*, void* self, int) {
      auto* s = static_cast<State*>(self);
      if (s->unsent > 0) --s->unsent;
    });
    mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* s = static_cast<State*>(self);
      if (s->inbox.size() >= 16) return;  // a flood of messages is not ours to keep
      s->inbox.emplace_back(msg->topic ? msg->topic : "",
                            std::string(static_cast<const char*>(msg->payload),
                                        static_cast<std::size_t>(std::max(0, msg->payloadlen))));
    });
    ERR_clear_error();
    const int rc = mosquitto_connect_async(m, address.c_str(), settings.port, keepaliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
      failed(MqttFailure::Unreachable, describe(rc));
      return;
    }
    const int fd = mosquitto_socket(m);
    if (fd < 0) {
      failed(MqttFailure::Unreachable, "no socket");
      return;
    }
    socket.assign(fd);
    const std::uint64_t mine = attempt;
    deadline.expires_after(connectLimit);
    deadline.async_wait([this, mine, alive = std::weak_ptr<int>(life)](std::error_code ec) {
      if (ec || alive.expired() || mine != attempt || link._connected) return;
      failed(MqttFailure::NoAnswer, "no answer within " +
                                        std::to_string(connectLimit.count()) + " s");
    });
    tick(mine);
    arm();
  }

  void tick(std::uint64_t mine) {
    misc.expires_after(miscPeriod);
    misc.async_wait([this, mine, alive = std::weak_ptr<int>(life)](std::error_code ec) {
      if (ec || alive.expired() || mine != attempt || !m) return;
      after(mosquitto_loop_misc(m));
      if (mine == attempt) tick(mine);
    });
  }

  void arm() {
    if (!m || !socket.is_open()) return;
    const std::uint64_t mine = attempt;
    if (!readArmed) {
      readArmed = true;
      socket.async_wait(asio::posix::stream_descriptor::wait_read,
                        [this, mine, alive = std::weak_ptr<int>(life)](std::error_code ec) {
                          if (alive.expired() || mine != attempt) return;
                          readArmed = false;
                          if (ec) {
                            failed(MqttFailure::Unreachable, ec.message());
                            return;
                          }
                          after(mosquitto_loop_read(m, 1));
                        });
    }
    if (!writeArmed && mosquitto_want_write(m)) {
      writeArmed = true;
      socket.async_wait(asio::posix::stream_descriptor::wait_write,
                        [this, mine, alive = std::weak_ptr<int>(life)](std::error_code ec) {
                          if (alive.expired() || mine != attempt) return;
                          writeArmed = false;
                          if (ec) {
                            failed(MqttFailure::Unreachable, ec.message());
                            return;
                          }
                          // While the TLS handshake is under way only the read call carries it
                          // on, whichever way the socket became ready.
                          int rc = mosquitto_loop_read(m, 1);
                          if (rc == MOSQ_ERR_SUCCESS && m && mosquitto_socket(m) >= 0)
                            rc = mosquitto_loop_write(m, 1);
                          after(rc);
                        });
    }
  }

  // What libmosquitto's call left: a CONNACK, messages, a closed socket.
  void after(int rc) {
    const std::uint64_t mine = attempt;
    if (connack) {
      const int code = *std::exchange(connack, std::nullopt);
      if (code == 0) {
        connected();
        if (mine != attempt) return;
      } else {
        failed(code == 4 || code == 5 ? MqttFailure::Refused : MqttFailure::Unreachable,
               std::string("the broker refused the connection: ") + mosquitto_connack_string(code));
        return;
      }
    }
    if (rc != MOSQ_ERR_SUCCESS || !m || mosquitto_socket(m) < 0) {
      failed(MqttFailure::Unreachable, link._connected ? "the connection was lost (" + describe(rc) + ")"
                                                       : describe(rc));
      return;
    }
    while (!inbox.empty() && mine == attempt) {
      auto [topic, payload] = std::move(inbox.front());
      inbox.pop_front();
      if (link.onMessage) link.onMessage(topic, payload);
    }
    if (mine != attempt) return;
    if (wasFull && unsent < unsentLimit / 2) {
      wasFull = false;
      if (link.onDrained) link.onDrained();
      if (mine != attempt) return;
    }
    arm();
  }

  std::string describe(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    if (rc == MOSQ_ERR_TLS) {
      if (!verifyError.empty()) return "TLS: certificate verify failed: " + verifyError;
      const std::string e = sslError();
      return e.empty() ? "TLS failed" : "TLS: " + e;
    }
    if (rc == MOSQ_ERR_SUCCESS) return "the broker closed the connection";
    return mosquitto_strerror(rc);
  }

  void connected() {
    deadline.cancel();
    link._connected = true;
    failures = 0;
    refusalTold = false;
    if (probing) {
      finishProbe(MqttFailure::None, "");
      return;
    }
    log::line("MQTT: connected to the broker at " + settings.where() +
              (outageTold ? " again" : ""));
    outageTold = false;
    if (link.onConnected) link.onConnected();
  }

  // Drops the client of this attempt (its socket with it).
  void close() {
    ++attempt;
    readArmed = writeArmed = false;
    deadline.cancel();
    misc.cancel();
    if (socket.is_open()) socket.release();
    if (m) {
      mosquitto_destroy(m);
      m = nullptr;
    }
    connack.reset();
    inbox.clear();
    unsent = 0;
    wasFull = false;
    link._connected = false;
  }

  void failed(MqttFailure failure, const std::string& why) {
    const bool wasConnected = link._connected;
    close();
    if (probing) {
      finishProbe(failure, why);
      return;
    }
    if (!running) return;
    ++failures;
    const Micros pause = mqttRetryPause(failures, failure);
    // One line per outage, and one for a refusal until a connection works again.
    if (failure == MqttFailure::Refused) {
      if (!refusalTold)
        log::line("Error: MQTT: " + why + " (" + settings.where() +
                  "); check MQTT_USER and MQTT_PASSWORD. Trying again once a minute");
      refusalTold = outageTold = true;
    } else if (!outageTold) {
      log::line(std::string("Error: MQTT: ") +
                (wasConnected ? "lost the broker at " : "cannot reach the broker at ") +
                settings.where() + " (" + why +
                "); trying again with a growing pause of at most a minute");
      outageTold = true;
    }
    retry.emplace(ex);
    retry->expires_after(pause);
    const std::uint64_t mine = attempt;
    retry->async_wait([this, mine, alive = std::weak_ptr<int>(life)](std::error_code ec) {
      if (ec || alive.expired() || mine != attempt || !running) return;
      begin();
    });
  }

  void finishProbe(MqttFailure failure, std::string why) {
    probeResult = {failure, std::move(why)};
    if (probeDone) probeDone->cancel();
  }
};

MqttLink::MqttLink(asio::any_io_executor ex, MqttSettings settings, std::string clientId,
                   std::string willTopic, std::string will)
    : _s(std::make_unique<State>(*this, ex, std::move(settings), std::move(clientId),
                                 std::move(willTopic), std::move(will))) {}

MqttLink::~MqttLink() = default;

void MqttLink::start() {
  _s->running = true;
  _s->begin();
}

bool MqttLink::publish(const std::string& topic, const std::string& payload, bool retain) {
  if (!_connected || !_s->m) return false;
  if (_s->unsent >= unsentLimit) {
    _s->wasFull = true;
    return false;
  }
  // Counted first: a message written at once is taken off the count within the call.
  ++_s->unsent;
  const int rc = mosquitto_publish(_s->m, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 0, retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    if (_s->unsent > 0) --_s->unsent;
    return false;
  }
  _s->arm();
  return true;
}

void MqttLink::subscribe(const std::string& topic) {
  if (!_connected || !_s->m) return;
  mosquitto_subscribe(_s->m, nullptr, topic.c_str(), 0);
  _s->arm();
}

Task<> MqttLink::stop(std::string topic, std::string payload) {
  _s->running = false;
  if (_s->retry) _s->retry->cancel();
  if (_connected && _s->m) {
    // QoS 0, and what the broker sent read first: a socket closed with unread data resets the
    // connection, and the broker may then lose the DISCONNECT and tell the last will instead.
    if (!topic.empty())
      mosquitto_publish(_s->m, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), 0, true);
    mosquitto_loop_read(_s->m, 1);
    if (_s->m && mosquitto_socket(_s->m) >= 0) mosquitto_disconnect(_s->m);
    // The broker takes the last messages and the DISCONNECT within a moment, or not at all.
    for (int i = 0; i < 40 && _s->m && mosquitto_socket(_s->m) >= 0 && mosquitto_want_write(_s->m);
         ++i) {
      mosquitto_loop_write(_s->m, 1);
      if (!mosquitto_want_write(_s->m)) break;
      asio::steady_timer pause(_s->ex, std::chrono::milliseconds(50));
      std::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  _s->close();
}

Task<std::pair<MqttFailure, std::string>> MqttLink::probe() {
  _s->probing = true;
  _s->probeResult.reset();
  _s->probeDone.emplace(_s->ex, Clock::time_point::max());
  _s->begin();
  while (!_s->probeResult) {
    std::error_code ec;
    co_await _s->probeDone->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (_connected && _s->m) {
    mosquitto_disconnect(_s->m);
    mosquitto_loop_write(_s->m, 1);
  }
  _s->close();
  co_return *_s->probeResult;
}

}  // namespace carwatch
