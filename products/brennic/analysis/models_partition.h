// Records of the multi-level partition and its cache table "ba_partitions".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::brennic::analysis {

// Zero means the default (2 levels, communities of at least 3, 4 workers);
// negative values are refused.
struct PartitionOptions {
  int64_t Levels = 0;
  int64_t MinCommunitySize = 0;
  int64_t Parallel = 0;
};

struct LevelStat {
  int64_t Level = 0;
  int64_t Communities = 0;
  double Modularity = 0;
};

struct CommunityNode {
  std::string CommunityID;  // "c" + number
  int64_t Size = 0;
  std::vector<std::string> TopLabels;
};

struct CommunityEdge {
  std::string From;
  std::string To;
  int64_t Weight = 0;  // graph edges between the two communities
};

// Both lists absent (null) only for an empty graph.
struct SubgraphSummary {
  std::optional<std::vector<CommunityNode>> Nodes;
  std::optional<std::vector<CommunityEdge>> Edges;
};

struct PartitionResult {
  std::map<std::string, int64_t> Communities;  // node id -> community number
  double Modularity = 0;
  std::vector<LevelStat> Levels;
  SubgraphSummary Compressed;
};

// A JSON text kept as its bytes: written as the JSON value it holds (null
// when empty), read back as the raw text of a value.
using JSON = std::string;
// The value a JSON text holds; null when it is empty.
Result<Json> JSONValue(const JSON& text);

// One row of "ba_partitions".
struct PartitionCache {
  std::string ID;  // the cache key, 32 lowercase hex digits
  JSON Params;     // the normalised options
  JSON Result;     // the PartitionResult
  double Modularity = 0;
  Time CreatedAt{};

  static std::string TableName() { return "ba_partitions"; }
};

const db::Table<PartitionCache>& DescribeTable(const PartitionCache*);

Json ToJson(const PartitionOptions& o);
Json ToJson(const LevelStat& s);
Json ToJson(const CommunityNode& n);
Json ToJson(const CommunityEdge& e);
Json ToJson(const SubgraphSummary& s);
Json ToJson(const PartitionResult& r);
// params and result embedded as JSON values.
Result<Json> ToJson(const PartitionCache& row);

// Reads what ToJson(PartitionResult) wrote; unknown keys are ignored.
Result<PartitionResult> PartitionResultFromJson(const Json& j);

}  // namespace vantri::brennic::analysis
