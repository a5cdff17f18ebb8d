#include "vehicle/OAuth.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/TelegramBot.h"  // formEncode

namespace carwatch::oauth {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string randomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no random numbers from the system");
  return bytes;
}

const std::string& tokenText(const Json& answer, const char* key) {
  const Json* value = json::member(answer, key);
  if (!value || !value->is_string())
    throw std::runtime_error(std::string("token answer without ") + key + " text");
  const auto& s = value->get_ref<const std::string&>();
  if (s.empty()) throw std::runtime_error(std::string("token answer with an empty ") + key);
  return s;
}

}  // namespace

bool printableAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
}

std::string formBody(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += formEncode(name);
    body += '=';
    body += formEncode(value);
  }
  return body;
}

std::string queryEncode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> queryDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TokenAnswer parseTokenAnswer(const Json& answer) {
  TokenAnswer t;
  // A line break or a byte past ASCII in a refresh token is no token the service issued.
  t.refreshToken = tokenText(answer, "refresh_token");
  if (!printableAscii(t.refreshToken))
    throw std::runtime_error("refresh_token holds characters other than printable ASCII");
  try {
    t.accessToken = tokenText(answer, "access_token");
    // The access token goes into a request header: a line break in it would forge headers.
    if (!printableAscii(t.accessToken))
      throw std::runtime_error("access_token holds characters a header cannot carry");
  } catch (const std::runtime_error& e) {
    t.accessToken.clear();
    t.accessProblem = e.what();
  }
  if (const Json* expires = json::member(answer, "expires_in");
      expires && expires->is_number_integer()) {
    if (expires->is_number_unsigned())
      t.expiresIn = static_cast<std::int64_t>(std::min<std::uint64_t>(
          expires->get<std::uint64_t>(), longestTokenLifetimeSeconds));
    else if (expires->get<std::int64_t>() >= 0)
      t.expiresIn = std::min(expires->get<std::int64_t>(), longestTokenLifetimeSeconds);
  }
  return t;
}

std::string base64Url(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string sha256Hex(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : sha256(bytes)) {
    const auto c = static_cast<unsigned char>(ch);
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

std::string codeChallenge(std::string_view verifier) { return base64Url(sha256(verifier)); }

Pkce makePkce() {
  Pkce p;
  p.verifier = base64Url(randomBytes(32));
  p.challenge = codeChallenge(p.verifier);
  return p;
}

std::string makeState() { return base64Url(randomBytes(16)); }

}  // namespace carwatch::oauth
