// Keys and selections shared by the repositories.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"

namespace vantri::repository {

// "record not found": the one missing-row error of the package. The lookups
// of the platform repositories report a missing row as no record instead;
// the LLM gateway's reads answer it.
const Error& ErrNotFound();

// Column name -> value; a row matches when every column equals its value
// (a NULL value matches NULL).
using KeyValues = std::map<std::string, db::Value>;

// A primary-key value of a table with a one-column key, or a selection by
// column values.
using Key = std::variant<uint64_t, KeyValues>;

// A condition with its bound values.
struct Condition {
  std::string where;
  db::Args args;
};

namespace detail {
// The condition of `key` on a table with the given columns. Column names
// of a map must be columns of the table; an empty map and a number on a
// table without a one-column key are refused.
Result<Condition> TableKeyCondition(std::string_view table, const std::vector<db::ColumnDef>& columns, const Key& key);
}  // namespace detail

template <class T>
Result<Condition> KeyCondition(const Key& key) {
  const auto& t = db::TableOf<T>();
  return detail::TableKeyCondition(t.Name(), t.Columns(), key);
}

}  // namespace vantri::repository
