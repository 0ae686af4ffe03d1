// Sync targets and their runs: the records and tables, the source
// reference, the field map and the request bodies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/caldrin/dataset/dataset.h"

namespace vantri::caldrin::sync {

struct SyncTarget {
  std::string ID{};
  std::string Name{};
  std::string DatasetID{};
  std::string SourceType{};
  std::string SourceRef{};  // JSON of TargetSourceRef
  std::string Mode = "full";
  std::string Schedule{};
  std::string FieldMap{};  // JSON object, or empty
  bool Enabled = true;
  std::optional<Time> LastRunAt{};
  std::string WatermarkValue{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct SyncRun {
  std::string ID{};
  std::string TargetID{};
  std::string TaskID{};
  std::string Status = "running";
  std::string Mode{};
  int64_t RowsSynced = 0;
  Time StartedAt{};
  std::optional<Time> FinishedAt{};
  std::string Error{};
  std::string TriggeredBy = "manual";
  // The registry id of the process that runs it ("" before owners were
  // recorded).
  std::string Owner{};
};

const db::Table<SyncTarget>& DescribeTable(const SyncTarget*);
const db::Table<SyncRun>& DescribeTable(const SyncRun*);

Json ToJson(const SyncTarget& t);
Json ToJson(const SyncRun& r);

// Creates or migrates cs_sync_targets and cs_sync_runs.
Status AutoMigrate(const ctx::Context& c, const db::Database& db);

struct TargetSourceRef {
  std::string DsID{};
  std::string Query{};
  std::string WatermarkCol{};
  std::string ObjectID{};

  // JSON text with empty fields left out; empty text when encoding fails.
  std::string Encode() const;
  Json ToJson() const;
};
// Blank or unreadable text gives a reference with all fields empty.
TargetSourceRef ParseTargetSourceRef(std::string_view raw);

// Source column name to target column name, in ascending byte order.
using FieldMap = std::map<std::string, std::string>;
std::string encodeFieldMap(const FieldMap& m);
// Blank or unreadable text gives no map.
std::optional<FieldMap> parseFieldMap(std::string_view raw);

struct CreateTargetRequest {
  std::string name{};
  std::string dataset_id{};
  std::string source_type{};
  TargetSourceRef source_ref{};
  std::string mode{};
  std::string schedule{};
  FieldMap field_map{};
  std::optional<bool> enabled{};
};

struct UpdateTargetRequest {
  std::optional<std::string> name{};
  std::optional<std::string> dataset_id{};
  std::optional<std::string> source_type{};
  std::optional<TargetSourceRef> source_ref{};
  std::optional<std::string> mode{};
  std::optional<std::string> schedule{};
  std::optional<FieldMap> field_map{};
  std::optional<bool> enabled{};
};

// The request bodies; a member of the wrong type is INVALID_REQUEST
// "invalid JSON body: ...".
Result<CreateTargetRequest> ParseCreateTargetRequest(const Json& body);
Result<UpdateTargetRequest> ParseUpdateTargetRequest(const Json& body);

// The dataset package's column-name rules.
using dataset::normalizeColumnName;
using dataset::validateColumnName;

// A column-name error wrapped with `prefix`: 422 VALIDATION_ERROR whose
// detail is the prefix and the inner detail, the inner error as cause.
Error wrapColumnError(std::string_view prefix, const Error& inner);

}  // namespace vantri::caldrin::sync
