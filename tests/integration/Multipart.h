#pragma once
// Reads back a multipart/form-data body the fake server recorded, strictly enough that a part
// with a broken header, a wrong boundary or a missing end shows as a failed test.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "integration/FakeServer.h"

namespace carwatch::fakes {

struct FormPart {
  std::string name;
  std::optional<std::string> fileName;
  std::optional<std::string> contentType;
  std::string data;
};

inline std::string unbase64(const std::string& in) {
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  for (auto it = in.rbegin(); it != in.rend() && *it == '='; ++it) out.pop_back();
  return out;
}

// The value of `key="..."` in a Content-Disposition header, with \" and \\ unescaped.
inline std::optional<std::string> dispositionParam(std::string_view header, std::string_view key) {
  const std::string start = "; " + std::string(key) + "=\"";
  const auto at = header.find(start);
  if (at == std::string_view::npos) return std::nullopt;
  std::string value;
  for (std::size_t i = at + start.size(); i < header.size(); ++i) {
    if (header[i] == '"') return value;
    if (header[i] == '\\' && i + 1 < header.size()) ++i;
    value += header[i];
  }
  return std::nullopt;
}

// The parts of a recorded request's multipart/form-data body, in order; none (and a test
// failure) when the body is not one.
inline std::vector<FormPart> formParts(const nlohmann::json& request) {
  const auto type = recordedHeader(request, "Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  if (!type || !type->starts_with(prefix)) {
    ADD_FAILURE() << "not a form: " << type.value_or("no content type");
    return {};
  }
  const std::string delimiter = "--" + type->substr(prefix.size());
  const std::string body = unbase64(request["body_b64"].get<std::string>());
  std::vector<FormPart> parts;
  if (!body.starts_with(delimiter + "\r\n")) {
    ADD_FAILURE() << "the body does not open with the boundary";
    return {};
  }
  std::size_t at = delimiter.size() + 2;
  for (;;) {
    const auto headersEnd = body.find("\r\n\r\n", at);
    const auto next = body.find("\r\n" + delimiter, at);
    if (headersEnd == std::string::npos || next == std::string::npos || headersEnd > next) {
      ADD_FAILURE() << "a part without its headers or its end";
      return {};
    }
    FormPart part;
    std::string_view headers(body.data() + at, headersEnd - at);
    while (!headers.empty()) {
      const auto eol = headers.find("\r\n");
      const std::string_view line = headers.substr(0, eol);
      if (line.starts_with("Content-Disposition: form-data")) {
        part.name = dispositionParam(line, "name").value_or("");
        part.fileName = dispositionParam(line, "filename");
      } else if (line.starts_with("Content-Type: ")) {
        part.contentType = std::string(line.substr(14));
      } else {
        ADD_FAILURE() << "unexpected part header: " << line;
      }
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
    }
    part.data = body.substr(headersEnd + 4, next - headersEnd - 4);
    parts.push_back(std::move(part));
    at = next + 2 + delimiter.size();
    if (body.compare(at, 4, "--\r\n") == 0 && at + 4 == body.size()) return parts;
    if (body.compare(at, 2, "\r\n") != 0) {
      ADD_FAILURE() << "a boundary followed by neither a part nor the end";
      return {};
    }
    at += 2;
  }
}

}  // namespace carwatch::fakes
