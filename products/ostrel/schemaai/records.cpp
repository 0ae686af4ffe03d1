/*
 * Maps the stored suggestions to their database tables and turns the records of a run into JSON
 * for the routes. The two DescribeTable overloads tie each struct field to a column, its SQL type
 * and its JSON name, and the suggestion rows are written out through that shared column model. The
 * run summary and the result wrapper list their keys by hand, so a new field there shows up only
 * once it is added here too.
 */
#include "products/ostrel/schemaai/records.h"

#include "platform/model/json.h"

namespace vantri::ostrel::schemaai {

// The pointer parameter is unnamed and never read; its type alone picks the overload, so a null
// pointer of the right type will do.
const db::Table<InferredRelationship>& DescribeTable(const InferredRelationship*) {
  using R = InferredRelationship;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The default of status carries inner quotes because it is an SQL literal, and it equals
  // the default in the struct. The index leads with datasource_id, so it serves a lookup by data
  // source with or without a status.
  static const auto t =
      db::Table<R>("osi_inferred_relationships")
          .Column("id", &R::ID, {.type = "varchar(64)", .primary_key = true, .json = "id"})
          .Column("datasource_id", &R::DataSourceID, {.size = 64, .not_null = true, .json = "datasource_id"})
          .Column("from_table", &R::FromTable, {.size = 255, .not_null = true, .json = "from_table"})
          .Column("from_column", &R::FromColumn, {.size = 255, .not_null = true, .json = "from_column"})
          .Column("to_table", &R::ToTable, {.size = 255, .not_null = true, .json = "to_table"})
          .Column("to_column", &R::ToColumn, {.size = 255, .not_null = true, .json = "to_column"})
          .Column("relation_type", &R::RelationType, {.size = 32, .not_null = true, .json = "relation_type"})
          .Column("confidence", &R::Confidence, {.json = "confidence"})
          .Column("evidence", &R::Evidence, {.json = "evidence"})
          .Column("source", &R::Source, {.size = 32, .json = "source"})
          .Column("status", &R::Status,
                  {.size = 32, .not_null = true, .default_value = "'suggested'", .json = "status"})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Index("idx_osi_rel_ds_status", {"datasource_id", "status"});
  return t;
}

// Same shape as the relationship table. The field TblName is stored and printed as table_name, so
// the C++ name and the outside name differ.
const db::Table<ColumnAnnotation>& DescribeTable(const ColumnAnnotation*) {
  using R = ColumnAnnotation;
  static const auto t =
      db::Table<R>("osi_column_annotations")
          .Column("id", &R::ID, {.type = "varchar(64)", .primary_key = true, .json = "id"})
          .Column("datasource_id", &R::DataSourceID, {.size = 64, .not_null = true, .json = "datasource_id"})
          .Column("table_name", &R::TblName, {.size = 255, .not_null = true, .json = "table_name"})
          .Column("column_name", &R::ColumnName, {.size = 255, .not_null = true, .json = "column_name"})
          .Column("semantic_type", &R::SemanticType, {.size = 32, .not_null = true, .json = "semantic_type"})
          .Column("description", &R::Description, {.json = "description"})
          .Column("confidence", &R::Confidence, {.json = "confidence"})
          .Column("source", &R::Source, {.size = 32, .json = "source"})
          .Column("status", &R::Status,
                  {.size = 32, .not_null = true, .default_value = "'suggested'", .json = "status"})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Index("idx_osi_ann_ds_status", {"datasource_id", "status"});
  return t;
}

Json ToJson(const InferredRelationship& r) { return model::ColumnsToJson(r); }
Json ToJson(const ColumnAnnotation& r) { return model::ColumnsToJson(r); }

Json ToJson(const InferRun& r) {
  // These keys are what clients read; renaming a struct field leaves them as they are, while
  // changing a string here changes the reply.
  return Json{{"run_id", r.RunID},
              {"datasource_id", r.DataSourceID},
              {"tables", r.Tables},
              {"sampled_tables", r.SampledTables},
              {"candidates", r.Candidates},
              {"relationships", r.Relationships},
              {"annotations", r.Annotations},
              {"source", r.Source},
              {"llm_retries", r.LLMRetries},
              {"duration_ms", r.DurationMS}};
}

Json ToJson(const InferResult& r) {
  // Starts as an object, so a result with nothing set prints as {} and not as null.
  Json j = Json::object();
  // Each part is added only when it is set: clients must test for the key and not expect a null.
  if (!r.TaskID.empty()) j["task_id"] = r.TaskID;
  if (r.Task) j["task"] = task::ToJson(*r.Task);
  if (r.Run) j["run"] = ToJson(*r.Run);
  return j;
}

}  // namespace vantri::ostrel::schemaai
