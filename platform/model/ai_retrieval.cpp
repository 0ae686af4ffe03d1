/*
 * Describes the tables for retrieval channels, call logs, index states and sensitive columns, and
 * computes the key that keeps each sensitive column registered once. That table's derived column
 * calls SensitiveColumnKey on the record, so the description and the key function must change
 * together.
 */
#include "platform/model/ai_retrieval.h"

#include <string>

#include "platform/crypto/digest.h"

namespace vantri::model {

// One row per channel, as channel is unique. enabled has no SQL default although it is required,
// so an insert must supply it, while weight falls back to 0.
const db::Table<RAGChannelConfig>& DescribeTable(const RAGChannelConfig*) {
  using R = RAGChannelConfig;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("channel", &R::Channel, {.not_null = true, .unique = true, .json = "channel"})
      .Column("enabled", &R::Enabled, {.not_null = true, .json = "enabled"})
      .Column("weight", &R::Weight, {.not_null = true, .default_value = "0", .json = "weight"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

// The id is text with no auto_increment, so the writer must set it before inserting.
const db::Table<RAGCallLog>& DescribeTable(const RAGCallLog*) {
  using R = RAGCallLog;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.type = "varchar(255)", .primary_key = true, .json = "id"})
      .Column("question", &R::Question, {.not_null = true, .json = "question"})
      .Column("data_source", &R::DataSource, {.type = "varchar(255)", .json = "data_source"})
      .Column("channels_used", &R::ChannelsUsed, {.json = "channels_used"})
      .Column("documents_found", &R::DocumentsFound, {.json = "documents_found"})
      .Column("latency_ms", &R::LatencyMS, {.json = "latency_ms"})
      .Column("created_at", &R::CreatedAt,
              {.indexed = true, .set_at_insert = true, .json = "created_at"});
  return t;
}

// indexed_at is marked set_at_insert but not set_at_write, so nothing here asks for a new time
// when an existing row is updated.
const db::Table<RAGIndexState>& DescribeTable(const RAGIndexState*) {
  using R = RAGIndexState;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("data_source", &R::DataSource,
              {.type = "varchar(255)", .indexed = true, .json = "data_source"})
      .Column("type", &R::Type,
              {.type = "varchar(50)", .not_null = true, .indexed = true, .json = "type"})
      .Column("indexed_at", &R::IndexedAt, {.set_at_insert = true, .json = "indexed_at"})
      .Column("item_count", &R::ItemCount, {.json = "item_count"});
  return t;
}

// Table and column names may each repeat; only their pair is unique, through pair_key. Its size of
// 64 is exactly the length of a SHA-256 in hex, however long the names are.
const db::Table<SensitiveColumn>& DescribeTable(const SensitiveColumn*) {
  using R = SensitiveColumn;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("table_name", &R::Table, {.not_null = true, .indexed = true, .json = "table_name"})
      .Column("column_name", &R::ColumnName,
              {.not_null = true, .indexed = true, .json = "column_name"})
      .Column("sensitivity_type", &R::SensitivityType,
              {.not_null = true, .default_value = "'PII'", .json = "sensitivity_type"})
      .Column("masking_method", &R::MaskingMethod,
              {.not_null = true, .default_value = "'full_mask'", .json = "masking_method"})
      .Column("description", &R::Description, {.json = "description", .null_object = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
      .Derived("pair_key", {"table_name", "column_name"}, [](const R& r) { return SensitiveColumnKey(r); },
               {.size = 64, .unique = true});
  return t;
}

// The byte length of Table goes in front so that the border between the names counts: "ab" with
// "c" hashes "2:abc", "a" with "bc" hashes "1:abc", though both join to "abc". Names are taken as
// they are, so a difference in letter case gives another key. Changing this format would stop new
// keys from matching stored ones.
std::string SensitiveColumnKey(const SensitiveColumn& r) {
  return crypto::Sha256Hex(std::to_string(r.Table.size()) + ":" + r.Table + r.ColumnName);
}

}  // namespace vantri::model
