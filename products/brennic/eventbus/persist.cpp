// The event log: the table, the persistence subscriber and its read.
#include <chrono>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/json.h"
#include "products/brennic/eventbus/eventbus.h"

namespace vantri::brennic::eventbus {

const db::Table<EventLog>& DescribeTable(const EventLog*) {
  using T = EventLog;
  // Built once on first use and then shared, so the returned reference stays valid for the whole
  // run.
  static const auto t =
      db::Table<T>("event_logs")
          .Column("id", &T::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("topic", &T::Topic, {.size = 64, .not_null = true, .indexed = true, .json = "topic"})
          .Column("event_id", &T::EventID, {.size = 64, .not_null = true, .indexed = true, .json = "event_id"})
          // Text in every dialect, so a document keeps its bytes.
          .Column("payload", &T::Payload, {.type = "text", .json = "payload"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

Json ToJson(const EventLog& row) {
  Json out = model::ColumnsToJson(row);
  // Replaces the column's value with the parsed document, so clients get nested JSON under
  // "payload".
  out["payload"] = row.Payload.Document();
  return out;
}

Status AutoMigrate(const ctx::Context& c, const db::Session& db) { return db::Migrate<EventLog>(c, db); }

Handler NewPersistHandler(db::Database db, log::Logger logger) {
  return [db = std::move(db), logger = std::move(logger)](const ctx::Context& c, const Event& e) -> Status {
    // Checks the topic itself, so subscribing it to a topic outside the domain list does no harm.
    if (!db || !IsDomainTopic(e.Topic)) return {};
    JSON payload = ToJSON(e.Payload);  // an absent payload is "null"
    // A null event payload has become the text "null" by now, so an empty one here means the
    // conversion failed.
    if (payload.Empty()) {
      logger.Warn(c, "event_log 序列化事件载荷失败",
                  {{"topic", e.Topic}, {"event_id", e.ID}, {"error", "payload is not serialisable"}});
      return {};
    }
    EventLog row{.Topic = e.Topic, .EventID = e.ID, .Payload = std::move(payload), .CreatedAt = e.Timestamp};
    // Events from Bus::Publish already carry a time; this covers a handler called directly with a
    // zero one.
    if (row.CreatedAt == Time{}) row.CreatedAt = std::chrono::system_clock::now();
    if (auto st = db::Insert(c, db, row); !st)
      logger.Warn(c, "event_log 写库失败", {{"topic", e.Topic}, {"event_id", e.ID}, {"error", ErrorText(st.error())}});
    // Success even after a failed insert, so the log does not turn a publish into a PublishError.
    return {};
  };
}

Result<std::vector<EventLog>> ListEventLogs(const ctx::Context& c, const db::Session& db, const std::string& topic,
                                            int64_t limit) {
  if (limit <= 0) limit = 100;
  if (limit > 500) limit = 500;
  // The ID settles the order of rows with equal times, which keeps the cut at `limit` stable.
  db::Select sel{.order_by = "created_at DESC, id DESC", .limit = limit};
  if (topic.empty()) return db::Find<EventLog>(c, db, "", {}, sel);
  return db::Find<EventLog>(c, db, "topic = ?", {topic}, sel);
}

}  // namespace vantri::brennic::eventbus
