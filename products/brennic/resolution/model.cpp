/*
 * Maps the resolution records to database tables and JSON, and decodes and checks the settings a
 * job is created with. The DescribeTable overloads hold each record's column layout, and
 * AutoMigrate and the record ToJson functions work from the record types. Columns that hold JSON
 * documents are embedded in answers through WithDocuments. Request decoding goes through small
 * readers that treat a null member as absent and stop at the first member of a wrong type. Types
 * are checked here, while ranges are left to ValidThresholds, which the resolver calls on new
 * requests and on stored configs.
 */
#include "products/brennic/resolution/model.h"

#include <cmath>

#include "platform/db/migrate.h"
#include "platform/model/json.h"

namespace vantri::brennic::resolution {

namespace {

db::ColumnOptions Key() { return {.primary_key = true, .auto_increment = true, .json = "id"}; }
// The two flags are positional, not_null before indexed: Sized("representative_id", 255, false,
// true) is indexed but not declared NOT NULL.
db::ColumnOptions Sized(std::string json, int size, bool not_null = false, bool indexed = false) {
  return {.size = size, .not_null = not_null, .indexed = indexed, .json = std::move(json)};
}
db::ColumnOptions Text(std::string json) { return {.type = "text", .json = std::move(json)}; }
db::ColumnOptions Ref(std::string json) { return {.not_null = true, .indexed = true, .json = std::move(json)}; }
db::ColumnOptions Created() { return {.set_at_insert = true, .json = "created_at"}; }

// Renders the plain columns first, then overwrites each named key with the parsed document. The
// keys must equal the columns' JSON names, or the answer would carry a second member beside the
// column's own. The pointers are read only during the call, so they may point into rec.
template <class T>
Json WithDocuments(const T& rec, std::initializer_list<std::pair<const char*, const JSON*>> docs) {
  Json out = model::ColumnsToJson(rec);
  for (const auto& [key, doc] : docs) out[key] = doc->Document();
  return out;
}

Error bodyError(std::string_view key, std::string_view want) {
  return ierr::NewInvalidRequestError("invalid JSON body: json: cannot unmarshal " + std::string(key) + ": want " +
                                      std::string(want));
}

// A member of obj, or null when absent or null.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Leaves out untouched when the member is absent or null, so the caller's default stands: {"name":
// null} decodes without error to an empty name, which CreateJob then refuses.
Status readText(const Json& obj, const char* key, std::string& out) {
  const Json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(bodyError(key, "string"));
  out = v->get<std::string>();
  return {};
}

// Same contract as readText. Integers count as numbers too, so an accept of 1 reads as 1.0.
Status readNumber(const Json& obj, const char* key, double& out) {
  const Json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_number()) return Fail(bodyError(key, "number"));
  out = v->get<double>();
  return {};
}

}  // namespace

// Both forms are needed because a pair the model answered for has the status "ai_reviewed"
// whatever the outcome; only its decision tells that a person still has to look.
bool ResolutionPair::AwaitingReview() const {
  return Status == kStatusReview || (Status == kStatusAIReviewed && Decision == kDecisionReview);
}

// Decides which pairs clusterAndWriteGraph joins. A pair with the status "manual_merged" is not
// among them.
bool ResolutionPair::MergedByRun() const {
  return Status == kStatusAutoMerged || (Status == kStatusAIReviewed && Decision == kDecisionMerge);
}

// The pointer parameter is unnamed and never read; its type alone selects the overload. The table
// is built on the first call and lives as long as the process, so the returned reference stays
// valid. The owner column is the one declared without a JSON name.
const db::Table<ResolutionJob>& DescribeTable(const ResolutionJob*) {
  using T = ResolutionJob;
  static const auto t =
      db::Table<T>("resolution_jobs")
          .Column("id", &T::ID, Key())
          .Column("name", &T::Name, {.size = 128, .not_null = true, .unique = true, .json = "name"})
          .Column("description", &T::Description, Text("description"))
          .Column("entity_type", &T::EntityType, Sized("entity_type", 64, true, true))
          .Column("status", &T::Status,
                  {.size = 24, .not_null = true, .default_value = "'pending'", .indexed = true, .json = "status"})
          .Column("source_ids", &T::SourceIDs, Text("source_ids"))
          .Column("config", &T::Config, Text("config"))
          .Column("total_candidates", &T::TotalCandidates, {.json = "total_candidates"})
          .Column("matched_pairs", &T::MatchedPairs, {.json = "matched_pairs"})
          .Column("auto_merged", &T::AutoMerged, {.json = "auto_merged"})
          .Column("pending_review", &T::PendingReview, {.json = "pending_review"})
          .Column("ai_decided", &T::AIDecided, {.json = "ai_decided"})
          .Column("error", &T::Error, Text("error"))
          .Column("started_at", &T::StartedAt, {.json = "started_at"})
          .Column("finished_at", &T::FinishedAt, {.json = "finished_at"})
          .Column("created_by", &T::CreatedBy, Sized("created_by", 64))
          .Column("created_at", &T::CreatedAt, Created())
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"})
          .Column("owner", &T::Owner, {.size = 64, .not_null = true, .default_value = "''"});
  return t;
}

// The defaults for layer agree in two places, 'fuzzy' here and in the struct's initializer; change
// them together.
const db::Table<ResolutionPair>& DescribeTable(const ResolutionPair*) {
  using T = ResolutionPair;
  static const auto t =
      db::Table<T>("resolution_pairs")
          .Column("id", &T::ID, Key())
          .Column("job_id", &T::JobID, Ref("job_id"))
          .Column("entity_a_id", &T::EntityAID, Ref("entity_a_id"))
          .Column("entity_b_id", &T::EntityBID, Ref("entity_b_id"))
          .Column("similarity_score", &T::SimilarityScore, {.json = "similarity_score"})
          .Column("status", &T::Status, Sized("status", 16, true, true))
          .Column("decision", &T::Decision, Sized("decision", 8, true))
          .Column("layer", &T::Layer, {.size = 16, .not_null = true, .default_value = "'fuzzy'", .json = "layer"})
          .Column("reason", &T::Reason, Text("reason"))
          .Column("reviewer_id", &T::ReviewerID, Sized("reviewer_id", 64))
          .Column("reviewed_at", &T::ReviewedAt, {.json = "reviewed_at"})
          .Column("created_at", &T::CreatedAt, Created());
  return t;
}

// representative_id holds the ID of a graph node, which is text, and not the numeric ID of a fused
// entity.
const db::Table<EntityCluster>& DescribeTable(const EntityCluster*) {
  using T = EntityCluster;
  static const auto t =
      db::Table<T>("entity_clusters")
          .Column("id", &T::ID, Key())
          .Column("job_id", &T::JobID, Ref("job_id"))
          .Column("entity_ids", &T::EntityIDs, Text("entity_ids"))
          .Column("representative_id", &T::RepresentativeID, Sized("representative_id", 255, false, true))
          .Column("status", &T::Status, {.size = 16, .not_null = true, .default_value = "'auto'", .json = "status"})
          .Column("similarity_score", &T::SimilarityScore, {.json = "similarity_score"})
          .Column("created_by", &T::CreatedBy, Sized("created_by", 64))
          .Column("created_at", &T::CreatedAt, Created());
  return t;
}

// The job and primary entity columns are indexed but, unlike those made with Ref, not declared NOT
// NULL.
const db::Table<EntityMergeLog>& DescribeTable(const EntityMergeLog*) {
  using T = EntityMergeLog;
  static const auto t =
      db::Table<T>("brennic_entity_merge_logs")
          .Column("id", &T::ID, Key())
          .Column("job_id", &T::JobID, {.indexed = true, .json = "job_id"})
          .Column("primary_entity_id", &T::PrimaryEntityID, {.indexed = true, .json = "primary_entity_id"})
          .Column("secondary_entity_ids", &T::SecondaryEntityIDs, Text("secondary_entity_ids"))
          .Column("decision", &T::Decision, Sized("decision", 16, true, true))
          .Column("reviewer_id", &T::ReviewerID, Sized("reviewer_id", 64))
          .Column("reason", &T::Reason, Text("reason"))
          .Column("created_at", &T::CreatedAt, Created());
  return t;
}

// A document column added to a record must also be listed in its ToJson here to be embedded. Pairs
// have no such column and need no list.
Json ToJson(const ResolutionJob& j) { return WithDocuments(j, {{"source_ids", &j.SourceIDs}, {"config", &j.Config}}); }
Json ToJson(const ResolutionPair& p) { return model::ColumnsToJson(p); }
Json ToJson(const EntityCluster& c) { return WithDocuments(c, {{"entity_ids", &c.EntityIDs}}); }
Json ToJson(const EntityMergeLog& l) { return WithDocuments(l, {{"secondary_entity_ids", &l.SecondaryEntityIDs}}); }

Json ToJson(const JobStats& s) {
  return Json{{"total_candidates", s.TotalCandidates}, {"matched_pairs", s.MatchedPairs},
              {"auto_merged", s.AutoMerged},           {"pending_review", s.PendingReview},
              {"rejected", s.Rejected},                {"ai_decided", s.AIDecided},
              {"clusters", s.Clusters}};
}

// Stops at the first table that fails and returns that error, so the later ones are then not
// attempted.
Status AutoMigrate(const ctx::Context& c, const db::Session& db) {
  VT_CHECK(db::Migrate<ResolutionJob>(c, db));
  VT_CHECK(db::Migrate<EntityCluster>(c, db));
  VT_CHECK(db::Migrate<ResolutionPair>(c, db));
  return db::Migrate<EntityMergeLog>(c, db);
}

// The strict middle comparison keeps a band for review between the two limits: candidate 0.7 with
// accept 0.9 passes, 0.9 with 0.9 fails, and accept may be exactly 1.
bool ValidThresholds(const Thresholds& t) {
  // NaN fails every comparison.
  return 0 < t.Candidate && t.Candidate < t.Accept && t.Accept <= 1;
}

// Checks shape only. Unknown members at the top level are ignored, while those inside thresholds
// are refused. Empty names and limits out of range pass here and are caught by CreateJob.
Result<CreateJobRequest> CreateJobRequestFromJson(const Json& body) {
  if (!body.is_object()) return Fail(bodyError("body", "object"));
  CreateJobRequest r;
  VT_CHECK(readText(body, "name", r.Name));
  VT_CHECK(readText(body, "description", r.Description));
  VT_CHECK(readText(body, "entity_type", r.EntityType));
  VT_CHECK(readText(body, "created_by", r.CreatedBy));
  if (const Json* v = member(body, "enable_ai")) {
    if (!v->is_boolean()) return Fail(bodyError("enable_ai", "boolean"));
    r.EnableAI = v->get<bool>();
  }
  // An absent list leaves the optional unset, whereas [] sets it to an empty list; CreateJob
  // stores the two differently.
  if (const Json* v = member(body, "source_ids")) {
    if (!v->is_array()) return Fail(bodyError("source_ids", "array of unsigned integers"));
    std::vector<uint64_t> ids;
    for (const auto& e : *v) {
      // One bad element refuses the whole body: [4, -1] and [4, 1.5] both fail.
      if (!e.is_number_unsigned()) return Fail(bodyError("source_ids", "unsigned integer"));
      ids.push_back(e.get<uint64_t>());
    }
    r.SourceIDs = std::move(ids);
  }
  if (const Json* v = member(body, "thresholds")) {
    if (!v->is_object()) return Fail(bodyError("thresholds", "object"));
    // Without this check a misspelled key would be dropped and its limit left at 0, and the caller
    // would only see a range error.
    for (const auto& [key, _] : v->items())
      if (key != "accept" && key != "candidate")
        return Fail(ierr::NewInvalidRequestError("invalid JSON body: json: unknown field \"" + key + "\""));
    // A limit that is not given stays 0. So {"accept": 0.8} decodes without error but fails
    // ValidThresholds, since 0 < candidate does not hold; the two limits have to be sent together.
    Thresholds t;
    VT_CHECK(readNumber(*v, "accept", t.Accept));
    VT_CHECK(readNumber(*v, "candidate", t.Candidate));
    r.Thresholds = t;
  }
  return r;
}

}  // namespace vantri::brennic::resolution
