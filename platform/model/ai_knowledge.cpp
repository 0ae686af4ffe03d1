/*
 * Maps six record structs onto database tables, pairing each column name with a member pointer and
 * its storage and JSON options. Callers choose a description by overload: the unnamed pointer
 * argument carries only a type and is not read, so a null pointer of the right type is enough.
 * Each overload builds its table once and afterwards hands out a reference to that same object.
 * Rows refer to one another through plain id columns: versions and chunks carry a document_id,
 * documents a directory_id.
 */
#include "platform/model/ai_knowledge.h"

namespace vantri::model {

// ParentID is optional and its column is not marked not_null, so a top-level folder needs no
// reserved parent id such as 0. Name is required but not unique, so two folders may share one.
const db::Table<KnowledgeDirectory>& DescribeTable(const KnowledgeDirectory*) {
  using R = KnowledgeDirectory;
  // C++ initialises a local static once even when several threads arrive together, and the object
  // lives until the program exits, which is what makes returning a reference to it valid.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("name", &R::Name, {.not_null = true, .json = "name"})
      .Column("parent_id", &R::ParentID, {.indexed = true, .json = "parent_id", .omit_empty = true})
      .Column("description", &R::Description, {.json = "description", .omit_empty = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

// Holds a document's metadata without its text, which sits in the KnowledgeVersion row with this
// document's id and version. created_by and shared are the two columns given no json name, so keep
// that difference in mind when adding a column beside them.
const db::Table<KnowledgeDocument>& DescribeTable(const KnowledgeDocument*) {
  using R = KnowledgeDocument;
  // A default_value is SQL text: string defaults bring their own single quotes ('text', 'active'),
  // while 1 and false stand bare. They repeat the struct's initialisers, so change both together,
  // or a row inserted by plain SQL will start out different from one built in C++.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("title", &R::Title, {.not_null = true, .indexed = true, .json = "title"})
      .Column("directory_id", &R::DirectoryID,
              {.indexed = true, .json = "directory_id", .omit_empty = true})
      .Column("format", &R::Format, {.not_null = true, .default_value = "'text'", .json = "format"})
      .Column("content_hash", &R::ContentHash, {.type = "varchar(64)", .json = "content_hash"})
      .Column("status", &R::Status,
              {.not_null = true, .default_value = "'active'", .indexed = true, .json = "status"})
      .Column("tags", &R::Tags, {.json = "tags"})
      .Column("version", &R::Version, {.not_null = true, .default_value = "1", .json = "version"})
      .Column("created_by", &R::CreatedBy, {.size = 64, .indexed = true})
      .Column("shared", &R::Shared, {.not_null = true, .default_value = "false"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

// Neither document_id nor version is unique alone, because a document has several versions and
// many documents have a version 1. The two-column index therefore covers the pair, with
// document_id first.
const db::Table<KnowledgeVersion>& DescribeTable(const KnowledgeVersion*) {
  using R = KnowledgeVersion;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("document_id", &R::DocumentID,
              {.not_null = true, .indexed = true, .json = "document_id"})
      .Column("version", &R::Version, {.not_null = true, .json = "version"})
      .Column("content", &R::Content, {.not_null = true, .json = "content"})
      .Column("content_hash", &R::ContentHash,
              {.type = "varchar(64)", .not_null = true, .json = "content_hash"})
      .Column("change_note", &R::ChangeNote, {.json = "change_note", .omit_empty = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Index("idx_kv_doc_version", {"document_id", "version"}, true);
  return t;
}

// Chunks record the version as well as the document, so those of versions 1 and 2 can exist side
// by side; a reader that wants current text has to compare version with the document's own.
// vector_status starts as 'pending' here and in the struct, and vector_id is not required, so a
// chunk can be stored before it has a vector.
const db::Table<KnowledgeChunk>& DescribeTable(const KnowledgeChunk*) {
  using R = KnowledgeChunk;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("document_id", &R::DocumentID,
              {.not_null = true, .indexed = true, .json = "document_id"})
      .Column("version", &R::Version, {.not_null = true, .json = "version"})
      .Column("chunk_index", &R::ChunkIndex, {.not_null = true, .json = "chunk_index"})
      .Column("content", &R::Content, {.not_null = true, .json = "content"})
      .Column("content_hash", &R::ContentHash, {.type = "varchar(64)", .json = "content_hash"})
      .Column("char_offset", &R::CharOffset,
              {.not_null = true, .default_value = "0", .json = "char_offset"})
      .Column("vector_id", &R::VectorID, {.type = "varchar(255)", .json = "vector_id"})
      .Column("vector_status", &R::VectorStatus,
              {.not_null = true, .default_value = "'pending'", .json = "vector_status"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

// Each version of a prompt is a row of its own, so name repeats and the index spans name and
// version. The active flag is indexed by itself, and nothing in this description limits how many
// versions of one name have it set.
const db::Table<Prompt>& DescribeTable(const Prompt*) {
  using R = Prompt;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("name", &R::Name, {.not_null = true, .json = "name"})
      .Column("version", &R::Version, {.not_null = true, .json = "version"})
      .Column("content", &R::Content, {.not_null = true, .json = "content"})
      .Column("active", &R::Active, {.default_value = "false", .indexed = true, .json = "active"})
      .Column("model_family", &R::ModelFamily, {.default_value = "'deepseek'", .json = "model_family"})
      .Column("description", &R::Description, {.json = "description"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
      .Index("idx_prompt_name_version", {"name", "version"}, true);
  return t;
}

// The table name is spelled out here because MetricDefinition has no TableName() to call.
// metric_alias is unique but optional: a metric without one should hold nullopt, since equal alias
// texts collide. data_source_id gets the json name "-", whereas data_source_name keeps its own.
const db::Table<MetricDefinition>& DescribeTable(const MetricDefinition*) {
  using R = MetricDefinition;
  static const auto t = db::Table<R>("metric_definitions")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("metric_name", &R::MetricName, {.not_null = true, .unique = true, .json = "metric_name"})
      .Column("metric_alias", &R::MetricAlias,
              {.unique = true, .json = "metric_alias", .null_object = true})
      .Column("data_source_id", &R::DataSourceID, {.indexed = true, .json = "-"})
      .Column("data_source_name", &R::DataSourceName,
              {.indexed = true, .json = "data_source_name", .null_object = true})
      .Column("definition_formula", &R::DefinitionFormula,
              {.not_null = true, .json = "definition_formula"})
      .Column("monitoring_query", &R::MonitoringQuery,
              {.json = "monitoring_query", .null_object = true})
      .Column("dependencies", &R::Dependencies, {.json = "dependencies", .null_object = true})
      .Column("business_meaning", &R::BusinessMeaning,
              {.json = "business_meaning", .null_object = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

}  // namespace vantri::model
