/*
 * Drives HttpClient end to end against a local scripted TLS server and checks both sides of each
 * exchange. A test scripts the answer for a method and path, builds a request with get(), runs it
 * on the fixture's io_context through fetch() or a client of its own, then compares the
 * HttpResponse with what the server recorded. Scripts must be in place before the request is sent,
 * and the table tests reset the server per case so that the counts of recorded requests start from
 * zero. A client made by fetch() lives for one request, so tests about sessions, requests in
 * flight or once-only log lines hold one client across several. Expected failures go through
 * expectFailed(), which also looks for the token carried in the path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fcntl.h>
#include <nlohmann/json.hpp>

#include "integration/FakeServer.h"
#include "integration/Multipart.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"

using namespace carwatch;
using namespace carwatch::fakes;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Paths carry a token the way the bot API's do; it must never show up in an error.
constexpr const char* kSecret = "SECRET123456";
// Has to contain kSecret: expectFailed() searches the error for that text, and with a path that
// lacks it the search could find nothing to object to.
const std::string kBot = "/botSECRET123456";

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char holds for bytes above 0x7f where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A failure as callers see it: a description, no status, nothing of the path.
void expectFailed(const HttpResponse& r) {
  // ok() speaks of the transfer and not of the status, so a failure has to be told by the error
  // text, with the status left at 0. The search for the token only bites for requests whose path
  // starts with kBot; for paths such as "/check" it holds by itself.
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error.find(kSecret), std::string::npos) << r.error;
}

class HttpClientTest : public FakeServerTest {
 protected:
  // Options that accept certificates issued by the fake server's own CA. The cap on the body is 8
  // MiB unless a test passes a smaller one.
  static HttpClient::Options trusting(std::size_t maxBodyBytes = 8 * 1024 * 1024) {
    return {.caFile = FakeServer::caFile(), .maxBodyBytes = maxBodyBytes};
  }

  // Only builds the request and leaves the method at its default, which the server sees as GET.
  // The listener picks the port, and with it the certificate, that the client will meet.
  HttpRequest get(const std::string& path, std::string_view listener = "good") {
    HttpRequest request;
    request.url = server().url(listener) + path;
    return request;
  }

  // The client is a local that stays alive until runUntilDone has the answer. Being new for each
  // call, it carries no TLS session and no memory of earlier failures into the next fetch.
  HttpResponse fetch(HttpRequest request, HttpClient::Options options = trusting()) {
    HttpClient client(io.get_executor(), std::move(options));
    return runUntilDone(io, client.request(std::move(request)));
  }

  // Outlives the clients, which take its executor and are locals of a test or of fetch().
  asio::io_context io;
};

TEST_F(HttpClientTest, GoodAnswerArrivesWholeAndTheServerSeesTheRequestAsSent) {
  // The length is given because a string built from a plain literal would end at the embedded
  // zero. The JSON takes 11 bytes, then come the zero, 0xff, CR LF and the five of " tail", 20 in
  // all; the 21st is the literal's own closing zero, so the body also ends in one.
  const std::string payload("{\"ok\":true}\0\xff\r\n tail", 21);
  // The body goes as base64 because a script is JSON, whose strings are Unicode text, and a lone
  // 0xff is not valid UTF-8. The path is scripted without its query, yet it answers the request
  // that carries one.
  server().script("GET", kBot + "/getMe",
                  {{{"status", 200},
                    {"headers", {{"Content-Type", "application/json"}, {"X-Note", "a: b"}}},
                    {"body_b64", fakes::base64(payload)}}});

  HttpRequest request = get(kBot + "/getMe?offset=5&limit=1");
  request.headers = {"Authorization: Bearer tok-1", "X-Custom: one"};
  const HttpResponse r = fetch(std::move(request));

  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, payload);
  // Names are looked up without regard to case: the server sent "Content-Type" and "X-Note".
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("X-NOTE"), "a: b");  // only the first colon separates
  // An absent header reads as an empty string, so a caller cannot tell it from one sent empty.
  EXPECT_EQ(r.header("X-Absent"), "");

  const json seen = server().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], kBot + "/getMe?offset=5&limit=1");
  EXPECT_EQ(seen[0]["listener"], "good");
  EXPECT_EQ(seen[0]["body"], "");
  EXPECT_EQ(recordedHeader(seen[0], "Authorization"), "Bearer tok-1");
  EXPECT_EQ(recordedHeader(seen[0], "X-Custom"), "one");
}

TEST_F(HttpClientTest, ErrorStatusesAreAnswersNotFailures) {
  server().script("GET", "/busy", {{{"status", 503}, {"body", "try later"}}});

  const HttpResponse busy = fetch(get("/busy"));
  // ok() holds for a 503 as well, so callers must look at the status before they use the body.
  ASSERT_TRUE(busy.ok()) << busy.error;
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "try later");

  // The fake server answers an unscripted path with 404, so a mistyped path in a test shows up as
  // a wrong status and not as a failed transfer.
  const HttpResponse missing = fetch(get("/unscripted"));
  ASSERT_TRUE(missing.ok()) << missing.error;
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["error"], "not scripted");
}

TEST_F(HttpClientTest, PostSendsTheBodyAsIsWithOnlyTheStatedContentType) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    std::optional<std::string> contentType;  // as the server should see it
  };
  // The second and third cases catch libcurl's habit of labelling a post as
  // application/x-www-form-urlencoded when no type is set. The last is 2 MiB, large enough for
  // libcurl to announce the body with an Expect header unless told not to.
  const Case cases[] = {
      {"json with its type", R"({"chat_id":1})", {"Content-Type: application/json"},
       "application/json"},
      {"empty, no type", "", {}, std::nullopt},
      {"text without a type is not passed off as a form", "a=1&b=2", {}, std::nullopt},
      {"large: sent at once, no 100-continue round", std::string(2 * 1024 * 1024, 'x'),
       {"Content-Type: text/plain"}, "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset();
    server().script("POST", kBot + "/sendMessage", {{{"status", 200}, {"body", "{}"}}});

    HttpRequest request = get(kBot + "/sendMessage");
    request.method = HttpRequest::Method::Post;
    request.body = c.body;
    request.headers = c.headers;
    const HttpResponse r = fetch(std::move(request));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);

    const json seen = server().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "POST");
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 2 MiB.
    EXPECT_TRUE(seen[0]["body"] == c.body);
    // Both sides are optional: nullopt means that the header must be absent, which differs from
    // present but empty.
    EXPECT_EQ(recordedHeader(seen[0], "Content-Type"), c.contentType);
    // Holds for the empty body too, which must still announce a length of 0.
    EXPECT_EQ(recordedHeader(seen[0], "Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(recordedHeader(seen[0], "Expect"), std::nullopt);
    EXPECT_EQ(recordedHeader(seen[0], "Transfer-Encoding"), std::nullopt);
  }
}

// A form's parts arrive as given: values, a file's every byte (a line that looks like a boundary
// included), its type; a file name that could end its header or name a path is made harmless.
TEST_F(HttpClientTest, FormPostCarriesEveryPartIntact) {
  std::string bytes;
  // Covers each byte value once, zero included, so treating the data as text or as a C string
  // would change or shorten it.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += "\r\n--boundary\r\n\r\n";
  bytes += std::string(300 * 1024, 'p');  // larger than one TLS record, and than curl's buffer
  // The fields are the name, the data, the file name and the content type. An empty file name or
  // type means that the part is sent without it, which the checks below expect to read back as
  // nullopt.
  const std::vector<HttpPart> parts = {
      {"chat_id", "42", "", ""},
      {"caption", "최근 7일 배터리", "", ""},
      {"photo", bytes, "battery.png", "image/png"},
      {"document", "a,b\r\n1,2\r\n", "../x\"\r\nEvil: 1;.csv", "text/csv; charset=utf-8"},
      {"empty", "", "", ""},
  };
  server().script("POST", kBot + "/sendPhoto", {{{"status", 200}, {"body", "{}"}}});
  HttpRequest request = get(kBot + "/sendPhoto");
  request.method = HttpRequest::Method::Post;
  request.parts = parts;
  const HttpResponse r = fetch(std::move(request));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);

  const json seen = server().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(recordedHeader(seen[0], "Expect"), std::nullopt);
  const std::vector<FormPart> got = formParts(seen[0]);
  ASSERT_EQ(got.size(), parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(parts[i].name);
    EXPECT_EQ(got[i].name, parts[i].name);
    EXPECT_TRUE(got[i].data == parts[i].data) << got[i].data.size() << " bytes";
    EXPECT_EQ(got[i].contentType,
              parts[i].contentType.empty() ? std::nullopt : std::optional(parts[i].contentType));
  }
  EXPECT_EQ(got[0].fileName, std::nullopt);
  EXPECT_EQ(got[2].fileName, "battery.png");
  // Each harmful character becomes one underscore and the rest stays. In "../x", a quote, CR, LF,
  // "Evil: 1;.csv", the slash gives one, the quote and the line break give three after the x, the
  // colon and the space give two, and the semicolon gives one. The leading dots may stay, since
  // without a slash they name no directory.
  EXPECT_EQ(got[3].fileName, ".._x___Evil__1_.csv");
}

TEST_F(HttpClientTest, CertificatesThatDoNotProveTheHostAreRefused) {
  struct Case {
    const char* name;
    const char* listener;
    HttpClient::Options options;
  };
  const Case cases[] = {
      {"issued by a CA the client does not trust", "untrusted", trusting()},
      {"issued by the trusted CA for another host", "wronghost", trusting()},
      {"the test CA is not in the default bundle", "good", HttpClient::Options{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset();
    // A good answer waits behind the handshake, so a certificate accepted by mistake would end in
    // a 200 and fail the check, not pass as some other error.
    server().script("GET", kBot + "/getMe", {{{"status", 200}, {"body", "{}"}, {"repeat", true}}});
    expectFailed(fetch(get(kBot + "/getMe", c.listener), c.options));
    EXPECT_EQ(server().requests().size(), 0u) << "no request may cross a refused handshake";
  }

  // The refused certificate itself is sound: trusting its CA is all it takes.
  server().script("GET", "/check", {{{"status", 200}, {"body", "fine"}}});
  // Uses the same listener as the first case with only the CA file changed, which shows that the
  // refusal came from the trust decision and not from a broken listener.
  const HttpResponse r = fetch(get("/check", "untrusted"), {.caFile = FakeServer::untrustedCaFile()});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "fine");
}

// A machine without a trust store fails every request on its certificate: the first such failure
// before any answer says so in one line that names the bundle used; later ones add nothing, and
// once an answer has come a refused certificate is that request's failure alone.
TEST_F(HttpClientTest, AStartThatCanVerifyNoCertificateSaysSoOnceNamingTheBundle) {
  std::vector<std::string> lines;
  // The sink writes into a local vector, so the previous one must be put back before the test
  // returns. An ASSERT on the way would return early and leave the logger with a dangling
  // reference; the checks in between have to stay EXPECT.
  const log::Sink previous = log::setSink([&lines](std::string_view l) { lines.emplace_back(l); });
  const auto said = [&lines] {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("Error: no server's certificate could be verified");
    });
  };
  const std::string missing = "/nonexistent/carwatch-test/ca-certificates.crt";
  const std::string todo =
      "); install the package ca-certificates, or set SSL_CERT_FILE to a CA bundle";
  struct Case {
    const char* name;
    std::string caFile;
    std::string begins;
  };
  const Case cases[] = {
      {"the bundle is missing", missing,
       "Error: no server's certificate could be verified with the CA bundle " + missing +
           ", which does not exist ("},
      {"the bundle lacks the server's CA", FakeServer::untrustedCaFile(),
       "Error: no server's certificate could be verified with the CA bundle " +
           FakeServer::untrustedCaFile() + " (SSL certificate problem: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    // One client makes all three requests, since the line is said once per client: the second case
    // expects its own line although the first has already had one.
    HttpClient client(io.get_executor(), {.caFile = c.caFile});
    // "/check" needs no script here, because the handshake fails before a request can be sent.
    for (int i = 0; i < 3; ++i) expectFailed(runUntilDone(io, client.request(get("/check"))));
    EXPECT_EQ(said(), 1);
    const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("Error: no server's");
    });
    // Guards the dereference when no line was logged; the count above has then already reported
    // the failure.
    if (line != lines.end())
      EXPECT_TRUE(line->starts_with(c.begins) && line->ends_with(todo)) << *line;
  }

  // A certificate for another host is the server's fault, not the trust store's.
  lines.clear();
  {
    // This certificate does come from the trusted CA and only names another host, so the trust
    // store has proved itself and blaming it would mislead.
    HttpClient client(io.get_executor(), trusting());
    expectFailed(runUntilDone(io, client.request(get("/check", "wronghost"))));
  }
  EXPECT_EQ(said(), 0);

  lines.clear();
  server().script("GET", "/check", {{{"status", 200}, {"body", "fine"}}});
  HttpClient client(io.get_executor(), trusting());
  // The successful answer has to come first. It shows that the bundle works, and the refusal that
  // follows on the same client must then stay out of the log.
  EXPECT_TRUE(runUntilDone(io, client.request(get("/check"))).ok());
  expectFailed(runUntilDone(io, client.request(get("/check", "untrusted"))));
  EXPECT_EQ(said(), 0);
  log::setSink(previous);
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToFive) {
  enum class Form { Absolute, Relative, Mixed };
  struct Case {
    const char* name;
    int hops;
    Form form;
    bool arrives;
  };
  const Case cases[] = {
      {"five absolute", 5, Form::Absolute, true},
      {"five relative", 5, Form::Relative, true},
      {"six, one too many", 6, Form::Mixed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset();
    // The chain runs from hop 0 to hop c.hops, and each hop before the last redirects to the next
    // number.
    const auto hop = [](int i) { return kBot + "/hop" + std::to_string(i); };
    for (int i = 0; i < c.hops; ++i) {
      // In Mixed, even hops give a full URL and odd ones a sibling name. In Relative, hop 0 gives
      // the absolute path of hop 1, and hop 1 gives just "hop2", which resolves against the
      // directory of the current path and so keeps the kBot prefix.
      const bool absolute = c.form == Form::Absolute || (c.form == Form::Mixed && i % 2 == 0);
      // Relative forms alternate between an absolute path and a sibling of the current path.
      const std::string location = absolute  ? server().url() + hop(i + 1)
                                   : i % 2 == 0 ? hop(i + 1)
                                                : "hop" + std::to_string(i + 1);
      server().script("GET", hop(i),
                      {{{"status", i % 2 == 0 ? 302 : 301},
                        {"headers", {{"Location", location}, {"X-Hop", std::to_string(i)}}},
                        {"body", "moved"}}});
    }
    // The end of the chain is scripted in the six-hop case as well, so that only the client's
    // limit can keep it from arriving.
    server().script("GET", hop(c.hops),
                    {{{"status", 200}, {"headers", {{"X-Final", "yes"}}}, {"body", "arrived"}}});

    const HttpResponse r = fetch(get(hop(0)));
    const json seen = server().requests();
    if (c.arrives) {
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "arrived");
      EXPECT_EQ(r.header("X-Final"), "yes");
      EXPECT_EQ(r.header("X-Hop"), "") << "headers are the final answer's only";
      // Five redirects make six requests, and the loop below checks that each relative Location
      // was resolved to the intended path.
      ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.hops + 1));
      for (int i = 0; i <= c.hops; ++i) EXPECT_EQ(seen[i]["path"], hop(i));
    } else {
      expectFailed(r);
      // Hops 0 to 5 are asked for; the redirect that hop 5 returns would be the sixth and is not
      // followed.
      EXPECT_EQ(seen.size(), 6u) << "the first request and five redirects, no more";
    }
  }
}

// A redirect to another scheme, host or port ends the request before anything is sent there;
// one that follows none hands the 3xx back.
TEST_F(HttpClientTest, RedirectsStayOnTheirOwnHost) {
  const std::string port = std::to_string(server().port("good"));
  const struct {
    const char* name;
    std::string location;
    HttpRequest::Redirects policy;
    long status;  // 0: the request fails
  } cases[] = {
      {"same host", "https://127.0.0.1:" + port + "/there", HttpRequest::Redirects::SameHost, 200},
      {"relative", "/there", HttpRequest::Redirects::SameHost, 200},
      {"another host name", "https://localhost:" + port + "/there",
       HttpRequest::Redirects::SameHost, 0},
      {"another port", server().url("wronghost") + "/there", HttpRequest::Redirects::SameHost, 0},
      {"scheme-relative elsewhere", "//localhost:" + port + "/there",
       HttpRequest::Redirects::SameHost, 0},
      {"none followed", "/there", HttpRequest::Redirects::None, 308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset();
    // A 308 keeps the method and the body, so following it sends the posted body again. This is
    // why the target matters, and why "/there" is scripted for POST only: a client that switched
    // to GET would get a 404.
    server().script("POST", "/here", {{{"status", 308}, {"headers", {{"Location", c.location}}}}});
    server().script("POST", "/there", {{{"status", 200}, {"body", "arrived"}}});
    HttpRequest request = get("/here");
    request.method = HttpRequest::Method::Post;
    request.body = "refresh_token=secret";
    request.redirects = c.policy;
    const HttpResponse r = fetch(request);
    const json seen = server().requests();
    if (c.status == 0) {
      expectFailed(r);
      EXPECT_EQ(r.error, "redirected to another host; not followed");
      EXPECT_EQ(seen.size(), 1u);
    } else {
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.status, c.status);
      // A 200 takes the original request and the followed one; the 308 handed back under
      // Redirects::None takes only the first.
      EXPECT_EQ(seen.size(), c.status == 200 ? 2u : 1u);
    }
  }
}

TEST_F(HttpClientTest, PlainHttpIsRefusedEvenThroughARedirect) {
  // The control listener is a working plain-HTTP server: only the client's refusal keeps it out.
  const std::string plain = "http://127.0.0.1:" + std::to_string(server().port("control"));
  HttpRequest direct;
  direct.url = plain + "/requests";
  // The address works, so the failure can only come from the client's rule on schemes.
  expectFailed(fetch(direct));

  // The second way in: the first request is proper HTTPS and the server then points to plain HTTP.
  // The rule has to cover redirect targets as well as the URL given by the caller.
  server().script("GET", kBot + "/getMe",
                  {{{"status", 302}, {"headers", {{"Location", plain + "/requests"}}}}});
  expectFailed(fetch(get(kBot + "/getMe")));
  EXPECT_EQ(server().requests().size(), 1u);
}

TEST_F(HttpClientTest, StalledServerRunsIntoTheTimeLimit) {
  server().script("GET", kBot + "/getUpdates", {{{"status", 200}, {"body", "late"}, {"delay", 5}}});
  HttpRequest request = get(kBot + "/getUpdates");
  // Well below the scripted delay of 5 s, so the limit must strike while the client is waiting for
  // the answer.
  request.timeout = 1s;
  const HttpResponse r = fetch(std::move(request));
  expectFailed(r);
  // Matches loosely and in lower case, so that either "Timeout" or "timed out" will do.
  EXPECT_NE(lower(r.error).find("time"), std::string::npos) << r.error;
  EXPECT_EQ(server().requests().size(), 1u) << "the request did reach the server";
}

TEST_F(HttpClientTest, BodyOverTheCapIsRefused) {
  constexpr std::size_t kCap = 1024;
  struct Case {
    std::size_t size;  // decoded
    bool chunked;      // no Content-Length: the cap must hold while the body streams in
    bool gzip;         // the cap is on the decoded body, not on the few bytes that carry it
    bool fits;
  };
  // The cap is inclusive: 1024 bytes fit and 1025 do not. The compressed case of 102400 equal
  // bytes travels in far fewer than 1024, so a cap counted on the wire would let it through.
  const Case cases[] = {
      {kCap, false, false, true}, {kCap + 1, false, false, false},
      {kCap, true, false, true},  {kCap + 1, true, false, false}, {100 * kCap, true, false, false},
      {kCap, false, true, true},  {kCap + 1, false, true, false}, {100 * kCap, false, true, false},
      {100 * kCap, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " with length") +
                 (c.gzip ? " gzip" : ""));
    server().reset();
    const std::string body(c.size, 'b');
    server().script("GET", kBot + "/big",
                    {{{"status", 200}, {"body", body}, {"chunked", c.chunked}, {"gzip", c.gzip}}});
    const HttpResponse r = fetch(get(kBot + "/big"), trusting(kCap));
    if (c.fits) {
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.body, body);
    } else {
      expectFailed(r);
      // The message is the same whether the excess was announced by a length or found while
      // streaming or decoding.
      EXPECT_NE(r.error.find("larger than 1024 bytes"), std::string::npos) << r.error;
    }
  }
}

TEST_F(HttpClientTest, ConnectionCutMidAnswerIsAFailure) {
  // The number is how many of the 1000 body bytes are sent before the connection closes. At 999 a
  // single byte is missing, and even that must not pass as a whole answer.
  for (const int sent : {0, 100, 999}) {
    SCOPED_TRACE(sent);
    server().reset();
    server().script("GET", kBot + "/getUpdates",
                    {{{"status", 200}, {"body", std::string(1000, 'c')}, {"cut", sent}}});
    expectFailed(fetch(get(kBot + "/getUpdates")));
  }
}

TEST_F(HttpClientTest, RequestsInFlightTogetherDoNotWaitForEachOther) {
  server().script("GET", "/slow", {{{"status", 200}, {"body", "slow"}, {"delay", 1}}});
  server().script("GET", "/fast", {{{"status", 200}, {"body", "fast"}}});
  HttpClient client(io.get_executor(), trusting());

  std::vector<std::string> finished;
  // The slow request starts first and is held for a second, so "fast" can only finish ahead of it
  // if the two really overlap.
  for (const char* path : {"/slow", "/fast"}) {
    asio::co_spawn(io, client.request(get(path)),
                   [&finished](std::exception_ptr e, HttpResponse r) {
                     finished.push_back(e ? "exception" : r.ok() ? r.body : r.error);
                   });
  }
  // run_for returns as soon as the loop has no work left, so 30 s is an upper bound and not the
  // usual duration.
  io.run_for(30s);
  EXPECT_EQ(finished, (std::vector<std::string>{"fast", "slow"}));
  // A loop that ran out of work is stopped, while one that merely reached the time limit is not. A
  // timer or socket watch left behind by the client would show here.
  EXPECT_TRUE(io.stopped()) << "the client must leave no work behind once idle";
}

// The client's connections are close-on-exec: a helper program started while a request is in
// flight (the long poll is, nearly always) must not inherit a live TLS connection.
TEST_F(HttpClientTest, ConnectionsAreCloseOnExec) {
  server().script("GET", "/slow", {{{"status", 200}, {"body", "slow"}, {"delay", 2}}});
  HttpClient client(io.get_executor(), trusting());
  bool done = false;
  asio::co_spawn(io, client.request(get("/slow")), [&done](std::exception_ptr, HttpResponse) {
    done = true;
  });
  // The sockets of this process, each with whether it is close-on-exec.
  const auto sockets = [] {
    std::vector<std::pair<int, bool>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      // With an error code, a descriptor that vanishes between listing and reading its link is
      // skipped and does not throw.
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(entry.path(), ec);
      if (ec || !target.string().starts_with("socket:")) continue;
      const int fd = std::stoi(entry.path().filename().string());
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) found.emplace_back(fd, (flags & FD_CLOEXEC) != 0);
    }
    return found;
  };
  // The client's own (libcurl's wake-up pair), then the request's connection too.
  const std::size_t before = sockets().size();
  std::vector<std::pair<int, bool>> seen;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done && seen.size() <= before && std::chrono::steady_clock::now() < deadline) {
    // Runs at most one handler per turn and then looks again, so the connection is caught while it
    // is open. Letting the loop run freely could finish the request between two looks.
    io.run_one_for(20ms);
    seen = sockets();
  }
  ASSERT_GT(seen.size(), before) << "no connection seen while the request was in flight";
  for (const auto& [fd, closeOnExec] : seen) EXPECT_TRUE(closeOnExec) << "socket " << fd;
  // Lets the request finish while the client and the flag its handler writes to are still alive.
  io.run_for(30s);
  EXPECT_TRUE(done);
}

TEST_F(HttpClientTest, ManyRequestsAtOnceEachGetTheirOwnAnswer) {
  constexpr int kCount = 16;
  // Length and letter both depend on i, from one "a" for 0 to 45001 times "p" for 15, so swapped
  // or mixed answers cannot compare equal. The delays of 0 to 0.03 s below mix up the order in
  // which they finish.
  const auto bodyOf = [](int i) { return std::string(3000 * i + 1, static_cast<char>('a' + i)); };
  for (int i = 0; i < kCount; ++i)
    server().script("GET", "/n" + std::to_string(i),
                    {{{"status", 200},
                      {"headers", {{"X-N", std::to_string(i)}}},
                      {"body", bodyOf(i)},
                      {"delay", 0.01 * (i % 4)}}});
  HttpClient client(io.get_executor(), trusting());

  // Sized up front, so each handler writes only to its own slot and nothing moves. A slot still
  // empty afterwards means that the request threw or never completed.
  std::vector<std::optional<HttpResponse>> got(kCount);
  for (int i = 0; i < kCount; ++i)
    asio::co_spawn(io, client.request(get("/n" + std::to_string(i))),
                   [&got, i](std::exception_ptr e, HttpResponse r) {
                     if (!e) got[i] = std::move(r);
                   });
  io.run_for(60s);
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i].has_value());
    ASSERT_TRUE(got[i]->ok()) << got[i]->error;
    EXPECT_EQ(got[i]->header("X-N"), std::to_string(i));
    EXPECT_TRUE(got[i]->body == bodyOf(i)) << "got " << got[i]->body.size() << " bytes";
  }
}

TEST_F(HttpClientTest, OneClientServesRequestsInTurn) {
  // Each request has a connection of its own, so descriptor numbers come back for reuse.
  server().script("GET", "/again", {{{"status", 200}, {"body", "same"}, {"repeat", true}}});
  // Three of ten bytes arrive, so each of these requests must fail.
  server().script("GET", "/cut", {{{"status", 200}, {"body", "0123456789"}, {"cut", 3}, {"repeat", true}}});
  HttpClient client(io.get_executor(), trusting());
  // The coroutine reaches its captures through the closure, so the closure has to outlive it.
  // Naming it here and running it to the end below takes care of that.
  const auto turns = [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> results;
    for (int i = 0; i < 20; ++i) {
      // Requests 2, 5, 8, 11, 14 and 17 are cut and the other fourteen are whole. A failure must
      // not spoil the next request, which may get the same descriptor number.
      const HttpResponse r = co_await client.request(get(i % 3 == 2 ? "/cut" : "/again"));
      results.push_back(r.ok() ? r.body : "failed");
    }
    co_return results;
  };
  const std::vector<std::string> results = runUntilDone(io, turns());
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], i % 3 == 2 ? "failed" : "same") << i;
  // Twenty turns make exactly twenty requests: a cut answer is reported and not quietly tried
  // again.
  EXPECT_EQ(server().requests().size(), 20u);
}

TEST_F(HttpClientTest, CompressedAnswersReadAsPlainOnes) {
  const std::string text = R"({"response":[{"id":1,"state":"온라인"}],"pad":")" +
                           std::string(600, 'p') + "\"}";
  server().script("GET", "/data",
                  {{{"status", 200},
                    {"headers", {{"Content-Type", "application/json; charset=utf-8"}}},
                    {"body", text},
                    {"gzip", true}}});
  // The header promises gzip but the body is plain text. The failed decoding must surface as an
  // error and not hand the raw bytes to the caller.
  server().script("GET", "/garbled",
                  {{{"status", 200},
                    {"headers", {{"Content-Encoding", "gzip"}}},
                    {"body", "not gzip at all"}}});

  const HttpResponse r = fetch(get("/data"));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, text);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  // The client asked for gzip itself; the request made by get() carries no such header.
  EXPECT_EQ(recordedHeader(server().requests()[0], "Accept-Encoding"), "gzip");

  expectFailed(fetch(get("/garbled")));

  // The benchmarks' "as before" client asks for nothing.
  HttpClient::Options plain = trusting();
  plain.acceptGzip = false;
  server().script("GET", "/plain", {{{"status", 200}, {"body", "ok"}}});
  ASSERT_TRUE(fetch(get("/plain"), plain).ok());
  EXPECT_EQ(recordedHeader(server().requests().back(), "Accept-Encoding"), std::nullopt);
}

// Each request still has a connection of its own; only the handshake is shortened.
TEST_F(HttpClientTest, FreshConnectionsResumeTheLastSessionExceptWhereARequestSaysNot) {
  // Sends one request after another, each with its own permission to resume, and returns what the
  // server saw per connection. They have to run in turn, because a session can only be offered
  // once an earlier connection has delivered it.
  const auto resumedInTurn = [&](HttpClient& client, std::vector<bool> resume) {
    server().reset();
    server().script("GET", "/n", {{{"status", 200}, {"body", "n"}, {"repeat", true}}});
    const auto turns = [&]() -> Task<bool> {
      for (const bool r : resume) {
        HttpRequest request = get("/n");
        request.resumeSession = r;
        if (!(co_await client.request(std::move(request))).ok()) co_return false;
      }
      co_return true;
    };
    EXPECT_TRUE(runUntilDone(io, turns()));
    std::vector<bool> resumed;
    for (const json& seen : server().requests()) resumed.push_back(seen["resumed"].get<bool>());
    return resumed;
  };

  // In the five requests below the first has no session yet and shakes hands in full, and the
  // second resumes. The third is told not to, and the fourth resumes again, which shows that the
  // kept session survived the full handshake between them.
  HttpClient client(io.get_executor(), trusting());
  // A request that may not resume makes a full handshake and leaves the kept session alone.
  EXPECT_EQ(resumedInTurn(client, {true, true, false, true, true}),
            (std::vector<bool>{false, true, false, true, true}));
  EXPECT_EQ(resumedInTurn(client, {true}), std::vector<bool>{true}) << "kept between bursts";

  HttpClient other(io.get_executor(), trusting());
  EXPECT_EQ(resumedInTurn(other, {true, true}), (std::vector<bool>{false, true}))
      << "sessions belong to the client that made them";

  HttpClient::Options asBefore = trusting();
  // The client's option wins over the request's: all three requests allow resumption and none
  // resumes.
  asBefore.resumeSessions = false;
  HttpClient before(io.get_executor(), asBefore);
  EXPECT_EQ(resumedInTurn(before, {true, true, true}), (std::vector<bool>{false, false, false}));
}

// A session is offered only to the host and port that issued it: another listener with its own
// certificate still has that certificate checked, and refused when it proves nothing.
TEST_F(HttpClientTest, AKeptSessionDoesNotVouchForAnotherHost) {
  server().script("GET", "/n", {{{"status", 200}, {"body", "n"}, {"repeat", true}}});
  HttpClient client(io.get_executor(), trusting());
  const auto fetchWith = [&](std::string_view listener) -> Task<HttpResponse> {
    co_return co_await client.request(get("/n", listener));
  };
  ASSERT_TRUE(runUntilDone(io, fetchWith("good")).ok());
  // The second fetch makes sure that the client holds a session good enough to resume before the
  // other listeners are tried.
  ASSERT_TRUE(runUntilDone(io, fetchWith("good")).ok());
  for (const char* listener : {"wronghost", "untrusted"}) {
    SCOPED_TRACE(listener);
    expectFailed(runUntilDone(io, fetchWith(listener)));
  }
  // Only the two good fetches got as far as a request; the refused listeners received none.
  EXPECT_EQ(server().requests().size(), 2u);
}

TEST_F(HttpClientTest, DestroyingTheClientEndsItsRequestsInFlight) {
  server().script("GET", kBot + "/getUpdates", {{{"status", 200}, {"body", "late"}, {"delay", 5}}});
  // Held by pointer so that the test can destroy the client while its request is still under way.
  auto client = std::make_unique<HttpClient>(io.get_executor(), trusting());
  std::optional<HttpResponse> got;
  // The coroutine belongs to the io_context and not to the client, so it is still waiting when the
  // client goes. The client's destruction must complete it with an error, or it would wait for
  // ever.
  asio::co_spawn(io, client->request(get(kBot + "/getUpdates")),
                 [&got](std::exception_ptr e, HttpResponse r) {
                   if (e) r.error = "exception";
                   got = std::move(r);
                 });
  // poll() runs what is ready and returns without waiting, so the answer, held back for 5 s,
  // cannot have come yet.
  io.poll();  // the transfer is under way
  ASSERT_FALSE(got.has_value());

  client.reset();
  // A context that has stopped returns from run_for at once; restarting it first makes sure that
  // the pending completion gets its turn.
  io.restart();
  io.run_for(30s);
  ASSERT_TRUE(got.has_value()) << "the awaiting coroutine was never resumed";
  expectFailed(*got);
  EXPECT_TRUE(io.stopped());
}

}  // namespace
