// The API document at /api/v1/docs.
#include "platform/http/context.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/server/respond.h"
#include "products/dorvane/server/server.h"

namespace vantri::dorvane::server {

const std::vector<docsRoute>& publicRoutes() {
  static const std::vector<docsRoute> routes = {
      {"GET", "/health", ""},
      {"GET", "/api/health", ""},
      {"GET", "/api/v1/docs", ""},
      {"POST", "/api/v1/auth/login", ""},
      {"POST", "/api/v1/auth/register", ""},
      {"POST", "/api/v1/admin/shutdown", ""},
      {"POST", "/api/v1/webhooks/git/:repo_id", ""},
      {"GET", "/api/v1/agent/pull", ""},
      {"POST", "/api/v1/agent/report", ""},
  };
  return routes;
}

void Server::handleAPIDocs(http::Context& c) {
  auto row = [](const std::string& method, const std::string& path, const std::string& perm) {
    Json j{{"method", method}, {"path", path}};
    if (!perm.empty()) j["perm"] = perm;
    return j;
  };
  Json protected_rows = Json::array();
  for (const auto& r : guardedRoutes()) protected_rows.push_back(row(r.Method, r.Path, r.Perm));
  Json public_rows = Json::array();
  for (const auto& r : publicRoutes()) public_rows.push_back(row(r.Method, r.Path, r.Perm));
  ok(c, Json{{"envelope", R"({"code":0,"message":"ok","data":...,"request_id":"req_..."})"},
             {"note",
              "错误码映射见 statusToCode：40001 参数 / 40002 校验 / 40101 认证 / 40301 权限 / 40401 不存在 / 40901 冲突 / "
              "42201 语义 / 42901 限流 / 50001 其余"},
             {"protected", std::move(protected_rows)},
             {"public", std::move(public_rows)},
             {"service", "meravoy"}});
}

}  // namespace vantri::dorvane::server
