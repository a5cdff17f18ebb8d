#include <limits>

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

// Numbers from outside: whole only inside the 64-bit range; clamped into a range when asked.
TEST(Numbers, WholeInRangeAndClamped) {
  EXPECT_EQ(json::wholeNumber(80.9), 80);
  EXPECT_EQ(json::wholeNumber(-14.5), -14);
  EXPECT_EQ(json::wholeNumber(9.2e18), 9200000000000000000);
  EXPECT_EQ(json::wholeNumber(-9.2e18), -9200000000000000000);
  EXPECT_EQ(json::wholeNumber(9223372036854775808.0), std::nullopt);
  EXPECT_EQ(json::wholeNumber(-9223372036854775808.0), std::nullopt);
  EXPECT_EQ(json::wholeNumber(1e300), std::nullopt);
  EXPECT_EQ(json::wholeNumber(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(json::wholeNumber(std::numeric_limits<double>::quiet_NaN()), std::nullopt);

  const Json values = Json::parse(R"([5, -5, 1e18, 18446744073709551615, "5", true, 2.5])");
  const std::optional<double> within[] = {5, 0, 10, 10, std::nullopt, std::nullopt, 2.5};
  for (std::size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(json::numberWithin(&values[i], 0, 10), within[i]) << values[i].dump();
  const Json nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json::numberWithin(&nan, 0, 10), std::nullopt);
  EXPECT_EQ(json::numberWithin(nullptr, 0, 10), std::nullopt);
}
