#pragma once
// What the benchmark programs measure about themselves: CPU time (getrusage RUSAGE_SELF),
// resident memory (VmRSS and VmHWM from /proc/self/status), heap in use (mallinfo2), and how
// often a file was opened (inotify), plus the small command-line and JSON plumbing they share.
// Header-only, so the bare libcurl program needs nothing of carwatch.

#include <fcntl.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// User and system CPU time of this process so far, in seconds.
struct Cpu {
  double user = 0;
  double sys = 0;
  double total() const { return user + sys; }
};

inline Cpu cpuNow() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {secs(u.ru_utime), secs(u.ru_stime)};
}

// Resident set now and at its peak, in KiB.
struct Memory {
  long rssKiB = -1;
  long hwmKiB = -1;
};

inline Memory memoryNow() {
  Memory m;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "VmRSS:", 6) == 0) m.rssKiB = std::strtol(line + 6, nullptr, 10);
      if (std::strncmp(line, "VmHWM:", 6) == 0) m.hwmKiB = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(f);
  }
  return m;
}

// Bytes the allocator has handed out and not had back (small and mmapped blocks).
inline long long heapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<long long>(mi.uordblks) + static_cast<long long>(mi.hblkhd);
}

// Counts the opens of one file by anybody (this process or another) from now on. inotify merges
// an event into an identical one that has not been read yet, so what is counted is the number of
// drain() intervals in which the file was opened: drain after each request to count the requests
// that opened it.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path) {
    if (path.empty()) return;
    _fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_fd >= 0 && inotify_add_watch(_fd, path.c_str(), IN_OPEN) < 0) {
      close(_fd);
      _fd = -1;
    }
  }
  ~OpenCounter() {
    if (_fd >= 0) close(_fd);
  }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  bool watching() const { return _fd >= 0; }

  // Reads the events queued so far; call it often enough that the kernel's queue cannot fill.
  void drain() {
    if (_fd < 0) return;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = read(_fd, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->mask & IN_Q_OVERFLOW) _overflowed = true;
        if (ev->mask & IN_OPEN) ++_opens;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  long opens() {
    drain();
    return _opens;
  }
  bool overflowed() const { return _overflowed; }

 private:
  int _fd = -1;
  long _opens = 0;
  bool _overflowed = false;
};

// --name value options; every option must be known.
class Args {
 public:
  Args(int argc, char** argv, int first, std::map<std::string, std::string> defaults)
      : _values(std::move(defaults)) {
    for (int i = first; i < argc; ++i) {
      std::string_view a = argv[i];
      if (!a.starts_with("--") || i + 1 >= argc || !_values.count(std::string(a.substr(2)))) {
        std::fprintf(stderr, "unknown or incomplete option: %s\nknown:", argv[i]);
        for (const auto& [k, v] : _values) std::fprintf(stderr, " --%s (%s)", k.c_str(), v.c_str());
        std::fprintf(stderr, "\n");
        std::exit(2);
      }
      _values[std::string(a.substr(2))] = argv[++i];
    }
  }
  const std::string& str(const std::string& name) const { return _values.at(name); }
  long num(const std::string& name) const { return std::strtol(str(name).c_str(), nullptr, 10); }

 private:
  std::map<std::string, std::string> _values;
};

// One flat JSON object, written in the order the fields were added.
class Report {
 public:
  void add(const std::string& key, const std::string& text) {
    std::string q = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') q += '\\';
      if (static_cast<unsigned char>(c) >= 0x20) q += c;
    }
    field(key, q + "\"");
  }
  void add(const std::string& key, const char* text) { add(key, std::string(text)); }
  void add(const std::string& key, double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.6g", v);
    field(key, b);
  }
  void add(const std::string& key, long long v) { field(key, std::to_string(v)); }
  void add(const std::string& key, long v) { field(key, std::to_string(v)); }
  void add(const std::string& key, int v) { field(key, std::to_string(v)); }
  void add(const std::string& key, bool v) { field(key, v ? "true" : "false"); }
  void add(const std::string& key, const std::vector<long>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    field(key, s + "]");
  }
  std::string json() const { return "{" + _body + "}"; }

 private:
  void field(const std::string& key, const std::string& value) {
    if (!_body.empty()) _body += ",";
    _body += "\"" + key + "\":" + value;
  }
  std::string _body;
};

// The measurement of a run of requests: call start() after the warm-up, sample() now and then
// (it also keeps the open counter drained), finish() after the last request.
class RequestRun {
 public:
  RequestRun(const std::string& caFile, long requests, long samples)
      : _ca(caFile), _requests(requests), _every(samples > 0 ? std::max(1L, requests / samples) : 0) {
    _startMemory = memoryNow();
  }

  OpenCounter& ca() { return _ca; }

  void startMeasuring() {
    _afterWarmup = memoryNow();
    _heapAfterWarmup = heapInUse();
    _opensBefore = _ca.opens();
    _cpu0 = cpuNow();
    _wall0 = std::chrono::steady_clock::now();
  }

  // After request number `done` (1-based) of the measured run. The open counter is drained
  // after every request: inotify merges an event into an identical one still unread, so
  // draining less often would count several requests' opens as one.
  void after(long done) {
    _ca.drain();
    if (_every > 0 && (done % _every == 0 || done == _requests)) {
      _samples.push_back(memoryNow().rssKiB);
      _heapSamples.push_back(static_cast<long>(heapInUse()));
    }
  }

  void finish(Report& r, long done, long failures) {
    const Cpu cpu = cpuNow();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - _wall0).count();
    const Memory end = memoryNow();
    const long long heapEnd = heapInUse();
    const long opensTotal = _ca.opens();
    const double n = done > 0 ? static_cast<double>(done) : 1.0;
    r.add("requests", done);
    r.add("failures", failures);
    r.add("cpu_ms_per_request", (cpu.total() - _cpu0.total()) * 1e3 / n);
    r.add("user_ms_per_request", (cpu.user - _cpu0.user) * 1e3 / n);
    r.add("sys_ms_per_request", (cpu.sys - _cpu0.sys) * 1e3 / n);
    r.add("wall_ms_per_request", wall * 1e3 / n);
    r.add("rss_kib_start", _startMemory.rssKiB);
    r.add("rss_kib_after_warmup", _afterWarmup.rssKiB);
    r.add("rss_kib_end", end.rssKiB);
    r.add("hwm_kib", end.hwmKiB);
    r.add("heap_bytes_after_warmup", _heapAfterWarmup);
    r.add("heap_bytes_end", heapEnd);
    // Taken after every requests/samples requests of the measured run, the last at its end.
    r.add("rss_samples_kib", _samples);
    r.add("heap_samples_bytes", _heapSamples);
    r.add("ca_watched", _ca.watching());
    // Whether the warm-up opened the bundle (merged events: 1 however often), and how many of
    // the measured requests opened it.
    r.add("ca_opened_in_warmup", _opensBefore);
    r.add("ca_opening_requests", opensTotal - _opensBefore);
    r.add("ca_opens_overflowed", _ca.overflowed());
  }

 private:
  OpenCounter _ca;
  long _requests;
  long _every;
  Memory _startMemory;
  Memory _afterWarmup;
  long long _heapAfterWarmup = 0;
  long _opensBefore = 0;
  Cpu _cpu0;
  std::chrono::steady_clock::time_point _wall0;
  std::vector<long> _samples;
  std::vector<long> _heapSamples;
};

}  // namespace bench
