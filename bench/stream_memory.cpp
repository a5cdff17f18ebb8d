// carwatch-stream's resident memory: idle after start, with the car connected, and after the car
// sent a day's worth of records (each acked); where the resident pages lie (per mapped file, the
// heap, the stack); and the receiver's CPU time (user+sys) over the records. Prints one JSON
// object; scripts/bench-stream and scripts/bench run it.
//
//   bench_stream_memory [records]        (default 20000)

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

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

// The receiver's user+sys CPU time so far, in ms (/proc/PID/stat, clock ticks).
double cpuMs(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which stands in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 13) return -1;
  // utime and stime are the 14th and 15th fields of the line, the 12th and 13th after the name.
  return (std::stod(fields[11]) + std::stod(fields[12])) * 1000.0 / sysconf(_SC_CLK_TCK);
}

// Resident KiB per mapping name: a mapped file by its base name, else the kernel's name
// ("[heap]", "[stack]") or "[anonymous]"; largest first.
std::vector<std::pair<std::string, long>> residentByMapping(int pid) {
  std::map<std::string, long> by;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string name;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream in(line);
    std::string first;
    in >> first;
    if (first.empty()) continue;
    if (first.back() != ':') {  // a mapping's header: range perms offset dev inode [name]
      std::string perms, offset, dev, inode, path;
      in >> perms >> offset >> dev >> inode;
      std::getline(in >> std::ws, path);
      name = path.empty() ? "[anonymous]" : path.substr(path.rfind('/') + 1);
    } else if (first == "Rss:") {
      long kib = 0;
      in >> kib;
      by[name] += kib;
    }
  }
  std::vector<std::pair<std::string, long>> sorted(by.begin(), by.end());
  std::erase_if(sorted, [](const auto& entry) { return entry.second == 0; });
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return sorted;
}

// What is resident in a process now, as JSON fields with `prefix`: VmRSS, what it holds of its
// own (its anonymous memory, its proportional share, the pages no other process maps: the shared
// libraries' pages are counted in VmRSS whoever else uses them) and VmRSS per mapping.
std::string resident(int pid, const std::string& prefix) {
  std::string mappings;
  for (const auto& [mapping, kib] : residentByMapping(pid)) {
    mappings += (mappings.empty() ? "\"" : ",\"") + mapping + "\":" + std::to_string(kib);
  }
  const long own = vmRss(pid, "Private_Clean:", "smaps_rollup") + vmRss(pid, "Private_Dirty:", "smaps_rollup");
  return "\"" + prefix + "vmrss_kib\":" + std::to_string(vmRss(pid, "VmRSS:")) + ",\"" + prefix +
         "rss_anon_kib\":" + std::to_string(vmRss(pid, "RssAnon:")) + ",\"" + prefix +
         "pss_kib\":" + std::to_string(vmRss(pid, "Pss:", "smaps_rollup")) + ",\"" + prefix +
         "private_kib\":" + std::to_string(own) + ",\"" + prefix + "rss_by_mapping_kib\":{" +
         mappings + "}";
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
  const double cpuBefore = cpuMs(pid);
  for (int i = 0; i < records; ++i) {
    car.send(envelope("tx-" + std::to_string(i), "V", vehicleRecord(1734567890 + i, 50 + i % 40)));
    if (!car.read()) return 1;
    if (i % 256 == 0) receiver.outLineWith("\"created_at_ms\":" + std::to_string((1734567890LL + i) * 1000));
  }
  receiver.outLineWith("\"created_at_ms\":" + std::to_string((1734567890LL + records - 1) * 1000));
  const double cpu = cpuMs(pid) - cpuBefore;
  const long peak = vmRss(pid, "VmHWM:");
  const std::string after = resident(pid, "after_");
  // Each record carries this many signals (gear, speed, battery level).
  const int signalsPerRecord = 3;
  const double signals = static_cast<double>(records) * signalsPerRecord;

  // The floor, run and watched as the receiver is; it ends with its standard input.
  ReceiverProcess floor({(dir / "server.pem").string(), (dir / "server.key").string(), (dir / "car-ca.pem").string()},
                        CARWATCH_STREAM_FLOOR_EXE);
  if (!floor.outLineWith("ready")) return 1;
  std::printf("{\"records\":%d,\"signals_per_record\":%d,\"vmrss_idle_kib\":%ld,"
              "\"vmrss_connected_kib\":%ld,\"vmhwm_kib\":%ld,\"cpu_ms\":%.0f,"
              "\"cpu_ms_per_1000_signals\":%.3f,%s,%s}\n",
              records, signalsPerRecord, idle, connected, peak, cpu,
              signals > 0 ? cpu * 1000.0 / signals : 0.0, after.c_str(),
              resident(floor.pid(), "floor_").c_str());
  fs::remove_all(dir);
  return 0;
}
