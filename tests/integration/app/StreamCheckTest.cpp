// `carwatch check`'s stream line, on throwaway certificates: what it says of a good pair, of
// files that do not fit, and of a port that is taken.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/StreamCheck.h"
#include "integration/FakeServer.h"

using namespace carwatch;
using check::Mark;

namespace {

// Takes bare file names from the fake server's certificate directory, while the car CA stays
// ca.pem, so a case differs from the good one only in what it passes. Port 0 in the default
// address lets the kernel choose a free port, so the bind cannot clash with another program.
Settings::Telemetry telemetry(const std::string& cert, const std::string& key,
                              const std::string& listen = "127.0.0.1:0") {
  const std::string dir = fakes::FakeServer::certDir();
  Settings::Telemetry t;
  t.listen = listen;
  t.certFile = dir + "/" + cert;
  t.keyFile = dir + "/" + key;
  t.carCaFile = dir + "/ca.pem";
  return t;
}

}  // namespace

TEST(StreamCheck, WhatItSays) {
  const WallTime now = Clock::wallNow();
  struct Case {
    const char* what;
    Settings::Telemetry t;
    Mark mark;
    const char* says;
  };
  // Only the CA path differs from the good pair, so the failure must come from it and not from the
  // certificate or key.
  Settings::Telemetry noCa = telemetry("server.pem", "server.key");
  noCa.carCaFile = "/nonexistent/ca.pem";
  const std::vector<Case> cases = {
      {"a good pair", telemetry("server.pem", "server.key"), Mark::Pass,
       "certificate for localhost"},
      {"the key of another certificate", telemetry("server.pem", "wronghost.key"), Mark::Fail,
       "TELEMETRY_KEY is not the key of TELEMETRY_CERT's certificate"},
      {"no certificate file", telemetry("missing.pem", "server.key"), Mark::Fail,
       "cannot be read (No such file or directory)"},
      {"a key for a certificate", telemetry("server.key", "server.key"), Mark::Fail,
       "holds no PEM certificate"},
      {"no car CA", noCa, Mark::Fail, "TELEMETRY_CAR_CA /nonexistent/ca.pem holds no certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StreamCheckResult r = checkStream(c.t, now);
    EXPECT_EQ(r.mark, c.mark) << r.text;
    // Looks for a part of the text, because the whole of it also holds paths that depend on the
    // machine.
    EXPECT_NE(r.text.find(c.says), std::string::npos) << r.text;
  }
  const StreamCheckResult good = checkStream(telemetry("server.pem", "server.key"), now);
  EXPECT_NE(good.text.find("key matches; 1 car CA certificate; 127.0.0.1:0 can be bound"),
            std::string::npos)
      << good.text;
  // Past its expiry.
  const StreamCheckResult late =
      checkStream(telemetry("server.pem", "server.key"), now + std::chrono::hours(24 * 365 * 200));
  // The files are those of the good pair, so only the time handed in can turn the mark. 24 * 365 *
  // 200 hours is just under 200 years; a 64-bit count of nanoseconds since 1970 ends in 2262, so a
  // much larger step could overflow.
  EXPECT_EQ(late.mark, Mark::Fail);
  EXPECT_NE(late.text.find("expired"), std::string::npos) << late.text;
}

// The running service's receiver holds the port: a warning, not a failure.
TEST(StreamCheck, APortInUseIsAWarning) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero from the braces above, so the kernel picks a free port.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // getsockname reads len as the room in addr and then fills in the port that was picked.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The socket must stay open until this call returns; closed sooner, the port would be free again
  // and the mark would not be Warn.
  const StreamCheckResult r =
      checkStream(telemetry("server.pem", "server.key", listen), Clock::wallNow());
  ::close(fd);
  EXPECT_EQ(r.mark, Mark::Warn) << r.text;
  EXPECT_NE(r.text.find("is in use already: by the running service's receiver"),
            std::string::npos)
      << r.text;
}

// What check says of the running service's note of the newest record.
TEST(StreamCheck, TheLastRecordAsTheServiceNotedIt) {
  // setenv alone may leave the C library on the old zone; tzset makes it read TZ again before
  // fromLocal turns local times into instants.
  setenv("TZ", "UTC", 1);
  tzset();
  const WallTime now = fromLocal(2026, 12, 19, 16, 30, 0);
  // Gives Unix seconds as bare digits, which the cases splice into the JSON unquoted, as a number.
  // The quoted "yesterday" is a string and so counts as no record.
  const auto at = [](int h, int m) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                              fromLocal(2026, 12, 19, h, m, 0).time_since_epoch())
                              .count());
  };
  // With now at 16:30, a record of 14:10 is 140 minutes old, told as 2 h 20 min; one of 16:30 has
  // an age of zero and gets the words for less than a minute.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "no record has come yet"},
      {"not json", "no record has come yet"},
      {R"({"last_record":"yesterday"})", "no record has come yet"},
      {R"({"last_record":)" + at(16, 30) + "}",
       "the last record came at 2026-12-19 16:30 (less than a minute ago)"},
      {R"({"last_record":)" + at(16, 27) + "}", "the last record came at 2026-12-19 16:27 (3 min ago)"},
      {R"({"last_record":)" + at(14, 10) + "}",
       "the last record came at 2026-12-19 14:10 (2 h 20 min ago)"},
  };
  for (const auto& [text, says] : cases) EXPECT_EQ(lastRecordText(text, now), says);
}
