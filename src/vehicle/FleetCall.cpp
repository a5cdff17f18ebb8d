#include "vehicle/FleetCall.h"

#include "platform/Log.h"

namespace carwatch::fleetcall {

namespace {

std::string oneLine(const std::string& text) {
  std::string line = log::escaped(text);
  if (line.size() > 200) line = line.substr(0, 200) + "...";
  return line;
}

}  // namespace

std::optional<Json> answerJson(const HttpResponse& response) {
  const auto body = json::decodeBody(response.body, response.header("Content-Type"));
  return body ? json::parse(*body) : std::nullopt;
}

Problem problemOf(const HttpResponse& response) {
  Problem p;
  if (!response.ok()) {
    p.text = "no answer (" + response.error + ")";
    return p;
  }
  p.status = response.status;
  p.text = "HTTP " + std::to_string(response.status);
  const auto answer = answerJson(response);
  const Json* error = answer ? json::member(*answer, "error") : nullptr;
  if (error && error->is_string()) {
    p.error = error->get<std::string>();
    p.text += ": " + oneLine(p.error);
    if (const Json* d = json::member(*answer, "error_description");
        d && d->is_string() && !d->get_ref<const std::string&>().empty())
      p.text += " (" + oneLine(d->get<std::string>()) + ")";
  }
  return p;
}

HttpRequest fleetRequest(HttpRequest::Method method, std::string url, const std::string& token) {
  HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.headers = {"Authorization: Bearer " + token, "Accept: application/json"};
  return request;
}

}  // namespace carwatch::fleetcall
