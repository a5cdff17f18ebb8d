// The floor: the same HTTPS requests that carwatch makes, made by a bare libcurl program. Easy
// interface, one request after another, a fresh connection and a full TLS handshake each time,
// the CA bundle parsed once. Nothing but libcurl and the measurement helpers.
//
//   bench_floor owner-api|long-poll --url https://127.0.0.1:PORT --ca BUNDLE [options]
//
// --ca-mode cached   (default) one easy handle for the whole run: curl_easy_perform keeps the
//                    handle's own multi, where libcurl caches the parsed CA store (CAINFO set,
//                    CAPATH unset, CA_CACHE_TIMEOUT left at its default)
// --ca-mode reload   CA_CACHE_TIMEOUT 0: the bundle is read and parsed for every connection, to
//                    show what the cache saves
//
// TLS session resumption is off on both sides (CURLOPT_SSL_SESSIONID_CACHE 0 here, no tickets
// or session cache in bench_https_server), so each request pays the whole handshake, as each of
// carwatch's fresh easy handles does.
//
// Prints one JSON line of results (see measure.h).

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "measure.h"

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (std::string_view(argv[1]) != "owner-api" &&
                   std::string_view(argv[1]) != "long-poll")) {
    std::fprintf(stderr, "usage: %s owner-api|long-poll --url URL --ca BUNDLE [options]\n",
                 argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const bench::Args args(argc, argv, 2,
                         {{"url", ""},
                          {"ca", ""},
                          {"ca-mode", "cached"},
                          {"requests", "1000"},
                          {"warmup", "20"},
                          {"samples", "20"},
                          {"max-seconds", "1800"}});
  const std::string base = args.str("url");
  const std::string ca = args.str("ca");
  const std::string mode = args.str("ca-mode");
  if (!base.starts_with("https://127.0.0.1:") || ca.empty() ||
      (mode != "cached" && mode != "reload")) {
    std::fprintf(stderr, "need --url https://127.0.0.1:PORT, --ca BUNDLE, --ca-mode cached|reload\n");
    return 2;
  }
  const long requests = args.num("requests");
  const long warmup = args.num("warmup");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(args.num("max-seconds"));

  // The same requests as carwatch's TeslaApi::getVehicleData and TelegramBot::getUpdates.
  std::string url;
  curl_slist* headers = nullptr;
  if (kind == "owner-api") {
    url = base + "/api/1/products?orders=true";
    headers = curl_slist_append(headers,
                                "Authorization: Bearer bench-access-token-0123456789abcdef");
    headers = curl_slist_append(headers, "Accept: application/json");
  } else {
    url = base + "/bot123456:bench-bot-token/getUpdates?offset=0&limit=100&timeout=30"
                 "&allowed_updates=null";
  }

  bench::RequestRun run(ca, requests, args.num("samples"));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* e = curl_easy_init();
  std::string body;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  if (mode == "reload") curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30'000L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);

  long failures = 0;
  std::string firstError;
  const auto one = [&] {
    body.clear();
    const CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200 || body.empty()) {
      ++failures;
      if (firstError.empty())
        firstError = std::string(curl_easy_strerror(rc)) + " (status " + std::to_string(status) + ")";
    }
  };

  for (long i = 0; i < warmup; ++i) one();
  run.startMeasuring();
  long done = 0;
  while (done < requests && std::chrono::steady_clock::now() < deadline) {
    one();
    run.after(++done);
  }

  bench::Report r;
  r.add("client", "floor");
  r.add("kind", kind);
  r.add("ca_mode", mode);
  r.add("warmup", warmup);
  run.finish(r, done, failures);
  r.add("stopped_early", done < requests);
  if (!firstError.empty()) r.add("first_error", firstError);
  std::printf("%s\n", r.json().c_str());

  curl_easy_cleanup(e);
  curl_slist_free_all(headers);
  curl_global_cleanup();
  return failures == 0 && done == requests ? 0 : 1;
}
