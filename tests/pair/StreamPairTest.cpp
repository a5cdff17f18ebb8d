// The service and the real receiver together: the monitor starts carwatch-stream as it does in
// production, a car connects over mutual TLS and streams, and the watchers tell the drive from
// its records without a vehicle-data read.

#include "support/MonitorFakes.h"

#include <filesystem>
#include <fstream>

#include "integration/stream/ReceiverProcess.h"
#include "stream/Decoder.h"
#include "support/StreamFrames.h"
#include "support/TestPki.h"
#include "vehicle/Road.h"

namespace carwatch::test {
namespace {

namespace fs = std::filesystem;
using carwatch::testing::CarClient;
using carwatch::testing::CertSpec;
using carwatch::testing::Issued;
using carwatch::testing::KeyKind;
using carwatch::testing::issue;
using carwatch::testing::pem;
namespace vd = telemetry::vehicle_data;

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A record as the car sends it: created at `seconds`, in gear or parked and locked.
std::string record(std::int64_t seconds, bool driving, bool resend = false) {
  vd::Payload p;
  p.mutable_created_at()->set_seconds(seconds);
  p.set_is_resend(resend);
  auto* gear = carwatch::testing::datum(p, vd::Gear)->mutable_value();
  gear->set_shift_state_value(driving ? vd::ShiftStateD : vd::ShiftStateP);
  carwatch::testing::datum(p, vd::VehicleSpeed)->mutable_value()->set_int_value(driving ? 31 : 0);
  carwatch::testing::datum(p, vd::BatteryLevel)->mutable_value()->set_string_value("70.4");
  carwatch::testing::datum(p, vd::Locked)->mutable_value()->set_boolean_value(!driving);
  return p.SerializeAsString();
}

class StreamPairTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    dir = fs::temp_directory_path() / ("carwatch-pair-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const Issued serverCa = issue({.cn = "pair server CA", .ca = true}, KeyKind::EcP256, nullptr);
    const Issued server = issue({.cn = "localhost", .dnsNames = {"DNS:localhost", "IP:127.0.0.1"}},
                                KeyKind::EcP256, &serverCa);
    writeFile(dir / "server.pem", pem(server.cert.get()) + pem(serverCa.cert.get()));
    writeFile(dir / "server.key", pem(server.key.get()));
    const Issued root =
        issue({.cn = "Tesla Product Root CA", .units = {"PKI"}, .ca = true}, KeyKind::EcP256, nullptr);
    const Issued issuing =
        issue({.cn = "Tesla Motors Product Issuing CA", .units = {"Motors", "PKI"},
               .organisation = "Tesla Inc.", .ca = true, .policies = "1.3.6.1.4.1.49279.2.3.2"},
              KeyKind::EcP256, &root);
    writeFile(dir / "car-ca.pem", pem(root.cert.get()) + pem(issuing.cert.get()));
    const Issued leaf = issue({.cn = FakeTeslaApi::vin,
                               .extendedKeyUsage = "clientAuth,1.3.6.1.4.1.49279.2.5.1"},
                              KeyKind::EcP256, &issuing);
    carCert = pem(leaf.cert.get()) + pem(issuing.cert.get());
    carKey = pem(leaf.key.get());
    serverCaPem = pem(serverCa.cert.get());
  }
  void TearDown() override {
    service->stopStream();
    MonitorTest::TearDown();
    fs::remove_all(dir);
  }
  // Runs the service's loop, in real time for the receiver's sake, until `done`.
  template <class Done>
  bool pump(Done done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io->restart();
      io->run_one_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  std::optional<int> listeningPort() const {
    const std::string said = "stream: listening on port ";
    for (const auto& l : logLines)
      if (l.starts_with(said)) return std::stoi(l.substr(said.size()));
    return std::nullopt;
  }

  fs::path dir;
  std::string carCert, carKey, serverCaPem;
};

}  // namespace

TEST_F(StreamPairTest, ACarStreamsADriveToTheService) {
  useRoad(fleetRoad("client-id"));
  StreamAccess stream;
  stream.receiverPath = CARWATCH_STREAM_EXE;
  stream.listen = "127.0.0.1:0";
  stream.certFile = (dir / "server.pem").string();
  stream.keyFile = (dir / "server.key").string();
  stream.carCaFile = (dir / "car-ca.pem").string();
  service->useStream(stream);
  api->stateFallback = "online";
  run(service->start());
  advance(1min, 1s);
  ASSERT_TRUE(pump([&] { return listeningPort().has_value(); }));

  CarClient car(carCert, carKey, serverCaPem);
  ASSERT_EQ(car.connect(*listeningPort()), "");
  ASSERT_TRUE(car.send(carwatch::testing::envelope("tx-1", "V", record(1734567890, true))));
  EXPECT_EQ(car.read(), stream::ackFrame("tx-1", "V"));
  ASSERT_TRUE(pump([&] { return tele->sent.size() >= 2; }));
  ASSERT_TRUE(car.send(carwatch::testing::envelope("tx-2", "V", record(1734567950, false))));
  EXPECT_EQ(car.read(), stream::ackFrame("tx-2", "V"));
  ASSERT_TRUE(pump([&] { return tele->sent.size() >= 3; }));
  // The ack was lost on its way: the car sends the record again, which is not told twice.
  ASSERT_TRUE(car.send(carwatch::testing::envelope("tx-3", "V", record(1734567950, false, true))));
  EXPECT_EQ(car.read(), stream::ackFrame("tx-3", "V"));
  // A second for anything more to come (nothing may).
  pump([&] { return false; }, 1s);
  EXPECT_EQ(tele->sent,
            (std::vector<std::string>{"online 딥슬립 상태에서 깨어났습니다.",
                                      "운행이 시작 되었습니다.\r\n현재 배터리는 70% 입니다.",
                                      "운행이 종료 되었습니다.\r\n현재 배터리는 70% 입니다."}));
  EXPECT_EQ(api->statusRequests, 0);
  EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](const std::string& l) {
    return l.starts_with("stream: the car connected from 127.0.0.1:");
  }));
}

}  // namespace carwatch::test
