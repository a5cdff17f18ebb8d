// The client on the Fleet API road, over a scripted transport in virtual time: requests, the
// rotating refresh token, the regional host, rate limits, an account over its limit, billing.

#include "support/ClientTest.h"
#include "support/MonitorFakes.h"

#include <algorithm>

namespace carwatch::test {
namespace {

class FleetApiTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    api.onOwnerNotice([this](std::string text) { notices.push_back(std::move(text)); });
  }

  // Signed in, with the car's ID 77 known.
  void signInAndLearnId() {
    http.script = {ScriptedHttp::answer(200, R"({"access_token":"fleet-access-1",)"
                                             R"("refresh_token":"fleet-refresh-2"})"),
                   ScriptedHttp::answer(200, R"({"response":[{"id":77,"state":"online"}]})")};
    EXPECT_EQ(run(api.refreshAccessToken("fleet-refresh-1")).outcome, RefreshOutcome::Done);
    EXPECT_EQ(run(api.getVehicleData()), "online");
    http.requests.clear();
    lines.clear();
  }
  TeslaApi api{http, "https://fleet.test", "https://auth.test", fleetRoad("client-abc")};
  std::vector<std::string> notices;
};

// The token request is a form with the owner's client; each answer's refresh token is handed on
// before the new access token goes out with a request; reads ask only for the groups used.
TEST_F(FleetApiTest, RequestsOnTheFleetRoad) {
  std::vector<std::string> rotated;
  bool accessUsedBeforeRotation = false;
  api.onRotation([&](const std::string& token) {
    rotated.push_back(token);
    accessUsedBeforeRotation = http.requests.size() > 1;
  });
  signInAndLearnId();
  EXPECT_EQ(rotated, std::vector<std::string>{"fleet-refresh-2"});
  EXPECT_FALSE(accessUsedBeforeRotation);

  http.script = {ScriptedHttp::answer(200, R"({"response":{"charge_state":{}}})"),
                 ScriptedHttp::answer(200, R"({"response":{"state":"online"}})")};
  EXPECT_TRUE(run(api.getStatus()).is_object());
  run(api.awake());
  ASSERT_EQ(http.requests.size(), 2u);
  EXPECT_EQ(http.requests[0].url, "https://fleet.test/api/1/vehicles/77/vehicle_data"
                                  "?endpoints=charge_state%3Bdrive_state%3Bvehicle_state");
  EXPECT_EQ(http.requests[1].url, "https://fleet.test/api/1/vehicles/77/wake_up");
  EXPECT_EQ(http.requests[1].method, HttpRequest::Method::Post);
}

TEST_F(FleetApiTest, TokenRequestIsAForm) {
  http.script = {ScriptedHttp::answer(200, R"({"access_token":"a-token-1","refresh_token":"r-2"})")};
  run(api.refreshAccessToken("old refresh/token+1"));
  ASSERT_EQ(http.requests.size(), 1u);
  const HttpRequest& r = http.requests[0];
  EXPECT_EQ(r.url, "https://auth.test/oauth2/v3/token");
  EXPECT_EQ(r.headers, std::vector<std::string>{"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(r.body, "grant_type=refresh_token&client_id=client-abc&refresh_token=old+refresh%2Ftoken%2B1");
}

// How each refresh answer ends, for the caller's retries.
TEST_F(FleetApiTest, RefreshOutcomes) {
  struct Case {
    long status;  // 0: no answer
    const char* body;
    RefreshOutcome outcome;
  } cases[] = {
      {200, R"({"access_token":"a-token-1","refresh_token":"r-2"})", RefreshOutcome::Done},
      {400, R"({"error":"invalid_grant"})", RefreshOutcome::Refused},
      {401, R"({"error":"login_required"})", RefreshOutcome::Refused},
      {403, R"({"error":"unauthorized_client"})", RefreshOutcome::Rejected},
      {404, "not here", RefreshOutcome::Rejected},
      {408, "", RefreshOutcome::Failed},
      {429, R"({"error":"too many"})", RefreshOutcome::Failed},
      {503, "down", RefreshOutcome::Failed},
      {0, "", RefreshOutcome::Failed},
      {200, R"({"access_token":"a-token-1"})", RefreshOutcome::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    HttpResponse r = ScriptedHttp::answer(c.status, c.body);
    if (c.status == 0) r.error = "connection refused";
    http.script = {r};
    EXPECT_EQ(run(api.refreshAccessToken("r-1")).outcome, c.outcome);
  }
}

// The answer's refresh token is judged first and kept before anything else of the answer
// counts: an empty or unprintable one keeps nothing, and a good one beside a bad access token is
// still handed on, while the old access token stays in use.
TEST_F(FleetApiTest, TokenAnswersKeepAGoodRefreshTokenFirst) {
  struct Case {
    const char* body;
    RefreshOutcome outcome;
    const char* kept;    // handed to the rotation; "" for none
    const char* bearer;  // the access token the next request carries
  } cases[] = {
      {R"({"access_token":"fleet-access-9","refresh_token":""})", RefreshOutcome::Failed, "",
       "fleet-access-1"},
      {R"({"access_token":"fleet-access-9","refresh_token":"r-2\nX: 1"})",
       RefreshOutcome::Failed, "", "fleet-access-1"},
      {R"({"access_token":"fleet-access-9","refresh_token":"r-2\u00e9"})",
       RefreshOutcome::Failed, "", "fleet-access-1"},
      {R"({"access_token":"fleet-access-9","refresh_token":12})", RefreshOutcome::Failed, "",
       "fleet-access-1"},
      {R"({"access_token":"bad\r\nX: 1","refresh_token":"fleet-refresh-3"})",
       RefreshOutcome::Failed, "fleet-refresh-3", "fleet-access-1"},
      {R"({"access_token":"","refresh_token":"fleet-refresh-3"})", RefreshOutcome::Failed,
       "fleet-refresh-3", "fleet-access-1"},
      {R"({"refresh_token":"fleet-refresh-3"})", RefreshOutcome::Failed, "fleet-refresh-3",
       "fleet-access-1"},
      {R"({"access_token":"fleet-access-9","refresh_token":"fleet-refresh-3"})",
       RefreshOutcome::Done, "fleet-refresh-3", "fleet-access-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    signInAndLearnId();
    std::vector<std::string> kept;
    api.onRotation([&](const std::string& token) { kept.push_back(token); });
    http.script = {ScriptedHttp::answer(200, c.body)};
    EXPECT_EQ(run(api.refreshAccessToken("fleet-refresh-2")).outcome, c.outcome);
    EXPECT_EQ(kept, *c.kept ? std::vector<std::string>{c.kept} : std::vector<std::string>{});
    http.script = {ScriptedHttp::answer(200, R"({"response":[{"id":77,"state":"online"}]})")};
    run(api.getVehicleData());
    EXPECT_EQ(http.requests.back().headers[0], std::string("Authorization: Bearer ") + c.bearer);
    api.onRotation(nullptr);
  }
}

// A refresh that works says how long its access token lives, when the answer does.
TEST_F(FleetApiTest, RefreshGivesTheAccessTokensLifetime) {
  http.script = {
      ScriptedHttp::answer(200, R"({"access_token":"a-token-1","refresh_token":"r-2",)"
                                R"("expires_in":3600})"),
      ScriptedHttp::answer(200, R"({"access_token":"a-token-2","refresh_token":"r-3"})"),
      ScriptedHttp::answer(200, R"({"access_token":"a-token-3","refresh_token":"r-4",)"
                                R"("expires_in":9223372036854775807})")};
  EXPECT_EQ(run(api.refreshAccessToken("r-1")).lifetime, std::optional<Micros>(1h));
  EXPECT_EQ(run(api.refreshAccessToken("r-2")).lifetime, std::nullopt);
  // Near the 64-bit limit the seconds would overflow as microseconds: a year at most.
  EXPECT_EQ(run(api.refreshAccessToken("r-3")).lifetime, std::optional<Micros>(24h * 365));
}

// A car request answered 401 tells whoever asked, once per answer, unless the access token was
// replaced while it was on its way; other statuses tell nothing.
TEST_F(FleetApiTest, UnauthorizedAnswersAreHandedOn) {
  signInAndLearnId();
  int told = 0;
  api.onUnauthorized([&] { ++told; });
  http.script = {ScriptedHttp::answer(401, "{}"), ScriptedHttp::answer(403, "{}"),
                 ScriptedHttp::answer(401, "{}"), ScriptedHttp::answer(200, "{}")};
  EXPECT_EQ(run(api.getVehicleData()), "");
  EXPECT_EQ(run(api.getVehicleData()), "");
  EXPECT_TRUE(run(api.getStatus()).is_null());
  run(api.awake());
  EXPECT_EQ(told, 2);

  // The answer comes after the token it was sent with was replaced.
  http.fallback = [this](const HttpRequest&) {
    api.setAccessToken("fleet-access-replaced");
    return ScriptedHttp::answer(401, "{}");
  };
  EXPECT_EQ(run(api.getVehicleData()), "");
  EXPECT_EQ(told, 2);
}

// Without OWNER_API_URL the regional host is looked up once, before the first request needs it.
TEST_F(FleetApiTest, RegionalHostIsLookedUpOnce) {
  TeslaApi regional{http, "", "https://auth.test", fleetRoad("client-abc")};
  regional.findRegionAt("https://na.test");
  regional.setAccessToken("relay-long-lived-token");
  http.script = {
      ScriptedHttp::answer(200, R"({"response":{"region":"eu",)"
                                R"("fleet_api_base_url":"https://fleet-api.prd.eu.vn.cloud.tesla.com/"}})"),
      ScriptedHttp::answer(200, R"({"response":[{"id":5,"state":"asleep"}]})"),
      ScriptedHttp::answer(200, R"({"response":[{"id":5,"state":"asleep"}]})")};
  EXPECT_EQ(run(regional.getVehicleData()), "asleep");
  EXPECT_EQ(run(regional.getVehicleData()), "asleep");
  ASSERT_EQ(http.requests.size(), 3u);
  EXPECT_EQ(http.requests[0].url, "https://na.test/api/1/users/region");
  EXPECT_EQ(http.requests[1].url, "https://fleet-api.prd.eu.vn.cloud.tesla.com/api/1/vehicles");
  EXPECT_EQ(http.requests[2].url, "https://fleet-api.prd.eu.vn.cloud.tesla.com/api/1/vehicles");
  EXPECT_TRUE(logged("Fleet API region: eu, host https://fleet-api.prd.eu.vn.cloud.tesla.com"));
}

// The access token goes to no regional host but the maker's own or REGION_URL's.
TEST_F(FleetApiTest, ARegionalHostElsewhereIsRefused) {
  TeslaApi regional{http, "", "https://auth.test", fleetRoad("client-abc")};
  regional.findRegionAt("https://na.test");
  regional.setAccessToken("relay-long-lived-token");
  http.script = {ScriptedHttp::answer(200, R"({"response":{"region":"eu",)"
                                           R"("fleet_api_base_url":"https://eu.example"}})")};
  EXPECT_EQ(run(regional.getVehicleData()), "");
  ASSERT_EQ(http.requests.size(), 1u);
  EXPECT_TRUE(logged("Error: region lookup: fleet_api_base_url https://eu.example is neither the "
                     "maker's host nor REGION_URL's"));
}

// A wrong region's 412 says what to do about it.
TEST_F(FleetApiTest, WrongRegionIsExplained) {
  signInAndLearnId();
  http.script = {ScriptedHttp::answer(412, R"({"error":"user out of region"})")};
  EXPECT_EQ(run(api.getVehicleData()), "");
  EXPECT_TRUE(logged("Failed to load vehicle data. Status code: 412"));
  EXPECT_TRUE(logged("is not this account's region"));
}

// A 429 stops calls of its kind until Retry-After or RateLimit-Reset has passed, whichever is
// later; other kinds go on.
TEST_F(FleetApiTest, RateLimitHoldsBackThatKindOfCall) {
  signInAndLearnId();
  http.script = {ScriptedHttp::answer(429, "{}", {{"Retry-After", "30"}, {"RateLimit-Reset", "45"}})};
  EXPECT_TRUE(run(api.getStatus()).is_null());
  EXPECT_TRUE(run(api.getStatus()).is_null());  // held back: no request
  http.script = {ScriptedHttp::answer(200, R"({"response":[{"id":77,"state":"online"}]})")};
  EXPECT_EQ(run(api.getVehicleData()), "online");
  EXPECT_EQ(http.requests.size(), 2u);
  EXPECT_TRUE(logged("no vehicle data call for 45 s"));

  ManualClock::advance(44s);
  EXPECT_TRUE(run(api.getStatus()).is_null());
  EXPECT_EQ(http.requests.size(), 2u);
  ManualClock::advance(1s);
  http.script = {ScriptedHttp::answer(200, R"({"response":{}})")};
  EXPECT_TRUE(run(api.getStatus()).is_object());
  EXPECT_EQ(http.requests.size(), 3u);
}

// The wait a 429 asks for: the latest of Retry-After and any reset header, the limit's name in
// it or not; a minute when none is a number; at most an hour, and the log says so.
TEST_F(FleetApiTest, RateLimitWaits) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Headers headers;
    std::string line;  // the end of the 429's log line
  } cases[] = {
      {{{"RateLimit-Reset", "45"}}, "no vehicle data call for 45 s"},
      {{{"RateLimit-Vehicle-Data-Reset", "50"}, {"Retry-After", "30"}},
       "no vehicle data call for 50 s"},
      {{{"ratelimit-reset", "20"}}, "no vehicle data call for 20 s"},
      {{{"RateLimit-Limit", "500"}, {"RateLimit-Remaining", "0"}},
       "no vehicle data call for 60 s"},
      {{{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, "no vehicle data call for 60 s"},
      {{{"RateLimit-Reset", "0"}}, "no vehicle data call for 1 s"},
      {{{"RateLimit-Reset", "3600"}}, "no vehicle data call for 3600 s"},
      {{{"RateLimit-Data-Reset", "86400"}},
       "no vehicle data call for 3600 s (it asked for 86400 s; an hour at most)"},
  };
  signInAndLearnId();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    lines.clear();
    http.script = {ScriptedHttp::answer(429, "{}", c.headers)};
    run(api.getStatus());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].ends_with(c.line)) << lines[0];
    ManualClock::advance(1h);
  }
}

// Only the 403's `error` text says whether the account is over its limit.
TEST_F(FleetApiTest, AccountLimitIsReadFromTheErrorText) {
  struct Case {
    const char* body;
    bool limit;
  } cases[] = {
      {R"({"error":"Account disabled: EXCEEDED_LIMIT"})", true},
      {R"({"error":"exceeded_limit"})", true},
      {R"({"response":null,"error":"account disabled"})", true},
      {R"({"error":"unauthorized","error_description":"this car's access is disabled"})", false},
      {R"({"response":{"display_name":"Limit exceeded"},"error":"vehicle not allowed"})", false},
      {R"({"error":{"code":"EXCEEDED_LIMIT"}})", false},
      {"account disabled", false},
  };
  signInAndLearnId();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    http.script = {ScriptedHttp::answer(403, c.body)};
    run(api.getVehicleData());
    EXPECT_EQ(logged("over its limit or disabled (403"), c.limit);
    lines.clear();
    ManualClock::advance(15min);
  }
}

// An application account that is disabled or over its limit: told once, then no call for 15
// minutes; a later success makes a later refusal worth telling again.
TEST_F(FleetApiTest, AccountOverItsLimitIsToldOnceAndBackedOff) {
  signInAndLearnId();
  const auto limit = [] {
    return ScriptedHttp::answer(403, R"({"error":"Account disabled: EXCEEDED_LIMIT"})");
  };
  http.script = {limit()};
  EXPECT_EQ(run(api.getVehicleData()), "");
  run(api.awake());
  ManualClock::advance(14min + 59s);
  EXPECT_EQ(run(api.getVehicleData()), "");
  EXPECT_EQ(http.requests.size(), 1u);
  ManualClock::advance(1s);
  http.script = {limit()};
  EXPECT_EQ(run(api.getVehicleData()), "");
  EXPECT_EQ(http.requests.size(), 2u);
  EXPECT_EQ(notices.size(), 1u);

  ManualClock::advance(15min);
  http.script = {ScriptedHttp::answer(200, R"({"response":[{"id":77,"state":"online"}]})"),
                 limit()};
  EXPECT_EQ(run(api.getVehicleData()), "online");
  ManualClock::advance(1min);
  EXPECT_EQ(run(api.getVehicleData()), "");
  EXPECT_EQ(notices.size(), 2u);
}

// Every answer below 500 is billed, 408 and 429 included, counted by kind; a 5xx or no answer is
// not.
TEST_F(FleetApiTest, BilledCallsAreCountedByKind) {
  signInAndLearnId();  // its list call is billed
  HttpResponse none;
  none.error = "timed out";
  http.script = {ScriptedHttp::answer(408, "{}"), ScriptedHttp::answer(429, "{}"),
                 ScriptedHttp::answer(500, "{}"), none,
                 ScriptedHttp::answer(200, "{}")};
  run(api.getStatus());
  ManualClock::advance(2min);
  run(api.getStatus());
  ManualClock::advance(2min);
  run(api.getStatus());
  run(api.getStatus());
  run(api.awake());
  const CallMeter& m = api.meter();
  EXPECT_EQ(m.calls(CallKind::VehicleList), 1);
  EXPECT_EQ(m.calls(CallKind::Data), 2);
  EXPECT_EQ(m.calls(CallKind::Wake), 1);
  EXPECT_EQ(m.calls(CallKind::Command), 0);
}

}  // namespace
}  // namespace carwatch::test

namespace carwatch::test {
namespace {

// The month's calls are priced at the published rates, spread over the month from when counting
// began, and start from zero in a new month.
TEST(CallMeterTest, PricesEstimatesAndMonths) {
  setenv("TZ", "UTC", 1);
  tzset();
  CallMeter meter(fromLocal(2026, 11, 1, 0, 0, 0));
  const WallTime day10 = fromLocal(2026, 11, 10, 0, 0, 0);
  for (int i = 0; i < 300; ++i) meter.count(CallKind::Data, day10);
  for (int i = 0; i < 3; ++i) meter.count(CallKind::Wake, day10);
  for (int i = 0; i < 1000; ++i) meter.count(CallKind::VehicleList, day10);
  EXPECT_DOUBLE_EQ(meter.cost(false), 0.66);
  EXPECT_DOUBLE_EQ(meter.cost(true), 2.66);
  // 9 of November's 30 days gone: the month is about 30/9 of it.
  EXPECT_EQ(meter.summary(fromLocal(2026, 11, 10, 0, 0, 0)),
            "Fleet API calls since 2026-11-01 00:00: vehicle data 300, wake-ups 3, commands 0, "
            "vehicle list 1000; $0.66 so far, about $2.20 for the month at the rate of the "
            "9.0 days counted, over its 30 days, before the $10 monthly discount (if the "
            "vehicle list is billed too: $2.66 so far, about $8.87)");
  // Streamed signals, 150,000 to the dollar, are in the cost and the estimate.
  meter.countSignals(45'000, day10);
  EXPECT_DOUBLE_EQ(meter.cost(false), 0.96);
  EXPECT_EQ(meter.summary(fromLocal(2026, 11, 10, 0, 0, 0)),
            "Fleet API calls since 2026-11-01 00:00: vehicle data 300, wake-ups 3, commands 0, "
            "vehicle list 1000, streamed signals 45000 ($0.30); $0.96 so far, about $3.20 for the "
            "month at the rate of the 9.0 days counted, over its 30 days, before the $10 monthly "
            "discount (if the vehicle list is billed too: $2.96 so far, about $9.87)");
  meter.count(CallKind::Data, fromLocal(2026, 12, 1, 0, 0, 1));
  EXPECT_EQ(meter.signals(), 0);
  EXPECT_EQ(meter.calls(CallKind::Data), 1);
  EXPECT_EQ(meter.calls(CallKind::VehicleList), 0);
}

// The month's final total reaches the log before the counts start again, also when the next
// count comes months later.
TEST(CallMeterTest, MonthsEndLogsTheFinalTotal) {
  setenv("TZ", "UTC", 1);
  tzset();
  std::vector<std::string> lines;
  auto previous = log::setSink([&](std::string_view line) { lines.emplace_back(line); });
  CallMeter meter(fromLocal(2026, 11, 3, 12, 30, 0));
  for (int i = 0; i < 250; ++i) meter.count(CallKind::Data, fromLocal(2026, 11, 30, 23, 0, 0));
  meter.count(CallKind::Wake, fromLocal(2026, 11, 30, 23, 59, 59));
  meter.count(CallKind::VehicleList, fromLocal(2026, 11, 30, 23, 59, 59));
  EXPECT_TRUE(lines.empty());
  meter.count(CallKind::Wake, fromLocal(2027, 2, 1, 0, 0, 0));
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Fleet API calls from 2026-11-03 12:30 to the month's end (final): "
                       "vehicle data 250, wake-ups 1, commands 0, vehicle list 1; $0.52 before "
                       "the $10 monthly discount (if the vehicle list is billed too: $0.52)"});
  lines.clear();
  meter.summary(fromLocal(2027, 2, 2, 0, 0, 0));
  EXPECT_TRUE(lines.empty());
  log::setSink(std::move(previous));
}

}  // namespace
}  // namespace carwatch::test

namespace carwatch::test {
namespace {

class FleetMonitorTest : public MonitorTest {};

// On the Fleet road the car list is read once a minute; a wake takes its first vehicle reading
// at once and the closing one a whole 75 seconds later, whatever the drive timer's phase was, so
// a drive that begins within that time is told; during a drive a reading comes every 75 seconds.
TEST_F(FleetMonitorTest, FrugalCadence) {
  useRoad(fleetRoad("client-abc"));
  const char* driving = R"({"drive_state":{"shift_state":"D","power":20},
                            "charge_state":{"battery_level":70}})";
  const char* parked = R"({"drive_state":{"shift_state":null,"power":0},
                           "vehicle_state":{"locked":true},"charge_state":{"battery_level":69}})";
  const Micros t0 = Clock::now().time_since_epoch();
  const auto readingsAt = [&] {
    std::vector<Micros> at;
    for (const Micros t : api->statusTimes) at.push_back(t - t0);
    return at;
  };
  api->stateFallback = "asleep";
  api->readingFallback = Json::parse(parked);
  run(service->start());
  advance(10min, 1s);
  EXPECT_EQ(api->stateRequests, 10);
  // The first reading after start is a wake ("asleep" is not deep sleep): its own reading at
  // 60 s, the closing one at 135 s.
  EXPECT_EQ(readingsAt(), (std::vector<Micros>{60s, 135s}));
  EXPECT_TRUE(service->isDriveCheckPaused);

  // The car sleeps, wakes at 12 min (the drive timer's old phase would tick 15 s later), and
  // the owner pulls away 70 s after the wake.
  api->stateFallback = "offline";
  advance(1min, 1s);
  api->stateFallback = "online";
  advance(1min, 1s);
  EXPECT_EQ(readingsAt().back(), 12min);
  advance(70s, 1s);
  api->readingFallback = Json::parse(driving);
  advance(5s, 1s);
  EXPECT_EQ(readingsAt().back(), 12min + 75s);
  EXPECT_EQ(tele->sent.back(), "운행이 시작 되었습니다.\r\n현재 배터리는 70% 입니다.");
  const int atDriveStart = api->statusRequests;
  advance(30min, 1s);
  EXPECT_EQ(api->statusRequests - atDriveStart, 24) << "one reading per 75 s of driving";
  // The drive began on the window's closing reading, yet its end is told within 75 s.
  api->readingFallback = Json::parse(parked);
  advance(75s, 1s);
  EXPECT_EQ(tele->sent.back(), "운행이 종료 되었습니다.\r\n현재 배터리는 69% 입니다.");

  // The reading that saw the end opens the window after it as a wake's first reading does: one
  // more, 75 s later, tells a plug-in a minute after parking, and closes it.
  const Micros endAt = readingsAt().back();
  const int atDriveEnd = api->statusRequests;
  advance(60s, 1s);
  api->readingFallback = Json::parse(
      R"({"drive_state":{"shift_state":null,"power":-7},"vehicle_state":{"locked":true},
          "charge_state":{"battery_level":69,"charging_state":"Charging"}})");
  advance(20s, 1s);
  EXPECT_EQ(readingsAt().back(), endAt + 75s);
  EXPECT_EQ(tele->sent.back(), "충전 시작.\r\n현재 배터리는 69% 입니다. \r\n ");
  EXPECT_TRUE(service->isDriveCheckPaused);
  advance(10min, 1s);
  EXPECT_EQ(api->statusRequests - atDriveEnd, 1) << "the window after a drive: one reading";
}

}  // namespace
}  // namespace carwatch::test
