/*
 * Loads the requested id range with one query, then walks it once, carrying each stored hash
 * forward as the value the next row must name. A mismatch ends the walk with false, while a failed
 * query is an error.
 */
#include "platform/audit/verify.h"

#include <vector>

#include "platform/audit/hash.h"
#include "platform/db/crud.h"
#include "platform/model/audit.h"

namespace vantri::audit {

Result<bool> VerifyChain(const ctx::Context& c, const db::Database& db, const std::string& table, uint64_t first_id,
                         uint64_t last_id) {
  if (!db) return Fail(NewError("审计校验需要非空数据库句柄"));
  std::string where;
  db::Args args;
  if (first_id > 0) {
    where = "id >= ?";
    args.push_back(static_cast<int64_t>(first_id));
  }
  if (last_id > 0) {
    where += where.empty() ? "id <= ?" : " AND id <= ?";
    args.push_back(static_cast<int64_t>(last_id));
  }
  auto rows =
      db::Find<model::AuditLog>(c, db, where, args, {.order_by = "id"}, db::TableOf<model::AuditLog>().WithName(table));
  if (!rows) return Fail(Wrap("查询审计日志失败: ", rows.error()));
  std::string expected;
  for (const auto& row : *rows) {
    // Both must be empty: the first row of a chain also has an empty PrevHash, but carries a Hash.
    if (row.PrevHash.empty() && row.Hash.empty()) {
      expected.clear();
      continue;
    }
    // Catches a deleted row, whose successor still hashes correctly by itself.
    if (row.PrevHash != expected) return false;
    if (ComputeHash(row.PrevHash, row) != row.Hash) return false;
    expected = row.Hash;
  }
  return true;
}

}  // namespace vantri::audit
