#include "platform/db/columns.h"

#include "platform/db/crud.h"

namespace vantri::db {

Result<int64_t> UpdateColumns(const ctx::Context& ctx, const Session& s, std::string_view table, uint64_t id,
                              const ColumnValues& columns) {
  std::string sql = "UPDATE " + std::string(table) + " SET ";
  Args args;
  for (const auto& [column, value] : columns) {
    sql += column + " = ?, ";
    args.push_back(value);
  }
  sql += "updated_at = ? WHERE id = ?";
  args.emplace_back(detail::NowForWrite());
  args.emplace_back(id);
  VT_TRY(auto res, s.Exec(ctx, sql, args));
  return res.rows_affected;
}

}  // namespace vantri::db
