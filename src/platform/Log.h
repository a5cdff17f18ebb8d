#pragma once
// One small sink for every log line. Production writes each line to standard output and flushes
// it at once (the service runs under a supervisor that reads its output as it comes); tests
// install a sink of their own and assert the lines.
//
// Secrets (the bot token, the refresh token, access tokens) are registered here once they are
// known, and every line is scrubbed of them before it is written, whatever built the line:
// a curl error text, a Bot API description or an answer body echoing a token.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace carwatch::log {

using Sink = std::function<void(std::string_view line)>;

// Writes one log line (a text with embedded line breaks gives several lines).
void line(std::string_view text);

// Replaces the sink; an empty function restores standard output. Returns the previous sink.
Sink setSink(Sink sink);

// How long a registered secret is scrubbed from the log.
enum class Keep {
  Always,      // the configured tokens: for the life of the process
  WhileRecent  // tokens that are replaced (access tokens, rotated refresh tokens): the newest few
};

// From now on, `secret` never appears in a log line; it shows as its masked form instead.
// Texts shorter than 8 characters are not registered: they would mangle ordinary words.
void addSecret(std::string_view secret, Keep keep = Keep::Always);

// How many secrets each line is searched for now: the configured ones and the newest few.
std::size_t registeredSecrets();

// The form in which a token is shown: nothing of its value, only its length.
std::string mask(std::string_view secret);

// Removes every registered secret from `text`.
std::string scrub(std::string_view text);

// A text from outside (a chat message, an answer's body, a service's description of an error)
// made fit for the middle of one log line: its control characters (C0, DEL and the C1 range of
// UTF-8), line breaks included, are written as escapes (\n, \r, \t, \xHH), so that it cannot end
// the line and forge the ones after it. Everything else, invalid UTF-8 included, stays as it is.
std::string escaped(std::string_view text);

}  // namespace carwatch::log
