#pragma once
// What the Fleet API's one-off calls (the partner's, the streaming configuration's) share: the
// request with the user's or partner's token, the answer's JSON, and a failure as one line that
// holds nothing of the token.

#include <optional>
#include <string>

#include "platform/HttpClient.h"
#include "platform/Json.h"

namespace carwatch::fleetcall {

// Why a call gave nothing usable: no answer at all (`status` 0), or the answer's status with its
// `error` and `error_description`, escaped and cut short for one line.
struct Problem {
  long status = 0;
  std::string error;  // the answer's `error` text; empty when it had none
  std::string text;   // "HTTP 401: invalid_client (We don't recognize ...)" or the network's reason
};

Problem problemOf(const HttpResponse& response);
std::optional<Json> answerJson(const HttpResponse& response);
// A request to the Fleet API with the token as Bearer, asking for JSON.
HttpRequest fleetRequest(HttpRequest::Method method, std::string url, const std::string& token);

}  // namespace carwatch::fleetcall
