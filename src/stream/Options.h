#pragma once
// carwatch-stream's command line: the only settings it gets.
//
//   carwatch-stream --listen HOST:PORT --cert FILE --key FILE --car-ca FILE --vin VIN
//                   [--max-message BYTES] [--max-connections N]
//                   [--handshake-seconds S] [--idle-seconds S]

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace carwatch::stream {

struct Options {
  std::string host;  // an IPv4 or IPv6 literal (brackets taken off) or a name
  std::string port;  // "0" binds a free port
  std::string certFile;
  std::string keyFile;
  std::string carCaFile;
  std::string vin;
  std::size_t maxMessage = 1024 * 1024;
  std::size_t maxConnections = 4;
  std::chrono::seconds handshake{10};  // TLS handshake and WebSocket upgrade together
  std::chrono::seconds idle{600};      // a connection that says nothing this long is closed
};

// Seventeen digits and capital letters.
bool looksLikeVin(std::string_view vin);

// The options, or one line saying what is wrong with them.
std::variant<Options, std::string> parseOptions(const std::vector<std::string>& args);

}  // namespace carwatch::stream
