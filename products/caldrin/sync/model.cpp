/*
 * Maps the sync records to their tables and JSON, and turns request bodies and stored JSON columns
 * into typed values. The opt* helpers read one member each and serve both uses: request parsing
 * passes their errors on to the caller, while the parsers of stored text wrap it in a small body,
 * call the same helper and fall back to an empty result. AutoMigrate has to run before the tables
 * are used.
 */
#include "products/caldrin/sync/model.h"

#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/text/text.h"

namespace vantri::caldrin::sync {

namespace {

db::ColumnOptions Key() { return {.size = 64, .primary_key = true, .json = "id"}; }
db::ColumnOptions Sized(std::string json, int size, bool not_null = false) {
  return {.size = size, .not_null = not_null, .json = std::move(json)};
}
db::ColumnOptions Long(std::string json) { return {.type = "text", .json = std::move(json)}; }

Error bodyError(std::string_view key, std::string_view want) {
  return ierr::NewInvalidRequestError("invalid JSON body: " + std::string(key) + ": want " + std::string(want));
}

// Absent and null both give an empty optional and so read as "not sent"; an empty string is a
// value and is kept. A value of another type, such as 5 for "name", is an error and is not
// converted.
Result<std::optional<std::string>> optText(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Fail(bodyError(key, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<bool>> optBool(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean()) return Fail(bodyError(key, "a boolean"));
  return std::optional<bool>(it->get<bool>());
}

// {} gives an engaged but empty map, which UpdateTarget tells apart from a missing one and uses to
// clear the stored map. One value that is no string rejects the whole map.
Result<std::optional<FieldMap>> optFieldMap(const Json& body) {
  auto it = body.find("field_map");
  if (it == body.end() || it->is_null()) return std::optional<FieldMap>();
  if (!it->is_object()) return Fail(bodyError("field_map", "an object of strings"));
  FieldMap m;
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (!e.value().is_string()) return Fail(bodyError("field_map", "an object of strings"));
    m[e.key()] = e.value().get<std::string>();
  }
  return std::optional<FieldMap>(std::move(m));
}

Result<std::optional<TargetSourceRef>> optSourceRef(const Json& body) {
  auto it = body.find("source_ref");
  if (it == body.end() || it->is_null()) return std::optional<TargetSourceRef>();
  if (!it->is_object()) return Fail(bodyError("source_ref", "an object"));
  TargetSourceRef ref;
  // The list holds pointers into ref, so ref may be moved out only after the loop. Absent or null
  // members leave their field empty, and unknown members are ignored.
  for (auto [key, field] : {std::pair{"ds_id", &ref.DsID}, std::pair{"query", &ref.Query},
                            std::pair{"watermark_col", &ref.WatermarkCol}, std::pair{"object_id", &ref.ObjectID}}) {
    VT_TRY(auto v, optText(*it, key));
    if (v) *field = *v;
  }
  return std::optional<TargetSourceRef>(std::move(ref));
}

}  // namespace

const db::Table<SyncTarget>& DescribeTable(const SyncTarget*) {
  using T = SyncTarget;
  // Built on the first call and shared by later ones; C++ runs the initialization of a
  // function-local static once even when several threads call together.
  static const auto t = db::Table<T>("cs_sync_targets")
                            .Column("id", &T::ID, Key())
                            .Column("name", &T::Name, Sized("name", 128, true))
                            .Column("dataset_id", &T::DatasetID,
                                    {.size = 64, .not_null = true, .indexed = true, .json = "dataset_id"})
                            .Column("source_type", &T::SourceType, Sized("source_type", 32, true))
                            .Column("source_ref", &T::SourceRef, Long("source_ref"))
                            .Column("mode", &T::Mode,
                                    {.size = 16, .not_null = true, .default_value = "'full'", .json = "mode"})
                            .Column("schedule", &T::Schedule, Sized("schedule", 64))
                            .Column("field_map", &T::FieldMap, Long("field_map"))
                            .Column("enabled", &T::Enabled, {.not_null = true, .json = "enabled"})
                            .Column("last_run_at", &T::LastRunAt, {.json = "last_run_at"})
                            .Column("watermark_value", &T::WatermarkValue, Long("watermark_value"))
                            .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
                            .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"});
  return t;
}

const db::Table<SyncRun>& DescribeTable(const SyncRun*) {
  using T = SyncRun;
  // The default_value texts are SQL literals, hence the quotes inside "'running'". owner is the
  // one column here without a json name.
  static const auto t =
      db::Table<T>("cs_sync_runs")
          .Column("id", &T::ID, Key())
          .Column("target_id", &T::TargetID, Sized("target_id", 64, true))
          .Column("task_id", &T::TaskID, Sized("task_id", 64))
          .Column("status", &T::Status, {.size = 16, .not_null = true, .default_value = "'running'", .json = "status"})
          .Column("mode", &T::Mode, Sized("mode", 16))
          .Column("rows_synced", &T::RowsSynced, {.not_null = true, .default_value = "0", .json = "rows_synced"})
          .Column("started_at", &T::StartedAt, {.json = "started_at"})
          .Column("finished_at", &T::FinishedAt, {.json = "finished_at"})
          .Column("error", &T::Error, Long("error"))
          .Column("triggered_by", &T::TriggeredBy, {.size = 64, .default_value = "'manual'", .json = "triggered_by"})
          .Column("owner", &T::Owner, {.size = 64, .not_null = true, .default_value = "''"})
          .Index("idx_cs_sync_runs_target", {"target_id", "status"});
  return t;
}

Json ToJson(const SyncTarget& t) { return model::ColumnsToJson(t); }
Json ToJson(const SyncRun& r) { return model::ColumnsToJson(r); }

Status AutoMigrate(const ctx::Context& c, const db::Database& db) {
  VT_CHECK(db::Migrate<SyncTarget>(c, db));
  VT_CHECK(db::Migrate<SyncRun>(c, db));
  // Brings triggered_by to the 64 characters the table description states. It follows the
  // migration of SyncRun because the table has to exist by then, and the statement is PostgreSQL
  // syntax, hence the dialect check.
  if (db.GetDialect() == db::Dialect::Postgres)
    VT_CHECK(db.Exec(c, "ALTER TABLE cs_sync_runs ALTER COLUMN triggered_by TYPE varchar(64)"));
  return {};
}

Json TargetSourceRef::ToJson() const {
  Json out = Json::object();
  if (!DsID.empty()) out["ds_id"] = DsID;
  if (!Query.empty()) out["query"] = Query;
  if (!WatermarkCol.empty()) out["watermark_col"] = WatermarkCol;
  if (!ObjectID.empty()) out["object_id"] = ObjectID;
  return out;
}

std::string TargetSourceRef::Encode() const { return json::Write(ToJson()); }

// All or nothing: one member of the wrong type, as in {"ds_id":"a","query":5}, makes optSourceRef
// fail and leaves every field empty, ds_id too.
TargetSourceRef ParseTargetSourceRef(std::string_view raw) {
  if (text::TrimSpace(raw).empty()) return {};
  auto j = json::Parse(raw);
  if (!j || !j->is_object()) return {};
  auto ref = optSourceRef(Json{{"source_ref", *j}});
  return ref && *ref ? **ref : TargetSourceRef{};
}

std::string encodeFieldMap(const FieldMap& m) {
  // An empty map is stored as empty text, which parseFieldMap reads back as no map rather than as
  // an empty one.
  if (m.empty()) return {};
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return json::Write(out);
}

std::optional<FieldMap> parseFieldMap(std::string_view raw) {
  if (text::TrimSpace(raw).empty()) return std::nullopt;
  auto j = json::Parse(raw);
  if (!j || !j->is_object()) return std::nullopt;
  auto m = optFieldMap(Json{{"field_map", *j}});
  return m ? *m : std::nullopt;
}

// Text fields that are absent or null stay empty, since a new target has no earlier value to keep;
// CreateTarget then refuses a blank name, dataset_id or source_type and turns a blank mode into
// full. enabled stays optional so that a missing value can default to true instead of false.
Result<CreateTargetRequest> ParseCreateTargetRequest(const Json& body) {
  if (!body.is_object()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: want an object"));
  CreateTargetRequest r;
  for (auto [key, field] : {std::pair{"name", &r.name}, std::pair{"dataset_id", &r.dataset_id},
                            std::pair{"source_type", &r.source_type}, std::pair{"mode", &r.mode},
                            std::pair{"schedule", &r.schedule}}) {
    VT_TRY(auto v, optText(body, key));
    if (v) *field = *v;
  }
  VT_TRY(auto ref, optSourceRef(body));
  if (ref) r.source_ref = *ref;
  VT_TRY(auto m, optFieldMap(body));
  if (m) r.field_map = *m;
  VT_TRY(r.enabled, optBool(body, "enabled"));
  return r;
}

// Each field stays optional so that UpdateTarget can tell "leave alone" from "set to empty":
// {"schedule":""} clears the schedule, {"schedule":null} changes nothing.
Result<UpdateTargetRequest> ParseUpdateTargetRequest(const Json& body) {
  if (!body.is_object()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: want an object"));
  UpdateTargetRequest r;
  VT_TRY(r.name, optText(body, "name"));
  VT_TRY(r.dataset_id, optText(body, "dataset_id"));
  VT_TRY(r.source_type, optText(body, "source_type"));
  VT_TRY(r.source_ref, optSourceRef(body));
  VT_TRY(r.mode, optText(body, "mode"));
  VT_TRY(r.schedule, optText(body, "schedule"));
  VT_TRY(r.field_map, optFieldMap(body));
  VT_TRY(r.enabled, optBool(body, "enabled"));
  return r;
}

// Uses the inner Detail when there is one and the error's text otherwise, so the message gives the
// prefix and the reason in either case.
Error wrapColumnError(std::string_view prefix, const Error& inner) {
  auto q = ierr::AsQuendel(inner);
  return ierr::New(ierr::ErrValidation, std::string(prefix) + (q ? q->Detail : ErrorText(inner)), inner);
}

}  // namespace vantri::caldrin::sync
