// Entity-resolution records: projects, match rows and merge runs, their
// tables and JSON forms, and the raw JSON of the two configurations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/db/value.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::caldrin::fusion {

// One JSON document held as the text it was received in. Blank text and
// the literal null are empty; an empty value is stored as NULL and written
// into answers as null.
class JSON {
 public:
  static constexpr db::ColumnKind kColumnKind = db::ColumnKind::Text;

  JSON() = default;
  // Blank text and "null" give an empty value; any other text is kept as is.
  static JSON FromText(std::string_view text);
  // The compact text of v; null gives an empty value.
  static JSON From(const Json& v);

  bool Empty() const { return raw_.empty(); }
  const std::string& Raw() const { return raw_; }
  // The document with its numbers as written; null when empty or unreadable.
  Json Value() const;

  db::Value ToColumnValue() const;
  static Result<JSON> FromColumnValue(const db::Value& v);

 private:
  std::string raw_;
};

struct FusionProject {
  std::string ID{};
  std::string Name{};
  std::string ObjectType{};
  JSON RuleConfig{};
  JSON Survivorship{};
  std::string OutputMode = "in_place_edit";
  std::string OutputDatasetID{};
  int64_t Enabled = 1;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct FusionMatch {
  std::string ID{};
  std::string ProjectID{};
  // The run that wrote the row: decided rows are grouped by run and key.
  std::string RunID{};
  std::string ClusterKey{};
  std::string MemberObjectID{};
  std::string MemberPK{};
  std::string SourceRef{};
  double Score = 0;
  std::string MatchedBy = "rule";
  std::string Status = "candidate";
  Time CreatedAt{};
};

struct FusionMergeRun {
  std::string ID{};
  std::string ProjectID{};
  std::string Status = "running";
  int64_t Clusters = 0;
  int64_t Merged = 0;
  std::string Error{};
  Time CreatedAt{};
  std::optional<Time> FinishedAt{};
  // The registry id of the process that runs it ("" before owners were
  // recorded).
  std::string Owner{};
};

const db::Table<FusionProject>& DescribeTable(const FusionProject*);
const db::Table<FusionMatch>& DescribeTable(const FusionMatch*);
const db::Table<FusionMergeRun>& DescribeTable(const FusionMergeRun*);

Json ToJson(const FusionProject& p);
Json ToJson(const FusionMatch& m);
Json ToJson(const FusionMergeRun& r);

// Creates or migrates cf_projects, cf_matches and cf_merge_runs.
Status AutoMigrate(const ctx::Context& c, const db::Database& db);

// The body of create and update.
struct ProjectInput {
  std::string name{};
  std::string object_type{};
  JSON rule_config{};
  JSON survivorship{};
  std::string output_mode{};
  std::string output_dataset_id{};
  std::optional<int64_t> enabled{};
};

// Reads a decoded body; a member of the wrong type is 400 INVALID_REQUEST
// "invalid JSON body: ...".
Result<ProjectInput> ParseProjectInput(const Json& body);

}  // namespace vantri::caldrin::fusion
