// carwatch-stream's command line as a table: the addresses it listens on, the limits' ranges,
// and one line for each thing that is wrong.

#include <gtest/gtest.h>

#include "stream/Options.h"

namespace carwatch::testing {
namespace {

using stream::Options;
using stream::parseOptions;

std::vector<std::string> with(std::vector<std::string> extra) {
  std::vector<std::string> a{"--cert", "c.pem", "--key", "k.pem", "--car-ca", "ca.pem",
                             "--vin", "5YJ3E1EA7KF000001"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(OptionsTest, Addresses) {
  struct Case {
    std::string listen, host, port;
  };
  for (const auto& c : std::vector<Case>{{"0.0.0.0:8443", "0.0.0.0", "8443"},
                                         {"127.0.0.1:0", "127.0.0.1", "0"},
                                         {"[::]:8443", "::", "8443"},
                                         {"::1:443", "::1", "443"},
                                         {"stream.example.com:8443", "stream.example.com", "8443"}}) {
    SCOPED_TRACE(c.listen);
    const auto parsed = parseOptions(with({"--listen", c.listen}));
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<Options>(parsed).host, c.host);
    EXPECT_EQ(std::get<Options>(parsed).port, c.port);
  }
}

TEST(OptionsTest, DefaultsAndLimits) {
  auto parsed = parseOptions(with({"--listen", "0.0.0.0:8443"}));
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const Options& d = std::get<Options>(parsed);
  EXPECT_EQ(d.maxMessage, 1048576u);
  EXPECT_EQ(d.maxConnections, 4u);
  EXPECT_EQ(d.handshake, std::chrono::seconds(10));
  EXPECT_EQ(d.idle, std::chrono::seconds(600));
  EXPECT_EQ(d.vin, "5YJ3E1EA7KF000001");
  EXPECT_EQ(d.carCaFile, "ca.pem");

  parsed = parseOptions(with({"--listen", "0.0.0.0:8443", "--max-message", "2048", "--max-connections",
                              "1", "--handshake-seconds", "2", "--idle-seconds", "3"}));
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const Options& o = std::get<Options>(parsed);
  EXPECT_EQ(o.maxMessage, 2048u);
  EXPECT_EQ(o.maxConnections, 1u);
  EXPECT_EQ(o.handshake, std::chrono::seconds(2));
  EXPECT_EQ(o.idle, std::chrono::seconds(3));
}

TEST(OptionsTest, WhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {with({}), "--listen is missing"},
      {{"--listen", "0.0.0.0:1"}, "--cert is missing"},
      {with({"--listen", "8443"}), "--listen is not HOST:PORT: 8443"},
      {with({"--listen", ":8443"}), "--listen is not HOST:PORT"},
      {with({"--listen", "0.0.0.0:65536"}), "--listen is not HOST:PORT"},
      {with({"--listen", "0.0.0.0:84x"}), "--listen is not HOST:PORT"},
      {with({"--listen", "0.0.0.0:8443", "--vin", "5yj3e1ea7kf000001"}), "--vin is not a VIN"},
      {with({"--listen", "0.0.0.0:8443", "--max-connections", "0"}), "--max-connections"},
      {with({"--listen", "0.0.0.0:8443", "--max-message", "-1"}), "--max-message"},
      {with({"--listen", "0.0.0.0:8443", "--idle-seconds"}), "--idle-seconds needs a value"},
      {with({"--listen", "0.0.0.0:8443", "--token", "x"}), "unknown option --token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const auto parsed = parseOptions(c.args);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_NE(std::get<std::string>(parsed).find(c.says), std::string::npos) << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<std::string>(parsed).rfind("carwatch-stream: ", 0), 0u);
  }
}

}  // namespace
}  // namespace carwatch::testing
