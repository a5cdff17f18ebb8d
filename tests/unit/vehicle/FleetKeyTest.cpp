#include <gtest/gtest.h>

#include <regex>

#include "vehicle/FleetKey.h"

using namespace carwatch;
using fleetkey::Published;

namespace {

// A prime256v1 public key whose point the simulator (sim/partner.py) also computes.
constexpr const char* otherKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEiluEYptSOtn7On1Ns3GpuoCi8Ne/\n"
    "P881LiskUHU2IC50SIQD0hgLJjmtQ+PmkbQ1jZfTUhM3pGX8qIpadoQKkg==\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* otherKeyHex =
    "048a5b84629b523ad9fb3a7d4db371a9ba80a2f0d7bf3fcf352e2b24507536202e74488403d2180b2639ad43e3e6"
    "91b4358d97d3521337a465fca88a5a76840a92";
// A key on another curve (secp384r1): not one the Fleet API takes.
constexpr const char* p384Key =
    "-----BEGIN PUBLIC KEY-----\n"
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE5TalAZgvVT7rvgyOQeqxir3P7kE1jSP+\n"
    "aZdqhiVxCntgy3DYZ0wtg79JhkY9F1CNTFTaTMZZSDbZy1hCYc17eRTnjHCPOAVa\n"
    "Nq5vZ/MTcts1yDMQz6wKf2m1ZzQkpxRt\n"
    "-----END PUBLIC KEY-----\n";

std::string withCrLf(const std::string& text) {
  return std::regex_replace(text, std::regex("\n"), "\r\n");
}

}  // namespace

TEST(FleetKey, ANewKeyGivesItsPublicKeyAndPoint) {
  const std::string privateKey = fleetkey::makePrivateKey();
  EXPECT_TRUE(privateKey.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS #8 PEM";
  const auto publicKey = fleetkey::publicKeyOf(privateKey);
  ASSERT_TRUE(publicKey);
  EXPECT_TRUE(publicKey->starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_EQ(publicKey->find("PRIVATE"), std::string::npos);
  const auto hex = fleetkey::publicKeyHex(*publicKey);
  ASSERT_TRUE(hex);
  EXPECT_TRUE(std::regex_match(*hex, std::regex("04[0-9a-f]{128}"))) << *hex;
  EXPECT_NE(fleetkey::makePrivateKey(), privateKey);
  EXPECT_EQ(fleetkey::publicKeyHex(otherKey), otherKeyHex);
}

TEST(FleetKey, APublishedKeyIsComparedAsAKeyNotAsText) {
  const auto ours = *fleetkey::publicKeyOf(fleetkey::makePrivateKey());
  const std::pair<std::string, Published> cases[] = {
      {ours, Published::Same},
      {withCrLf(ours), Published::Same},               // a server's line endings
      {"\n  " + ours + "\n\n", Published::Same},       // blanks around it
      {otherKey, Published::Different},
      {p384Key, Published::NotAKey},                   // another curve
      {"", Published::NotAKey},
      {"<html><body>Not found</body></html>", Published::NotAKey},
      {ours.substr(0, ours.size() / 2), Published::NotAKey},  // cut short
  };
  for (const auto& [served, expected] : cases)
    EXPECT_EQ(fleetkey::comparePublished(served, ours), expected) << served;
}

TEST(FleetKey, TextsThatAreNoPrivateKeyGiveNothing) {
  for (const char* text : {"", "garbage", otherKey, p384Key})
    EXPECT_EQ(fleetkey::publicKeyOf(text), std::nullopt) << text;
  EXPECT_EQ(fleetkey::publicKeyHex(p384Key), std::nullopt);
}
