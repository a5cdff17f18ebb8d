/*
 * Runs TeslaApi through HttpClient against a scripted local server and checks what was sent, what
 * came back to the caller and what was logged. A test scripts the answers for a method and path,
 * runs one operation to its end on `io`, then looks at the recorded requests and at `lines`. The
 * client keeps state between calls: a token from a refresh, then the car's ID from a product list.
 * `signIn()` therefore has to come before `learnId()`, and both clear the record and the log, so
 * that a test counts only its own requests and lines.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "integration/FakeServer.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "vehicle/TeslaApi.h"

using namespace carwatch;
using carwatch::fakes::FakeServerTest;
using carwatch::fakes::recordedHeader;
using carwatch::fakes::runUntilDone;

namespace {

// The lengths matter as well as the text: the log masks a token but states its length, 23 for this
// one.
constexpr const char* accessToken = "access-token-0123456789";
constexpr const char* refreshToken = "refresh-token-abcdefghij";
// Scripts are registered under the bare path, while the request goes out with `?orders=true` after
// it.
const std::string products = "/api/1/products";

// A scripted answer; the body goes as base64 so that bytes invalid in UTF-8 survive the trip.
Json answer(int status, const std::string& body,
            const std::string& contentType = "application/json; charset=utf-8") {
  return {{"status", status},
          {"headers", {{"Content-Type", contentType}}},
          {"body_b64", fakes::base64(body)}};
}

// `io`, `http` and `api` are declared in the order they depend on each other, since members are
// built in that order. Log lines are caught in `lines` instead of going to the usual sink.
class TeslaApiTest : public FakeServerTest {
 protected:
  void SetUp() override {
    FakeServerTest::SetUp();
    previous = log::setSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  // The sink set above holds `this`, so the previous one has to be back before the fixture is
  // destroyed.
  void TearDown() override { log::setSink(std::move(previous)); }

  // A client holding an access token, its refresh already off the record.
  void signIn() {
    // The refresh token in this answer differs from the one sent, so a test can tell the two
    // apart.
    server().script("POST", "/oauth2/v3/token",
                    {answer(200, Json{{"access_token", accessToken},
                                      {"refresh_token", "next-refresh-token-xyz"}}
                                     .dump())});
    runUntilDone(io, api.refreshAccessToken(refreshToken));
    server().reset();
    lines.clear();
  }
  // ... and the car's ID 77 from a product list.
  void learnId() {
    // Asking for the state also makes the client remember the ID, and later requests are then
    // built with 77. It needs a token, without which no request goes out.
    server().script("GET", products, {answer(200, R"({"response":[{"id":77,"state":"online"}]})")});
    EXPECT_EQ(runUntilDone(io, api.getVehicleData()), "online");
    server().reset();
    lines.clear();
  }
  std::string vehicleData() { return runUntilDone(io, api.getVehicleData()); }
  Json status() { return runUntilDone(io, api.getStatus()); }

  asio::io_context io;
  HttpClient http{io.get_executor(), {.caFile = fakes::FakeServer::caFile()}};
  // Both addresses are the same server, so token and car requests are told apart only by their
  // paths.
  TeslaApi api{http, server().url(), server().url()};
  std::vector<std::string> lines;
  log::Sink previous;
};

}  // namespace

TEST_F(TeslaApiTest, TokenRequestGoesOutByteForByteAndTheNewTokenIsUsed) {
  server().script("POST", "/oauth2/v3/token",
                  {answer(200, Json{{"access_token", accessToken},
                                    {"refresh_token", "next-refresh-token-xyz"},
                                    {"expires_in", 28800}}
                                   .dump())});
  runUntilDone(io, api.refreshAccessToken(refreshToken));

  const Json seen = server().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/oauth2/v3/token");
  // Compared as text and not as parsed JSON, so the order of the members and the lack of spaces
  // are part of the check.
  EXPECT_EQ(seen[0]["body"],
            R"({"grant_type":"refresh_token","client_id":"ownerapi","refresh_token":")" +
                std::string(refreshToken) + R"(","scope":"openid email offline_access"})");
  EXPECT_EQ(recordedHeader(seen[0], "Content-Type"), "application/json; charset=utf-8");
  // The token request carries its secret in the body and must have no Authorization header.
  EXPECT_EQ(recordedHeader(seen[0], "Authorization"), std::nullopt);
  // Only the lengths reach the log: "access-token-0123456789" has 23 characters and
  // "next-refresh-token-xyz" has 22.
  EXPECT_EQ(lines, (std::vector<std::string>{"New Access Token: ****(23 chars)",
                                             "New Refresh Token: ****(22 chars)"}));

  // The owner-API requests carry the new token, ask for JSON and state no content type.
  server().reset();
  // The record was just cleared, so the product request is entry 0 below.
  server().script("GET", products, {answer(200, R"({"response":[{"id":77,"state":"asleep"}]})")});
  EXPECT_EQ(vehicleData(), "asleep");
  const Json get = server().requests()[0];
  EXPECT_EQ(get["path"], "/api/1/products?orders=true");
  EXPECT_EQ(recordedHeader(get, "Authorization"), "Bearer " + std::string(accessToken));
  EXPECT_EQ(recordedHeader(get, "Accept"), "application/json");
  EXPECT_EQ(recordedHeader(get, "Content-Type"), std::nullopt);
}

TEST_F(TeslaApiTest, RefusedRefreshLogsStatusAndBodyAndKeepsTheOldToken) {
  signIn();
  server().script("POST", "/oauth2/v3/token",
                  {answer(401, R"({"error":"login_required"})")});
  runUntilDone(io, api.refreshAccessToken(refreshToken));
  // The body is logged as well as the status, in a line of its own.
  EXPECT_EQ(lines, (std::vector<std::string>{"Failed to refresh access token. Status code: 401",
                                             R"(Response body: {"error":"login_required"})"}));
  // The old token still serves.
  server().script("GET", products, {answer(200, R"({"response":[{"id":1,"state":"online"}]})")});
  EXPECT_EQ(vehicleData(), "online");
  // Entry 0 is the refused refresh and entry 1 the product list; the sign-in was cleared from the
  // record.
  EXPECT_EQ(recordedHeader(server().requests()[1], "Authorization"),
            "Bearer " + std::string(accessToken));
}

TEST_F(TeslaApiTest, UnusableTokenAnswersReplaceNothing) {
  // In order: no refresh token, an access token that is a number, no access token, a token with a
  // line break that would add a header to each request carrying it, then text that is not JSON,
  // JSON that is not an object, and an empty body.
  const std::string bodies[] = {
      R"({"access_token":"only-an-access-token"})",
      R"({"access_token":12345678,"refresh_token":"r-123456789"})",
      R"({"refresh_token":"r-123456789"})",
      R"({"access_token":"abc\r\nX-Injected: 1","refresh_token":"r-123456789"})",
      "not json", "[]", "",
  };
  for (const auto& body : bodies) {
    lines.clear();
    server().script("POST", "/oauth2/v3/token", {answer(200, body)});
    runUntilDone(io, api.refreshAccessToken(refreshToken));
    // One line per answer: a token pair is taken as a whole or not at all, so nothing may be
    // logged as a new token first.
    ASSERT_EQ(lines.size(), 1u) << body;
    EXPECT_TRUE(lines[0].starts_with("Error: ")) << lines[0];
  }
  // Still no token: nothing is sent.
  lines.clear();
  // The seven token requests are on record already, so the count is compared with itself and not
  // with zero.
  const auto before = server().requests().size();
  EXPECT_EQ(vehicleData(), "");
  EXPECT_EQ(server().requests().size(), before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Error: "));
}

TEST_F(TeslaApiTest, ProductListAnswersToStateAndLogLine) {
  signIn();
  // The first entry decides: with 5 offline and 6 online the state is "offline". An ID has to be a
  // JSON integer, so "5" and 5.0 both fail. The status is judged before the body, so a 500 with a
  // sound list fails as well, and so does a 204.
  struct Case {
    Json response;
    std::string state;
    std::string logStart;  // "" for no line
  } cases[] = {
      {answer(200, R"({"response":[{"id":5,"state":"offline"},{"id":6,"state":"online"}]})"),
       "offline", ""},
      {answer(200, R"({"response":[]})"), "", "Error: "},
      {answer(200, R"({"response":[{"id":"5","state":"online"}]})"), "", "Error: "},
      {answer(200, R"({"response":[{"id":5.0,"state":"online"}]})"), "", "Error: "},
      {answer(200, R"({"response":[{"id":5,"state":7}]})"), "", "Error: "},
      {answer(200, R"({"response":{"id":5}})"), "", "Error: "},
      {answer(200, R"({"count":0})"), "", "Error: "},
      {answer(200, R"({"response":[{"id":5,"state":"onl)"), "", "Error: "},  // truncated
      {answer(200, "\x01garbage\xff"), "", "Error: "},
      {answer(200, "{\"response\":[{\"id\":5,\"state\":\"\xff\"}]}"), "", "Error: "},  // not UTF-8
      {answer(401, "unauthorized"), "", "Failed to load vehicle data. Status code: 401"},
      {answer(204, ""), "", "Failed to load vehicle data. Status code: 204"},
      {answer(500, R"({"response":[{"id":5,"state":"online"}]})"), "",
       "Failed to load vehicle data. Status code: 500"},
  };
  for (const auto& c : cases) {
    lines.clear();
    server().script("GET", products, {c.response});
    // The base64 text labels a failure, as it stays printable even where the body holds bytes such
    // as 0xff.
    const auto body = c.response["body_b64"].dump();
    EXPECT_EQ(vehicleData(), c.state) << body;
    if (c.logStart.empty()) {
      // A good answer must leave no line at all.
      EXPECT_TRUE(lines.empty()) << body;
    } else {
      ASSERT_EQ(lines.size(), 1u) << body;
      EXPECT_TRUE(lines[0].starts_with(c.logStart)) << lines[0];
    }
  }
}

TEST_F(TeslaApiTest, IdIsTakenBeforeAMissingStateFails) {
  signIn();
  learnId();
  // The entry has an ID but no state. The call fails, yet 88 has to replace the 77 learnt before.
  server().script("GET", products, {answer(200, R"({"response":[{"id":88}]})")});
  EXPECT_EQ(vehicleData(), "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Error: "));
  // An entry without an integer id changes nothing.
  server().script("GET", products, {answer(200, R"({"response":[{"state":"online"}]})")});
  EXPECT_EQ(vehicleData(), "");

  // Only the path with 88 is scripted, so an empty object shows that the ID survived both
  // failures.
  server().script("GET", "/api/1/vehicles/88/vehicle_data", {answer(200, R"({"response":{}})")});
  EXPECT_EQ(status(), Json::object());
}

// A VIN chosen: the entry with it is the car, wherever it is listed; a later list without it is
// a failure, logged once until a list has it again, and the car learnt before is not replaced by
// the first listed. Only the first list of a start tells that the VIN is missing.
TEST_F(TeslaApiTest, AChosenVinPicksItsEntryAndAListWithoutItFails) {
  signIn();
  int missing = 0;
  // The callback only counts, so the test can tell how often the client reported the VIN missing.
  api.chooseVin("5YJ3E7EB0KF000000", [&] { ++missing; });
  // The chosen car is second, so taking the first entry would show at once as "asleep". The third
  // entry has no VIN and is not counted as a car, which makes `cars` 2 and not 3.
  const std::string two =
      R"({"response":[{"id":1,"vin":"5YJYGDEE1MF000002","state":"asleep","display_name":"Y"},
                      {"id":2,"vin":"5YJ3E7EB0KF000000","state":"online","display_name":"3"},
                      {"id":3,"energy_site_id":9}]})";
  server().script("GET", products, {answer(200, two)});
  const CarList list = runUntilDone(io, api.listCars());
  EXPECT_EQ(list.state, "online");
  EXPECT_EQ(list.name, "3");
  EXPECT_EQ(list.vin, "5YJ3E7EB0KF000000");
  EXPECT_EQ(list.cars, 2u);
  EXPECT_FALSE(list.chosenMissing);
  // ID 2 belongs to the chosen entry; this request shows that it was the one remembered.
  server().script("GET", "/api/1/vehicles/2/vehicle_data", {answer(200, R"({"response":{}})")});
  EXPECT_EQ(status(), Json::object());
  EXPECT_TRUE(lines.empty());

  const std::string other =
      R"({"response":[{"id":1,"vin":"5YJYGDEE1MF000002","state":"online"}]})";
  // Two such lists in a row, to show that the second adds no line to the log.
  for (int i = 0; i < 2; ++i) {
    server().script("GET", products, {answer(200, other)});
    const CarList without = runUntilDone(io, api.listCars());
    EXPECT_TRUE(without.chosenMissing);
    EXPECT_EQ(without.state, "");
    EXPECT_EQ(without.vins, std::vector<std::string>{"5YJYGDEE1MF000002"});
  }
  // VINs are cut to their last four characters: 5YJ3E7EB0KF000000 becomes …0000 and
  // 5YJYGDEE1MF000002 becomes …0002.
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Error: no car with VIN …0000 on this account (it lists …0002)"});
  EXPECT_EQ(missing, 0) << "a later list ends nothing";
  // Still car 2: the lists without the VIN must not have put the other car's ID 1 in its place.
  server().script("GET", "/api/1/vehicles/2/vehicle_data", {answer(200, R"({"response":{}})")});
  EXPECT_EQ(status(), Json::object());

  lines.clear();
  server().script("GET", products, {answer(200, two)});
  EXPECT_EQ(runUntilDone(io, api.listCars()).state, "online");
  // The return is logged too, so the log shows where the gap ended.
  EXPECT_EQ(lines, std::vector<std::string>{"The car with VIN …0000 is listed again"});
}

// The first list of a start without the VIN: `missing` is called, once; a failed query before
// it (no list at all) does not count as the first list.
TEST_F(TeslaApiTest, TheFirstListWithoutTheChosenVinCallsMissing) {
  signIn();
  int missing = 0;
  api.chooseVin("5YJ3E7EB0KF000000", [&] { ++missing; });
  const std::string other =
      R"({"response":[{"id":1,"vin":"5YJYGDEE1MF000002","state":"online"}]})";
  // Three answers, used up in this order by the three calls below: a failure, then twice a list
  // without the chosen VIN.
  server().script("GET", products, {answer(500, "{}"), answer(200, other), answer(200, other)});
  EXPECT_EQ(runUntilDone(io, api.listCars()).state, "");
  // The 500 brought no list, so it says nothing about whether the car is on the account.
  EXPECT_EQ(missing, 0);
  EXPECT_TRUE(runUntilDone(io, api.listCars()).chosenMissing);
  EXPECT_EQ(missing, 1);
  // The result still says that the VIN is missing, but the callback is not called a second time.
  EXPECT_TRUE(runUntilDone(io, api.listCars()).chosenMissing);
  EXPECT_EQ(missing, 1);
}

TEST_F(TeslaApiTest, BodyWithoutCharsetIsReadByteForByte) {
  signIn();
  // "온라인" in UTF-8, nine bytes, under a Content-Type that names no charset.
  server().script("GET", products,
                  {answer(200, R"({"response":[{"id":5,"state":"온라인"}]})", "application/json")});
  // Without a charset each byte is read as one character and then written as UTF-8. All nine bytes
  // are above 0x7F and take two bytes each, which gives 18.
  const std::string state = vehicleData();
  EXPECT_TRUE(lines.empty());
  // Nine characters, each a byte of the original; as UTF-8 each takes two bytes.
  EXPECT_EQ(state.size(), 18u);
  // The first character is EC 98 A8 in UTF-8. Read singly, EC becomes C3 AC and 98 becomes C2 98,
  // the four bytes expected here.
  EXPECT_EQ(state.substr(0, 4), "\xC3\xAC\xC2\x98");
}

TEST_F(TeslaApiTest, VehicleDataIsTheResponseMemberOrNull) {
  signIn();
  learnId();
  const std::string path = "/api/1/vehicles/77/vehicle_data";
  server().script("GET", path,
                  {answer(200, R"({"response":{"charge_state":{"battery_level":80,"x":12.0}}})")});
  const Json data = status();
  EXPECT_EQ(data["charge_state"]["battery_level"], 80);
  // The kind of number has to survive parsing: 80 stays an integer, and 12.0 stays a
  // floating-point number although it has no fraction.
  EXPECT_TRUE(data["charge_state"]["battery_level"].is_number_integer());
  EXPECT_TRUE(data["charge_state"]["x"].is_number_float());
  EXPECT_EQ(server().requests()[0]["path"], path);
  EXPECT_EQ(recordedHeader(server().requests()[0], "Authorization"),
            "Bearer " + std::string(accessToken));

  // No response member: null and no line.
  server().script("GET", path, {answer(200, R"({"error":null})")});
  EXPECT_TRUE(status().is_null());
  EXPECT_TRUE(lines.empty());

  // Each of these gives null, just as a missing member does. The log line is what tells a failure
  // from an answer that merely had no data.
  struct Case {
    Json response;
    std::string logStart;
  } failures[] = {
      {answer(408, R"({"error":"vehicle unavailable"})"),
       "Failed to load vehicle data. Status code: 408"},
      {answer(200, "[1,2]"), "Error: "},
      {answer(200, "{\"response\":"), "Error: "},
      {{{"status", 200}, {"body", R"({"response":{"a":1}})"}, {"cut", 5}}, "Error: "},
  };
  for (const auto& f : failures) {
    lines.clear();
    server().script("GET", path, {f.response});
    EXPECT_TRUE(status().is_null()) << f.response.dump();
    ASSERT_EQ(lines.size(), 1u) << f.response.dump();
    EXPECT_TRUE(lines[0].starts_with(f.logStart)) << lines[0];
  }
}

TEST_F(TeslaApiTest, WakeUpSendsAnEmptyPostAndIgnoresTheAnswer) {
  signIn();
  learnId();
  const std::string path = "/api/1/vehicles/77/wake_up";
  // The failing codes 408 and 500 are treated like 200: no line is logged for any of them.
  for (int code : {200, 408, 500}) {
    server().script("POST", path, {answer(code, "whatever")});
    runUntilDone(io, api.awake());
  }
  EXPECT_TRUE(lines.empty());
  const Json seen = server().requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["body"], "");
  // A POST without a body still has to state its length, or a server could refuse it or wait for
  // more.
  EXPECT_EQ(recordedHeader(seen[0], "Content-Length"), "0");
  EXPECT_EQ(recordedHeader(seen[0], "Content-Type"), std::nullopt);
  EXPECT_EQ(recordedHeader(seen[0], "Authorization"), "Bearer " + std::string(accessToken));
}

TEST_F(TeslaApiTest, NothingIsSentWithoutTokenOrId) {
  EXPECT_EQ(vehicleData(), "");
  EXPECT_TRUE(status().is_null());
  runUntilDone(io, api.awake());
  // From here there is a token but no ID. `signIn()` also clears the log and the record, so the
  // two lines counted below belong to the two calls that follow it, and its own token request does
  // not count as sent.
  signIn();
  EXPECT_TRUE(status().is_null());
  runUntilDone(io, api.awake());
  EXPECT_TRUE(server().requests().empty());
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with("Error: ")) << l;
}

TEST_F(TeslaApiTest, NoAnswerIsAnErrorLineWithoutTheToken) {
  signIn();
  // Nothing listens there any more: the connection is refused.
  TeslaApi gone{http, "https://127.0.0.1:1", "https://127.0.0.1:1"};
  runUntilDone(io, gone.refreshAccessToken(refreshToken));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Error: ")) << lines[0];
  // The request body held the token, and the error text must not repeat it.
  EXPECT_EQ(lines[0].find(refreshToken), std::string::npos);
}

// Owner and token host are one listener here, so the token request is the only difference.
TEST_F(TeslaApiTest, CarRequestsResumeTheirSessionButTheTokenRequestNeverDoes) {
  // "repeat" lets one answer serve every request to its path, as several calls below use the same
  // one. `Json::array` makes the list explicit, where plain braces could be read as a copy of the
  // value.
  const auto always = [](Json a) {
    a["repeat"] = true;
    return Json::array({std::move(a)});
  };
  server().script("POST", "/oauth2/v3/token",
                  always(answer(200, Json{{"access_token", accessToken},
                                          {"refresh_token", "next-refresh-token-xyz"}}
                                         .dump())));
  server().script("GET", products, always(answer(200, R"({"response":[{"id":77,"state":"online"}]})")));
  // Token and list requests alternate, so that each kind follows the other once, and the last two
  // lists follow directly on each other.
  runUntilDone(io, api.refreshAccessToken(refreshToken));
  vehicleData();
  runUntilDone(io, api.refreshAccessToken(refreshToken));
  vehicleData();
  vehicleData();

  std::vector<std::pair<std::string, bool>> seen;
  for (const Json& r : server().requests())
    seen.emplace_back(r["path"].get<std::string>(), r["resumed"].get<bool>());
  const std::string list = products + "?orders=true";
  // The first list is not resumed although a token request went to the same listener just before,
  // so that one left no session to use. The second token request is not resumed although the list
  // had left one. The last two lists do resume.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"/oauth2/v3/token", false},
                                                             {list, false},
                                                             {"/oauth2/v3/token", false},
                                                             {list, true},
                                                             {list, true}}));
}
