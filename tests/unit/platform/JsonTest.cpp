#include <gtest/gtest.h>

#include "platform/Json.h"

using namespace carwatch;

TEST(Render, ValuesAsAChatTextShowsThem) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"80", "80"},           {"-3", "-3"},         {"0", "0"},
      {"12.0", "12.0"},       {"12.34", "12.34"},   {"0.1", "0.1"},
      {"-0.5", "-0.5"},       {"1e3", "1000.0"},    {"1.5e-7", "0.00000015"},
      {"true", "true"},       {"false", "false"},   {"null", "null"},
      {"\"Charging\"", "Charging"},
      {"9223372036854775807", "9223372036854775807"},
  };
  for (const auto& c : cases) {
    const Json value = Json::parse(c.json);
    EXPECT_EQ(json::render(&value), c.text) << c.json;
  }
  EXPECT_EQ(json::render(nullptr), "null");
}

TEST(Member, MissingNullAndNonObjectsReadAbsent) {
  const Json reading = Json::parse(R"({"charge_state":{"battery_level":80,"x":null},
                                       "drive_state":"not an object"})");
  EXPECT_EQ(*json::member(&reading, "charge_state", "battery_level"), 80);
  EXPECT_EQ(json::member(&reading, "charge_state", "x"), nullptr);
  EXPECT_EQ(json::member(&reading, "charge_state", "missing"), nullptr);
  EXPECT_EQ(json::member(&reading, "drive_state", "power"), nullptr);
  EXPECT_EQ(json::member(&reading, "vehicle_state", "locked"), nullptr);
  const Json array = Json::array({1, 2});
  EXPECT_EQ(json::member(array, "a"), nullptr);
  EXPECT_EQ(json::member(nullptr, "a"), nullptr);
}

TEST(DecodeBody, CharsetDecidesHowBytesBecomeText) {
  const std::string utf8 = "{\"s\":\"\xEC\x83\x81\"}";  // 상
  struct Case {
    std::string body;
    const char* contentType;
    std::optional<std::string> text;
  } cases[] = {
      {utf8, "application/json; charset=utf-8", utf8},
      {utf8, "application/json;charset=\"UTF-8\"", utf8},
      // No charset: one character per byte, so three bytes give three characters.
      {utf8, "application/json", "{\"s\":\"\xC3\xAC\xC2\x83\xC2\x81\"}"},
      {utf8, "application/json; charset=klingon", "{\"s\":\"\xC3\xAC\xC2\x83\xC2\x81\"}"},
      {"\xE9", "text/plain; charset=ISO-8859-1", "\xC3\xA9"},
      {"abc", "text/plain; charset=us-ascii", "abc"},
      {"\xE9", "text/plain; charset=US-ASCII", std::nullopt},
      {"\xFF\xFE", "application/json; charset=utf-8", std::nullopt},
      {"\xC0\xAF", "application/json; charset=utf-8", std::nullopt},        // overlong
      {"\xED\xA0\x80", "application/json; charset=utf-8", std::nullopt},    // surrogate
      {"\xEC\x83", "application/json; charset=utf-8", std::nullopt},        // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(json::decodeBody(c.body, c.contentType), c.text) << c.contentType;
}

TEST(Parse, IntegersAndRealsStayApart) {
  const auto v = json::parse(R"({"i":80,"r":80.0,"e":1e2,"n":-5})");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_TRUE((*v)["r"].is_number_float());
  EXPECT_TRUE((*v)["e"].is_number_float());
  EXPECT_TRUE((*v)["n"].is_number_integer());
  for (const char* bad : {"", "{", "{\"a\":}", "[1,2", "nul", "{\"a\":1}x"})
    EXPECT_FALSE(json::parse(bad)) << bad;
}
