// carwatch-stream as a process: started on port 0 with throwaway certificates, a car connecting
// over mutual TLS as the car does, and every refusal, limit and ending the service relies on.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ReceiverProcess.h"
#include "stream/Decoder.h"
#include "support/StreamFrames.h"
#include "support/TestPki.h"

namespace carwatch::testing {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so the file is complete before a
// receiver is started on it. A file of the same name is overwritten.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// The maker's EC product chain in miniature: root, issuing CA, the car's leaf.
struct CarPki {
  // The order of these two members matters: members are initialised as declared, and `issuing` is
  // signed with `root`, which must exist by then.
  Issued root, issuing;
  explicit CarPki(const std::string& issuingName = "Tesla Motors Product Issuing CA")
      : root(issue({.cn = "Tesla Product Root CA", .units = {"PKI"}, .ca = true}, KeyKind::EcP521,
                   nullptr)),
        issuing(issue({.cn = issuingName, .units = {"Motors", "PKI"}, .organisation = "Tesla Inc.",
                       .ca = true, .policies = "1.3.6.1.4.1.49279.2.3.2"},
                      KeyKind::EcP256, &root)) {}
  // `cn` always replaces the name in `spec`, while the key usage is filled in only when the caller
  // left it empty. That lets a test ask for a certificate of the right car with another usage.
  Issued leaf(const std::string& cn, CertSpec spec = {}) const {
    spec.cn = cn;
    if (spec.extendedKeyUsage.empty()) spec.extendedKeyUsage = carOid;
    return issue(spec, KeyKind::EcP256, &issuing);
  }
  // Both CAs go into the file for `--car-ca`. The car sends its leaf alone, so the receiver has to
  // find the issuing CA here to build the chain.
  std::string bundle() const { return pem(root.cert.get()) + pem(issuing.cert.get()); }
};

// Keys and certificates are made once for the suite and only read by the tests. Each test starts
// its own ReceiverProcess on them, so no connection or log line carries over from one test to the
// next.
class ReceiverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process ID in the name keeps test programs that run at the same time out of each other's
    // files.
    dir = new fs::path(fs::temp_directory_path() /
                       ("carwatch-stream-test-" + std::to_string(getpid())));
    fs::create_directories(*dir);
    serverCa = new Issued(issue({.cn = "carwatch test server CA", .ca = true}, KeyKind::EcP256, nullptr));
    Issued server = issue({.cn = "localhost", .dnsNames = {"DNS:localhost", "IP:127.0.0.1"}},
                          KeyKind::EcP256, serverCa);
    // The server's own certificate comes first and its issuer after it, the order a PEM chain file
    // needs.
    writeFile(*dir / "server.pem", pem(server.cert.get()) + pem(serverCa->cert.get()));
    writeFile(*dir / "server.key", pem(server.key.get()));
    car = new CarPki();
    writeFile(*dir / "car-ca.pem", car->bundle());
    Issued carLeaf = car->leaf(vin);
    // Kept as PEM text because `carLeaf` ends with this function, while each CarClient needs the
    // certificate and key again.
    carCert = new std::string(pem(carLeaf.cert.get()));
    carKey = new std::string(pem(carLeaf.key.get()));
  }
  static void TearDownTestSuite() {
    // The files go first, as `dir` is still needed to find them.
    fs::remove_all(*dir);
    delete dir;
    delete serverCa;
    delete car;
    delete carCert;
    delete carKey;
  }

  // Port 0 lets the system choose a free port, which a test then learns from `receiver.port()`.
  // `extra` is appended, so it suits options that are not in this list; to change one that is, its
  // value has to be replaced.
  static std::vector<std::string> args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"--listen", "127.0.0.1:0",
                               "--cert", (*dir / "server.pem").string(),
                               "--key", (*dir / "server.key").string(),
                               "--car-ca", (*dir / "car-ca.pem").string(),
                               "--vin", vin};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  static std::string serverCaPem() { return pem(serverCa->cert.get()); }
  // A CarClient holds an io_context, which can be neither copied nor moved. Returned as a
  // temporary, it is built directly in the caller's variable.
  static CarClient goodCar() { return CarClient(*carCert, *carKey, serverCaPem()); }

  // Plain pointers, so that the objects are made in SetUpTestSuite and deleted in
  // TearDownTestSuite rather than before and after main.
  static fs::path* dir;
  static Issued* serverCa;
  static CarPki* car;
  static std::string* carCert;
  static std::string* carKey;
};
fs::path* ReceiverTest::dir;
Issued* ReceiverTest::serverCa;
CarPki* ReceiverTest::car;
std::string* ReceiverTest::carCert;
std::string* ReceiverTest::carKey;

// A record from the watched car: its line on standard output, then the ack the car expects.
TEST_F(ReceiverTest, ARecordIsWrittenThenAcked) {
  ReceiverProcess receiver(args());
  const int port = receiver.port();
  // `port()` gives 0 when no "listening" line came, so a receiver that failed to start stops the
  // test here with its log.
  ASSERT_GT(port, 0) << receiver.log();
  CarClient carClient = goodCar();
  ASSERT_EQ(carClient.connect(port), "");
  ASSERT_TRUE(receiver.outLineWith("\"type\":\"connected\"")) << receiver.log();

  ASSERT_TRUE(carClient.send(envelope("tx-1", "V", vehicleRecord(1734567890))));
  const auto line = receiver.outLineWith("\"type\":\"data\"");
  ASSERT_TRUE(line) << receiver.log();
  // The whole line is compared, so the order of the members and the form of the numbers count too.
  // The record's 1734567890 comes out in milliseconds, times 1000, as 1734567890000.
  EXPECT_EQ(*line, std::string(R"({"type":"data","vin":"5YJ3E1EA7KF000001","created_at_ms":1734567890000,)") +
                       R"("resend":false,"signals":{"Gear":"D","VehicleSpeed":31,"BatteryLevel":71.5}})");
  EXPECT_EQ(carClient.read(), stream::ackFrame("tx-1", "V"));
  EXPECT_NE(receiver.outLineWith("\"peer\":\"127.0.0.1:"), std::nullopt);
}

// A car that offers compressed frames is answered without compression, and its plain frames are
// taken as any other.
TEST_F(ReceiverTest, ACarOfferingCompressionStreamsUncompressed) {
  ReceiverProcess receiver(args());
  CarClient carClient = goodCar();
  // The offer travels in the upgrade request, so it has to be set before `connect`.
  boost::beast::websocket::permessage_deflate offer;
  offer.client_enable = true;
  carClient.ws().set_option(offer);
  ASSERT_EQ(carClient.connect(receiver.port()), "");
  // An answer without this header means the extension was declined, and both sides must then send
  // plain frames.
  EXPECT_EQ(carClient.upgradeAnswer().count(boost::beast::http::field::sec_websocket_extensions), 0u);
  ASSERT_TRUE(carClient.send(envelope("tx-1", "V", vehicleRecord(1734567890))));
  EXPECT_EQ(carClient.read(), stream::ackFrame("tx-1", "V"));
  EXPECT_TRUE(receiver.outLineWith("\"created_at_ms\":1734567890000"));
}

// A malformed frame is logged and answered with the error frame; the connection goes on.
TEST_F(ReceiverTest, AMalformedFrameIsNotAckedAndTheConnectionGoesOn) {
  ReceiverProcess receiver(args());
  CarClient carClient = goodCar();
  ASSERT_EQ(carClient.connect(receiver.port()), "");
  // No transaction ID can be read from these bytes, so the error frame expected back carries an
  // empty one.
  ASSERT_TRUE(carClient.send("\x01\x02garbage\n"));
  EXPECT_EQ(carClient.read(), stream::errorFrame(""));
  // Here the envelope is sound and only its payload is not, so the error frame can name "tx-2".
  ASSERT_TRUE(carClient.send(envelope("tx-2", "V", "\xff\xff\xff")));
  EXPECT_EQ(carClient.read(), stream::errorFrame("tx-2"));
  const auto logged = receiver.errLineWith("tx-2");
  ASSERT_TRUE(logged);
  EXPECT_NE(logged->find("127.0.0.1:"), std::string::npos);
  EXPECT_NE(logged->find("not acked"), std::string::npos);
  EXPECT_TRUE(receiver.errLineWith("not an envelope"));

  // Sent on the same connection, which shows that neither bad frame ended it.
  ASSERT_TRUE(carClient.send(envelope("tx-3", "V", vehicleRecord(1734567891))));
  EXPECT_EQ(carClient.read(), stream::ackFrame("tx-3", "V"));
  for (const auto& l : receiver.outLines()) EXPECT_EQ(l.find("tx-2"), std::string::npos) << l;
}

// A text frame ends the connection.
TEST_F(ReceiverTest, ATextFrameClosesTheConnection) {
  ReceiverProcess receiver(args());
  CarClient carClient = goodCar();
  ASSERT_EQ(carClient.connect(receiver.port()), "");
  ASSERT_TRUE(carClient.sendText("hello"));
  // `read` also gives nothing when its time limit passes, so the reason on standard output is what
  // shows that the receiver ended the connection.
  EXPECT_EQ(carClient.read(), std::nullopt);
  EXPECT_TRUE(receiver.outLineWith(R"("reason":"text frame")")) << receiver.log();
}

// Everyone but the watched car, over TLS, is refused before a message is read, with one line
// naming the reason and the peer.
TEST_F(ReceiverTest, OnlyTheWatchedCarGetsIn) {
  CarPki stranger;  // the same names, other keys
  // It names the watched VIN, so only its issuer sets it apart from the real car.
  const Issued strangerLeaf = stranger.leaf(vin);
  const Issued otherCar = car->leaf("5YJ3E1EA7KF000002");
  // Valid from 48 hours ago until one hour ago, so it has run out whatever the time of the test.
  const Issued expired = car->leaf(vin, {.notBefore = std::chrono::hours(-48),
                                         .notAfter = std::chrono::hours(-1)});
  // This usage is the car's with one more ".1" at its end; a check that compared only the
  // beginning would let it in.
  const Issued wifi = car->leaf(vin, {.extendedKeyUsage = "clientAuth,1.3.6.1.4.1.49279.2.5.1.1"});
  struct Case {
    std::string name, cert, key, path, logged;
  };
  // Each case differs from the good car in one respect. The last one has the good certificate and
  // is refused only for its path.
  const std::vector<Case> cases = {
      {"no certificate", "", "", "/", "TLS handshake failed"},
      {"another CA", pem(strangerLeaf.cert.get()), pem(strangerLeaf.key.get()), "/",
       "certificate refused: unable to get local issuer certificate"},
      {"another car", pem(otherCar.cert.get()), pem(otherCar.key.get()), "/",
       "the certificate is car 5YJ3E1EA7KF000002's, not the watched car's"},
      {"expired", pem(expired.cert.get()), pem(expired.key.get()), "/",
       "certificate refused: certificate has expired"},
      {"not a vehicle", pem(wifi.cert.get()), pem(wifi.key.get()), "/", "Wi-Fi certificate"},
      {"another path", *carCert, *carKey, "/telemetry", R"(upgrade on path "/telemetry")"},
  };
  ReceiverProcess receiver(args());
  const int port = receiver.port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CarClient client(c.cert, c.key, serverCaPem());
    const std::string error = client.connect(port, c.path);
    // The stage at which `connect` fails is left open: under TLS 1.3 a client can finish its
    // handshake before the server has judged its certificate. If it did get through, the
    // connection must at least end without a frame.
    if (error.empty()) {
      EXPECT_EQ(client.read(), std::nullopt);
    }
    // The search begins at the first line each time, so a case's text must not occur in the line
    // of an earlier case.
    const auto line = receiver.errLineWith(c.logged);
    ASSERT_TRUE(line) << receiver.log();
    // `rfind` from position 0 can match only at the start, so this tests how the line begins.
    EXPECT_EQ(line->rfind("refused 127.0.0.1:", 0), 0u) << *line;
  }
  for (const auto& line : receiver.outLines()) EXPECT_EQ(line.find("\"connected\""), std::string::npos);
}

// Plain HTTP on the TLS port is refused too.
TEST_F(ReceiverTest, PlainHttpIsRefused) {
  ReceiverProcess receiver(args());
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(receiver.port())});
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  const auto line = receiver.errLineWith("refused 127.0.0.1:");
  ASSERT_TRUE(line) << receiver.log();
  // "http request" is OpenSSL's own reason for plain HTTP where a TLS handshake should begin.
  EXPECT_NE(line->find("http request"), std::string::npos) << *line;
}

// The limits: connections at once, the handshake's time, a quiet connection, a message's size.
TEST_F(ReceiverTest, Limits) {
  // Small values, so that each limit is reached within about a second.
  ReceiverProcess receiver(args({"--max-connections", "2", "--handshake-seconds", "1",
                                 "--idle-seconds", "1", "--max-message", "1024"}));
  const int port = receiver.port();
  boost::asio::io_context io;
  // These connect over TCP and send nothing. Two fill the slots, the third is one too many, and
  // the silent ones then run into the handshake limit.
  boost::asio::ip::tcp::socket first(io), second(io), third(io);
  const boost::asio::ip::tcp::endpoint at{boost::asio::ip::make_address("127.0.0.1"),
                                          static_cast<unsigned short>(port)};
  first.connect(at);
  second.connect(at);
  third.connect(at);
  EXPECT_TRUE(receiver.errLineWith("already 2 connections")) << receiver.log();
  EXPECT_TRUE(receiver.errLineWith("no TLS handshake within 1 s")) << receiver.log();
  first.close();
  second.close();
  third.close();

  // A slot is free again once a handshake ran out.
  CarClient quiet = goodCar();
  // Once connected it sends nothing, so the idle limit of 1 s ends it.
  ASSERT_EQ(quiet.connect(port), "");
  EXPECT_TRUE(receiver.outLineWith(R"("reason":"idle")")) << receiver.log();

  CarClient big = goodCar();
  ASSERT_EQ(big.connect(port), "");
  // The payload of 2000 bytes alone exceeds the limit of 1024. The result of `send` is not
  // checked, because the receiver may close while the frame is still being written.
  big.send(envelope("tx-big", "V", std::string(2000, 'x')));
  EXPECT_EQ(big.read(), std::nullopt);
  EXPECT_TRUE(receiver.outLineWith(R"("reason":"too big")")) << receiver.log();
}

// A new connection from the car replaces the old one.
TEST_F(ReceiverTest, ANewConnectionReplacesTheOld) {
  ReceiverProcess receiver(args());
  const int port = receiver.port();
  CarClient old = goodCar();
  ASSERT_EQ(old.connect(port), "");
  // Waiting for this line settles which of the two connections is the older.
  ASSERT_TRUE(receiver.outLineWith("\"connected\""));
  CarClient fresh = goodCar();
  ASSERT_EQ(fresh.connect(port), "");
  EXPECT_EQ(old.read(), std::nullopt);
  EXPECT_TRUE(receiver.outLineWith(R"("reason":"replaced")")) << receiver.log();
  ASSERT_TRUE(fresh.send(envelope("tx-9", "V", vehicleRecord(1734567899))));
  EXPECT_EQ(fresh.read(), stream::ackFrame("tx-9", "V"));
}

// A car that offers the session of its last connection gets a full handshake, and in.
TEST_F(ReceiverTest, AReconnectIsVerifiedAgain) {
  ReceiverProcess receiver(args());
  const int port = receiver.port();
  SSL_SESSION* session = nullptr;
  {
    CarClient first = goodCar();
    ASSERT_EQ(first.connect(port), "");
    ASSERT_TRUE(first.send(envelope("tx-1", "V", vehicleRecord(1734567890))));
    ASSERT_TRUE(first.read());  // session tickets, were there any, came before the ack
    // This takes a reference of its own, so the session outlives `first`. It is released below,
    // once `second` holds its own.
    session = SSL_get1_session(first.ws().next_layer().native_handle());
    first.ws().close(boost::beast::websocket::close_code::normal);
  }
  // The first connection must be over before the second begins, or the second would replace it.
  ASSERT_TRUE(receiver.outLineWith(R"("reason":"closed")")) << receiver.log();
  CarClient second = goodCar();
  // The session is offered in the first handshake message, so it has to be set before `connect`.
  SSL_set_session(second.ws().next_layer().native_handle(), session);
  SSL_SESSION_free(session);
  ASSERT_EQ(second.connect(port), "") << receiver.log();
  // Zero means that the offered session was not resumed, so the car had to present its certificate
  // again.
  EXPECT_EQ(SSL_session_reused(second.ws().next_layer().native_handle()), 0);
  ASSERT_TRUE(second.send(envelope("tx-2", "V", vehicleRecord(1734567891))));
  EXPECT_EQ(second.read(), stream::ackFrame("tx-2", "V"));
}

// The service's end: standard input closed, or SIGTERM, ends the receiver with status 0.
TEST_F(ReceiverTest, EndsWithTheService) {
  {
    ReceiverProcess receiver(args());
    ASSERT_GT(receiver.port(), 0);
    receiver.closeStdin();
    EXPECT_EQ(receiver.exitStatus(), 0);
  }
  ReceiverProcess receiver(args());
  ASSERT_GT(receiver.port(), 0);
  // A receiver that the signal killed, instead of ending by itself, would give -1 here.
  receiver.signal(SIGTERM);
  EXPECT_EQ(receiver.exitStatus(), 0);
}

// Settings it cannot use: one line on standard error, status 2.
TEST_F(ReceiverTest, UnusableSettingsEndWithStatus2) {
  // The same name and the same CA but a new key, so the key file is sound in itself and fails only
  // beside `server.pem`.
  const Issued other = issue({.cn = "localhost"}, KeyKind::EcP256, serverCa);
  writeFile(*dir / "other.key", pem(other.key.get()));
  // Holds its port until the test ends, so the case that listens on `busy` finds it taken.
  ReceiverProcess holder(args());
  const std::string busy = "127.0.0.1:" + std::to_string(holder.port());
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // Replaces the value that follows `name` in a copy of the list; a name that is not in the list
  // changes nothing.
  const auto with = [](std::vector<std::string> a, const std::string& name, const std::string& value) {
    for (std::size_t i = 0; i + 1 < a.size(); ++i) {
      if (a[i] == name) a[i + 1] = value;
    }
    return a;
  };
  // The first case gives nothing but the address, and `--cert` is the option reported. For
  // `--car-ca` the file exists and is PEM, but holds a key instead of certificates.
  const std::vector<Case> cases = {
      {{"--listen", "127.0.0.1:0"}, "--cert is missing"},
      {with(args(), "--vin", "5YJ3"), "--vin is not a VIN"},
      {with(args(), "--listen", "127.0.0.1"), "--listen is not HOST:PORT"},
      {with(args(), "--cert", (*dir / "missing.pem").string()), "the certificate"},
      {with(args(), "--key", (*dir / "other.key").string()), "cannot be used with the certificate"},
      {with(args(), "--car-ca", (*dir / "server.key").string()), "the car CA"},
      {with(args(), "--listen", busy), "cannot listen on 127.0.0.1:"},
      {args({"--idle-seconds", "0"}), "--idle-seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    ReceiverProcess receiver(c.args);
    // This has to come first: it collects the output while waiting for the end, and `errLines()`
    // and `outLines()` only return what was collected.
    EXPECT_EQ(receiver.exitStatus(), 2);
    ASSERT_EQ(receiver.errLines().size(), 1u) << receiver.log();
    EXPECT_NE(receiver.errLines()[0].find(c.says), std::string::npos) << receiver.log();
    EXPECT_TRUE(receiver.outLines().empty());
  }
}

}  // namespace
}  // namespace carwatch::testing
