// carwatch-stream's resident memory: idle after start, with the car connected, and after the car
// sent a day's worth of records (each acked). Prints one JSON object; scripts/bench-stream runs it.
//
//   bench_stream_memory [records]        (default 20000)

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstring>

#include "integration/stream/ReceiverProcess.h"
#include "support/StreamFrames.h"
#include "support/TestPki.h"

using namespace carwatch::testing;

namespace {

// A field of /proc/PID/status ("VmRSS:") or, with `file` "smaps_rollup", of the mapping totals
// ("Pss:", "Private_Dirty:"), in KiB.
long vmRss(int pid, const char* field, const char* file = "status") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 20000;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("carwatch-stream-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const Issued serverCa = issue({.cn = "bench server CA", .ca = true}, KeyKind::EcP256, nullptr);
  const Issued server = issue({.cn = "localhost", .dnsNames = {"DNS:localhost"}}, KeyKind::EcP256, &serverCa);
  const Issued root = issue({.cn = "Tesla Product Root CA", .ca = true}, KeyKind::EcP521, nullptr);
  const Issued issuing = issue({.cn = "Tesla Motors Product Issuing CA", .ca = true}, KeyKind::EcP256, &root);
  const Issued leaf = issue({.cn = "5YJ3E1EA7KF000001", .extendedKeyUsage = "clientAuth,1.3.6.1.4.1.49279.2.5.1"},
                            KeyKind::EcP256, &issuing);
  std::ofstream(dir / "server.pem") << pem(server.cert.get());
  std::ofstream(dir / "server.key") << pem(server.key.get());
  // The maker's bundle as the package installs it, plus the bench's own CA.
  std::ofstream(dir / "car-ca.pem") << pem(root.cert.get()) << pem(issuing.cert.get())
                                    << std::ifstream(CARWATCH_MAKER_CA).rdbuf();

  ReceiverProcess receiver({"--listen", "127.0.0.1:0", "--cert", (dir / "server.pem").string(),
                            "--key", (dir / "server.key").string(), "--car-ca",
                            (dir / "car-ca.pem").string(), "--vin", "5YJ3E1EA7KF000001"});
  const int port = receiver.port();
  const int pid = receiver.pid();
  const long idle = vmRss(pid, "VmRSS:");
  CarClient car(pem(leaf.cert.get()), pem(leaf.key.get()), pem(serverCa.cert.get()));
  if (!car.connect(port).empty()) return 1;
  receiver.outLineWith("\"connected\"");
  const long connected = vmRss(pid, "VmRSS:");
  for (int i = 0; i < records; ++i) {
    car.send(envelope("tx-" + std::to_string(i), "V", vehicleRecord(1734567890 + i, 50 + i % 40)));
    if (!car.read()) return 1;
    if (i % 256 == 0) receiver.outLineWith("\"created_at_ms\":" + std::to_string((1734567890LL + i) * 1000));
  }
  receiver.outLineWith("\"created_at_ms\":" + std::to_string((1734567890LL + records - 1) * 1000));
  const long after = vmRss(pid, "VmRSS:");
  const long peak = vmRss(pid, "VmHWM:");
  // What the process holds of its own: its anonymous memory and the pages no other process maps
  // (the shared libraries' pages are counted in VmRSS whoever else uses them).
  const long anon = vmRss(pid, "RssAnon:");
  const long pss = vmRss(pid, "Pss:", "smaps_rollup");
  const long own = vmRss(pid, "Private_Clean:", "smaps_rollup") + vmRss(pid, "Private_Dirty:", "smaps_rollup");
  std::printf("{\"records\":%d,\"vmrss_idle_kib\":%ld,\"vmrss_connected_kib\":%ld,"
              "\"vmrss_after_kib\":%ld,\"vmhwm_kib\":%ld,\"rss_anon_after_kib\":%ld,"
              "\"pss_after_kib\":%ld,\"private_after_kib\":%ld}\n",
              records, idle, connected, after, peak, anon, pss, own);
  fs::remove_all(dir);
  return 0;
}
