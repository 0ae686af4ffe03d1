/*
 * Runs an object query on its data source. The connector is opened first because its dialect
 * decides how the request is translated; the statement then runs on that same connector, with its
 * values converted one for one and in order, as they are bound by position. A failure at either
 * step returns before anything is executed.
 */
#include "products/caldrin/server/query.h"

#include <cstdint>
#include <string>

#include "platform/json/json.h"

namespace vantri::caldrin::server {

db::Args queryArgs(const semantic::QueryArgs& args) {
  db::Args out;
  out.reserve(args.size());
  for (const Json& v : args) {
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.is_boolean()) {
      out.emplace_back(v.get<bool>());
    } else if (v.is_number_unsigned()) {
      // Above the signed range: the exact digits, never a wrapped value.
      const uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) out.emplace_back(static_cast<int64_t>(u));
      else out.emplace_back(std::to_string(u));
    } else if (v.is_number_integer()) {
      // Reached only by signed values: the integer test also accepts unsigned ones, so the
      // unsigned branch must stay ahead of it.
      out.emplace_back(v.get<int64_t>());
    } else if (v.is_number_float()) {
      out.emplace_back(v.get<double>());
    } else if (v.is_string()) {
      out.emplace_back(v.get<std::string>());
    } else {
      out.emplace_back(json::Write(v));
    }
  }
  return out;
}

Result<domain::QueryResult> objectQueryExecutor::Execute(const ctx::Context& c, uint64_t data_source_id,
                                                         const semantic::QueryRequest& req) const {
  VT_TRY(auto conn, connect_(c, data_source_id));
  VT_TRY(auto translation, semantic_->Translate(c, req, connector::DatabaseDialect(*conn)));
  return conn->ExecuteSQL(c, translation.SQL, queryArgs(translation.Args));
}

}  // namespace vantri::caldrin::server
