// Ingestion records: sources, batches and fused entities, their tables and
// JSON forms, the three documents of a source, and the raw JSON type their
// document columns share.
//
//   VT_CHECK(fusion::AutoMigrate(ctx, db));
//   fusion::FusedEntity e = ...;              // written by a batch run
//   Json shown = fusion::ToJson(e);           // documents embedded, null when empty
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/db/value.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/brennic/envelope/document.h"

namespace vantri::brennic::fusion {

// The raw JSON document of the document columns (envelope/document.h).
using envelope::JSON;
using envelope::ToJSON;
using envelope::ToJSONSorted;

inline constexpr std::string_view kSourceFileCSV = "file_csv";
inline constexpr std::string_view kSourceFileJSON = "file_json";
inline constexpr std::string_view kSourceDatabase = "database";
inline constexpr std::string_view kSourceManual = "manual";

struct IngestionSource {
  uint64_t ID = 0;
  std::string Name{};
  std::string DisplayName{};
  std::string Description{};
  std::string SourceType{};
  JSON ConnectionConfig{};
  JSON MappingConfig{};
  JSON CleaningConfig{};
  std::string Status = "active";
  bool Enabled = true;
  Time CreatedAt{};
  Time UpdatedAt{};

  // Batches may run: enabled and not "disabled".
  bool Usable() const { return Enabled && Status != "disabled"; }
};

struct IngestionBatch {
  uint64_t ID = 0;
  uint64_t SourceID = 0;
  std::string Status = "running";
  Time StartedAt{};
  std::optional<Time> FinishedAt{};
  int64_t TotalRecords = 0;
  int64_t ImportedRecords = 0;
  int64_t FailedRecords = 0;
  JSON ErrorLog{};
  JSON Quality{};
  std::optional<Time> PausedAt{};
  int64_t ResumeOffset = 0;
  std::string CreatedBy{};
  Time CreatedAt{};
  // The registry id of the process that runs it ("" before owners were
  // recorded).
  std::string Owner{};
  // The source while the batch is running or paused, else none: a unique
  // column, so a source has one such batch across every instance.
  std::optional<uint64_t> ActiveSource{};
  // A pause asked for through any instance; the run acts on it at its next
  // chunk boundary.
  bool PauseRequested = false;
};

struct FusedEntity {
  uint64_t ID = 0;
  uint64_t SourceID = 0;
  uint64_t BatchID = 0;
  std::string ExternalID{};
  std::string EntityType{};
  std::string SchemaType = "node";
  JSON Properties{};
  JSON Raw{};
  std::string Fingerprint{};
  std::string ResolvedEntityID{};
  std::string Status = "pending";
  Time CreatedAt{};
  Time UpdatedAt{};
};

// A duplicate the start-up merge deleted and the entity kept in its place,
// for what names entities outside the database (graph nodes) to follow.
struct MergedDuplicate {
  uint64_t GoneID = 0;
  uint64_t KeptID = 0;
  // The graph's nodes name the kept entity.
  bool GraphRepointed = false;
};

const db::Table<IngestionSource>& DescribeTable(const IngestionSource*);
const db::Table<IngestionBatch>& DescribeTable(const IngestionBatch*);
const db::Table<FusedEntity>& DescribeTable(const FusedEntity*);
const db::Table<MergedDuplicate>& DescribeTable(const MergedDuplicate*);

// A JSON array of entity IDs with each ID of `kept_for` replaced by the one
// kept for it, each ID once and in its first place; other members stay.
// Nothing when the array names none of them.
std::optional<Json> RepointEntityIDs(const Json& ids, const std::map<uint64_t, uint64_t>& kept_for);

// The records in table order, their documents embedded (null when empty).
Json ToJson(const IngestionSource& s);
Json ToJson(const IngestionBatch& b);
Json ToJson(const FusedEntity& e);
template <class T>
Json ToJson(const std::vector<T>& recs) {
  Json out = Json::array();
  for (const auto& r : recs) out.push_back(ToJson(r));
  return out;
}

// Creates or updates ingestion_sources, ingestion_batches and fused_entities.
// A fused entity is unique per source and fingerprint: exact duplicates
// that earlier versions stored are merged into the lowest ID first
// (DeduplicateFusedEntities), and a batch left running or paused before
// batches held their source gets it back.
Status AutoMigrate(const ctx::Context& c, const db::Session& db);

// Keeps the lowest ID of each source and fingerprint and deletes the rest;
// the kept row takes a resolution only a duplicate had, and review pairs,
// clusters and merge logs that named a deleted row name the kept one (in
// the deletion's transaction, which also records the pair as a
// MergedDuplicate). The number deleted.
Result<int64_t> DeduplicateFusedEntities(const ctx::Context& c, const db::Session& db);

// ---- the documents of a source

// How to reach the data. Every key is left out of its JSON when empty,
// zero or false.
struct ConnectionConfig {
  std::string Path{};
  std::string Delimiter{};
  std::string ConnectorType{};
  std::string Host{};
  int64_t Port = 0;
  std::string User{};
  std::string Password{};
  bool PasswordSet = false;
  std::string Database{};
  std::string Query{};
  // Manual sources: each an object of field name to value.
  std::vector<Json> Records{};
};
Json ToJson(const ConnectionConfig& c);
// A member of the wrong type is an error.
Result<ConnectionConfig> ConnectionConfigFromJson(const Json& v);

// How a record becomes a node or an edge.
struct MappingConfig {
  std::string NodeType{};
  std::string IDField{};
  std::string LabelField{};
  std::vector<std::string> PropertyFields{};
  std::string EdgeType{};
  std::string SourceField{};
  std::string TargetField{};
  std::string TargetType{};
};
Json ToJson(const MappingConfig& m);
Result<MappingConfig> MappingConfigFromJson(const Json& v);

// One cleaning rule (its effect: cleaning.h).
struct CleaningRule {
  std::string Type{};
  std::string Field{};
  std::string Pattern{};
  std::string Replacement{};
  Json Dict = nullptr;  // object of text to text, or null
};

// How fields are cleaned before mapping.
struct CleaningConfig {
  std::vector<CleaningRule> Rules{};
  // "skip", "tolerant" or "strict"; empty reads as "skip".
  std::string ErrorStrategy{};
};
Json ToJson(const CleaningConfig& c);
Result<CleaningConfig> CleaningConfigFromJson(const Json& v);

// ---- request bodies

struct CreateSourceRequest {
  std::string Name{};
  std::string DisplayName{};
  std::string Description{};
  std::string SourceType{};
  std::optional<ConnectionConfig> Connection{};
  std::optional<MappingConfig> Mapping{};
  std::optional<CleaningConfig> Cleaning{};
  std::string Status{};
  std::optional<bool> Enabled{};
};

struct UpdateSourceRequest {
  std::string DisplayName{};
  std::string Description{};
  std::optional<ConnectionConfig> Connection{};
  std::optional<MappingConfig> Mapping{};
  std::optional<CleaningConfig> Cleaning{};
  std::string Status{};
  std::optional<bool> Enabled{};
};

// Decoded bodies (unknown keys ignored); a member of the wrong type is 400
// INVALID_REQUEST "invalid JSON body: ...".
Result<CreateSourceRequest> CreateSourceRequestFromJson(const Json& body);
Result<UpdateSourceRequest> UpdateSourceRequestFromJson(const Json& body);

// ---- reads of fused entities

struct FusedEntityFilter {
  uint64_t SourceID = 0;  // 0: any
  uint64_t BatchID = 0;   // 0: any
  std::string EntityType{};
  std::string SchemaType{};
  std::string Status{};
  int64_t Limit = 0;  // 0 or less: 100
  int64_t Offset = 0;
};

// ---- progress

struct ProgressEvent {
  uint64_t BatchID = 0;
  int64_t Processed = 0;
  int64_t Total = 0;
  std::string Status{};
  bool operator==(const ProgressEvent&) const = default;
};
// {"batch_id","processed","total","status"} in that order.
Json ToJson(const ProgressEvent& e);

// "failed" and "paused" as they are, "success"/"partial" -> "completed",
// anything else "running".
std::string ProgressStatusForBatchStatus(std::string_view batch_status);

}  // namespace vantri::brennic::fusion
