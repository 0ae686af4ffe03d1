/*
 * Takes the caller's identity from the request context and answers an interface query by running
 * it as an object query for that caller, then moves the columns and rows into the ontology's
 * output.
 */
#include "products/caldrin/semantic/adapters.h"

#include <algorithm>

#include "platform/ierr/ierr.h"

namespace vantri::caldrin::semantic {

Caller CallerFromContext(const ctx::Context& ctx) {
  Caller c;
  c.UserID = ctx.StringValue(ctx::kUserID);
  if (const auto* roles = ctx.ValueAs<std::vector<std::string>>(ctx::kRoles))
    c.IsAdmin = std::find(roles->begin(), roles->end(), "admin") != roles->end();
  return c;
}

Result<ontology::SemanticQueryRunner::Output> InterfaceQueryRunner::Run(const ctx::Context& ctx,
                                                                        uint64_t object_type_id,
                                                                        uint64_t data_source_id,
                                                                        const std::vector<std::string>& fields) {
  QueryRequest req;
  req.ObjectTypeID = object_type_id;
  req.Fields = fields;
  // The locked pointer keeps the service alive until Execute returns; an expired one is reported
  // as unconfigured.
  auto s = s_.lock();
  if (!s) return Fail(ierr::NewInternalServerError("语义查询服务未配置"));
  VT_TRY(QueryResult r, s->Execute(ctx, std::move(req), data_source_id, CallerFromContext(ctx)));
  Output out;
  out.columns = std::move(r.Columns);
  if (r.Rows) out.rows = std::move(*r.Rows);
  return out;
}

}  // namespace vantri::caldrin::semantic
