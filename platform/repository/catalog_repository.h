// Data sources and the catalogue of their tables and columns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/model/catalog.h"

namespace vantri::repository {

// Storage of data sources. Lookups of one row have two layers: the Result carries a failed query,
// the optional inside it a row that was not found, so callers must test both before using the
// model.
class DataSourceRepository {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to the interface.
  virtual ~DataSourceRepository() = default;
  // Takes the model by mutable reference, so callers need an object of their own and cannot pass a
  // temporary.
  virtual Status Create(const ctx::Context& ctx, model::DataSource& source) = 0;
  virtual Status Delete(const ctx::Context& ctx, uint64_t id) = 0;
  virtual Result<std::vector<model::DataSource>> GetAll(const ctx::Context& ctx) = 0;
  virtual Result<std::optional<model::DataSource>> GetByID(const ctx::Context& ctx, uint64_t id) = 0;
  // Compares the whole name for equality, without wildcards.
  virtual Result<std::optional<model::DataSource>> GetByName(const ctx::Context& ctx, const std::string& name) = 0;
  virtual Status Update(const ctx::Context& ctx, model::DataSource& source) = 0;
};

// The tables and columns of a catalogue search.
struct SearchResult {
  // Filled from the tables' own name and description; a table is not added because one of its
  // columns matched.
  std::vector<model::TableSchema> Tables;
  // Filled by a separate query, so a matching column can appear without its table in Tables, and a
  // matching table does not bring its columns along.
  std::vector<model::ColumnSchema> Columns;
};

// Storage of table descriptions, each belonging to a data source through its data_source_id. Table
// names may repeat between sources, so use the lookup that takes the source id when the right one
// matters.
class TableSchemaRepository {
 public:
  virtual ~TableSchemaRepository() = default;
  virtual Status Create(const ctx::Context& ctx, model::TableSchema& table) = 0;
  virtual Status Delete(const ctx::Context& ctx, uint64_t id) = 0;
  virtual Result<std::vector<model::TableSchema>> GetAll(const ctx::Context& ctx) = 0;
  // Returns a list, so a source without tables gives an empty one.
  virtual Result<std::vector<model::TableSchema>> GetByDataSourceID(const ctx::Context& ctx,
                                                                    uint64_t data_source_id) = 0;
  virtual Result<std::optional<model::TableSchema>> GetByID(const ctx::Context& ctx, uint64_t id) = 0;
  // The first table of that name of any data source.
  virtual Result<std::optional<model::TableSchema>> GetByName(const ctx::Context& ctx,
                                                              const std::string& table_name) = 0;
  // Both values must match, which settles the choice between tables of the same name in different
  // sources.
  virtual Result<std::optional<model::TableSchema>> GetByNameAndDataSourceID(const ctx::Context& ctx,
                                                                             uint64_t data_source_id,
                                                                             const std::string& table_name) = 0;
  // Tables whose name or description, and columns whose name, description
  // or synonyms contain the keywords in any letter case ("%" and "_" in the
  // keywords are wildcards).
  virtual Result<SearchResult> Search(const ctx::Context& ctx, const std::string& keywords) = 0;
  // The row to change is told by the model passed in; no separate id is given.
  virtual Status Update(const ctx::Context& ctx, model::TableSchema& table) = 0;
};

// Storage of column descriptions, each belonging to a table through its table_schema_id. A column
// can be looked up by the name of its table or by that table's id; the id is the more exact of the
// two.
class ColumnSchemaRepository {
 public:
  virtual ~ColumnSchemaRepository() = default;
  virtual Status Create(const ctx::Context& ctx, model::ColumnSchema& column) = 0;
  virtual Status Delete(const ctx::Context& ctx, uint64_t id) = 0;
  virtual Result<std::vector<model::ColumnSchema>> GetAll(const ctx::Context& ctx) = 0;
  virtual Result<std::optional<model::ColumnSchema>> GetByID(const ctx::Context& ctx, uint64_t id) = 0;
  // Goes through the table's row to compare its name, so it finds nothing for a column whose table
  // row is gone. The name is not limited to one data source.
  virtual Result<std::optional<model::ColumnSchema>> GetByNameAndTableName(const ctx::Context& ctx,
                                                                           const std::string& table_name,
                                                                           const std::string& column_name) = 0;
  // Reads the column's own row only, so the table's name is not needed and same-named tables are
  // kept apart.
  virtual Result<std::optional<model::ColumnSchema>> GetByNameAndTableSchemaID(const ctx::Context& ctx,
                                                                               uint64_t table_schema_id,
                                                                               const std::string& column_name) = 0;
  // Lists the columns of one table; no order is requested, so callers that need one must sort.
  virtual Result<std::vector<model::ColumnSchema>> GetByTableSchemaID(const ctx::Context& ctx,
                                                                      uint64_t table_schema_id) = 0;
  virtual Status Update(const ctx::Context& ctx, model::ColumnSchema& column) = 0;
};

// Holds nothing but the database handle and keeps no rows between calls, so every read goes to the
// database.
class dataSourceRepositoryImpl final : public DataSourceRepository {
 public:
  // Takes the handle by value and moves it in, so a caller can give up its own or pass a copy.
  explicit dataSourceRepositoryImpl(db::Database db) : db_(std::move(db)) {}

  Status Create(const ctx::Context& ctx, model::DataSource& source) override;
  Status Delete(const ctx::Context& ctx, uint64_t id) override;
  Result<std::vector<model::DataSource>> GetAll(const ctx::Context& ctx) override;
  Result<std::optional<model::DataSource>> GetByID(const ctx::Context& ctx, uint64_t id) override;
  Result<std::optional<model::DataSource>> GetByName(const ctx::Context& ctx, const std::string& name) override;
  Status Update(const ctx::Context& ctx, model::DataSource& source) override;

 private:
  // Used by every method; it is set once by the constructor and not replaced.
  db::Database db_;
};

// Besides its own table it reads column rows, but only in Search.
class tableSchemaRepositoryImpl final : public TableSchemaRepository {
 public:
  explicit tableSchemaRepositoryImpl(db::Database db) : db_(std::move(db)) {}

  Status Create(const ctx::Context& ctx, model::TableSchema& table) override;
  Status Delete(const ctx::Context& ctx, uint64_t id) override;
  Result<std::vector<model::TableSchema>> GetAll(const ctx::Context& ctx) override;
  Result<std::vector<model::TableSchema>> GetByDataSourceID(const ctx::Context& ctx, uint64_t data_source_id) override;
  Result<std::optional<model::TableSchema>> GetByID(const ctx::Context& ctx, uint64_t id) override;
  Result<std::optional<model::TableSchema>> GetByName(const ctx::Context& ctx, const std::string& table_name) override;
  Result<std::optional<model::TableSchema>> GetByNameAndDataSourceID(const ctx::Context& ctx, uint64_t data_source_id,
                                                                     const std::string& table_name) override;
  // Runs two statements one after the other with no transaction around them here, so a write in
  // between can show in the columns and not in the tables.
  Result<SearchResult> Search(const ctx::Context& ctx, const std::string& keywords) override;
  Status Update(const ctx::Context& ctx, model::TableSchema& table) override;

 private:
  // Also asked for its dialect, which decides how Search compares text without regard to case.
  db::Database db_;
};

// Works on column rows and joins the table rows for the lookup by table name alone.
class columnSchemaRepositoryImpl final : public ColumnSchemaRepository {
 public:
  explicit columnSchemaRepositoryImpl(db::Database db) : db_(std::move(db)) {}

  Status Create(const ctx::Context& ctx, model::ColumnSchema& column) override;
  Status Delete(const ctx::Context& ctx, uint64_t id) override;
  Result<std::vector<model::ColumnSchema>> GetAll(const ctx::Context& ctx) override;
  Result<std::optional<model::ColumnSchema>> GetByID(const ctx::Context& ctx, uint64_t id) override;
  Result<std::optional<model::ColumnSchema>> GetByNameAndTableName(const ctx::Context& ctx,
                                                                   const std::string& table_name,
                                                                   const std::string& column_name) override;
  Result<std::optional<model::ColumnSchema>> GetByNameAndTableSchemaID(const ctx::Context& ctx,
                                                                       uint64_t table_schema_id,
                                                                       const std::string& column_name) override;
  Result<std::vector<model::ColumnSchema>> GetByTableSchemaID(const ctx::Context& ctx,
                                                              uint64_t table_schema_id) override;
  Status Update(const ctx::Context& ctx, model::ColumnSchema& column) override;

 private:
  // Given to the helpers on each call along with the caller's context, so cancellation is decided
  // per call.
  db::Database db_;
};

// Each factory wraps the handle it is given in a new object with shared ownership; nothing is
// cached, so two calls give two independent repositories.
std::shared_ptr<dataSourceRepositoryImpl> NewDataSourceRepository(db::Database db);
std::shared_ptr<tableSchemaRepositoryImpl> NewTableSchemaRepository(db::Database db);
std::shared_ptr<columnSchemaRepositoryImpl> NewColumnSchemaRepository(db::Database db);

}  // namespace vantri::repository
