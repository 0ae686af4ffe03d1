// Writing a run's rows into a dataset's row table on the platform database:
// the table is created when missing, a full run replaces every row in one
// transaction, an incremental run appends the rows whose key is not stored
// yet. Identifiers are checked column names, quoted for the database
// (double quotes, backquotes on MySQL).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/caldrin/sync/fetch.h"

namespace vantri::caldrin::sync {

using RowValues = std::vector<Json>;

struct WriteCount {
  int64_t rows = 0;
  int64_t bytes = 0;  // the rows' JSON array texts
};

class DatasetWriter {
 public:
  virtual ~DatasetWriter() = default;
  virtual Result<WriteCount> AppendRows(const ctx::Context& c, const std::string& table,
                                        const std::vector<ColumnDef>& cols, const std::vector<RowValues>& rows,
                                        const std::vector<std::string>& key_cols) = 0;
  virtual Result<int64_t> CountRows(const ctx::Context& c, const std::string& table) = 0;
  virtual Status EnsureTable(const ctx::Context& c, const std::string& table, const std::vector<ColumnDef>& cols) = 0;
  virtual Result<WriteCount> ReplaceRows(const ctx::Context& c, const std::string& table,
                                         const std::vector<ColumnDef>& cols, const std::vector<RowValues>& rows) = 0;
};

std::shared_ptr<DatasetWriter> NewDatabaseWriter(db::Database db);

// INSERT INTO "t" ("a", "b") VALUES (?,?), names quoted for the dialect.
std::string buildInsertSQL(const std::string& table, const std::vector<ColumnDef>& cols, db::Dialect d);
// The key text of one value: null is "\0NIL"; in a number column a number
// (or numeric text) is its canonical form, integral values as digits, so a
// stored 1e+06 and a fetched "1000000" are one key; else its printed form.
std::string keyPartString(const Json& v, bool numeric = false);
// The canonical key text of a number and of numeric text (none for text
// that is no number).
std::string numberKey(double d);
std::optional<std::string> numberText(std::string_view t);

}  // namespace vantri::caldrin::sync
