// HTTP calls of the benchmarks to a caldrin server on 127.0.0.1, as the
// program's administrator; a call that fails or answers another status than
// the one wanted ends the benchmark.
//
//   auto api = bench::AdminApi(program, http.Port(), key);
//   uint64_t id = api.Call("POST", "/apps", Json{{"name", "x"}}, 201)["id"];
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/lib/caldrin_program.h"
#include "bench/lib/check.h"
#include "platform/http/client.h"
#include "platform/security/jwt.h"
#include "platform/text/text.h"

namespace vantri::bench {

struct CaldrinApi {
  http::Client client;
  std::string base, auth;
  // The answer's "data".
  Json Call(const std::string& method, const std::string& path, const Json& body, int want) const {
    http::Request req;
    req.method = method;
    req.url = base + path;
    if (!body.is_null()) {
      req.body = json::Write(body);
      req.headers.push_back({"Content-Type", "application/json"});
    }
    req.headers.push_back({"Authorization", auth});
    auto res = client.Do(ctx::Background(), req);
    Check(res, "request");
    if (res->status != want) {
      std::fprintf(stderr, "%s %s: %d %s\n", method.c_str(), path.c_str(), res->status, res->body.c_str());
      std::exit(1);
    }
    auto j = res->JSON();
    Check(j, "answer");
    return (*j)["data"];
  }
};

// Calls below "/api/v1" on the port, with a two-hour token of the program's
// administrator signed with `key`.
inline CaldrinApi AdminApi(const CaldrinProgram& program, int port, const std::string& key) {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       (text::Now() + std::chrono::hours(2)).time_since_epoch()).count();
  auto token = security::SignToken(
      "HS256", Json{{"sub", "admin"}, {"id", program.admin_id}, {"roles", {"admin"}}, {"exp", exp}}, key);
  Check(token, "token");
  return CaldrinApi{http::Client(http::ClientOptions{.timeout = std::chrono::seconds(60)}),
                    "http://127.0.0.1:" + std::to_string(port) + "/api/v1", "Bearer " + *token};
}

}  // namespace vantri::bench
