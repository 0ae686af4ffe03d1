// The timeline records: table, JSON forms and request bodies.
#include "platform/db/migrate.h"
#include "platform/model/json.h"
#include "platform/repository/identity_version.h"
#include "products/brennic/envelope/envelope.h"
#include "products/brennic/timeline/timeline.h"

namespace vantri::brennic::timeline {

namespace {

using envelope::readBool;
using envelope::readObject;
using envelope::readText;
using envelope::readTime;
using envelope::readUint;

// An absent value is written as an explicit null, so the key stays in the answer: the stats of an
// entity without events still carry earliest_at and latest_at.
Json optTime(const std::optional<Time>& t) { return t ? Json(text::FormatRFC3339(*t)) : Json(nullptr); }
Json optNumber(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// The pointer is an unnamed tag: its type alone selects this overload for TimelineEvent, and its
// value is not read.
const db::Table<TimelineEvent>& DescribeTable(const TimelineEvent*) {
  using T = TimelineEvent;
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid; C++ makes this initialisation run once even when threads race for it.
  static const auto t =
      db::Table<T>("timeline_events")
          .Column("id", &T::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("title", &T::Title, {.size = 256, .not_null = true, .json = "title"})
          .Column("description", &T::Description, {.type = "text", .json = "description"})
          .Column("event_time", &T::EventTime, {.not_null = true, .indexed = true, .json = "event_time"})
          .Column("end_time", &T::EndTime, {.indexed = true, .json = "end_time"})
          .Column("event_type", &T::EventType,
                  {.size = 64, .not_null = true, .default_value = "'event'", .indexed = true, .json = "event_type"})
          .Column("severity", &T::Severity, {.size = 16, .json = "severity"})
          .Column("entity_id", &T::EntityID, {.size = 255, .indexed = true, .json = "entity_id"})
          .Column("location", &T::Location, {.size = 128, .indexed = true, .json = "location"})
          // Text in every dialect, so a document keeps its bytes.
          .Column("properties", &T::Properties, {.type = "text", .json = "properties"})
          .Column("source_id", &T::SourceID, {.default_value = "0", .indexed = true, .json = "source_id"})
          .Column("created_by", &T::CreatedBy, {.size = 64, .json = "created_by"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"})
          // The association evaluators group one type's entities in index order.
          .Index("idx_timeline_events_type_entity", {"event_type", "entity_id"});
  return t;
}

namespace {

constexpr std::string_view kVersionedTables[] = {"timeline_events"};

// PostgreSQL and MySQL: the platform's version triggers. SQLite: the same
// row, which the service bumps in the transaction of each of its writes.
Status installVersion(const ctx::Context& c, const db::Session& db) {
  // The two branches must stay in step with timelineService::write, which bumps the version by
  // hand for SQLite alone. A dialect served by both would count each service write twice.
  if (db.GetDialect() != db::Dialect::SQLite)
    return repository::InstallVersionTriggers(c, db, kEventsVersionTable, kVersionedTables);
  const std::string table(kEventsVersionTable);
  VT_CHECK(db.Exec(c, "CREATE TABLE IF NOT EXISTS " + table + " (id INTEGER PRIMARY KEY, version BIGINT NOT NULL)"));
  // The bump in timelineService::write updates the row with id 1, so that row has to exist
  // beforehand. OR IGNORE leaves an existing row as it is: a version of 7 is still 7 after another
  // migration, not back at 0.
  VT_CHECK(db.Exec(c, "INSERT OR IGNORE INTO " + table + " (id, version) VALUES (1, 0)"));
  return {};
}

}  // namespace

// The order matters: the version triggers are attached to timeline_events, so that table is
// migrated first. A failed migration returns before the version is touched.
Status AutoMigrate(const ctx::Context& c, const db::Session& db) {
  VT_CHECK(db::Migrate<TimelineEvent>(c, db));
  return installVersion(c, db);
}

Result<std::optional<int64_t>> EventsVersion(const ctx::Context& c, const db::Session& db) {
  return repository::StoredVersion(c, db, kEventsVersionTable);
}

Json ToJson(const TimelineEvent& e) {
  Json out = model::ColumnsToJson(e);
  // Properties is a text column, so its generic value is replaced here by the document it holds.
  // This has to follow ColumnsToJson, which builds the object being patched.
  out["properties"] = e.Properties.Document();
  return out;
}

Json ToJson(const TimeBucket& b) { return Json{{"bucket", b.Bucket}, {"count", b.Count}}; }

Json ToJson(const TimelineStats& s) {
  return Json{{"entity_id", s.EntityID},
              {"total", s.Total},
              {"earliest_at", optTime(s.EarliestAt)},
              {"latest_at", optTime(s.LatestAt)}};
}

Json ToJson(const ForecastPoint& p) {
  // The three numbers are independent optionals: a forecast point has a null actual beside its
  // predicted values.
  return Json{{"time", p.Time}, {"actual", optNumber(p.Actual)}, {"ma", optNumber(p.MA)}, {"ses", optNumber(p.SES)}};
}

Json ToJson(const PeriodDetected& p) { return Json{{"period_days", p.PeriodDays}, {"correlation", p.Correlation}}; }

Json ToJson(const CompareSeries& s) {
  // Starts as an explicit array, so a series without points is written as an empty list.
  Json points = Json::array();
  for (const auto& p : s.Points) points.push_back(Json{{"time", p.Time}, {"count", p.Count}});
  return Json{{"entity_id", s.EntityID}, {"points", std::move(points)}};
}

// Checks the shape of the body, not its content. A missing title or event_time decodes without
// error into an empty text or a zero time, and CreateEvent then refuses it: {"title":"x"} passes
// here and fails there for its event_time. The first member that cannot be read ends the decoding.
Result<CreateEventRequest> CreateEventRequestFromJson(const Json& body) {
  VT_CHECK(envelope::wantObject(body, "CreateEventRequest"));
  CreateEventRequest r;
  // The readers fill optionals, while these request fields are plain values; the locals hold the
  // result until value_or turns absence into the field's blank value.
  std::optional<std::string> title, description, event_type, created_by;
  std::optional<Time> event_time;
  std::optional<uint64_t> source_id;
  VT_CHECK(readText(body, "title", title));
  VT_CHECK(readText(body, "description", description));
  VT_CHECK(readTime(body, "event_time", event_time));
  VT_CHECK(readTime(body, "end_time", r.EndTime));
  VT_CHECK(readText(body, "event_type", event_type));
  VT_CHECK(readText(body, "severity", r.Severity));
  VT_CHECK(readText(body, "entity_id", r.EntityID));
  VT_CHECK(readText(body, "location", r.Location));
  VT_CHECK(readObject(body, "properties", r.Properties));
  VT_CHECK(readUint(body, "source_id", source_id));
  VT_CHECK(readText(body, "created_by", created_by));
  r.Title = title.value_or("");
  r.Description = description.value_or("");
  r.EventTime = event_time.value_or(Time{});
  r.EventType = event_type.value_or("");
  r.SourceID = source_id.value_or(0);
  r.CreatedBy = created_by.value_or("");
  return r;
}

// Members go straight into optionals, so an absent one stays distinct from a blank one: {} keeps
// the stored severity, {"severity":""} clears it. created_by is not read, so an update cannot
// change who created an event.
Result<UpdateEventRequest> UpdateEventRequestFromJson(const Json& body) {
  VT_CHECK(envelope::wantObject(body, "UpdateEventRequest"));
  UpdateEventRequest r;
  VT_CHECK(readText(body, "title", r.Title));
  VT_CHECK(readText(body, "description", r.Description));
  VT_CHECK(readTime(body, "event_time", r.EventTime));
  VT_CHECK(readTime(body, "end_time", r.EndTime));
  std::optional<bool> clear;
  // A null or absent end_time means "keep", so removing an end time needs this separate flag. When
  // the body sends both, UpdateEvent lets the flag win.
  VT_CHECK(readBool(body, "clear_end_time", clear));
  r.ClearEndTime = clear.value_or(false);
  VT_CHECK(readText(body, "event_type", r.EventType));
  VT_CHECK(readText(body, "severity", r.Severity));
  VT_CHECK(readText(body, "entity_id", r.EntityID));
  VT_CHECK(readText(body, "location", r.Location));
  VT_CHECK(readObject(body, "properties", r.Properties));
  VT_CHECK(readUint(body, "source_id", r.SourceID));
  return r;
}

}  // namespace vantri::brennic::timeline
