// The client on the Fleet API road, over a scripted transport in virtual time: requests, the
// rotating refresh token, the regional host, rate limits, an account over its limit, billing.

#include "MonitorFakes.h"
#include "ClientTest.h"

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
    EXPECT_EQ(run(api.refreshAccessToken("fleet-refresh-1")), RefreshOutcome::Done);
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
    EXPECT_EQ(run(api.refreshAccessToken("r-1")), c.outcome);
  }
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
            "vehicle list 1000; $0.66 so far, about $2.20 for the month before the $10 monthly "
            "discount (if the vehicle list is billed too: $2.66 so far, about $8.87)");
  meter.count(CallKind::Data, fromLocal(2026, 12, 1, 0, 0, 1));
  EXPECT_EQ(meter.calls(CallKind::Data), 1);
  EXPECT_EQ(meter.calls(CallKind::VehicleList), 0);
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
}

}  // namespace
}  // namespace carwatch::test
