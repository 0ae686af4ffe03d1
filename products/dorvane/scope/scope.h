// Project-scope guards of the delivery domains: almost every resource
// belongs to a project, and only the project's members and super
// principals may touch it.
//
//   VT_TRY(auto id, scope::parseIDParam(c, "id"));              // 400 unless a positive decimal
//   VT_CHECK(scope::checkProjectExists(c, db, project_id));    // 404 before creating under a project
//   VT_CHECK(scope::checkProjectAccessible(c, db, rec.ProjectID));   // 401 / 403 after loading a record
//
// Failures are coded errors answered through envelope::fail; a database
// error of the project read comes back unchanged (500, 50001).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"

namespace vantri::http {
class Context;
}

namespace vantri::dorvane::scope {

// NOT_FOUND "项目 %d 不存在" when no project has the id.
Status checkProjectExists(const ctx::Context& c, const db::Database& db, uint64_t project_id);

// Passes a super principal at once (the project need not exist) and a
// member of the project whatever the member's role; otherwise AUTH_ERROR
// 401 "未认证" without a principal, AUTHZ_ERROR 403 "无权访问项目 %d 的资源（非项目成员）",
// or INTERNAL_SERVER_ERROR "查询项目成员失败" when the membership read fails.
Status checkProjectAccessible(const http::Context& c, const db::Database& db, uint64_t project_id);

// The project id of "/api/v1/projects/<id>[/...]": a decimal unsigned,
// non-zero, 64-bit number; none for any other path.
std::optional<uint64_t> parseProjectScopeID(std::string_view path);

// The named route parameter as a positive decimal number; INVALID_REQUEST
// "缺少路径参数 <name>" when empty, "invalid <name>: <value>" otherwise.
Result<uint64_t> parseIDParam(const http::Context& c, std::string_view name);

}  // namespace vantri::dorvane::scope
