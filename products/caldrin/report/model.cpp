// The report records, their tables and JSON forms, and the request bodies.
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/text/text.h"
#include "products/caldrin/report/report.h"

namespace vantri::caldrin::report {
namespace {

db::ColumnOptions key() { return {.size = 36, .primary_key = true, .json = "id"}; }
// Columns made here refuse NULL unless told otherwise. The schedule column passes false, which is
// why the query in RegisterScheduled tests for NULL as well as for the empty string.
db::ColumnOptions sized(std::string json, int size, bool not_null = true) {
  return {.size = size, .not_null = not_null, .json = std::move(json)};
}
// Does not ask for not_null, because an empty JSON value is stored as NULL.
db::ColumnOptions document(std::string json) { return {.type = "jsonb", .json = std::move(json)}; }

// For key "enabled" and want "a boolean" the text ends in "cannot unmarshal enabled: want a
// boolean".
Error bodyError(std::string_view key, std::string_view want) {
  return ierr::NewInvalidRequestError("invalid JSON body: json: cannot unmarshal " + std::string(key) + ": want " +
                                      std::string(want));
}

// The member of an object body; null counts as absent.
const Json* member(const Json& j, const char* key) {
  // The pointer returned leads into j, so it must not be used after j is changed or gone.
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// Keeps three cases apart: an absent or null member gives an empty optional, a string gives its
// value even when that is "", and anything else is an error. Updates need the first two kept apart
// to tell a field not sent from one set to empty text.
Result<std::optional<std::string>> optText(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return Fail(bodyError(key, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> optBool(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (!v) return std::optional<bool>();
  if (!v->is_boolean()) return Fail(bodyError(key, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

Result<std::optional<uint64_t>> optID(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (!v) return std::optional<uint64_t>();
  if (v->is_number_unsigned()) return std::optional<uint64_t>(v->get<uint64_t>());
  // A whole number may also be held as signed, so 7 is accepted in either form. -1 is refused, and
  // so is 7.0, which is a float.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return std::optional<uint64_t>(v->get<int64_t>());
  return Fail(bodyError(key, "an unsigned integer"));
}

// One element that is not a string refuses the whole list. An empty list is a value and differs
// from an absent one.
Result<std::optional<std::vector<std::string>>> optTexts(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (!v) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return Fail(bodyError(key, "a list of strings"));
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return Fail(bodyError(key, "a list of strings"));
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Null blocks count as absent here, before ReportBlocksFromJson could read them as an empty list.
Result<std::optional<std::vector<ReportBlock>>> optBlocks(const Json& j) {
  const Json* v = member(j, "blocks");
  if (!v) return std::optional<std::vector<ReportBlock>>();
  VT_TRY(auto blocks, ReportBlocksFromJson(*v));
  return std::optional<std::vector<ReportBlock>>(std::move(blocks));
}

Json texts(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// Writes the query in the form that ReportBlockFromJson reads back. The user is not written, and
// empty dimensions and filters are left out.
Json oolJson(const semantic::OOLQuery& q) {
  Json out = Json::object();
  out["aggregate"] = q.Aggregate;
  out["metric_field"] = q.MetricField;
  out["object_type_id"] = q.ObjectTypeID;
  if (!q.Dimensions.empty()) out["dimensions"] = texts(q.Dimensions);
  if (!q.Filters.empty()) {
    Json filters = Json::array();
    for (const auto& f : q.Filters) filters.push_back(semantic::ToJson(f));
    out["filters"] = std::move(filters);
  }
  return out;
}

// For stored snapshots, where absent and empty mean the same, so both give "". A member of another
// type is an error, which ParseSnapshot later turns into an empty snapshot.
Result<std::string> textMember(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (!v) return std::string();
  if (!v->is_string()) return Fail(NewError(std::string(key) + " is not a text"));
  return v->get<std::string>();
}

// Reads what ToJson(BlockResult) writes. Members left out there because they were empty come back
// empty; a wrong type in any member read here rejects the whole block.
Result<BlockResult> blockResultFromJson(const Json& j) {
  if (!j.is_object()) return Fail(NewError("block result is not an object"));
  BlockResult b;
  VT_TRY(b.Title, textMember(j, "title"));
  VT_TRY(b.Type, textMember(j, "type"));
  VT_TRY(b.Content, textMember(j, "content"));
  VT_TRY(b.Note, textMember(j, "note"));
  if (const Json* cols = member(j, "columns")) {
    if (!cols->is_array()) return Fail(NewError("columns is not a list"));
    for (const auto& c : *cols) {
      if (!c.is_string()) return Fail(NewError("columns is not a list of texts"));
      b.Columns.push_back(c.get<std::string>());
    }
  }
  if (const Json* rows = member(j, "rows")) {
    if (!rows->is_array()) return Fail(NewError("rows is not a list"));
    for (const auto& r : *rows) {
      if (!r.is_array()) return Fail(NewError("a row is not a list"));
      // Copies the cells as JSON values of whatever type, so numbers, texts and nulls in a row
      // keep their kind.
      b.Rows.emplace_back(r.begin(), r.end());
    }
  }
  return b;
}

// All or nothing: one bad block or dispatch item fails the whole snapshot, and no partly filled
// one is returned.
Result<Snapshot> snapshotFromJson(const Json& j) {
  if (!j.is_object()) return Fail(NewError("snapshot is not an object"));
  Snapshot s;
  VT_TRY(s.Markdown, textMember(j, "markdown"));
  VT_TRY(s.HTML, textMember(j, "html"));
  VT_TRY(s.Note, textMember(j, "note"));
  if (const Json* blocks = member(j, "blocks")) {
    if (!blocks->is_array()) return Fail(NewError("blocks is not a list"));
    for (const auto& b : *blocks) {
      VT_TRY(auto r, blockResultFromJson(b));
      s.Blocks.push_back(std::move(r));
    }
  }
  if (const Json* items = member(j, "dispatch")) {
    if (!items->is_array()) return Fail(NewError("dispatch is not a list"));
    for (const auto& i : *items) {
      if (!i.is_object()) return Fail(NewError("a dispatch item is not an object"));
      DispatchItem d;
      VT_TRY(d.Channel, textMember(i, "channel"));
      VT_TRY(d.Status, textMember(i, "status"));
      VT_TRY(d.Note, textMember(i, "note"));
      s.Dispatch.push_back(std::move(d));
    }
  }
  return s;
}

}  // namespace

// The pointer argument is not read; its type picks the overload. The table is built on the first
// call and kept as a static, so the returned reference stays valid. The names in .json are the
// keys of the record's JSON form, and ToJson below relies on them.
const db::Table<Report>& DescribeTable(const Report*) {
  using T = Report;
  static const auto t =
      db::Table<T>("cr_reports")
          .Column("id", &T::ID, key())
          .Column("rid", &T::RID, {.size = 36, .not_null = true, .unique = true, .json = "rid"})
          .Column("name", &T::Name, sized("name", 128))
          .Column("description", &T::Description, {.type = "text", .json = "description"})
          .Column("blocks", &T::Blocks, document("blocks"))
          .Column("schedule", &T::Schedule, sized("schedule", 64, false))
          .Column("channels", &T::Channels, document("channels"))
          .Column("recipients", &T::Recipients, document("recipients"))
          .Column("enabled", &T::Enabled, {.not_null = true, .default_value = "true", .json = "enabled"})
          .Column("owner", &T::Owner, {.size = 64, .not_null = true, .indexed = true, .json = "owner"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &T::UpdatedAt, {.set_at_insert = true, .json = "updated_at"});
  return t;
}

const db::Table<ReportRun>& DescribeTable(const ReportRun*) {
  using T = ReportRun;
  // Unlike the other two tables, created_at is not marked set_at_insert here, so the code that
  // makes a run has to fill it in.
  static const auto t =
      db::Table<T>("cr_report_runs")
          .Column("id", &T::ID, key())
          .Column("report_id", &T::ReportID, {.size = 36, .not_null = true, .indexed = true, .json = "report_id"})
          .Column("status", &T::Status, sized("status", 16))
          .Column("snapshot", &T::Snapshot, document("snapshot"))
          .Column("error", &T::Error, {.type = "text", .json = "error", .omit_empty = true})
          .Column("created_at", &T::CreatedAt, {.json = "created_at"})
          .Column("finished_at", &T::FinishedAt, {.json = "finished_at", .omit_empty = true})
          .Column("run_by", &T::RunBy, {.size = 64, .json = "-"});
  return t;
}

const db::Table<ReportNotification>& DescribeTable(const ReportNotification*) {
  using T = ReportNotification;
  // Recipients is a plain text column that holds a JSON list as written by dispatchInternal, for
  // example ["ops"].
  static const auto t =
      db::Table<T>("cr_notifications")
          .Column("id", &T::ID, key())
          .Column("report_id", &T::ReportID, {.size = 36, .not_null = true, .indexed = true, .json = "report_id"})
          .Column("run_id", &T::RunID, {.size = 36, .not_null = true, .indexed = true, .json = "run_id"})
          .Column("title", &T::Title, sized("title", 256))
          .Column("body", &T::Body, {.type = "text", .json = "body"})
          .Column("recipients", &T::Recipients, {.type = "text", .json = "recipients"})
          .Column("channel", &T::Channel, sized("channel", 16))
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

Json ToJson(const Report& r) {
  Json out = model::ColumnsToJson(r);
  // These keys must match the .json names of the document columns in DescribeTable. EmbedDocuments
  // passes over a key it does not find, so a misspelt or forgotten one leaves that column as a
  // quoted string without any error.
  rawjson::EmbedDocuments(out, {"blocks", "channels", "recipients"});
  return out;
}

Json ToJson(const ReportRun& r) {
  Json out = model::ColumnsToJson(r);
  rawjson::EmbedDocuments(out, {"snapshot"});
  return out;
}

Status AutoMigrate(const ctx::Context& c, const db::Database& db) {
  VT_CHECK(db::Migrate<Report>(c, db));
  VT_CHECK(db::Migrate<ReportRun>(c, db));
  VT_CHECK(db::Migrate<ReportNotification>(c, db));
  return {};
}

// The type is written even when empty, the other members only when set, so ReportBlockFromJson
// gets the same block back from a shorter text.
Json ToJson(const ReportBlock& b) {
  Json out = Json::object();
  out["type"] = b.Type;
  if (!b.Title.empty()) out["title"] = b.Title;
  // Tests whether an id is present and not its value, so an id of 0 is written too.
  if (b.RefDashboardID) out["ref_dashboard_id"] = *b.RefDashboardID;
  if (b.RefChartID) out["ref_chart_id"] = *b.RefChartID;
  if (!b.MetricName.empty()) out["metric_name"] = b.MetricName;
  if (b.ObjectQuery) out["object_query"] = oolJson(*b.ObjectQuery);
  if (!b.Content.empty()) out["content"] = b.Content;
  return out;
}

// Checks the shape of a block and not its sense: {} passes and gives a block with an empty type.
// Absent texts become "", while the two ids stay optional.
Result<ReportBlock> ReportBlockFromJson(const Json& j) {
  if (!j.is_object()) return Fail(bodyError("blocks", "a list of objects"));
  ReportBlock b;
  VT_TRY(auto type, optText(j, "type"));
  VT_TRY(auto title, optText(j, "title"));
  VT_TRY(auto metric, optText(j, "metric_name"));
  VT_TRY(auto content, optText(j, "content"));
  VT_TRY(b.RefDashboardID, optID(j, "ref_dashboard_id"));
  VT_TRY(b.RefChartID, optID(j, "ref_chart_id"));
  b.Type = type.value_or("");
  b.Title = title.value_or("");
  b.MetricName = metric.value_or("");
  b.Content = content.value_or("");
  if (const Json* q = member(j, "object_query")) {
    auto ool = semantic::OOLQueryFromJson(*q);
    if (!ool) {
      // The detail alone is used where the error carries one; any other error is put in as its
      // full text.
      auto qe = ierr::AsQuendel(ool.error());
      return Fail(ierr::NewInvalidRequestError("invalid JSON body: object_query: " +
                                               (qe ? qe->Detail : ErrorText(ool.error()))));
    }
    // A user named in the body is dropped, so the query is not stored with a user that the sender
    // of the body chose.
    ool->UserID.clear();
    b.ObjectQuery = std::move(*ool);
  }
  return b;
}

// Null gives an empty list, and any other value must be an array. The first bad block ends the
// reading with its error, so the caller gets either every block or none.
Result<std::vector<ReportBlock>> ReportBlocksFromJson(const Json& j) {
  std::vector<ReportBlock> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(bodyError("blocks", "a list of objects"));
  for (const auto& e : j) {
    VT_TRY(auto b, ReportBlockFromJson(e));
    out.push_back(std::move(b));
  }
  return out;
}

// Absent texts and blocks become empty values. Channels, recipients and enabled stay optional, so
// the code that creates the report can still tell that they were not sent. An empty name is not
// refused here.
Result<CreateReportRequest> CreateReportRequestFromJson(const Json& j) {
  if (!j.is_object()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: want an object"));
  CreateReportRequest r;
  VT_TRY(auto name, optText(j, "name"));
  VT_TRY(auto description, optText(j, "description"));
  VT_TRY(auto schedule, optText(j, "schedule"));
  VT_TRY(auto owner, optText(j, "owner"));
  VT_TRY(auto blocks, optBlocks(j));
  VT_TRY(r.Channels, optTexts(j, "channels"));
  VT_TRY(r.Recipients, optTexts(j, "recipients"));
  VT_TRY(r.Enabled, optBool(j, "enabled"));
  r.Name = name.value_or("");
  r.Description = description.value_or("");
  r.Schedule = schedule.value_or("");
  r.Owner = owner.value_or("");
  if (blocks) r.Blocks = std::move(*blocks);
  return r;
}

// Every member stays optional, as absent means not sent. Null counts as absent too, so a schedule
// is cleared by sending blank text and not null. An owner in the body is not read, unlike at
// creation.
Result<UpdateReportRequest> UpdateReportRequestFromJson(const Json& j) {
  if (!j.is_object()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: want an object"));
  UpdateReportRequest r;
  VT_TRY(r.Name, optText(j, "name"));
  VT_TRY(r.Description, optText(j, "description"));
  VT_TRY(r.Blocks, optBlocks(j));
  VT_TRY(r.Schedule, optText(j, "schedule"));
  VT_TRY(r.Channels, optTexts(j, "channels"));
  VT_TRY(r.Recipients, optTexts(j, "recipients"));
  VT_TRY(r.Enabled, optBool(j, "enabled"));
  return r;
}

// An empty note is left out; textMember reads the missing member back as "".
Json ToJson(const DispatchItem& d) {
  Json out{{"channel", d.Channel}, {"status", d.Status}};
  if (!d.Note.empty()) out["note"] = d.Note;
  return out;
}

// Title and type are written even when empty, the rest only when there is something in it.
// blockResultFromJson reads this form, so a member added here needs its counterpart there.
Json ToJson(const BlockResult& b) {
  Json out{{"title", b.Title}, {"type", b.Type}};
  if (!b.Content.empty()) out["content"] = b.Content;
  if (!b.Columns.empty()) out["columns"] = texts(b.Columns);
  if (!b.Rows.empty()) {
    Json rows = Json::array();
    for (const auto& r : b.Rows) rows.push_back(Json(r));
    out["rows"] = std::move(rows);
  }
  if (!b.Note.empty()) out["note"] = b.Note;
  return out;
}

// Markdown, html and blocks are present even in an empty snapshot. Dispatch is left out when
// empty, so storing a delivery over no channels removes the items of the one before.
Json ToJson(const Snapshot& s) {
  Json blocks = Json::array();
  for (const auto& b : s.Blocks) blocks.push_back(ToJson(b));
  Json out{{"markdown", s.Markdown}, {"html", s.HTML}, {"blocks", std::move(blocks)}};
  if (!s.Note.empty()) out["note"] = s.Note;
  if (!s.Dispatch.empty()) {
    Json items = Json::array();
    for (const auto& d : s.Dispatch) items.push_back(ToJson(d));
    out["dispatch"] = std::move(items);
  }
  return out;
}

// Reports no errors: a null run, an empty column, text that does not parse and a document of the
// wrong shape all give an empty Snapshot. For example, {"markdown": 5} parses, but textMember
// refuses the number and the result is empty.
Snapshot ParseSnapshot(const ReportRun* run) {
  if (!run || run->Snapshot.Empty()) return {};
  auto j = json::ParseExact(run->Snapshot.Text());
  if (!j) return {};
  auto s = snapshotFromJson(*j);
  return s ? std::move(*s) : Snapshot{};
}

// Used for a report's stored channels and recipients. Null, unreadable text and anything but an
// array give an empty list.
std::vector<std::string> decodeList(const JSON& j) {
  std::vector<std::string> out;
  Json v = j.Document();
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    // One element that is not a string empties the whole result: ["a", 1] gives no entries, not
    // just "a".
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Returns the trimmed name, so " u1 " becomes "u1". An owner of nothing but space gives
// kSystemOwner.
std::string ownerOr(const std::string& owner) {
  std::string v(text::TrimUnicodeSpace(owner));
  return v.empty() ? std::string(kSystemOwner) : v;
}

}  // namespace vantri::caldrin::report
