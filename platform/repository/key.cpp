/*
 * Turns a key into a WHERE condition with bound arguments, checking it against the table's column
 * list first. A number selects by the single primary-key column, a map by equality on each named
 * column. Values travel as arguments, so the text is built from table and column names,
 * placeholders and IS NULL.
 */
#include "platform/repository/key.h"

#include <fmt/format.h>

namespace vantri::repository {

const Error& ErrNotFound() {
  static const Error err = NewError("record not found");
  return err;
}

namespace detail {

Result<Condition> TableKeyCondition(std::string_view table, const std::vector<db::ColumnDef>& columns, const Key& key) {
  Condition c;
  if (const auto* id = std::get_if<uint64_t>(&key)) {
    const db::ColumnDef* pk = nullptr;
    int count = 0;
    for (const auto& col : columns) {
      if (col.options.primary_key) {
        pk = &col;
        ++count;
      }
    }
    // A composite key gives a count of 2, and a table without a key gives 0 with pk still null, so
    // this must precede the use of pk.
    if (count != 1) {
      return Fail(NewError(fmt::format("table {} has no one-column primary key: select by column values", table)));
    }
    c.where = table;
    c.where += '.';
    c.where += pk->name;
    c.where += " = ?";
    c.args.emplace_back(*id);
    return c;
  }
  const auto& values = std::get<KeyValues>(key);
  if (values.empty()) return Fail(NewError(fmt::format("empty key for table {}", table)));
  for (const auto& [name, value] : values) {
    bool known = false;
    for (const auto& col : columns) known = known || col.name == name;
    if (!known) return Fail(NewError(fmt::format("table {} has no column {}", table, name)));
    if (!c.where.empty()) c.where += " AND ";
    c.where += table;
    c.where += '.';
    c.where += name;
    // In SQL "= NULL" matches no row, so NULL gets its own test and no argument; args can be
    // shorter than the map.
    if (db::IsNull(value)) {
      c.where += " IS NULL";
    } else {
      c.where += " = ?";
      c.args.emplace_back(value);
    }
  }
  return c;
}

}  // namespace detail
}  // namespace vantri::repository
