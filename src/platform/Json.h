#pragma once
// JSON helpers: absent-aware member access, rendering values into chat texts, and decoding an
// answer body into JSON by its charset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace carwatch {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace json {

// The member `key` of `object`, or nullptr when `object` is not an object, or the member is
// missing or null. Everything the program reads from an answer goes through here.
const Json* member(const Json* object, std::string_view key);
const Json* member(const Json& object, std::string_view key);
// `group.key`, both absent-aware: a missing group, or one that is not an object, reads absent.
const Json* member(const Json* object, std::string_view group, std::string_view key);

// A value as it stands in a chat text: an integer in plain decimal, a real in the shortest form
// that reads back to the same value with at least one digit after the point (12.0, 12.34),
// true/false, a text as its characters, and an absent value (nullptr or null) as "null".
std::string render(const Json* value);

// A real in the shortest form that reads back to it, with at least one digit after the point.
std::string renderReal(double value);

// A number from outside truncated toward zero to a whole one; nothing beyond the 64-bit range
// (or for NaN), where the conversion would be undefined.
std::optional<std::int64_t> wholeNumber(double value);
// A number member as a real within [lo, hi], a value beyond either end taken as that end;
// nothing when absent or not a number.
std::optional<double> numberWithin(const Json* value, double lo, double hi);

// The text of an answer body in the charset its Content-Type names: UTF-8, ISO-8859-1 or
// US-ASCII by their usual names. No charset, or one not recognised: one character per byte
// (ISO-8859-1). Returns the text as UTF-8, or nothing when the bytes are invalid in the charset.
std::optional<std::string> decodeBody(std::string_view body, std::string_view contentType);

// How deeply arrays and objects may nest in a parsed text. Copying, comparing and rendering a
// value recurse once per level, so a small answer nested a hundred thousand levels deep would
// exhaust the stack; no answer this program reads comes near the limit.
inline constexpr int maxDepth = 512;

// Parses UTF-8 text; nothing when it is not JSON or nests deeper than `maxDepth`.
std::optional<Json> parse(std::string_view text);

}  // namespace json
}  // namespace carwatch
