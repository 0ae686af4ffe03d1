// Stored settings and the catalogue of data sources with their tables and
// columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/record.h"
#include "platform/text/text.h"

namespace vantri::model {

// Table system_settings: one stored setting.
struct Setting {
  static std::string TableName() { return "system_settings"; }

  uint64_t ID = 0;
  std::string SettingKey{};
  std::optional<std::string> SettingValue{};
  // "boolean", "integer", "json", ...
  std::optional<std::string> SettingType{};
  std::optional<std::string> Description{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table data_sources: a registered business database.
struct DataSource {
  uint64_t ID = 0;
  std::string Name{};
  std::string Type{};
  // The connection settings as a JSON object (jsonb).
  std::string ConnectionConfig{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct ColumnSchema;

// Table table_schemas: one table of a data source.
struct TableSchema {
  uint64_t ID = 0;
  uint64_t DataSourceID = 0;
  model::DataSource DataSource{};
  std::string TableName{};
  std::optional<std::string> Schema{};  // not stored
  std::optional<std::string> Description{};
  std::string SelectionLogic{};
  Time CreatedAt{};
  Time UpdatedAt{};
  // clang takes a default member initialiser here for a use of the vector's
  // destructor, which needs ColumnSchema, still incomplete; g++ wants one so that
  // designated initialisers may leave the member out without a warning.
#ifdef __clang__
  std::vector<ColumnSchema> Columns;  // not stored
#else
  std::vector<ColumnSchema> Columns{};  // not stored
#endif
};

// Table column_schemas: one column of a catalogued table.
struct ColumnSchema {
  uint64_t ID = 0;
  uint64_t TableSchemaID = 0;
  model::TableSchema TableSchema{};
  std::string ColumnName{};
  std::string DataType{};
  bool IsNullable = false;
  bool IsPrimaryKey = false;
  // "DIMENSION" or "METRIC".
  std::optional<std::string> ColumnType{};
  std::optional<std::string> Description{};
  std::optional<std::string> Synonyms{};
  std::optional<std::string> DefaultValue{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

const db::Table<Setting>& DescribeTable(const Setting*);
const db::Table<DataSource>& DescribeTable(const DataSource*);
const db::Table<TableSchema>& DescribeTable(const TableSchema*);
const db::Table<ColumnSchema>& DescribeTable(const ColumnSchema*);

}  // namespace vantri::model
