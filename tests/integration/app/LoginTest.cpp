#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include "app/Login.h"
#include "integration/FakeServer.h"
#include "platform/HttpClient.h"
#include "vehicle/OAuth.h"

using namespace carwatch;
using carwatch::fakes::FakeServerTest;
using carwatch::fakes::recordedHeader;
using carwatch::fakes::runUntilDone;
namespace fs = std::filesystem;

namespace {

constexpr const char* refreshToken = "fleet-refresh-token-0123456789";
const std::string oldFile = R"({"refresh_token":"older-token","configured_sha256":"","saved":""})";

Json answer(int status, const std::string& body) {
  return {{"status", status},
          {"headers", {{"Content-Type", "application/json"}}},
          {"body_b64", fakes::base64(body)}};
}

std::map<std::string, std::string> formFields(const std::string& body) {
  std::map<std::string, std::string> fields;
  std::istringstream in(body);
  for (std::string pair; std::getline(in, pair, '&');) {
    const auto eq = pair.find('=');
    fields[*oauth::queryDecode(pair.substr(0, eq))] = *oauth::queryDecode(pair.substr(eq + 1));
  }
  return fields;
}

// The value of `name` in the authorization address's query.
std::string urlParameter(const std::string& url, const std::string& name) {
  const auto at = url.find("&" + name + "=");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 2;
  return *oauth::queryDecode(url.substr(start, url.find('&', start) - start));
}

class LoginExchangeTest : public FakeServerTest {
 protected:
  void SetUp() override {
    FakeServerTest::SetUp();
    dir = fs::temp_directory_path() / ("carwatch-login-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::remove(tokenFile());
    settings.clientId = "client-123";
    settings.clientSecret = "client-secret-abcdef";
    settings.redirectUri = "https://owner.example/callback";
    settings.endpoints.authUrl = server().url();
    settings.endpoints.authorizeUrl = "https://auth.example";
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path tokenFile() const { return dir / "fleetToken.json"; }
  std::string fileContent() const {
    std::ifstream in(tokenFile(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // A sign-in whose browser came back to the redirect URI with `code` and the right state.
  Login::Outcome signIn(const std::string& code = "NA_code-1") {
    Login login(settings, http, TokenStore(tokenFile()));
    url = login.url();
    return runUntilDone(io, login.finish(settings.redirectUri + "?code=" + code +
                                         "&state=" + urlParameter(url, "state")));
  }

  asio::io_context io;
  HttpClient http{io.get_executor(), {.caFile = fakes::FakeServer::caFile()}};
  Settings settings;
  fs::path dir;
  std::string url;
};

}  // namespace

TEST_F(LoginExchangeTest, CodeIsExchangedAndTheRefreshTokenKept) {
  server().script("POST", "/oauth2/v3/token",
                  {answer(200, Json{{"access_token", "access-token-0123456789"},
                                    {"refresh_token", refreshToken},
                                    {"expires_in", 28800}}
                                   .dump())});
  const auto outcome = signIn();
  EXPECT_TRUE(outcome.ok) << outcome.line;
  EXPECT_EQ(outcome.line, "Signed in. Refresh token ****(30 chars) written to " +
                              tokenFile().string() + "; start carwatch to use it.");

  const Json seen = server().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/oauth2/v3/token");
  EXPECT_EQ(recordedHeader(seen[0], "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(recordedHeader(seen[0], "Authorization"), std::nullopt);
  const auto fields = formFields(seen[0]["body"]);
  const std::string verifier = fields.count("code_verifier") ? fields.at("code_verifier") : "";
  EXPECT_EQ(fields, (std::map<std::string, std::string>{
                        {"grant_type", "authorization_code"},
                        {"client_id", "client-123"},
                        {"client_secret", "client-secret-abcdef"},
                        {"code", "NA_code-1"},
                        {"code_verifier", verifier},
                        {"redirect_uri", "https://owner.example/callback"},
                        {"audience", "https://fleet-api.prd.na.vn.cloud.tesla.com"}}));
  // The verifier is the one whose challenge the sign-in page was given.
  EXPECT_GE(verifier.size(), 43u);
  EXPECT_EQ(oauth::codeChallenge(verifier), urlParameter(url, "code_challenge"));
  EXPECT_EQ(urlParameter(url, "code_challenge_method"), "S256");

  const Json saved = Json::parse(fileContent());
  EXPECT_EQ(saved["refresh_token"], refreshToken);
  EXPECT_EQ(saved["configured_sha256"], "");
}

// The sign-in keeps the refresh token only: an unusable access token beside it does not lose it.
TEST_F(LoginExchangeTest, UnusableAccessTokenStillSignsIn) {
  server().script("POST", "/oauth2/v3/token",
                  {answer(200, Json{{"access_token", "a\r\nX: 1"}, {"refresh_token", refreshToken}}
                                   .dump())});
  EXPECT_TRUE(signIn().ok);
  EXPECT_EQ(Json::parse(fileContent())["refresh_token"], refreshToken);
}

TEST_F(LoginExchangeTest, PublicClientAndAGivenRegion) {
  settings.clientSecret.clear();
  settings.endpoints.ownerApiUrl = "https://fleet-api.prd.eu.vn.cloud.tesla.com";
  settings.endpoints.ownerApiUrlSet = true;
  settings.refreshToken = "configured-refresh-token";
  server().script("POST", "/oauth2/v3/token",
                  {answer(200, Json{{"access_token", "a-1"},
                                    {"refresh_token", refreshToken},
                                    {"scope", "openid offline_access vehicle_device_data"}}
                                   .dump())});
  EXPECT_TRUE(signIn().ok);
  const auto fields = formFields(server().requests()[0]["body"]);
  EXPECT_EQ(fields.count("client_secret"), 0u);
  EXPECT_EQ(fields.at("audience"), "https://fleet-api.prd.eu.vn.cloud.tesla.com");
  // The new chain descends from the configured token, so a start with it takes the file's.
  EXPECT_EQ(TokenStore(tokenFile()).startingToken("configured-refresh-token").token, refreshToken);
}

// Every failure after the paste: one line, and the token file as it was.
TEST_F(LoginExchangeTest, FailedExchangesWriteNothing) {
  struct Case {
    Json response;
    std::string line;  // its start after "carwatch login: "
  } cases[] = {
      {answer(400, R"({"error":"invalid_auth_code","error_description":"code is expired"})"),
       "the code exchange was refused: HTTP 400: invalid_auth_code (code is expired); the code "
       "has expired or was used already: sign in again"},
      {answer(401, R"({"error":"invalid_client"})"),
       "the code exchange was refused: HTTP 401: invalid_client"},
      {answer(403, "<html>Forbidden</html>"), "the code exchange was refused: HTTP 403"},
      {answer(200, R"({"access_token":"only-an-access-token"})"),
       "unusable token answer: token answer without refresh_token text"},
      {answer(200, R"({"access_token":"a-1","refresh_token":""})"),
       "unusable token answer: token answer with an empty refresh_token"},
      {answer(200, R"({"access_token":"a-1","refresh_token":"r\r\nX: 1"})"),
       "unusable token answer: refresh_token holds characters other than printable ASCII"},
      {answer(200, "not json"), "unusable token answer: answer is not JSON"},
      // The owner unticked the car's data on the consent page.
      {answer(200, R"({"access_token":"a-1","refresh_token":"r-1","scope":"openid offline_access"})"),
       "the sign-in did not grant vehicle_device_data"},
      {answer(200, R"({"access_token":"a-1","refresh_token":"r-1","scope":"openid vehicle_device_data_x"})"),
       "the sign-in did not grant vehicle_device_data"},
      {answer(200, R"({"access_token":"a-1","refresh_token":"r-1","scope":["vehicle_device_data"]})"),
       "the sign-in did not grant vehicle_device_data"},
      {{{"status", 200}, {"body", "{\"access_token\":"}, {"cut", 5}}, "no answer from the token endpoint: "},
  };
  std::ofstream(tokenFile()) << oldFile;
  for (const auto& c : cases) {
    server().reset();
    server().script("POST", "/oauth2/v3/token", {c.response});
    const auto outcome = signIn();
    EXPECT_FALSE(outcome.ok) << c.line;
    EXPECT_TRUE(outcome.line.starts_with("carwatch login: " + c.line)) << outcome.line;
    EXPECT_EQ(outcome.line.find('\n'), std::string::npos);
    EXPECT_EQ(outcome.line.find("client-secret-abcdef"), std::string::npos);
    EXPECT_EQ(fileContent(), oldFile);
  }
}

TEST_F(LoginExchangeTest, TokenFileThatCannotBeWrittenFailsTheSignIn) {
  const fs::path nowhere = dir / "missing" / "fleetToken.json";
  server().script("POST", "/oauth2/v3/token",
                  {answer(200, Json{{"access_token", "a-1"}, {"refresh_token", refreshToken}}.dump())});
  Login login(settings, http, TokenStore(nowhere));
  const auto outcome = runUntilDone(io, login.finish("NA_code-1"));
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.line.starts_with("carwatch login: signed in, but the token could not be kept"))
      << outcome.line;
  EXPECT_EQ(outcome.line.find(refreshToken), std::string::npos);
  EXPECT_FALSE(fs::exists(nowhere));
}

// The whole command on its own loop: the address shown, a bare code read, the file written.
TEST_F(LoginExchangeTest, CommandSignsInWithABareCode) {
  server().script("POST", "/oauth2/v3/token",
                  {answer(200, Json{{"access_token", "a-1"}, {"refresh_token", refreshToken}}.dump())});
  std::istringstream in("NA_bare-code\n");
  std::ostringstream out, err;
  EXPECT_EQ(runLogin(settings, in, out, err, {.caFile = fakes::FakeServer::caFile()},
                     TokenStore(tokenFile())),
            0)
      << err.str();
  EXPECT_EQ(err.str(), "");
  EXPECT_NE(out.str().find("https://auth.example/oauth2/v3/authorize?response_type=code"),
            std::string::npos);
  EXPECT_TRUE(out.str().ends_with("; start carwatch to use it.\n")) << out.str();
  EXPECT_EQ(formFields(server().requests()[0]["body"]).at("code"), "NA_bare-code");
  EXPECT_EQ(Json::parse(fileContent())["refresh_token"], refreshToken);
}
