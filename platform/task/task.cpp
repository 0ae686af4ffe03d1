/*
 * Maps the task record to its database table and to two JSON forms. One static table description
 * gives the columns, the keys they appear under and the indexes, and the migration and the
 * column-driven JSON both go by the record type it describes. The response form is built by hand
 * instead, because stored payload and result texts have to be parsed back into JSON and unset
 * times have to appear as null.
 */
#include "platform/task/task.h"

#include "platform/db/migrate.h"
#include "platform/model/json.h"

namespace vantri::task {

const db::Table<Task>& DescribeTable(const Task*) {
  using R = Task;
  // Built on the first call and shared from then on, so the returned reference stays valid after
  // the call. product and owner are given no json key here.
  static const auto t = db::Table<R>("tasks")
      .Column("id", &R::ID, {.primary_key = true, .json = "id"})
      .Column("type", &R::Type, {.size = 64, .not_null = true, .indexed = true, .json = "type"})
      .Column("payload", &R::Payload, {.json = "payload"})
      .Column("status", &R::Status, {.size = 16, .not_null = true, .default_value = "'queued'", .json = "status"})
      .Column("progress", &R::Progress, {.type = "double precision", .default_value = "0", .json = "progress"})
      .Column("message", &R::Message, {.json = "message"})
      .Column("result", &R::Result, {.json = "result", .omit_empty = true})
      .Column("error", &R::Error, {.json = "error"})
      .Column("created_by", &R::CreatedBy, {.size = 64, .indexed = true, .json = "created_by"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.set_at_write = true, .json = "updated_at"})
      .Column("started_at", &R::StartedAt, {.json = "started_at"})
      .Column("finished_at", &R::FinishedAt, {.json = "finished_at"})
      .Column("product", &R::Product, {.size = 64, .not_null = true, .default_value = "''", .indexed = true})
      .Column("owner", &R::Owner, {.size = 64, .not_null = true, .default_value = "''"})
      .Index("idx_tasks_status_created", {"status", "created_at"});
  return t;
}

Status AutoMigrate(const ctx::Context& c, const db::Session& s) { return db::Migrate<Task>(c, s); }

Json ToJson(const Task& t) { return model::ColumnsToJson(t); }

namespace {

// Turns stored text into the JSON value it holds: {"n":1} becomes an object, blank text becomes
// null, and text that does not parse, such as half done, is kept as a JSON string.
Json Embedded(std::string_view stored) {
  const std::string_view s = text::TrimSpace(stored);
  if (s.empty()) return nullptr;
  if (auto parsed = json::Parse(s)) return std::move(*parsed);
  return std::string(s);
}

Json TimeOrNull(const std::optional<Time>& t) { return t ? Json(text::FormatRFC3339(*t)) : Json(nullptr); }

}  // namespace

Json TaskResponse(const Task& t) {
  return Json{{"id", t.ID},
              {"type", t.Type},
              {"payload", Embedded(t.Payload)},
              {"status", t.Status},
              {"progress", t.Progress},
              {"message", t.Message},
              {"result", t.Result ? Embedded(*t.Result) : Json(nullptr)},
              {"error", t.Error},
              {"created_by", t.CreatedBy},
              {"created_at", text::FormatRFC3339(t.CreatedAt)},
              {"updated_at", text::FormatRFC3339(t.UpdatedAt)},
              {"started_at", TimeOrNull(t.StartedAt)},
              {"finished_at", TimeOrNull(t.FinishedAt)}};
}

}  // namespace vantri::task
