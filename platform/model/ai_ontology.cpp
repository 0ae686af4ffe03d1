/*
 * Describes the three ontology tables, binding columns to struct members for the database and JSON
 * layers. Object types are the root: a property points to one through object_type_id, and a link
 * points to two, its source and its target. These references are indexed integer columns with no
 * relation declared here, so code that removes an object type has to deal with the dependent rows
 * itself. Each description is built on first use and shared by later callers.
 */
#include "platform/model/ai_ontology.h"

namespace vantri::model {

// name is unique across all object types, so the same name cannot be registered again for a second
// data source. display_name is free to repeat. synonyms has the json name "-" here and in the
// properties table, unlike the other columns.
const db::Table<OntologyObjectType>& DescribeTable(const OntologyObjectType*) {
  using R = OntologyObjectType;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("name", &R::Name, {.not_null = true, .unique = true, .json = "name"})
      .Column("display_name", &R::DisplayName, {.not_null = true, .json = "display_name"})
      .Column("description", &R::Description, {.json = "description", .null_object = true})
      .Column("base_table", &R::BaseTable, {.not_null = true, .json = "base_table"})
      .Column("synonyms", &R::Synonyms, {.json = "-"})
      .Column("data_source_id", &R::DataSourceID,
              {.indexed = true, .json = "data_source_id", .null_object = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

// A property's name is not unique, since different object types may each have one called, say,
// "amount"; look it up together with object_type_id. is_measure and is_dimension are independent
// flags, so the table accepts both or neither being set. The 'none' default of aggregation_type
// matches the struct's initialiser.
const db::Table<OntologyProperty>& DescribeTable(const OntologyProperty*) {
  using R = OntologyProperty;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("object_type_id", &R::ObjectTypeID,
              {.not_null = true, .indexed = true, .json = "object_type_id"})
      .Column("name", &R::Name, {.not_null = true, .json = "name"})
      .Column("display_name", &R::DisplayName, {.not_null = true, .json = "display_name"})
      .Column("description", &R::Description, {.json = "description", .null_object = true})
      .Column("data_type", &R::DataType,
              {.type = "varchar(32)", .not_null = true, .json = "data_type"})
      .Column("is_measure", &R::IsMeasure, {.default_value = "false", .json = "is_measure"})
      .Column("is_dimension", &R::IsDimension, {.default_value = "false", .json = "is_dimension"})
      .Column("aggregation_type", &R::AggregationType,
              {.default_value = "'none'", .json = "aggregation_type"})
      .Column("column_name", &R::ColumnName, {.not_null = true, .json = "column_name"})
      .Column("synonyms", &R::Synonyms, {.json = "-"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

// Both ends are required and indexed separately, so links can be found from either side. Nothing
// stops source and target from being the same id, which lets an object type link to itself.
const db::Table<OntologyLinkType>& DescribeTable(const OntologyLinkType*) {
  using R = OntologyLinkType;
  // The inner quotes in "'1:N'" belong to the SQL literal; the struct holds the same value without
  // them.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("name", &R::Name, {.not_null = true, .json = "name"})
      .Column("source_object_type_id", &R::SourceObjectTypeID,
              {.not_null = true, .indexed = true, .json = "source_object_type_id"})
      .Column("target_object_type_id", &R::TargetObjectTypeID,
              {.not_null = true, .indexed = true, .json = "target_object_type_id"})
      .Column("cardinality", &R::Cardinality,
              {.not_null = true, .default_value = "'1:N'", .json = "cardinality"})
      .Column("join_condition", &R::JoinCondition, {.json = "join_condition"})
      .Column("description", &R::Description, {.json = "description", .null_object = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

}  // namespace vantri::model
