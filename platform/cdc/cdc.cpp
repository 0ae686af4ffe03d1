/*
 * Describes how watchers and events are stored and shown as JSON, checks the form of table and
 * column names, and derives event ids. The ids depend only on their inputs, so the same change
 * always gets the same id, and the primary key of the event table then exposes a repeated publish.
 * AutoMigrate brings both tables up to date and has to succeed before watchers or events are
 * stored.
 */
#include "platform/cdc/cdc.h"

#include "platform/cdc/internal.h"

#include <cctype>
#include <exception>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/json.h"
#include "platform/util/uuid.h"

namespace vantri::cdc {

// The pointer is never read; its type alone selects the overload. The description is built at the
// first call and shared from then on. poll_generation is the only column here without a JSON name,
// as it is internal to polling.
const db::Table<CDCWatcher>& DescribeTable(const CDCWatcher*) {
  // Defaults are SQL text, which is why 'id' has quotes of its own while 30 has none.
  static const auto t = db::Table<CDCWatcher>("cdc_watchers")
                            .Column("id", &CDCWatcher::ID, {.primary_key = true, .json = "id"})
                            .Column("name", &CDCWatcher::Name, {.not_null = true, .unique = true, .json = "name"})
                            .Column("datasource_id", &CDCWatcher::DatasourceID, {.not_null = true, .json = "datasource_id"})
                            .Column("table_name", &CDCWatcher::Table, {.not_null = true, .json = "table_name"})
                            .Column("watermark_col", &CDCWatcher::WatermarkCol, {.json = "watermark_col"})
                            .Column("pk_col", &CDCWatcher::PKCol, {.default_value = "'id'", .json = "pk_col"})
                            .Column("interval_seconds", &CDCWatcher::IntervalSeconds,
                                    {.default_value = "30", .json = "interval_seconds"})
                            .Column("last_count", &CDCWatcher::LastCount, {.json = "last_count"})
                            .Column("last_watermark", &CDCWatcher::LastWatermark, {.json = "last_watermark"})
                            .Column("poll_generation", &CDCWatcher::PollGeneration,
                                    {.not_null = true, .default_value = "0"})
                            .Column("enabled", &CDCWatcher::Enabled, {.json = "enabled"})
                            .Column("created_at", &CDCWatcher::CreatedAt, {.set_at_insert = true, .json = "created_at"})
                            .Column("updated_at", &CDCWatcher::UpdatedAt, {.set_at_insert = true, .set_at_write = true,
                                                                           .json = "updated_at"});
  return t;
}

const db::Table<CDCEvent>& DescribeTable(const CDCEvent*) {
  // The index leads with the watcher and continues with the creation time, which suits reading one
  // watcher's events in order of time.
  static const auto t = db::Table<CDCEvent>("cdc_events")
                            .Column("id", &CDCEvent::ID, {.primary_key = true, .json = "id"})
                            .Column("watcher_id", &CDCEvent::WatcherID, {.size = 255, .json = "watcher_id"})
                            .Column("change_type", &CDCEvent::ChangeType, {.json = "change_type"})
                            .Column("pk_value", &CDCEvent::PKValue, {.json = "pk_value"})
                            .Column("payload", &CDCEvent::Payload, {.json = "payload"})
                            .Column("occurred_at", &CDCEvent::OccurredAt, {.json = "occurred_at"})
                            .Column("delivered_at", &CDCEvent::DeliveredAt, {.json = "delivered_at"})
                            .Column("created_at", &CDCEvent::CreatedAt, {.set_at_insert = true, .json = "created_at"})
                            .Index("idx_cdc_events_watcher_created", {"watcher_id", "created_at"});
  return t;
}

Json ToJson(const CDCWatcher& w) { return model::ColumnsToJson(w); }
Json ToJson(const CDCEvent& e) { return model::ColumnsToJson(e); }

// Written out by hand because an Event has fields that the stored row lacks, such as the watcher's
// name and the table. The payload stays plain text here, even if it holds JSON.
Json ToJson(const Event& e) {
  return Json{{"id", e.ID},
              {"watcher_id", e.WatcherID},
              {"watcher_name", e.WatcherName},
              {"datasource_id", e.DatasourceID},
              {"table_name", e.TableName},
              {"change_type", e.ChangeType},
              {"pk_value", e.PKValue},
              {"payload", e.Payload},
              {"occurred_at", text::FormatRFC3339(e.OccurredAt)}};
}

namespace {

// The cast matters: a byte above 127 may be a negative char, for which isalpha is undefined.
bool IdentStart(char ch) { return std::isalpha(static_cast<unsigned char>(ch)) || ch == '_'; }
bool IdentChar(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; }

}  // namespace

// Takes a letter or underscore, then letters, digits or underscores. "_id2" passes; "2id", "a-b"
// and the empty string do not. Quotes, spaces and semicolons are thus kept out of the names.
bool MatchColIdent(std::string_view s) {
  if (s.empty() || !IdentStart(s[0])) return false;
  for (char ch : s)
    if (!IdentChar(ch)) return false;
  return true;
}

bool MatchTableIdent(std::string_view s) {
  auto dot = s.find('.');
  if (dot == std::string_view::npos) return MatchColIdent(s);
  // Splits at the first dot, and neither half may hold another. "main.items" passes, "a.b.c" fails
  // on "b.c", and ".items" fails on its empty first half.
  return MatchColIdent(s.substr(0, dot)) && MatchColIdent(s.substr(dot + 1));
}

// The order of the parts and the namespace text belong to the id: changing either would give known
// changes new ids, and repeats would no longer be recognized.
std::string EventID(const std::string& watcher_id, int64_t generation, std::string_view table,
                    std::string_view change_type, std::string_view pk, std::string_view version) {
  // Each part with its length, so that no two lists of parts give one name.
  static const util::UUID ns = util::UUIDv5(util::kNamespaceURL, "urn:vantri:cdc:event");
  // Kept in a variable because the loop below holds only a view of it.
  const std::string gen = std::to_string(generation);
  std::string name;
  for (std::string_view part : {std::string_view(watcher_id), std::string_view(gen), table,
                                change_type, pk, version}) {
    // The parts "ab" and "c" become "2:ab1:c", while "a" and "bc" become "1:a2:bc". Simply joined,
    // both would read "abc" and share one id.
    name += std::to_string(part.size());
    name += ':';
    name += part;
  }
  return util::FormatUUID(util::UUIDv5(ns, name));
}

Status AutoMigrate(const ctx::Context& c, const db::Session& s) {
  auto st = db::Migrate<CDCWatcher>(c, s);
  // Runs only if the watcher table succeeded, so the error reported below is the first one. Either
  // failure gets the same code and keeps its cause.
  if (st) st = db::Migrate<CDCEvent>(c, s);
  if (!st) return Fail(detail::CodedError("CDC_MIGRATE_ERROR", 500, "CDC 表迁移失败", st.error()));
  return {};
}

}  // namespace vantri::cdc
