#include "vehicle/TelemetryJws.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <openssl/evp.h>

#include "vehicle/FleetKey.h"

namespace carwatch::telemetryjws {
namespace {

std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string toHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// The private key 03 00 .. 00 of the published test vectors.
std::string vectorKey() {
  std::string key(32, '\0');
  key[0] = '\x03';
  return key;
}

// The scheme's published signature of "hello world": the nonce, the challenge's layout and the
// sign of s all show in these 96 bytes.
TEST(TelemetryJws, SignsThePublishedVectorByteForByte) {
  const auto signature = schnorrSign(vectorKey(), "hello world");
  ASSERT_TRUE(signature);
  EXPECT_EQ(toHex(*signature),
            "7cfdbeb5baa730540401550bdefa20976453e8539ae4b2f26ce33125801a08f9"
            "0ed20c3d846497ff82cc9772e3db4703982f47bd0b0b89dfb9a49cd2e5240546"
            "02b1e05fbf95f5686faea7a5809eb92f5ecc22eae74ceccc5e2a65dd67ff20fc");
}

// RFC 6979's loop: a first candidate at or above the group order is drawn again.
TEST(TelemetryJws, NonceDrawsAgainWhenTheFirstCandidateIsTooLarge) {
  const auto nonce = nonceFor(
      vectorKey(), fromHex("0080c36864c5f2f460e3767983c65677b65cef901bcedcb223f9b365c68f52f6"));
  ASSERT_TRUE(nonce);
  EXPECT_EQ(toHex(*nonce), "264fc6592fbea24fd0954e0b86b886e8743161758ddad2f7e9fed75a0019e005");
}

TEST(TelemetryJws, RefusesKeysThatAreNotPrivateScalars) {
  EXPECT_FALSE(schnorrSign(std::string(32, '\0'), "m"));                 // zero
  EXPECT_FALSE(schnorrSign(std::string(32, '\xff'), "m"));               // above the order
  EXPECT_FALSE(schnorrSign("short", "m"));
  EXPECT_FALSE(signConfiguration("not a key", nlohmann::json::object()));
}

nlohmann::json decodedPart(const std::string& token, int index) {
  std::size_t begin = 0;
  for (int i = 0; i < index; ++i) begin = token.find('.', begin) + 1;
  std::string part = token.substr(begin, token.find('.', begin) - begin);
  for (char& ch : part) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  while (part.size() % 4) part += '=';
  std::string out(part.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(part.data()),
                                static_cast<int>(part.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return nlohmann::json::parse(out);
}

// The token's header and claims as the car's client reads them; the signature itself is checked
// by the fake Fleet API's verifier, which shares no code with this signer.
TEST(TelemetryJws, TokenCarriesTheAudienceAndTheKeyAsIssuer) {
  const std::string pem = fleetkey::makePrivateKey();
  const auto token = signConfiguration(
      pem, {{"hostname", "car.example.org"}, {"port", 8443}, {"aud", "x"}, {"iss", "y"}});
  ASSERT_TRUE(token);
  EXPECT_EQ(std::count(token->begin(), token->end(), '.'), 2);
  EXPECT_EQ(token->find('='), std::string::npos);
  EXPECT_EQ(decodedPart(*token, 0), nlohmann::json({{"alg", "Tesla.SS256"}, {"typ", "JWT"}}));
  const nlohmann::json claims = decodedPart(*token, 1);
  EXPECT_EQ(claims["aud"], kAudience);
  EXPECT_EQ(claims["hostname"], "car.example.org");
  const std::string iss = claims["iss"];
  EXPECT_EQ(iss.size(), 88u);
  const auto hex = fleetkey::publicKeyHex(*fleetkey::publicKeyOf(pem));
  std::string raw(66, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(iss.data()), 88);
  EXPECT_EQ(n, 66);
  EXPECT_EQ(toHex(raw.substr(0, 65)), *hex);
  EXPECT_EQ(token->size() - token->rfind('.') - 1, 128u);  // 96 bytes of signature
  // Deterministic: the same configuration signs to the same token.
  EXPECT_EQ(signConfiguration(pem, {{"hostname", "car.example.org"}, {"port", 8443}}), token);
}

}  // namespace
}  // namespace carwatch::telemetryjws
