// Column updates of a described record: the columns a request changed, taken
// from the record that holds their new values.
//
//   type.DisplayName = req.display_name;
//   VT_TRY(auto n, db::UpdateRecordColumns(ctx, db, type, {"display_name"}));
//   if (n == 0) ...;  // the row is gone
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/db/columns.h"
#include "platform/db/record.h"

namespace vantri::db {

// Sets the named columns of the row `id = rec.ID` to rec's values, and
// updated_at when the table has one; the number of rows matched. The other
// columns stay as other writers left them.
template <class T>
Result<int64_t> UpdateRecordColumns(const ctx::Context& ctx, const Session& s, const T& rec,
                                    const std::vector<std::string>& columns, const Table<T>& table = TableOf<T>()) {
  ColumnValues values;
  values.reserve(columns.size());
  for (const auto& name : columns) {
    const int at = table.Find(name);
    if (at < 0) return Fail(NewError("db: table " + table.Name() + " has no column " + name));
    values.emplace_back(name, Arg(table.Get(rec, static_cast<size_t>(at))));
  }
  return UpdateColumnsWhere(ctx, s, table.Name(), rec.ID, values, {}, {}, table.Find("updated_at") >= 0);
}

}  // namespace vantri::db
