/*
 * Describes how settings and the catalogue of data sources, tables and columns are stored and
 * named in JSON. The catalogue is a chain: a column row refers to its table row, which refers to
 * its data source, so parents have to be stored before their children. Each description is built
 * once, on first use, and handed out by reference; the argument serves only to pick the overload.
 */
#include "platform/model/catalog.h"

namespace vantri::model {

const db::Table<Setting>& DescribeTable(const Setting*) {
  using R = Setting;
  // The unique key allows one row per setting_key, so changing a setting means updating its row,
  // not adding another. A null value and an empty one stay distinct in JSON: Valid is false for
  // the first and true for the second.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "ID"})
      .Column("setting_key", &R::SettingKey, {.not_null = true, .unique = true, .json = "SettingKey"})
      .Column("setting_value", &R::SettingValue, {.json = "SettingValue", .null_object = true})
      .Column("setting_type", &R::SettingType,
              {.type = "varchar(50)", .json = "SettingType", .null_object = true})
      .Column("description", &R::Description, {.json = "Description", .null_object = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "CreatedAt"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "UpdatedAt"});
  return t;
}

const db::Table<DataSource>& DescribeTable(const DataSource*) {
  using R = DataSource;
  // connection_config is jsonb, so the database parses the text and refuses a row whose string is
  // not valid JSON.
  static const auto t = db::Table<R>("data_sources")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "ID"})
      .Column("name", &R::Name, {.not_null = true, .unique = true, .json = "Name"})
      .Column("type", &R::Type, {.not_null = true, .json = "Type"})
      .Column("connection_config", &R::ConnectionConfig,
              {.type = "jsonb", .not_null = true, .json = "ConnectionConfig"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "CreatedAt"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "UpdatedAt"});
  return t;
}

const db::Table<TableSchema>& DescribeTable(const TableSchema*) {
  using R = TableSchema;
  // The name is a literal because TableName is a data member of this struct, not the static
  // function other records have. The unique index covers the pair: "orders" may stand under data
  // sources 1 and 2, but not twice under 1. Schema, Columns and the DataSource record have no
  // column here.
  static const auto t = db::Table<R>("table_schemas")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "ID"})
      .Column("data_source_id", &R::DataSourceID,
              {.not_null = true, .indexed = true, .references = "data_sources.id",
               .json = "DataSourceID"})
      .Column("table_name", &R::TableName, {.not_null = true, .json = "TableName"})
      .Column("description", &R::Description, {.json = "Description", .null_object = true})
      .Column("selection_logic", &R::SelectionLogic, {.json = "SelectionLogic"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "CreatedAt"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "UpdatedAt"})
      .Index("idx_data_source_table", {"data_source_id", "table_name"}, true);
  return t;
}

const db::Table<ColumnSchema>& DescribeTable(const ColumnSchema*) {
  using R = ColumnSchema;
  // The .default_value option is the database's default for the flag columns and matches the false
  // in the struct; the column named default_value is ordinary catalogue data. A column name is
  // unique within its table only, so "id" can occur once under every table_schema_id.
  static const auto t = db::Table<R>("column_schemas")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "ID"})
      .Column("table_schema_id", &R::TableSchemaID,
              {.not_null = true, .indexed = true, .references = "table_schemas.id",
               .json = "TableSchemaID"})
      .Column("column_name", &R::ColumnName, {.not_null = true, .json = "ColumnName"})
      .Column("data_type", &R::DataType, {.not_null = true, .json = "DataType"})
      .Column("is_nullable", &R::IsNullable, {.default_value = "false", .json = "IsNullable"})
      .Column("is_primary_key", &R::IsPrimaryKey,
              {.default_value = "false", .json = "IsPrimaryKey"})
      .Column("column_type", &R::ColumnType, {.json = "ColumnType", .null_object = true})
      .Column("description", &R::Description, {.json = "Description", .null_object = true})
      .Column("synonyms", &R::Synonyms, {.json = "Synonyms", .null_object = true})
      .Column("default_value", &R::DefaultValue, {.json = "DefaultValue", .null_object = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "CreatedAt"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "UpdatedAt"})
      .Index("idx_table_column", {"table_schema_id", "column_name"}, true);
  return t;
}

}  // namespace vantri::model
