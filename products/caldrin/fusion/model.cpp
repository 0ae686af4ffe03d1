/*
 * Ties the three record types to their tables and JSON answers, and reads request bodies into
 * ProjectInput. Each DescribeTable overload holds the one description of its table, with column
 * names, sizes, defaults and JSON names side by side. The two configurations travel as the JSON
 * class, which keeps them as text and treats blank and null alike on the way in from a body, to
 * and from the column, and out into an answer.
 */
#include "products/caldrin/fusion/model.h"

#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/text/text.h"

namespace vantri::caldrin::fusion {

namespace {

// Shared by the three tables, so their keys have one width and one JSON name.
db::ColumnOptions Key() { return {.size = 36, .primary_key = true, .json = "id"}; }
db::ColumnOptions Sized(std::string json, int size, bool not_null = false, bool indexed = false) {
  return {.size = size, .not_null = not_null, .indexed = indexed, .json = std::move(json)};
}
db::ColumnOptions Text(std::string json, bool omit_empty = false) {
  return {.type = "text", .json = std::move(json), .omit_empty = omit_empty};
}

// With key "enabled" and want "an integer" the message ends in "cannot unmarshal enabled: want an
// integer".
Error bodyError(std::string_view key, std::string_view want) {
  return ierr::NewInvalidRequestError("invalid JSON body: json: cannot unmarshal " + std::string(key) + ": want " +
                                      std::string(want));
}

}  // namespace

JSON JSON::FromText(std::string_view text) {
  JSON out;
  // The trimmed view only decides whether the value is empty; the text is stored with its outer
  // blanks. It is not parsed here, so malformed text is accepted and shows up only in Value().
  auto trimmed = text::TrimSpace(text);
  if (trimmed.empty() || trimmed == "null") return out;
  out.raw_ = std::string(text);
  return out;
}

JSON JSON::From(const Json& v) { return v.is_null() ? JSON{} : FromText(json::Write(v)); }

Json JSON::Value() const {
  if (Empty()) return nullptr;
  // Exact parsing keeps a number such as 12.50 as written. A parse failure becomes null, which a
  // caller can tell from an empty value only by asking Empty().
  auto v = json::ParseExact(raw_);
  return v ? *v : Json(nullptr);
}

db::Value JSON::ToColumnValue() const { return Empty() ? db::Value{} : db::Value(raw_); }

Result<JSON> JSON::FromColumnValue(const db::Value& v) {
  if (db::IsNull(v)) return JSON{};
  VT_TRY(auto text, db::ToText(v));
  // Goes through FromText, so a column that holds blanks or the word null reads as empty, just
  // like SQL NULL.
  return FromText(text);
}

// The pointer is never read; its type only selects the overload. The table is built on the first
// call and lives until the program ends, so callers may keep the reference.
const db::Table<FusionProject>& DescribeTable(const FusionProject*) {
  using T = FusionProject;
  // The configurations are text columns, so they keep their spelling.
  static const auto t =
      db::Table<T>("cf_projects")
          .Column("id", &T::ID, Key())
          .Column("name", &T::Name, Sized("name", 128, true, true))
          .Column("object_type", &T::ObjectType, Sized("object_type", 64, true))
          .Column("rule_config", &T::RuleConfig, {.type = "text", .json = "rule_config"})
          .Column("survivorship", &T::Survivorship, {.type = "text", .json = "survivorship"})
          .Column("output_mode", &T::OutputMode,
                  {.size = 16, .not_null = true, .default_value = "'in_place_edit'", .json = "output_mode"})
          .Column("output_dataset_id", &T::OutputDatasetID,
                  {.size = 64, .json = "output_dataset_id", .omit_empty = true})
          .Column("enabled", &T::Enabled, {.not_null = true, .default_value = "1", .json = "enabled"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"});
  return t;
}

const db::Table<FusionMatch>& DescribeTable(const FusionMatch*) {
  using T = FusionMatch;
  // The column defaults repeat the initial values of the struct (0, rule, candidate) and must
  // change together with them. Text defaults carry their own single quotes because they are SQL
  // literals.
  static const auto t =
      db::Table<T>("cf_matches")
          .Column("id", &T::ID, Key())
          .Column("project_id", &T::ProjectID, Sized("project_id", 64, true, true))
          .Column("run_id", &T::RunID, Sized("run_id", 64))
          .Column("cluster_key", &T::ClusterKey, Sized("cluster_key", 128, true, true))
          .Column("member_object_id", &T::MemberObjectID, Sized("member_object_id", 128, true))
          .Column("member_pk", &T::MemberPK, Sized("member_pk", 128))
          .Column("source_ref", &T::SourceRef, Sized("source_ref", 64))
          .Column("score", &T::Score, {.not_null = true, .default_value = "0", .json = "score"})
          .Column("matched_by", &T::MatchedBy,
                  {.size = 16, .not_null = true, .default_value = "'rule'", .json = "matched_by"})
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'candidate'", .indexed = true, .json = "status"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

const db::Table<FusionMergeRun>& DescribeTable(const FusionMergeRun*) {
  using T = FusionMergeRun;
  // The owner is the one column here without a JSON name. The finish time, unlike the creation
  // time, has no automatic stamp, so the code that ends a run has to set it.
  static const auto t =
      db::Table<T>("cf_merge_runs")
          .Column("id", &T::ID, Key())
          .Column("project_id", &T::ProjectID, Sized("project_id", 64, true, true))
          .Column("status", &T::Status, {.size = 16, .not_null = true, .default_value = "'running'", .json = "status"})
          .Column("clusters", &T::Clusters, {.not_null = true, .default_value = "0", .json = "clusters"})
          .Column("merged", &T::Merged, {.not_null = true, .default_value = "0", .json = "merged"})
          .Column("error", &T::Error, Text("error", true))
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("finished_at", &T::FinishedAt, {.json = "finished_at"})
          .Column("owner", &T::Owner, {.size = 64, .not_null = true, .default_value = "''"});
  return t;
}

Json ToJson(const FusionProject& p) {
  Json out = model::ColumnsToJson(p);
  // Assigned after the columns, so these values replace whatever ColumnsToJson wrote: the answer
  // carries each configuration as nested JSON, not as a quoted string.
  out["rule_config"] = p.RuleConfig.Value();
  out["survivorship"] = p.Survivorship.Value();
  return out;
}
Json ToJson(const FusionMatch& m) { return model::ColumnsToJson(m); }
Json ToJson(const FusionMergeRun& r) { return model::ColumnsToJson(r); }

// Stops at the first failure; tables migrated before it stay migrated.
Status AutoMigrate(const ctx::Context& c, const db::Database& db) {
  VT_CHECK(db::Migrate<FusionProject>(c, db));
  VT_CHECK(db::Migrate<FusionMatch>(c, db));
  VT_CHECK(db::Migrate<FusionMergeRun>(c, db));
  return {};
}

// Unknown keys are ignored. Absent and null strings both leave the member empty, so the caller
// cannot tell them from an explicit "".
Result<ProjectInput> ParseProjectInput(const Json& body) {
  if (!body.is_object()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: want an object"));
  ProjectInput in;
  // Pairs each key with the address of its member in the result, so the four strings share one set
  // of checks.
  for (auto [key, field] :
       {std::pair{"name", &in.name}, std::pair{"object_type", &in.object_type},
        std::pair{"output_mode", &in.output_mode}, std::pair{"output_dataset_id", &in.output_dataset_id}}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(bodyError(key, "a string"));
    *field = it->get<std::string>();
  }
  // Any JSON type is taken here, and null gives an empty configuration. Numbers keep their
  // spelling only if the body was parsed exactly.
  for (auto [key, field] : {std::pair{"rule_config", &in.rule_config}, std::pair{"survivorship", &in.survivorship}}) {
    auto it = body.find(key);
    if (it != body.end()) *field = JSON::From(*it);
  }
  // The optional stays unset when the key is missing or null, which keeps "not given" apart from
  // an explicit 0.
  if (auto it = body.find("enabled"); it != body.end() && !it->is_null()) {
    auto n = json::NumberAsInt64(*it);
    if (!n) return Fail(bodyError("enabled", "an integer"));
    in.enabled = *n;
  }
  return in;
}

}  // namespace vantri::caldrin::fusion
