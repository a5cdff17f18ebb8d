#include <gtest/gtest.h>

#include <set>

#include "vehicle/OAuth.h"

using namespace carwatch;
using namespace carwatch::oauth;

TEST(OAuth, Base64UrlAndTheS256Challenge) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {std::string("\xFB\xFF\xBF", 3), "-_-_"},  // the two characters base64url changes
      {std::string("\0\0", 2), "AAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Url(c.in), c.out) << c.out;

  // RFC 7636, appendix B.
  EXPECT_EQ(codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(OAuth, FreshVerifiersAndStatesAreUnreservedAndDiffer) {
  const auto isUnreserved = [](const std::string& s) {
    return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~") ==
           std::string::npos;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const auto p = makePkce();
    EXPECT_GE(p.verifier.size(), 43u);
    EXPECT_LE(p.verifier.size(), 128u);
    EXPECT_TRUE(isUnreserved(p.verifier)) << p.verifier;
    EXPECT_EQ(p.challenge, codeChallenge(p.verifier));
    const auto state = makeState();
    EXPECT_GE(state.size(), 16u);
    EXPECT_TRUE(isUnreserved(state)) << state;
    EXPECT_TRUE(seen.insert(p.verifier).second);
    EXPECT_TRUE(seen.insert(state).second);
  }
}

TEST(OAuth, FormBodyAndQueryEncoding) {
  EXPECT_EQ(formBody({{"grant_type", "refresh_token"},
                      {"client_id", "a b&c=d"},
                      {"refresh_token", "x+y/z~é"}}),
            "grant_type=refresh_token&client_id=a+b%26c%3Dd&refresh_token=x%2By%2Fz%7E%C3%A9");
  EXPECT_EQ(formBody({}), "");
  EXPECT_EQ(queryEncode("openid offline_access"), "openid%20offline_access");
  EXPECT_EQ(queryEncode("https://x.example/cb?a=1"), "https%3A%2F%2Fx.example%2Fcb%3Fa%3D1");
  EXPECT_EQ(queryEncode("A-z.0_9~"), "A-z.0_9~");

  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {{"abc", "abc"},           {"a%20b", "a b"}, {"a+b", "a b"},  {"%7e%7E", "~~"},
               {"%C3%A9", "é"},          {"%", std::nullopt}, {"%4", std::nullopt},
               {"%zz", std::nullopt},    {"ab%2", std::nullopt}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(queryDecode(c.in), c.out) << c.in;
}

TEST(OAuth, TokenAnswers) {
  const auto good = parseTokenAnswer(
      Json::parse(R"({"access_token":"a-1","refresh_token":"r-1","expires_in":28800,"x":1})"));
  EXPECT_EQ(good.accessToken, "a-1");
  EXPECT_EQ(good.refreshToken, "r-1");
  EXPECT_EQ(good.expiresIn, 28800);

  struct Case {
    const char* body;
    std::optional<std::int64_t> expiresIn;
  } lenient[] = {{R"({"access_token":"a","refresh_token":"r"})", std::nullopt},
                 {R"({"access_token":"a","refresh_token":"r","expires_in":"28800"})", std::nullopt},
                 {R"({"access_token":"a","refresh_token":"r","expires_in":-5})", std::nullopt},
                 {R"({"access_token":"a","refresh_token":"r","expires_in":1.5})", std::nullopt},
                 {R"({"access_token":"a","refresh_token":"r","expires_in":1e18})", std::nullopt},
                 {R"({"access_token":"a","refresh_token":"r","expires_in":0})", 0},
                 // Beyond a year: a year.
                 {R"({"access_token":"a","refresh_token":"r","expires_in":31536000})", 31536000},
                 {R"({"access_token":"a","refresh_token":"r","expires_in":31536001})", 31536000},
                 {R"({"access_token":"a","refresh_token":"r","expires_in":1000000000000000000})",
                  31536000},
                 {R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775807})",
                  31536000},
                 {R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551615})",
                  31536000},
                 {R"({"access_token":"a","refresh_token":"r","expires_in":-9223372036854775808})",
                  std::nullopt}};
  for (const auto& c : lenient)
    EXPECT_EQ(parseTokenAnswer(Json::parse(c.body)).expiresIn, c.expiresIn) << c.body;

  // No refresh token worth keeping: the whole answer fails.
  struct Bad {
    const char* body;
    const char* message;
  } bad[] = {
      {R"({"access_token":"only-an-access-token"})", "token answer without refresh_token text"},
      {R"({"access_token":"a","refresh_token":""})", "token answer with an empty refresh_token"},
      {R"({"access_token":"a","refresh_token":5})", "token answer without refresh_token text"},
      {R"({"access_token":"a","refresh_token":"r\r\nX: 1"})",
       "refresh_token holds characters other than printable ASCII"},
      {R"({"access_token":"a","refresh_token":"caf\u00e9"})",
       "refresh_token holds characters other than printable ASCII"},
      {R"({"access_token":"a","refresh_token":"r\u0000"})",
       "refresh_token holds characters other than printable ASCII"},
      {R"([])", "token answer without refresh_token text"},
      {R"("text")", "token answer without refresh_token text"},
  };
  for (const auto& c : bad) {
    try {
      parseTokenAnswer(Json::parse(c.body));
      ADD_FAILURE() << "accepted " << c.body;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.body;
    }
  }

  // A good refresh token beside an unusable access token: the refresh token is there to keep.
  struct AccessProblem {
    const char* body;
    const char* problem;
  } unusableAccess[] = {
      {R"({"access_token":12345678,"refresh_token":"r-1"})",
       "token answer without access_token text"},
      {R"({"refresh_token":"r-1"})", "token answer without access_token text"},
      {R"({"access_token":null,"refresh_token":"r-1"})", "token answer without access_token text"},
      {R"({"access_token":"","refresh_token":"r-1"})", "token answer with an empty access_token"},
      {R"({"access_token":"abc\r\nX-Injected: 1","refresh_token":"r-1"})",
       "access_token holds characters a header cannot carry"},
      {R"({"access_token":"caf\u00e9","refresh_token":"r-1"})",
       "access_token holds characters a header cannot carry"},
  };
  for (const auto& c : unusableAccess) {
    const auto answer = parseTokenAnswer(Json::parse(c.body));
    EXPECT_EQ(answer.refreshToken, "r-1") << c.body;
    EXPECT_EQ(answer.accessToken, "") << c.body;
    EXPECT_EQ(answer.accessProblem, c.problem) << c.body;
  }
}
