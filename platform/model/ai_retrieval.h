// The AI product's retrieval settings and logs, and its register of
// sensitive columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/record.h"
#include "platform/text/text.h"

namespace vantri::model {

// The switch and weight of one retrieval channel.
struct RAGChannelConfig {
  static std::string TableName() { return "rag_channel_configs"; }

  uint64_t ID = 0;
  std::string Channel{};
  bool Enabled = false;
  double Weight = 0;
  Time UpdatedAt{};
};

// One retrieval call.
struct RAGCallLog {
  static std::string TableName() { return "rag_call_logs"; }

  std::string ID{};
  std::string Question{};
  std::string DataSource{};
  std::string ChannelsUsed{};
  int64_t DocumentsFound = 0;
  int64_t LatencyMS = 0;
  Time CreatedAt{};
};

// When a data source was last indexed, by kind of index.
struct RAGIndexState {
  static std::string TableName() { return "rag_index_states"; }

  uint64_t ID = 0;
  std::string DataSource{};
  std::string Type{};
  Time IndexedAt{};
  int64_t ItemCount = 0;
};

// A column registered as sensitive; Table is stored in table_name. A pair is
// stored once: pair_key, a derived column, is unique.
struct SensitiveColumn {
  static std::string TableName() { return "sensitive_columns"; }

  uint64_t ID = 0;
  std::string Table{};
  std::string ColumnName{};
  std::string SensitivityType = "PII";
  std::string MaskingMethod = "full_mask";
  std::optional<std::string> Description{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

const db::Table<RAGChannelConfig>& DescribeTable(const RAGChannelConfig*);
const db::Table<RAGCallLog>& DescribeTable(const RAGCallLog*);
const db::Table<RAGIndexState>& DescribeTable(const RAGIndexState*);
const db::Table<SensitiveColumn>& DescribeTable(const SensitiveColumn*);
// The key of a column's pair of names (the SHA-256 of both, told apart).
std::string SensitiveColumnKey(const SensitiveColumn& r);

}  // namespace vantri::model
