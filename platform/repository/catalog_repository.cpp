/*
 * Implements the catalogue repositories as thin layers over the db helpers: each method supplies a
 * condition, its bound values and an error prefix, and the helper runs the statement and builds
 * the models. Values go in through placeholders, in the order of the question marks. Reads add a
 * prefix naming the failed lookup, while inserts and updates return the helper's status unchanged.
 * Queries on columns that also need their table share one join, and the keyword search builds its
 * condition to suit the dialect.
 */
#include "platform/repository/catalog_repository.h"

#include "platform/db/crud.h"
#include "platform/repository/statements.h"

namespace vantri::repository {

using detail::DeleteWhere;
using detail::FindOrWrap;
using detail::FirstOrWrap;

namespace {

// An inner join, so a column whose table row is missing is not found by the queries using it. Both
// tables have an id and a description, so conditions used with it must qualify such names.
constexpr std::string_view kJoinTables = "JOIN table_schemas ON table_schemas.id = column_schemas.table_schema_id";

// "a ILIKE ? OR b ILIKE ?" on PostgreSQL; elsewhere the same match made
// case-insensitive with LOWER on both sides.
std::string ContainsAny(db::Dialect d, std::initializer_list<std::string_view> columns) {
  // Each column adds one placeholder, so the caller must bind the pattern once per column. For
  // table_name and description PostgreSQL gets "table_name ILIKE ? OR description ILIKE ?". The
  // names are pasted in as they are and must be fixed text. The result has no outer parentheses;
  // joining it to another condition with AND would need them.
  std::string where;
  for (std::string_view c : columns) {
    // Skipped for the first column, so no stray OR leads the condition.
    if (!where.empty()) where += " OR ";
    // ILIKE is PostgreSQL's own operator and would be a syntax error in other dialects.
    if (d == db::Dialect::Postgres) {
      where += c;
      where += " ILIKE ?";
    } else {
      where += "LOWER(";
      where += c;
      where += ") LIKE LOWER(?)";
    }
  }
  return where;
}

}  // namespace

// These factories return the concrete type, which converts to a pointer to the interface where a
// caller wants that.
std::shared_ptr<dataSourceRepositoryImpl> NewDataSourceRepository(db::Database db) {
  return std::make_shared<dataSourceRepositoryImpl>(std::move(db));
}
std::shared_ptr<tableSchemaRepositoryImpl> NewTableSchemaRepository(db::Database db) {
  return std::make_shared<tableSchemaRepositoryImpl>(std::move(db));
}
std::shared_ptr<columnSchemaRepositoryImpl> NewColumnSchemaRepository(db::Database db) {
  return std::make_shared<columnSchemaRepositoryImpl>(std::move(db));
}

// Data sources.

Status dataSourceRepositoryImpl::Create(const ctx::Context& ctx, model::DataSource& source) {
  return db::Insert(ctx, db_, source);
}

Status dataSourceRepositoryImpl::Update(const ctx::Context& ctx, model::DataSource& source) {
  return db::Update(ctx, db_, source);
}

Status dataSourceRepositoryImpl::Delete(const ctx::Context& ctx, uint64_t id) {
  // Deletes by condition, so no model has to be loaded first.
  return DeleteWhere<model::DataSource>(ctx, db_, "id = ?", {id});
}

Result<std::vector<model::DataSource>> dataSourceRepositoryImpl::GetAll(const ctx::Context& ctx) {
  // An empty condition selects every row.
  return FindOrWrap<model::DataSource>(ctx, db_, "failed to get all data sources: ", "");
}

Result<std::optional<model::DataSource>> dataSourceRepositoryImpl::GetByID(const ctx::Context& ctx, uint64_t id) {
  // The optional keeps a missing row apart from a failed query, which is reported as an error with
  // this prefix.
  return FirstOrWrap<model::DataSource>(ctx, db_, "failed to get data source by ID: ", "id = ?", {id});
}

Result<std::optional<model::DataSource>> dataSourceRepositoryImpl::GetByName(const ctx::Context& ctx,
                                                                             const std::string& name) {
  return FirstOrWrap<model::DataSource>(ctx, db_, "failed to get data source by name: ", "name = ?", {name});
}

// Table schemas.

Status tableSchemaRepositoryImpl::Create(const ctx::Context& ctx, model::TableSchema& table) {
  return db::Insert(ctx, db_, table);
}

Status tableSchemaRepositoryImpl::Update(const ctx::Context& ctx, model::TableSchema& table) {
  return db::Update(ctx, db_, table);
}

Status tableSchemaRepositoryImpl::Delete(const ctx::Context& ctx, uint64_t id) {
  // Only the table's own row is named here; its column rows are not part of this statement.
  return DeleteWhere<model::TableSchema>(ctx, db_, "id = ?", {id});
}

Result<std::vector<model::TableSchema>> tableSchemaRepositoryImpl::GetAll(const ctx::Context& ctx) {
  return FindOrWrap<model::TableSchema>(ctx, db_, "failed to get all table schemas: ", "");
}

Result<std::vector<model::TableSchema>> tableSchemaRepositoryImpl::GetByDataSourceID(const ctx::Context& ctx,
                                                                                     uint64_t data_source_id) {
  // Names one data source and returns all of its tables; the prefix sets this failure apart from
  // that of GetAll.
  return FindOrWrap<model::TableSchema>(ctx, db_, "failed to get table schemas by data source ID: ",
                                        "data_source_id = ?", {data_source_id});
}

Result<std::optional<model::TableSchema>> tableSchemaRepositoryImpl::GetByID(const ctx::Context& ctx, uint64_t id) {
  return FirstOrWrap<model::TableSchema>(ctx, db_, "failed to get table schema by ID: ", "id = ?", {id});
}

Result<std::optional<model::TableSchema>> tableSchemaRepositoryImpl::GetByName(const ctx::Context& ctx,
                                                                               const std::string& table_name) {
  // No data source is given, so when two of them have a table of this name, either may match.
  return FirstOrWrap<model::TableSchema>(ctx, db_, "failed to get table schema by name: ", "table_name = ?",
                                         {table_name});
}

Result<std::optional<model::TableSchema>> tableSchemaRepositoryImpl::GetByNameAndDataSourceID(
    const ctx::Context& ctx, uint64_t data_source_id, const std::string& table_name) {
  // The values follow the placeholders: the data source id first, then the name.
  return FirstOrWrap<model::TableSchema>(ctx, db_, "failed to get table schema by name and data source ID: ",
                                         "data_source_id = ? AND table_name = ?", {data_source_id, table_name});
}

Result<SearchResult> tableSchemaRepositoryImpl::Search(const ctx::Context& ctx, const std::string& keywords) {
  // The keywords are matched as one piece: "user id" becomes "%user id%" and does not look for the
  // two words separately. Empty keywords give "%%", which matches any text but not a NULL.
  const std::string pattern = "%" + keywords + "%";
  const db::Dialect d = db_.GetDialect();
  SearchResult out;
  // Two columns, so the pattern is bound twice. A failure returns at once, and the column search
  // is not run.
  VT_TRY(out.Tables, FindOrWrap<model::TableSchema>(ctx, db_, "failed to search tables: ",
                                                    ContainsAny(d, {"table_name", "description"}),
                                                    {pattern, pattern}));
  // Three columns take three bindings. The names are qualified because the join brings in a second
  // description. A failure here also discards the tables already found, so callers never get half
  // a result.
  VT_TRY(out.Columns,
         FindOrWrap<model::ColumnSchema>(
             ctx, db_, "failed to search columns: ",
             ContainsAny(d, {"column_schemas.column_name", "column_schemas.description", "column_schemas.synonyms"}),
             {pattern, pattern, pattern}, {.joins = std::string(kJoinTables)}));
  return out;
}

// Column schemas.

Status columnSchemaRepositoryImpl::Create(const ctx::Context& ctx, model::ColumnSchema& column) {
  return db::Insert(ctx, db_, column);
}

Status columnSchemaRepositoryImpl::Update(const ctx::Context& ctx, model::ColumnSchema& column) {
  return db::Update(ctx, db_, column);
}

Status columnSchemaRepositoryImpl::Delete(const ctx::Context& ctx, uint64_t id) {
  // Matches on the primary id alone, without the join.
  return DeleteWhere<model::ColumnSchema>(ctx, db_, "id = ?", {id});
}

Result<std::vector<model::ColumnSchema>> columnSchemaRepositoryImpl::GetAll(const ctx::Context& ctx) {
  return FindOrWrap<model::ColumnSchema>(ctx, db_, "failed to get all column schemas: ", "");
}

Result<std::optional<model::ColumnSchema>> columnSchemaRepositoryImpl::GetByID(const ctx::Context& ctx, uint64_t id) {
  return FirstOrWrap<model::ColumnSchema>(ctx, db_, "failed to get column schema by ID: ", "id = ?", {id});
}

Result<std::optional<model::ColumnSchema>> columnSchemaRepositoryImpl::GetByNameAndTableName(
    const ctx::Context& ctx, const std::string& table_name, const std::string& column_name) {
  // The table name is stored only in table_schemas, hence the join. It is not tied to a data
  // source, so equal table and column names in two sources both match and one is returned.
  return FirstOrWrap<model::ColumnSchema>(ctx, db_, "failed to get column schema by name and table name: ",
                                          "table_schemas.table_name = ? AND column_schemas.column_name = ?",
                                          {table_name, column_name}, {.joins = std::string(kJoinTables)});
}

Result<std::optional<model::ColumnSchema>> columnSchemaRepositoryImpl::GetByNameAndTableSchemaID(
    const ctx::Context& ctx, uint64_t table_schema_id, const std::string& column_name) {
  // The table's id is stored on the column row itself, so no join is needed and plain names are
  // unambiguous.
  return FirstOrWrap<model::ColumnSchema>(ctx, db_, "failed to get column schema by name and table schema ID: ",
                                          "table_schema_id = ? AND column_name = ?", {table_schema_id, column_name});
}

Result<std::vector<model::ColumnSchema>> columnSchemaRepositoryImpl::GetByTableSchemaID(const ctx::Context& ctx,
                                                                                        uint64_t table_schema_id) {
  // Filters on the id stored with each column and does not check that such a table exists.
  return FindOrWrap<model::ColumnSchema>(ctx, db_, "failed to get column schemas by table schema ID: ",
                                         "table_schema_id = ?", {table_schema_id});
}

}  // namespace vantri::repository
