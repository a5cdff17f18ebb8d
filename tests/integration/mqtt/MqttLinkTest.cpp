// The link against Debian's mosquitto on a free port of 127.0.0.1: it connects without a thread
// of its own, takes every message of a long run, and comes back after the broker does.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <asio/io_context.hpp>

#include "mqtt/MqttLink.h"
#include "support/Emulation.h"

using namespace carwatch;
using namespace std::chrono_literals;

namespace {

const char* const mosquittoBinary = "/usr/sbin/mosquitto";

int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool listening(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// mosquitto with anonymous clients on one port, nothing kept; stopped with the object.
class Broker {
 public:
  Broker() : _port(freePort()) {
    _dir = std::filesystem::temp_directory_path() /
           ("carwatch-mqtt-link-" + std::to_string(::getpid()) + "-" + std::to_string(_port));
    std::filesystem::create_directories(_dir);
    std::ofstream(_dir / "mosquitto.conf")
        << "listener " << _port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
        << "log_dest none\n";
  }
  ~Broker() {
    stop();
    std::filesystem::remove_all(_dir);
  }
  bool start() {
    _pid = ::fork();
    if (_pid == 0) {
      const std::string conf = (_dir / "mosquitto.conf").string();
      ::execl(mosquittoBinary, mosquittoBinary, "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (listening(_port)) return true;
      ::usleep(20000);
    }
    return false;
  }
  void stop() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGTERM);
    ::waitpid(_pid, nullptr, 0);
    _pid = -1;
  }
  int port() const { return _port; }

 private:
  int _port;
  pid_t _pid = -1;
  std::filesystem::path _dir;
};

// Runs the loop until `done` holds, at most `limit` of real time.
bool runUntil(asio::io_context& io, const std::function<bool()>& done,
              std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.restart();
    io.run_for(5ms);
  }
  return true;
}

class MqttLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(mosquittoBinary, X_OK) != 0) GTEST_SKIP() << "mosquitto is not installed";
    // The broker is this machine's program, forked from the test: under the emulator the fork
    // runs in the emulator's locks (support/Emulation.h). The link's logic is the same on every
    // architecture; it is tested natively and under the sanitizers.
    if (test::underEmulation()) GTEST_SKIP() << "forks this machine's broker: not under qemu-user";
    ASSERT_TRUE(parseMqttUrl("mqtt://127.0.0.1:" + std::to_string(broker.port()), settings));
  }
  Broker broker;
  MqttSettings settings;
  asio::io_context io;
};

}  // namespace

// A long run's messages all go: the count of those waiting for the socket never strands the
// link, however many the broker takes at once.
TEST_F(MqttLinkTest, EveryMessageOfALongRunGoes) {
  ASSERT_TRUE(broker.start());
  MqttLink link(io.get_executor(), settings, "carwatch-link-test");
  int connects = 0;
  link.onConnected = [&] { ++connects; };
  link.start();
  ASSERT_TRUE(runUntil(io, [&] { return link.connected(); }));
  int sent = 0;
  for (int i = 0; i < 2000; ++i)
    ASSERT_TRUE(runUntil(io, [&] {
      return link.publish("carwatch/test/n", std::to_string(i), false) && ++sent;
    })) << "message " << i << " was never taken";
  EXPECT_EQ(sent, 2000);
  EXPECT_EQ(connects, 1);
}

// The broker goes away and comes back on the same port: the link reconnects by itself.
TEST_F(MqttLinkTest, ComesBackAfterTheBroker) {
  ASSERT_TRUE(broker.start());
  MqttLink link(io.get_executor(), settings, "carwatch-link-test");
  int connects = 0;
  link.onConnected = [&] { ++connects; };
  link.start();
  ASSERT_TRUE(runUntil(io, [&] { return connects == 1; }));
  broker.stop();
  ASSERT_TRUE(runUntil(io, [&] { return !link.connected(); }));
  EXPECT_FALSE(link.publish("carwatch/test/n", "1", true));  // refused, not queued
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(runUntil(io, [&] { return connects == 2; }));
  EXPECT_TRUE(link.publish("carwatch/test/n", "2", true));
}
