#pragma once
// A transport for the clients' unit tests: answers from a script, in call order, with no network.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/HttpClient.h"

namespace carwatch::test {

class ScriptedHttp : public HttpClient {
 public:
  std::deque<HttpResponse> script;
  // Answers when the script has run dry; may throw, as a bug below the client would.
  std::function<HttpResponse(const HttpRequest&)> fallback = [](const HttpRequest&) {
    HttpResponse r;
    r.error = "no answer scripted";
    return r;
  };
  std::vector<HttpRequest> requests;

  Task<HttpResponse> request(HttpRequest request) override {
    requests.push_back(request);
    if (script.empty()) co_return fallback(request);
    HttpResponse answer = std::move(script.front());
    script.pop_front();
    co_return answer;
  }

  static HttpResponse answer(long status, std::string body,
                             std::vector<std::pair<std::string, std::string>> headers = {
                                 {"Content-Type", "application/json; charset=utf-8"}}) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  }
};

}  // namespace carwatch::test
