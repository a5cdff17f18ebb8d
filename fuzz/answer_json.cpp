// An answer body as every client reads it: decoded by the charset its Content-Type names, parsed
// as JSON, and every value rendered as a chat text would show it.
//
// Input: the first line is the Content-Type value, the rest is the body.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "platform/Json.h"

using namespace carwatch;

namespace {

bool isUtf8(std::string_view text) {
  return json::decodeBody(text, "text/plain; charset=utf-8").has_value();
}

// Reads every member through the absent-aware accessor and renders it, down to `depth` levels.
void renderAll(const Json& value, int depth) {
  const std::string text = json::render(&value);
  if (!isUtf8(text)) fuzz::finding("render gave text that is not UTF-8");
  if (value.is_number_float()) {
    double back = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    if (ec != std::errc() || end != text.data() + text.size() || back != value.get<double>() ||
        text.find('.') == std::string::npos)
      fuzz::finding("a real renders as " + text + ", which does not read back to it");
  }
  if (depth == 0) return;
  if (value.is_object()) {
    for (const auto& [key, element] : value.items()) {
      const Json* m = json::member(value, key);
      if (element.is_null() ? m != nullptr : m != &element)
        fuzz::finding("member() disagrees with the object for key " + key);
      if (json::render(m) != json::render(&element))
        fuzz::finding("rendering a member differs from rendering the element");
      for (const auto& [inner, unused] : element.items()) {
        (void)unused;
        json::member(&value, key, inner);
      }
      renderAll(element, depth - 1);
    }
  } else if (value.is_array()) {
    for (const Json& element : value) renderAll(element, depth - 1);
  } else if (json::member(value, "x") != nullptr) {
    fuzz::finding("member() of a value that is not an object");
  }
}

// Levels of arrays and objects, counted without recursion: a value too deep is the fault sought.
int depthOf(const Json& root) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> pending{{&root, 0}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const Json& element : *value) pending.emplace_back(&element, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [contentType, body] = fuzz::firstLine(fuzz::asText(data, size));
  const auto text = json::decodeBody(body, contentType);
  if (!text) return 0;
  if (!isUtf8(*text)) fuzz::finding("decodeBody gave text that is not UTF-8");
  const auto value = json::parse(*text);
  if (!value) return 0;
  if (depthOf(*value) > json::maxDepth) fuzz::finding("parse let a value nest too deeply");
  renderAll(*value, json::maxDepth);
  return 0;
}
