// JSON calls to the program under test, for end-to-end tests.
//
//   Api api(proc.BaseURL());
//   auto r = api.Call("PUT", "/api/v1/ontology/objects/1", Json{{"name", "x"}}, token);
//   EXPECT_EQ(r.status, 200) << r.text;
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"

namespace vantri::ostrel::e2e {

struct Answer {
  int status = 0;  // 0: no answer (the transport's error is in text)
  Json body;       // null when the answer is not JSON
  std::string text;
  // The envelope's "data", null when there is none.
  Json Data() const { return body.is_object() && body.contains("data") ? body["data"] : Json(); }
};

// Safe to use from many threads at once.
class Api {
 public:
  explicit Api(std::string base) : base_(std::move(base)) {}

  Answer Call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
              const std::string& token = "") const {
    http::Request req{.method = method, .url = base_ + path};
    if (body) {
      req.body = json::Write(*body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    Answer out;
    auto res = client_.Do(ctx::Background(), req);
    if (!res) {
      out.text = res.error()->Error();
      return out;
    }
    out.status = res->status;
    out.text = res->body;
    if (auto j = json::Parse(res->body)) out.body = std::move(*j);
    return out;
  }

 private:
  std::string base_;
  http::Client client_{http::ClientOptions{.timeout = std::chrono::seconds(60), .connect_timeout = std::chrono::seconds(5)}};
};

}  // namespace vantri::ostrel::e2e
