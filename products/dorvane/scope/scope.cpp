/*
 * Turns path text into project ids and checks, by counting rows, that a project exists or that the
 * caller belongs to it. Both id readers share one helper, so they accept the same numbers, and
 * both checks turn a count of zero into a coded error.
 */
#include "products/dorvane/scope/scope.h"

#include <fmt/format.h>

#include <string>

#include "platform/db/crud.h"
#include "platform/http/context.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/access/records.h"

namespace vantri::dorvane::scope {

namespace {

std::optional<uint64_t> positive(std::string_view text) {
  auto v = text::ParseUint(text);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

}  // namespace

Status checkProjectExists(const ctx::Context& c, const db::Database& db, uint64_t project_id) {
  VT_TRY(auto n, db::Count<access::Project>(c, db, "id = ?", {project_id}));
  if (n == 0) return Fail(access::NotFound(fmt::format("项目 {} 不存在", project_id)));
  return {};
}

Status checkProjectAccessible(const http::Context& c, const db::Database& db, uint64_t project_id) {
  const access::Principal* p = access::GetPrincipal(c);
  if (!p) return Fail(access::Coded("AUTH_ERROR", 401, "未认证"));
  // Must stay ahead of the count, so that a super principal passes even when the membership table
  // cannot be read.
  if (p->IsSuper) return {};
  auto n = db::Count<access::ProjectMember>(c, db, "project_id = ? AND user_id = ?", {project_id, p->UserID});
  if (!n) return Fail(access::Internal("查询项目成员失败", n.error()));
  if (*n == 0)
    return Fail(access::Coded("AUTHZ_ERROR", 403, fmt::format("无权访问项目 {} 的资源（非项目成员）", project_id)));
  return {};
}

std::optional<uint64_t> parseProjectScopeID(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/v1/projects/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  // Without a further slash find returns npos, which substr clamps to the end: "12/git-repos" and
  // "12" both give "12".
  return positive(rest.substr(0, rest.find('/')));
}

Result<uint64_t> parseIDParam(const http::Context& c, std::string_view name) {
  const std::string v = c.Param(name);
  if (v.empty()) return Fail(access::InvalidRequest("缺少路径参数 " + std::string(name)));
  auto id = positive(v);
  if (!id) return Fail(access::InvalidRequest(fmt::format("invalid {}: {}", name, v)));
  return *id;
}

}  // namespace vantri::dorvane::scope
