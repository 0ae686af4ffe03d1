/*
 * Describes the tables of the fusion records, turns records, configs and requests into JSON and
 * back, and brings the database schema up to date. The JSON readers work member by member, and the
 * first member of a wrong type ends the read with an error. AutoMigrate ties the database part
 * together: it migrates the tables in a fixed order, gives open batches their active source, and
 * merges duplicate entities when the unique index over source and fingerprint cannot be made. A
 * merge moves references in other tables to the kept row before the duplicates are deleted.
 */
#include "products/brennic/fusion/model.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/text/text.h"

namespace vantri::brennic::fusion {

namespace {

db::ColumnOptions Key() { return {.primary_key = true, .auto_increment = true, .json = "id"}; }
// The optional flags default to false, so a plain Sized column is nullable and has no index of its
// own.
db::ColumnOptions Sized(std::string json, int size, bool not_null = false, bool indexed = false) {
  return {.size = size, .not_null = not_null, .indexed = indexed, .json = std::move(json)};
}
// Document columns are text, so a document keeps its bytes in every dialect.
db::ColumnOptions Doc(std::string json) { return {.type = "text", .json = std::move(json)}; }

// The record's columns with each document embedded (null when empty).
template <class T>
Json WithDocuments(const T& rec, std::initializer_list<std::pair<const char*, const JSON*>> docs) {
  Json out = model::ColumnsToJson(rec);
  // Assigning by key replaces the column's text with the parsed document, so the keys given must
  // equal the columns' JSON names; a different key would add a second entry instead.
  for (const auto& [key, doc] : docs) out[key] = doc->Document();
  return out;
}

// For example, bodyError("port", "integer") gives "invalid JSON body: json: cannot unmarshal port:
// want integer".
Error bodyError(std::string_view key, std::string_view want) {
  return ierr::NewInvalidRequestError("invalid JSON body: json: cannot unmarshal " + std::string(key) + ": want " +
                                      std::string(want));
}

// Typed readers of an object's members; absent and null leave `out` as is.
Status readText(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // The type is checked before anything is stored, so a failed read leaves the old value in place.
  if (!it->is_string()) return Fail(bodyError(key, "string"));
  out = it->get<std::string>();
  return {};
}

// Only a JSON true or false is taken; 0, 1 and "true" are refused, not converted.
Status readBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(bodyError(key, "boolean"));
  out = it->get<bool>();
  return {};
}

// Keeps "not sent" apart from false: absent and null leave the optional as it was, so a caller
// starting from an empty one can tell the two cases.
Status readOptBool(const Json& obj, const char* key, std::optional<bool>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(bodyError(key, "boolean"));
  out = it->get<bool>();
  return {};
}

Status readInt(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  auto n = json::NumberAsInt64(*it);
  // A value that NumberAsInt64 cannot give as a 64-bit integer is an error, not a rounded or
  // cut-off number.
  if (!n) return Fail(bodyError(key, "integer"));
  out = *n;
  return {};
}

// Appends to the list without clearing it, so callers pass an empty one. Null in place of the
// array is accepted, but a null element is refused; elements before a bad one stay in the list,
// which callers drop along with the error.
Status readTexts(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(bodyError(key, "array of strings"));
  for (const auto& v : *it) {
    if (!v.is_string()) return Fail(bodyError(key, "string"));
    out.push_back(v.get<std::string>());
  }
  return {};
}

// Null is not an object and would be refused here, so the callers that accept null return before
// this check.
Status wantObject(const Json& v, std::string_view what) {
  if (!v.is_object()) return Fail(bodyError(what, "object"));
  return {};
}

// An empty text is left out. The readers leave the default for an absent member, so a config with
// empty fields still reads back the same.
void putText(Json& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}

}  // namespace

// ---- tables

const db::Table<IngestionSource>& DescribeTable(const IngestionSource*) {
  using T = IngestionSource;
  // Built once on the first call and kept for the life of the program, so the returned reference
  // stays valid. The pointer parameter only picks the overload and is not read.
  static const auto t =
      db::Table<T>("ingestion_sources")
          .Column("id", &T::ID, Key())
          .Column("name", &T::Name, {.size = 128, .not_null = true, .unique = true, .json = "name"})
          .Column("display_name", &T::DisplayName, Sized("display_name", 128))
          .Column("description", &T::Description, {.type = "text", .json = "description"})
          .Column("source_type", &T::SourceType, Sized("source_type", 32, true, true))
          .Column("connection_config", &T::ConnectionConfig, Doc("connection_config"))
          .Column("mapping_config", &T::MappingConfig, Doc("mapping_config"))
          .Column("cleaning_config", &T::CleaningConfig, Doc("cleaning_config"))
          .Column("status", &T::Status, {.size = 16, .not_null = true, .default_value = "'active'", .json = "status"})
          .Column("enabled", &T::Enabled, {.not_null = true, .default_value = "true", .json = "enabled"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"});
  return t;
}

// active_source holds the source's ID while a batch has it and is null otherwise. Its unique index
// lets one batch at a time hold a source, while batches with null do not clash with each other.
const db::Table<IngestionBatch>& DescribeTable(const IngestionBatch*) {
  using T = IngestionBatch;
  static const auto t =
      db::Table<T>("ingestion_batches")
          .Column("id", &T::ID, Key())
          .Column("source_id", &T::SourceID, {.not_null = true, .indexed = true, .json = "source_id"})
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'running'", .indexed = true, .json = "status"})
          .Column("started_at", &T::StartedAt, {.json = "started_at"})
          .Column("finished_at", &T::FinishedAt, {.json = "finished_at"})
          .Column("total_records", &T::TotalRecords, {.default_value = "0", .json = "total_records"})
          .Column("imported_records", &T::ImportedRecords, {.default_value = "0", .json = "imported_records"})
          .Column("failed_records", &T::FailedRecords, {.default_value = "0", .json = "failed_records"})
          .Column("error_log", &T::ErrorLog, Doc("error_log"))
          .Column("quality", &T::Quality, Doc("quality"))
          .Column("paused_at", &T::PausedAt, {.json = "paused_at"})
          .Column("resume_offset", &T::ResumeOffset, {.default_value = "0", .json = "resume_offset"})
          .Column("created_by", &T::CreatedBy, Sized("created_by", 64))
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("owner", &T::Owner, {.size = 64, .not_null = true, .default_value = "''"})
          .Column("active_source", &T::ActiveSource, {.unique = true, .index_name = "uq_ingestion_batches_active_source"})
          .Column("pause_requested", &T::PauseRequested, {.not_null = true, .default_value = "false"});
  return t;
}

// The unique index over source_id and fingerprint cannot be made while two rows share both values;
// AutoMigrate merges such rows first. The fingerprint may be null, and rows without one are never
// merged.
const db::Table<FusedEntity>& DescribeTable(const FusedEntity*) {
  using T = FusedEntity;
  static const auto t =
      db::Table<T>("fused_entities")
          .Column("id", &T::ID, Key())
          .Column("source_id", &T::SourceID, {.not_null = true, .indexed = true, .json = "source_id"})
          .Column("batch_id", &T::BatchID, {.not_null = true, .indexed = true, .json = "batch_id"})
          .Column("external_id", &T::ExternalID, Sized("external_id", 255, false, true))
          .Column("entity_type", &T::EntityType, Sized("entity_type", 64, false, true))
          .Column("schema_type", &T::SchemaType,
                  {.size = 16, .not_null = true, .default_value = "'node'", .json = "schema_type"})
          .Column("properties", &T::Properties, Doc("properties"))
          .Column("raw", &T::Raw, Doc("raw"))
          .Column("fingerprint", &T::Fingerprint, Sized("fingerprint", 64, false, true))
          .Column("resolved_entity_id", &T::ResolvedEntityID, Sized("resolved_entity_id", 255))
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'pending'", .indexed = true, .json = "status"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"})
          .Index("uq_fused_entities_source_fingerprint", {"source_id", "fingerprint"}, true);
  return t;
}

// One row for each deleted duplicate, naming the row kept in its place. With gone_id as the
// primary key a deleted ID leads to a single kept one; graph_repointed starts false and is indexed
// for lookups.
const db::Table<MergedDuplicate>& DescribeTable(const MergedDuplicate*) {
  using T = MergedDuplicate;
  static const auto t = db::Table<T>("fused_entity_duplicates")
                            .Column("gone_id", &T::GoneID, {.primary_key = true})
                            .Column("kept_id", &T::KeptID, {.not_null = true})
                            .Column("graph_repointed", &T::GraphRepointed,
                                    {.not_null = true, .default_value = "false", .indexed = true});
  return t;
}

// Swaps each ID found in kept_for for its kept one and drops repeats. With 9 kept as 4, [4,7,9]
// becomes [4,7]: the 9 turns into 4, which is already in the list. An empty result means there is
// nothing to write.
std::optional<Json> RepointEntityIDs(const Json& ids, const std::map<uint64_t, uint64_t>& kept_for) {
  // Also covers text that failed to parse, which rewriteIDs passes in as a discarded value.
  if (!ids.is_array()) return std::nullopt;
  bool changed = false;
  Json out = Json::array();
  for (const auto& v : ids) {
    Json id = v;
    // Only non-negative integers are looked up; an ID written as a string is kept as it stands.
    if (v.is_number_unsigned()) {
      if (auto it = kept_for.find(v.get<uint64_t>()); it != kept_for.end()) {
        id = it->second;
        changed = true;
      }
    }
    // The check runs on the swapped ID, so two IDs merged into one leave a single entry, at the
    // place of the first.
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  // A list that merely held repeats, with no ID swapped, counts as unchanged and is not rewritten.
  if (!changed) return std::nullopt;
  return out;
}

Json ToJson(const IngestionSource& s) {
  return WithDocuments(s, {{"connection_config", &s.ConnectionConfig},
                           {"mapping_config", &s.MappingConfig},
                           {"cleaning_config", &s.CleaningConfig}});
}

Json ToJson(const IngestionBatch& b) {
  return WithDocuments(b, {{"error_log", &b.ErrorLog}, {"quality", &b.Quality}});
}

Json ToJson(const FusedEntity& e) { return WithDocuments(e, {{"properties", &e.Properties}, {"raw", &e.Raw}}); }

namespace {

// The tables of other packages that name fused entities by their ID: review
// pairs (both sides), clusters' members and merge logs (primary and
// secondaries). Those of a database that has them.
struct entityReferrers {
  bool pairs = false;
  bool clusters = false;
  bool merge_logs = false;
};

// Asked once for all groups, because a statement on a table the database does not have would fail
// the whole merge.
Result<entityReferrers> findReferrers(const ctx::Context& c, const db::Session& db) {
  entityReferrers out;
  VT_TRY(out.pairs, db::HasTable(c, db, "resolution_pairs"));
  VT_TRY(out.clusters, db::HasTable(c, db, "entity_clusters"));
  VT_TRY(out.merge_logs, db::HasTable(c, db, "brennic_entity_merge_logs"));
  return out;
}

// The rows whose text column may hold one of the gone IDs.
Result<db::Rows> mayName(const ctx::Context& c, const db::Session& s, std::string_view table, std::string_view column,
                         const std::set<uint64_t>& gone) {
  std::string where;
  db::Args args;
  // LIKE finds too much on purpose: looking for 4 also returns rows holding 14 or 40.
  // RepointEntityIDs then compares whole IDs. The set must not be empty, or the query would end in
  // a bare WHERE.
  for (uint64_t id : gone) {
    where += where.empty() ? "" : " OR ";
    where += std::string(column) + " LIKE ?";
    args.emplace_back("%" + std::to_string(id) + "%");
  }
  // Table and column names go into the SQL text itself, so they must be constants of the code,
  // never input. The order id, then the text column, is what rewriteIDs reads by position.
  return s.Query(c, fmt::format("SELECT id, {} FROM {} WHERE {}", column, table, where), args);
}

Status rewriteIDs(const ctx::Context& c, const db::Session& s, std::string_view table, std::string_view column,
                  uint64_t kept, const std::set<uint64_t>& gone) {
  VT_TRY(auto rows, mayName(c, s, table, column, gone));
  std::map<uint64_t, uint64_t> kept_for;
  for (uint64_t id : gone) kept_for.emplace(id, kept);
  for (const auto& r : rows) {
    // Parsing with exceptions turned off makes broken text a non-array value, so such a row is
    // passed over and does not stop the merge.
    auto ids = RepointEntityIDs(Json::parse(r.Text(1), nullptr, false), kept_for);
    if (!ids) continue;
    VT_CHECK(s.Exec(c, fmt::format("UPDATE {} SET {} = ? WHERE id = ?", table, column), {ids->dump(), r[0]}));
  }
  return {};
}

// Every row naming a gone duplicate names the kept one instead: a pair that
// would join the kept row with itself goes, and of pairs of one job joining
// the same two entities the oldest stays.
Status repointReferences(const ctx::Context& c, const db::Session& s, const entityReferrers& refs, uint64_t kept,
                         const std::set<uint64_t>& gone) {
  // The same IDs as a list value, the form the IN conditions below take.
  db::List ids;
  for (uint64_t id : gone) ids.emplace_back(static_cast<int64_t>(id));
  if (refs.pairs) {
    // Both sides are repointed before the delete, since only then does a self-pair show. With 9
    // merged into 4, the pair (4, 9) becomes (4, 4) and goes.
    VT_CHECK(s.Exec(c, "UPDATE resolution_pairs SET entity_a_id = ? WHERE entity_a_id IN ?", {kept, ids}));
    VT_CHECK(s.Exec(c, "UPDATE resolution_pairs SET entity_b_id = ? WHERE entity_b_id IN ?", {kept, ids}));
    VT_CHECK(s.Exec(c, "DELETE FROM resolution_pairs WHERE entity_a_id = ? AND entity_b_id = ?", {kept, kept}));
    // Only pairs that touch the kept row can have become equal, so the others are not read.
    // Ordering by id makes the first one seen the oldest.
    VT_TRY(auto rows, s.Query(c,
                              "SELECT id, job_id, entity_a_id, entity_b_id FROM resolution_pairs "
                              "WHERE entity_a_id = ? OR entity_b_id = ? ORDER BY id ASC",
                              {kept, kept}));
    std::set<std::tuple<int64_t, int64_t, int64_t>> seen;
    db::List later;
    for (const auto& r : rows) {
      VT_TRY(auto id, db::ToInt(r[0]));
      VT_TRY(auto job, db::ToInt(r[1]));
      VT_TRY(auto a, db::ToInt(r[2]));
      VT_TRY(auto b, db::ToInt(r[3]));
      // The smaller ID goes first, so (4, 7) and (7, 4) of one job give the same key and the later
      // row is dropped. The job is part of the key, so equal pairs of different jobs both stay.
      if (!seen.emplace(job, std::min(a, b), std::max(a, b)).second) later.emplace_back(id);
    }
    // Skipped when nothing repeats, so no IN condition with an empty list is sent.
    if (!later.empty()) VT_CHECK(s.Exec(c, "DELETE FROM resolution_pairs WHERE id IN ?", {std::move(later)}));
  }
  // Members are stored as a list in a text column, so they cannot be repointed by a plain UPDATE
  // as the pairs are.
  if (refs.clusters) VT_CHECK(rewriteIDs(c, s, "entity_clusters", "entity_ids", kept, gone));
  if (refs.merge_logs) {
    VT_CHECK(s.Exec(c, "UPDATE brennic_entity_merge_logs SET primary_entity_id = ? WHERE primary_entity_id IN ?",
                    {kept, ids}));
    VT_CHECK(rewriteIDs(c, s, "brennic_entity_merge_logs", "secondary_entity_ids", kept, gone));
  }
  return {};
}

// Runs fn in a transaction of its own, or in the one `db` is.
Status inTransaction(const ctx::Context& c, const db::Session& db, const std::function<Status(const db::Session&)>& fn) {
  // Only a whole database can start a transaction. Any other session is used as it is, and commit
  // or rollback stays with its owner; fn must work on the session it is given, not on `db`.
  if (const auto* pool = dynamic_cast<const db::Database*>(&db))
    return pool->Transaction(c, [&](db::Tx& tx) { return fn(tx); });
  return fn(db);
}

}  // namespace

// Returns how many rows were deleted, 0 when there were no duplicates. Given a database, each
// group commits by itself, so an error in a later group leaves the earlier ones merged and a new
// call goes on from there. Null fingerprints are left out because GROUP BY would put them all in
// one group.
Result<int64_t> DeduplicateFusedEntities(const ctx::Context& c, const db::Session& db) {
  VT_TRY(auto groups, db.Query(c,
                               "SELECT source_id, fingerprint FROM fused_entities WHERE fingerprint IS NOT NULL "
                               "GROUP BY source_id, fingerprint HAVING COUNT(*) > 1"));
  if (groups.empty()) return 0;
  VT_TRY(auto refs, findReferrers(c, db));
  int64_t deleted = 0;
  for (const auto& g : groups) {
    if (g.size() < 2) continue;
    // The kept row, the rows that name a duplicate and the deletion change
    // together, so no reference is left naming a deleted row.
    VT_CHECK(inTransaction(c, db, [&](const db::Session& s) -> Status {
      // Read again inside the transaction, as the group list may be out of date by now; if fewer
      // than two rows are left there is nothing to merge.
      VT_TRY(auto rows, db::Find<FusedEntity>(c, s, "source_id = ? AND fingerprint = ?", {g[0], g[1]},
                                              {.order_by = "id ASC"}));
      if (rows.size() < 2) return {};
      // The lowest ID is the oldest row and stays. This refers into rows, which must not change
      // until the end of the function.
      const FusedEntity& kept = rows.front();
      // A resolution already made must not be lost with its row. If the kept row has none, it
      // takes that of the oldest duplicate having one, together with the status. With rows 4, 9
      // and 12 where only 12 is resolved, 4 gets both values from 12; its other columns stay its
      // own.
      if (kept.ResolvedEntityID.empty()) {
        for (size_t i = 1; i < rows.size(); ++i) {
          if (rows[i].ResolvedEntityID.empty()) continue;
          VT_CHECK(s.Exec(c, "UPDATE fused_entities SET resolved_entity_id = ?, status = ? WHERE id = ?",
                          {rows[i].ResolvedEntityID, rows[i].Status, kept.ID}));
          break;
        }
      }
      // The same IDs in two forms: the set for repointing and the merge records, the list for the
      // final DELETE.
      std::set<uint64_t> gone;
      db::List others;
      for (size_t i = 1; i < rows.size(); ++i) {
        gone.insert(rows[i].ID);
        others.emplace_back(static_cast<int64_t>(rows[i].ID));
      }
      VT_CHECK(repointReferences(c, s, refs, kept.ID, gone));
      // Leaves a trace from each deleted ID to the kept one, so what still names the old ID can be
      // moved later. The table must exist by then, which is why AutoMigrate creates it first.
      for (uint64_t id : gone) {
        MergedDuplicate merged{.GoneID = id, .KeptID = kept.ID};
        VT_CHECK(db::Insert(c, s, merged));
      }
      VT_TRY(auto res, s.Exec(c, "DELETE FROM fused_entities WHERE id IN ?", {std::move(others)}));
      // Counted before the commit, but an error from the transaction leaves the function without a
      // count, so no rolled-back rows are returned.
      deleted += res.rows_affected;
      return {};
    }));
  }
  return deleted;
}

namespace {

// Batches left running or paused by a version that kept no active source
// get it back, the oldest of a source first; a source already held keeps
// its holder.
Status backfillActiveSources(const ctx::Context& c, const db::Session& db) {
  // Covers only open batches; finished ones keep their null and so do not hold the source.
  VT_TRY(auto open, db::Find<IngestionBatch>(c, db, "status IN ? AND active_source IS NULL",
                                             {db::List{std::string("running"), std::string("paused")}},
                                             {.order_by = "id ASC"}));
  for (const auto& b : open) {
    // Asked anew for each batch, so it sees updates made earlier in this loop. If batches 3 and 5
    // of one source are both open, 3 takes the source and 5 finds it held.
    VT_TRY(auto held, db::Count<IngestionBatch>(c, db, "active_source = ?", {b.SourceID}));
    // The update after this check ignores its own failure: if another writer takes the source in
    // between, the unique index refuses the second holder, and that must not stop the migration.
    if (held > 0) continue;
    (void)db.Exec(c, "UPDATE ingestion_batches SET active_source = ? WHERE id = ? AND active_source IS NULL",
                  {b.SourceID, b.ID});
  }
  return {};
}

}  // namespace

// The order matters: the batch table must have its active_source column before the backfill reads
// it, and the table of merged duplicates must exist before a merge writes to it.
Status AutoMigrate(const ctx::Context& c, const db::Session& db) {
  VT_CHECK(db::Migrate<IngestionSource>(c, db));
  VT_CHECK(db::Migrate<IngestionBatch>(c, db));
  VT_CHECK(backfillActiveSources(c, db));
  VT_CHECK(db::Migrate<MergedDuplicate>(c, db));
  // The unique index over source and fingerprint cannot be made while
  // duplicates stand: they are merged, then it is made again.
  // The index comes last, so a failure that merging does not mend is
  // another one and is returned; one that a writer of an older version
  // keeps causing leaves the start going, to try again at the next.
  Status made = db::Migrate<FusedEntity>(c, db);
  // Runs only when making the table or its index failed. Each round merges and tries again, so
  // there are at most three retries after the first attempt.
  for (int attempt = 0; !made; ++attempt) {
    VT_TRY(auto merged, DeduplicateFusedEntities(c, db));
    // With nothing to merge, duplicates were not the cause, so the error from the migration is
    // returned.
    if (merged == 0) return made;
    // On the fourth round duplicates are still turning up; they have been merged, but the index is
    // left for the next start and success is returned.
    if (attempt == 3) return {};
    made = db::Migrate<FusedEntity>(c, db);
  }
  return {};
}

// ---- documents

Json ToJson(const ConnectionConfig& c) {
  // Members still at their defaults are left out, and ConnectionConfigFromJson puts the same
  // defaults back on reading.
  Json out = Json::object();
  putText(out, "path", c.Path);
  putText(out, "delimiter", c.Delimiter);
  putText(out, "connector_type", c.ConnectorType);
  putText(out, "host", c.Host);
  // Port 0 stands for no port given.
  if (c.Port != 0) out["port"] = c.Port;
  putText(out, "user", c.User);
  putText(out, "password", c.Password);
  if (c.PasswordSet) out["password_set"] = true;
  putText(out, "database", c.Database);
  putText(out, "query", c.Query);
  if (!c.Records.empty()) out["records"] = Json(c.Records);
  return out;
}

Result<ConnectionConfig> ConnectionConfigFromJson(const Json& v) {
  ConnectionConfig c;
  // Null gives a config with all defaults and no error. Members not listed here are ignored
  // without an error.
  if (v.is_null()) return c;
  VT_CHECK(wantObject(v, "connection_config"));
  VT_CHECK(readText(v, "path", c.Path));
  VT_CHECK(readText(v, "delimiter", c.Delimiter));
  VT_CHECK(readText(v, "connector_type", c.ConnectorType));
  VT_CHECK(readText(v, "host", c.Host));
  VT_CHECK(readInt(v, "port", c.Port));
  VT_CHECK(readText(v, "user", c.User));
  VT_CHECK(readText(v, "password", c.Password));
  VT_CHECK(readBool(v, "password_set", c.PasswordSet));
  VT_CHECK(readText(v, "database", c.Database));
  VT_CHECK(readText(v, "query", c.Query));
  if (auto it = v.find("records"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(bodyError("records", "array of objects"));
    for (const auto& r : *it) {
      // A null record is kept as null, so the number and the positions of the records do not
      // change.
      if (!r.is_object() && !r.is_null()) return Fail(bodyError("records", "object"));
      c.Records.push_back(r);
    }
  }
  return c;
}

Json ToJson(const MappingConfig& m) {
  Json out = Json::object();
  putText(out, "node_type", m.NodeType);
  putText(out, "id_field", m.IDField);
  putText(out, "label_field", m.LabelField);
  // Left out when empty, which reads back as an empty list.
  if (!m.PropertyFields.empty()) out["property_fields"] = m.PropertyFields;
  putText(out, "edge_type", m.EdgeType);
  putText(out, "source_field", m.SourceField);
  putText(out, "target_field", m.TargetField);
  putText(out, "target_type", m.TargetType);
  return out;
}

Result<MappingConfig> MappingConfigFromJson(const Json& v) {
  MappingConfig m;
  if (v.is_null()) return m;
  VT_CHECK(wantObject(v, "mapping_config"));
  VT_CHECK(readText(v, "node_type", m.NodeType));
  VT_CHECK(readText(v, "id_field", m.IDField));
  VT_CHECK(readText(v, "label_field", m.LabelField));
  // m starts empty, so appending gives exactly the list that was sent, in its order.
  VT_CHECK(readTexts(v, "property_fields", m.PropertyFields));
  VT_CHECK(readText(v, "edge_type", m.EdgeType));
  VT_CHECK(readText(v, "source_field", m.SourceField));
  VT_CHECK(readText(v, "target_field", m.TargetField));
  VT_CHECK(readText(v, "target_type", m.TargetType));
  return m;
}

Json ToJson(const CleaningConfig& c) {
  // Unlike the other configs, this one writes its rules, the type of each rule and the error
  // strategy even when they are empty.
  Json rules = Json::array();
  for (const auto& r : c.Rules) {
    Json o = Json::object();
    o["type"] = r.Type;
    putText(o, "field", r.Field);
    putText(o, "pattern", r.Pattern);
    putText(o, "replacement", r.Replacement);
    // Dict holds a JSON value of its own; null, an empty object or another type is left out, as a
    // reader would refuse a non-object.
    if (r.Dict.is_object() && !r.Dict.empty()) o["dict"] = r.Dict;
    rules.push_back(std::move(o));
  }
  return Json{{"rules", std::move(rules)}, {"error_strategy", c.ErrorStrategy}};
}

Result<CleaningConfig> CleaningConfigFromJson(const Json& v) {
  CleaningConfig c;
  if (v.is_null()) return c;
  VT_CHECK(wantObject(v, "cleaning_config"));
  if (auto it = v.find("rules"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(bodyError("rules", "array of objects"));
    for (const auto& r : *it) {
      if (!r.is_object()) return Fail(bodyError("rules", "object"));
      CleaningRule rule;
      VT_CHECK(readText(r, "type", rule.Type));
      VT_CHECK(readText(r, "field", rule.Field));
      VT_CHECK(readText(r, "pattern", rule.Pattern));
      VT_CHECK(readText(r, "replacement", rule.Replacement));
      if (auto d = r.find("dict"); d != r.end() && !d->is_null()) {
        if (!d->is_object()) return Fail(bodyError("dict", "object of strings"));
        // All values are checked before the dict is taken over, so a rule read here never carries
        // one with a non-string value.
        for (const auto& [k, val] : d->items())
          if (!val.is_string()) return Fail(bodyError("dict", "string"));
        rule.Dict = *d;
      }
      c.Rules.push_back(std::move(rule));
    }
  }
  VT_CHECK(readText(v, "error_strategy", c.ErrorStrategy));
  return c;
}

// ---- requests

namespace {

// Shared by the create and the update request, so Out needs fields of the same names in both. An
// absent or null document leaves its field untouched, while an empty object {} is read and stored
// as a config with all defaults.
template <class Out>
Status readDocuments(const Json& body, Out& out) {
  if (auto it = body.find("connection_config"); it != body.end() && !it->is_null()) {
    VT_TRY(out.Connection, ConnectionConfigFromJson(*it));
  }
  if (auto it = body.find("mapping_config"); it != body.end() && !it->is_null()) {
    VT_TRY(out.Mapping, MappingConfigFromJson(*it));
  }
  if (auto it = body.find("cleaning_config"); it != body.end() && !it->is_null()) {
    VT_TRY(out.Cleaning, CleaningConfigFromJson(*it));
  }
  VT_CHECK(readText(body, "display_name", out.DisplayName));
  VT_CHECK(readText(body, "description", out.Description));
  VT_CHECK(readText(body, "status", out.Status));
  // Read as an optional so that an update which does not mention enabled can be told from one that
  // switches the source off.
  return readOptBool(body, "enabled", out.Enabled);
}

}  // namespace

Result<CreateSourceRequest> CreateSourceRequestFromJson(const Json& body) {
  CreateSourceRequest r;
  // An absent body is not an error here, and neither is a missing name: only types are checked, so
  // the caller has to look for required fields.
  if (body.is_null()) return r;
  VT_CHECK(wantObject(body, "body"));
  VT_CHECK(readText(body, "name", r.Name));
  VT_CHECK(readText(body, "source_type", r.SourceType));
  VT_CHECK(readDocuments(body, r));
  return r;
}

Result<UpdateSourceRequest> UpdateSourceRequestFromJson(const Json& body) {
  UpdateSourceRequest r;
  if (body.is_null()) return r;
  VT_CHECK(wantObject(body, "body"));
  // Name and source_type are not read for an update; if sent, they are ignored without an error.
  VT_CHECK(readDocuments(body, r));
  return r;
}

// ---- progress

Json ToJson(const ProgressEvent& e) {
  return Json{{"batch_id", e.BatchID}, {"processed", e.Processed}, {"total", e.Total}, {"status", e.Status}};
}

// Reduces the batch status to the four words a progress event uses. A "partial" batch counts as
// completed, since it has ended even if records failed. Any other value becomes "running", so a
// new final status has to be added here or its batches would look as if they never ended.
std::string ProgressStatusForBatchStatus(std::string_view batch_status) {
  if (batch_status == "failed") return "failed";
  if (batch_status == "paused") return "paused";
  if (batch_status == "success" || batch_status == "partial") return "completed";
  return "running";
}

}  // namespace vantri::brennic::fusion
