#include "integration/FakeServer.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace carwatch::fakes {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("fake server: " + what); }

std::string errnoText(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

pid_t spawn(const std::vector<std::string>& args, int stdinFd, int stdoutFd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

// Reaps `pid`, killing it if it has not gone within a few seconds of being asked to.
void reap(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    const timespec pause{0, 10'000'000};
    nanosleep(&pause, nullptr);
  }
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

struct CertDir {
  CertDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/carwatch-certs-XXXXXX";
    if (!mkdtemp(templ.data())) fail(errnoText("mkdtemp"));
    path = templ;
    const pid_t pid = spawn({"/bin/sh", CARWATCH_GEN_CERTS, path}, -1, -1);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) fail(errnoText("waitpid"));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("making the test certificates failed");
  }
  ~CertDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

const std::string& FakeServer::certDir() {
  static const CertDir dir;
  return dir.path;
}

std::string FakeServer::caFile() { return certDir() + "/ca.pem"; }

std::string FakeServer::untrustedCaFile() { return certDir() + "/untrusted-ca.pem"; }

FakeServer::FakeServer() {
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curlReady) fail("curl_global_init failed");
  const std::string& certs = certDir();

  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) fail(errnoText("pipe2"));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    fail(errnoText("pipe2"));
  }
  try {
    _pid = spawn({CARWATCH_PYTHON, CARWATCH_FAKE_SERVER, "--certs", certs}, in[0], out[1]);
  } catch (...) {
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    throw;
  }
  close(in[0]);
  close(out[1]);
  _stdin = in[1];
  _stdout = out[0];

  // The first line of its output names the ports.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{_stdout, POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      stop();
      fail("no ports line within 30 s");
    }
    char buf[512];
    const ssize_t n = read(_stdout, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stop();
      fail("exited before naming its ports (see its stderr above)");
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  try {
    _ports = nlohmann::json::parse(line.substr(0, line.find('\n')));
    for (const char* name : {"good", "wronghost", "untrusted", "control"})
      if (!_ports.contains(name)) fail(std::string("no port for ") + name);
  } catch (const std::exception& e) {
    stop();
    fail(std::string("bad ports line: ") + e.what());
  }
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::stop() {
  if (_stdin >= 0) close(_stdin);  // the server's cue to exit
  _stdin = -1;
  if (_pid > 0) reap(_pid);
  _pid = -1;
  if (_stdout >= 0) close(_stdout);
  _stdout = -1;
}

int FakeServer::port(std::string_view listener) const {
  const auto it = _ports.find(std::string(listener));
  if (it == _ports.end()) fail("no listener " + std::string(listener));
  return it->get<int>();
}

std::string FakeServer::url(std::string_view listener) const {
  if (listener == "control") fail("the control listener speaks plain HTTP");
  return "https://127.0.0.1:" + std::to_string(port(listener));
}

std::string FakeServer::control(const char* method, std::string_view path,
                                const std::string& body) const {
  const std::string target =
      "http://127.0.0.1:" + std::to_string(_ports.at("control").get<int>()) + std::string(path);
  CURL* e = curl_easy_init();
  if (!e) fail("curl_easy_init failed");
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (std::strcmp(method, "POST") == 0) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  }
  const CURLcode code = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  if (code != CURLE_OK) fail(std::string(method) + " " + std::string(path) + ": " +
                             curl_easy_strerror(code));
  if (status != 200)
    fail(std::string(method) + " " + std::string(path) + ": " + std::to_string(status) + " " +
         answer);
  return answer;
}

void FakeServer::script(std::string_view method, std::string_view path,
                        nlohmann::json responses) {
  if (!responses.is_array()) responses = nlohmann::json::array({std::move(responses)});
  const nlohmann::json body = {
      {"method", method}, {"path", path}, {"responses", std::move(responses)}};
  control("POST", "/script", body.dump());
}

nlohmann::json FakeServer::requests() const {
  return nlohmann::json::parse(control("GET", "/requests", {}));
}

void FakeServer::reset() { control("POST", "/reset", "{}"); }

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> recordedHeader(const nlohmann::json& request, std::string_view name) {
  for (const auto& h : request.at("headers")) {
    const auto& key = h.at(0).get_ref<const std::string&>();
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0)
      return h.at(1).get<std::string>();
  }
  return std::nullopt;
}

void FakeServerTest::SetUpTestSuite() {
  try {
    _server = std::make_unique<FakeServer>();
    _startError.clear();
  } catch (const std::exception& e) {
    _startError = e.what();
  }
}

void FakeServerTest::TearDownTestSuite() { _server.reset(); }

void FakeServerTest::SetUp() {
  ASSERT_TRUE(_server) << _startError;
  _server->reset();
}

}  // namespace carwatch::fakes
