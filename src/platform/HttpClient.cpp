#include "platform/HttpClient.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <strings.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <curl/curl.h>
#include <fcntl.h>

#include "platform/Log.h"

namespace carwatch {

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return {};
}

HttpClient::Options HttpClient::defaultOptions() {
  Options o;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) o.caFile = file;
#ifdef CARWATCH_BENCH_SWITCHES
  // Only the benchmarks' build reads this: it plays a day as carwatch spent it before sessions
  // were resumed and answers compressed, beside a day as it spends it now.
  if (std::getenv("CARWATCH_BENCH_AS_BEFORE")) o.resumeSessions = o.acceptGzip = false;
#endif
  return o;
}

namespace {

void initCurlOnce() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// "scheme://host:port" of `url`, read relative to `base` when given; "" when it does not parse.
std::string originOf(const char* base, std::string_view url = {}) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string origin;
  bool parsed = curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK;
  if (parsed && !url.empty())
    parsed = curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (parsed && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    origin = std::string(scheme) + "://" + host + ":" + port;
    for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return origin;
}

HttpResponse failure(std::string error) {
  HttpResponse r;
  r.error = std::move(error);
  return r;
}

// The multipart/form-data body of `parts`; curl copies every value and file, and the caller frees
// the result after the easy handle. A file name is reduced to letters, digits, '.', '-' and '_'
// (anything else becomes '_'): whatever a caller passes, it cannot end the header it sits in,
// start another, or name a path. Names and content types are the caller's own constants.
curl_mime* buildForm(CURL* easy, const std::vector<HttpPart>& parts) {
  curl_mime* form = curl_mime_init(easy);
  if (!form) return nullptr;
  for (const auto& p : parts) {
    std::string fileName = p.fileName;
    for (char& c : fileName)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
    curl_mimepart* part = curl_mime_addpart(form);
    if (!part || curl_mime_name(part, p.name.c_str()) != CURLE_OK ||
        curl_mime_data(part, p.data.data(), p.data.size()) != CURLE_OK ||
        (!fileName.empty() && curl_mime_filename(part, fileName.c_str()) != CURLE_OK) ||
        (!p.contentType.empty() && curl_mime_type(part, p.contentType.c_str()) != CURLE_OK)) {
      curl_mime_free(form);
      return nullptr;
    }
  }
  return form;
}

// What a start that cannot verify any certificate says, once. A minimal system without the trust
// store (libcurl only recommends ca-certificates) fails every request this way, for ever, and the
// curl error alone does not say which file it looked for.
std::string untrustedLine(std::string_view bundle, bool exists, std::string_view why) {
  const std::string named = bundle.empty() ? std::string("none (libcurl has no default)")
                                           : std::string(bundle);
  return "Error: no server's certificate could be verified with the CA bundle " + named +
         (bundle.empty() ? "" : exists ? "" : ", which does not exist") + " (" +
         std::string(why) +
         "); install the package ca-certificates, or set SSL_CERT_FILE to a CA bundle";
}

// The process's open sockets, by descriptor.
std::set<int> openSockets() {
  std::set<int> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code linkError;
    const auto target = std::filesystem::read_symlink(it->path(), linkError);
    if (!linkError && target.string().starts_with("socket:"))
      found.insert(std::atoi(it->path().filename().c_str()));
  }
  return found;
}

}  // namespace

class HttpClient::Impl {
 public:
  Impl(asio::any_io_executor ex, Options options)
      : _ex(std::move(ex)), _options(std::move(options)), _timer(_ex) {
    initCurlOnce();
    // libcurl's wake-up pair is made here, without close-on-exec, and no callback sees it.
    const std::set<int> before = openSockets();
    _multi = curl_multi_init();
    for (const int fd : openSockets())
      if (!before.count(fd)) closeOnExec(nullptr, fd, CURLSOCKTYPE_IPCXN);
    curl_multi_setopt(_multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curl_multi_setopt(_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(_multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
    curl_multi_setopt(_multi, CURLMOPT_TIMERDATA, this);
    // The TLS sessions (TLS 1.3 tickets) servers hand out, kept for the process; libcurl keeps
    // one per host and port, the latest. Everything runs on the loop's one thread, so the share
    // needs no lock callbacks.
    _share = curl_share_init();
    if (_share) curl_share_setopt(_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // A libcurl without zlib could not decode what it asked for (Debian's has it).
    _gzip = _options.acceptGzip &&
            (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_LIBZ) != 0;
  }

  ~Impl() {
    for (const auto& t : _transfers) {
      curl_multi_remove_handle(_multi, t->easy);
      t->release();
      // The awaiting coroutine holds the transfer and outlives us: it must still be resumed,
      // or it waits forever and keeps its loop from ever running out of work.
      t->response = failure("the client was shut down");
      t->finished = true;
      t->done.cancel();
    }
    _transfers.clear();
    curl_multi_cleanup(_multi);
    if (_share) curl_share_cleanup(_share);  // after every easy handle that used it
    _timer.cancel();
    for (auto& [fd, socket] : _sockets) socket->forget();
  }

  Task<HttpResponse> request(HttpRequest req);

 private:
  // One easy handle in flight. It lives in `_transfers` while curl has it and in the awaiting
  // coroutine's frame, so neither can leave the other with a dangling pointer.
  struct Transfer {
    explicit Transfer(const asio::any_io_executor& ex) : done(ex) {}
    ~Transfer() { release(); }
    void release() {
      if (easy) curl_easy_cleanup(easy);
      if (headerList) curl_slist_free_all(headerList);
      if (form) curl_mime_free(form);
      easy = nullptr;
      headerList = nullptr;
      form = nullptr;
    }
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    curl_mime* form = nullptr;  // a multipart POST body; curl reads it until the transfer ends
    std::string body;  // the POST body; curl reads it in place
    std::string path;  // kept out of error descriptions
    std::size_t maxBody = 0;
    bool overCap = false;
    std::string origin;  // scheme://host:port of the request, when redirects must stay there
    bool redirectRefused = false;
    bool finished = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    HttpResponse response;
    asio::steady_timer done;  // cancelled when the transfer finishes; the coroutine waits on it
  };

  // A socket curl asked us to watch. curl owns and closes the descriptor; we only wait on it.
  struct Socket {
    Socket(const asio::any_io_executor& ex, curl_socket_t fd) : fd(fd), desc(ex, fd) {}
    ~Socket() { forget(); }
    void forget() {
      if (!desc.is_open()) return;
      std::error_code ec;
      desc.cancel(ec);
      (void)desc.release();
    }
    curl_socket_t fd;
    asio::posix::stream_descriptor desc;
    int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
    bool readWaiting = false;
    bool writeWaiting = false;
  };

  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void* socketp) {
    static_cast<Impl*>(self)->watch(fd, what, static_cast<Socket*>(socketp));
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* self) {
    static_cast<Impl*>(self)->armTimer(timeoutMs);
    return 0;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const std::size_t len = size * n;
    if (t->response.body.size() + len > t->maxBody) {
      t->overCap = true;
      return 0;  // curl ends the transfer with a write error
    }
    t->response.body.append(data, len);
    return len;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const std::size_t len = size * n;
    const std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      t->response.headers.clear();  // a new answer in a redirect chain
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      if (!t->origin.empty() && leavesOrigin(*t, line.substr(0, colon), line.substr(colon + 1))) {
        t->redirectRefused = true;
        return 0;  // curl ends the transfer before it follows
      }
      t->response.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                       std::string(trimmed(line.substr(colon + 1))));
    }
    return len;
  }

  // A redirect's Location header that names another origin than the request's. Read while the
  // answer's headers arrive, before curl acts on them.
  static bool leavesOrigin(const Transfer& t, std::string_view name, std::string_view value) {
    if (name.size() != 8 || strncasecmp(name.data(), "Location", 8) != 0) return false;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 300 || status > 399) return false;
    const char* current = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current);
    return !current || originOf(current, trimmed(value)) != t.origin;
  }

  void watch(curl_socket_t fd, int what, Socket* known) {
    if (what == CURL_POLL_REMOVE) {
      // Forget the descriptor now, before curl closes it: once closed, its number may come
      // back at once for a new connection.
      if (const auto it = _sockets.find(fd); it != _sockets.end()) {
        it->second->forget();
        _sockets.erase(it);
      }
      return;
    }
    auto it = _sockets.find(fd);
    if (!known && it != _sockets.end()) {
      // curl no longer knows this entry: the number was closed and reused without a removal.
      it->second->forget();
      _sockets.erase(it);
      it = _sockets.end();
    }
    if (it == _sockets.end()) {
      it = _sockets.emplace(fd, std::make_shared<Socket>(_ex, fd)).first;
      curl_multi_assign(_multi, fd, it->second.get());
    }
    it->second->wanted = what;
    arm(it->second);
  }

  void arm(const std::shared_ptr<Socket>& s) {
    if ((s->wanted & CURL_POLL_IN) && !s->readWaiting) {
      s->readWaiting = true;
      s->desc.async_wait(asio::posix::descriptor_base::wait_read,
                         [this, w = std::weak_ptr<Socket>(s)](std::error_code ec) {
                           // A socket that is gone may have taken the client with it.
                           if (auto live = w.lock()) ready(live, ec, CURL_CSELECT_IN);
                         });
    }
    if ((s->wanted & CURL_POLL_OUT) && !s->writeWaiting) {
      s->writeWaiting = true;
      s->desc.async_wait(asio::posix::descriptor_base::wait_write,
                         [this, w = std::weak_ptr<Socket>(s)](std::error_code ec) {
                           if (auto live = w.lock()) ready(live, ec, CURL_CSELECT_OUT);
                         });
    }
  }

  void ready(const std::shared_ptr<Socket>& s, std::error_code ec, int event) {
    (event == CURL_CSELECT_IN ? s->readWaiting : s->writeWaiting) = false;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      event = CURL_CSELECT_ERR;
    }
    int running = 0;
    curl_multi_socket_action(_multi, s->fd, event, &running);
    collect();
    // Watch again only if curl still wants this socket and it is still the same one.
    const auto it = _sockets.find(s->fd);
    if (it != _sockets.end() && it->second == s) arm(s);
  }

  void armTimer(long timeoutMs) {
    if (timeoutMs < 0) {
      _timer.cancel();
      return;
    }
    // curl must not be re-entered from its own callback: the action runs from the loop.
    _timer.expires_after(std::chrono::milliseconds(timeoutMs));
    _timer.async_wait([this](std::error_code ec) {
      if (ec) return;
      int running = 0;
      curl_multi_socket_action(_multi, CURL_SOCKET_TIMEOUT, 0, &running);
      collect();
    });
  }

  // Hands every finished transfer back to its coroutine.
  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(_multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      const CURLcode code = msg->data.result;
      curl_multi_remove_handle(_multi, msg->easy_handle);
      finish(*raw, code);
      for (auto it = _transfers.begin(); it != _transfers.end(); ++it) {
        if (it->get() == raw) {
          _transfers.erase(it);
          break;
        }
      }
      if (++_finishedSinceTrim >= transfersPerTrim) {
        _finishedSinceTrim = 0;
        releaseFreePages();
      }
    }
  }

  // Each connection allocates and frees a few hundred kilobytes (handshake, record buffers) while
  // the long poll and other transfers hold memory of their own, so the heap's free space lies
  // scattered between live blocks. glibc gives back only the free space at the heap's top; the
  // rest stays resident, and the resident size follows the highest the heap has ever reached
  // rather than what is in use. Handing the free pages back every few dozen transfers keeps it
  // at what is in use, for well under a tenth of a millisecond a time.
  static void releaseFreePages() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
  }

  void noteTrust(Transfer& t, CURLcode code) {
    if (_answered || _untrustedTold) return;
    if (code == CURLE_OK) {
      _answered = true;
      return;
    }
    // Trust only: a certificate for another host name is the server's fault, not the store's.
    const bool untrusted =
        code == CURLE_SSL_CACERT_BADFILE ||
        (code == CURLE_PEER_FAILED_VERIFICATION &&
         std::string_view(t.errorBuffer).starts_with("SSL certificate problem"));
    if (!untrusted) return;
    _untrustedTold = true;
    std::string bundle = _options.caFile;
    if (bundle.empty()) {
      char* builtIn = nullptr;
      if (curl_easy_getinfo(t.easy, CURLINFO_CAINFO, &builtIn) == CURLE_OK && builtIn)
        bundle = builtIn;
    }
    std::error_code ec;
    log::line(untrustedLine(bundle, !bundle.empty() && std::filesystem::exists(bundle, ec),
                            t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(code)));
  }

  void finish(Transfer& t, CURLcode code) {
    noteTrust(t, code);
    if (code != CURLE_OK) {
      // Whatever arrived of a failed answer is not an answer.
      t.response.headers.clear();
      t.response.body.clear();
    }
    if (code == CURLE_OK) {
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.response.status);
    } else if (t.redirectRefused) {
      t.response.error = "redirected to another host; not followed";
    } else if (t.overCap || code == CURLE_FILESIZE_EXCEEDED) {
      t.response.error = "answer body larger than " + std::to_string(t.maxBody) + " bytes";
    } else {
      std::string text = curl_easy_strerror(code);
      if (t.errorBuffer[0]) text += std::string(": ") + t.errorBuffer;
      // Keep the request's path (it may carry a token) out of the description.
      if (t.path.size() > 1)
        for (auto p = text.find(t.path); p != std::string::npos; p = text.find(t.path, p))
          text.replace(p, t.path.size(), "<path>");
      t.response.error = std::move(text);
    }
    t.release();
    t.finished = true;
    t.done.cancel();
  }

  static int closeOnExec(void*, curl_socket_t fd, curlsocktype) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    return CURL_SOCKOPT_OK;
  }

  asio::any_io_executor _ex;
  Options _options;
  CURLM* _multi = nullptr;
  CURLSH* _share = nullptr;
  bool _gzip = false;
  asio::steady_timer _timer;  // curl's own time-outs run on real time
  std::map<curl_socket_t, std::shared_ptr<Socket>> _sockets;
  std::vector<std::shared_ptr<Transfer>> _transfers;
  // Until a first answer arrives, a certificate that cannot be verified is reported once.
  bool _answered = false;
  bool _untrustedTold = false;
  static constexpr int transfersPerTrim = 32;
  int _finishedSinceTrim = 0;

  friend class HttpClient;
};

Task<HttpResponse> HttpClient::Impl::request(HttpRequest req) {
  auto t = std::make_shared<Transfer>(_ex);
  t->maxBody = _options.maxBodyBytes;
  t->body = std::move(req.body);
  if (const auto scheme = req.url.find("://"); scheme != std::string::npos)
    if (const auto slash = req.url.find('/', scheme + 3); slash != std::string::npos)
      t->path = req.url.substr(slash);

  CURL* e = t->easy = curl_easy_init();
  if (!e) co_return failure("cannot create a transfer");
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // libcurl opens its sockets without close-on-exec; a helper program started meanwhile must
  // not inherit a live TLS connection.
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Impl::closeOnExec);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // The same-host rule is kept by the header callback: curl itself would follow anywhere,
  // holding back only the Authorization header.
  const bool follow = req.redirects == HttpRequest::Redirects::SameHost;
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(_options.maxRedirects));
  if (follow) {
    t->origin = originOf(req.url.c_str());
    if (t->origin.empty()) co_return failure("the URL does not parse");
  }
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // With no CA path, libcurl keeps the parsed bundle in the multi handle: loaded once per
  // process instead of once per request.
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  if (!_options.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, _options.caFile.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // Refuses early an answer whose announced length is over the cap. With gzip that length is
  // the compressed one; the decoded body is held to the cap as it arrives (onBody).
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->maxBody));
  if (_gzip) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  // A resumed session skips the certificate chain; a full handshake still verifies it, and a
  // ticket the server refuses just costs a full handshake.
  if (_share && _options.resumeSessions && req.resumeSession)
    curl_easy_setopt(e, CURLOPT_SHARE, _share);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());

  bool hasContentType = false;
  for (const auto& h : req.headers) {
    t->headerList = curl_slist_append(t->headerList, h.c_str());
    if (strncasecmp(h.c_str(), "Content-Type:", 13) == 0) hasContentType = true;
  }
  if (req.method == HttpRequest::Method::Post && !req.parts.empty()) {
    t->form = buildForm(e, req.parts);
    if (!t->form) co_return failure("cannot build the form");
    curl_easy_setopt(e, CURLOPT_MIMEPOST, t->form);
    t->headerList = curl_slist_append(t->headerList, "Expect:");
  } else if (req.method == HttpRequest::Method::Post) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.c_str());
    // A body without a stated type goes out without one (curl would claim a form).
    if (!hasContentType) t->headerList = curl_slist_append(t->headerList, "Content-Type:");
    t->headerList = curl_slist_append(t->headerList, "Expect:");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);

  t->done.expires_at(asio::steady_timer::time_point::max());
  if (const CURLMcode mc = curl_multi_add_handle(_multi, e); mc != CURLM_OK)
    co_return failure(std::string("cannot start a transfer: ") + curl_multi_strerror(mc));
  _transfers.push_back(t);

  while (!t->finished) {
    std::error_code ec;
    co_await t->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::move(t->response);
}

HttpClient::HttpClient(asio::any_io_executor ex, Options options)
    : _impl(std::make_unique<Impl>(std::move(ex), std::move(options))) {}

HttpClient::HttpClient() = default;

HttpClient::~HttpClient() = default;

Task<HttpResponse> HttpClient::request(HttpRequest request) {
  return _impl->request(std::move(request));
}

}  // namespace carwatch
