// The three tables, the JSON of the records and the chart configuration.
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/text/text.h"
#include "products/caldrin/notebook/notebook.h"

namespace vantri::caldrin::notebook {

namespace {

// Column options shared by the tables below, so that their id and time columns stay alike.
const db::ColumnOptions kID{.size = 36, .primary_key = true, .json = "id"};
const db::ColumnOptions kCreatedAt{.set_at_insert = true, .json = "created_at"};
const db::ColumnOptions kUpdatedAt{.set_at_write = true, .json = "updated_at"};

// Gives the errors of parseChartConfig the validation kind, with the detail as their message.
Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }

}  // namespace

// As with the other two overloads, the pointer only selects the record type; the table is
// described once, on the first call.
const db::Table<Notebook>& DescribeTable(const Notebook*) {
  using T = Notebook;
  static const auto t =
      db::Table<T>("cn_notebooks")
          .Column("id", &T::ID, kID)
          .Column("rid", &T::RID, {.size = 36, .not_null = true, .unique = true, .json = "rid"})
          .Column("name", &T::Name, {.size = 128, .not_null = true, .json = "name"})
          .Column("description", &T::Description, {.type = "text", .json = "description"})
          .Column("owner", &T::Owner, {.size = 64, .not_null = true, .indexed = true, .json = "owner"})
          .Column("created_at", &T::CreatedAt, kCreatedAt)
          .Column("updated_at", &T::UpdatedAt, kUpdatedAt);
  return t;
}

// Cells refer to their notebook through notebook_id, which is indexed for lookups by notebook, and
// ord holds a cell's place as a number.
const db::Table<Cell>& DescribeTable(const Cell*) {
  using T = Cell;
  static const auto t =
      db::Table<T>("cn_cells")
          .Column("id", &T::ID, kID)
          .Column("notebook_id", &T::NotebookID, {.size = 36, .not_null = true, .indexed = true, .json = "notebook_id"})
          .Column("ord", &T::Ord, {.not_null = true, .json = "ord"})
          .Column("cell_type", &T::CellType, {.size = 16, .not_null = true, .json = "cell_type"})
          .Column("content", &T::Content, {.type = "text", .json = "content"})
          // Text, so that the configuration reads back as it was received.
          .Column("chart_config", &T::ChartConfig, {.type = "text", .json = "chart_config", .omit_empty = true})
          .Column("created_at", &T::CreatedAt, kCreatedAt)
          .Column("updated_at", &T::UpdatedAt, kUpdatedAt);
  return t;
}

// A run has a creation time but no update time. The results of all its cells are kept in one text
// column, as a JSON object keyed by cell id, which Results() takes apart.
const db::Table<NotebookRun>& DescribeTable(const NotebookRun*) {
  using T = NotebookRun;
  static const auto t =
      db::Table<T>("cn_notebook_runs")
          .Column("id", &T::ID, kID)
          .Column("notebook_id", &T::NotebookID, {.size = 36, .not_null = true, .indexed = true, .json = "notebook_id"})
          .Column("cell_results", &T::CellResults, {.type = "text", .json = "cell_results"})
          .Column("created_by", &T::CreatedBy, {.size = 64, .not_null = true, .json = "created_by"})
          .Column("created_at", &T::CreatedAt, kCreatedAt);
  return t;
}

// The tables are migrated one after another; the first failure is returned and the later tables
// are not attempted.
Status AutoMigrate(const ctx::Context& c, const db::Session& s) {
  VT_CHECK(db::Migrate<Notebook>(c, s));
  VT_CHECK(db::Migrate<Cell>(c, s));
  return db::Migrate<NotebookRun>(c, s);
}

Json ToJson(const Notebook& n) { return model::ColumnsToJson(n); }

Json ToJson(const Cell& c) {
  Json out = model::ColumnsToJson(c);
  // The column holds JSON as text; embedding it makes it part of the output as a document instead
  // of a quoted string.
  rawjson::EmbedDocuments(out, {"chart_config"});
  return out;
}

Json ToJson(const NotebookRun& r) {
  Json out = model::ColumnsToJson(r);
  // Replaces the column's own value with the stored document, so clients get nested JSON.
  out["cell_results"] = r.CellResults.Document();
  return out;
}

// Status, elapsed_ms and row_count are always written, even when 0; the other fields appear only
// when they are not empty. CellResultFromJson reads a missing field as empty, so leaving one out
// loses nothing.
Json ToJson(const CellResult& r) {
  Json out = {{"status", r.Status}, {"elapsed_ms", r.ElapsedMS}};
  if (!r.Error.empty()) out["error"] = r.Error;
  out["row_count"] = r.RowCount;
  if (!r.Columns.empty()) out["columns"] = r.Columns;
  if (!r.Rows.empty()) {
    Json rows = Json::array();
    for (const auto& row : r.Rows) rows.push_back(Json(row));
    out["rows"] = std::move(rows);
  }
  if (!r.ChartType.empty()) out["chart_type"] = r.ChartType;
  if (!r.SourceCell.empty()) out["source_cell"] = r.SourceCell;
  return out;
}

// Reads back what ToJson wrote for a cell result. Missing fields keep their defaults, while a
// field of the wrong type fails the whole result.
Result<CellResult> CellResultFromJson(const Json& j) {
  if (!j.is_object()) return Fail(NewError("cell result: want an object"));
  CellResult r;
  try {
    // value() uses the default only when the key is missing; a present value that is not a string,
    // null included, throws and ends in the handler below.
    r.Status = j.value("status", "");
    r.Error = j.value("error", "");
    r.ChartType = j.value("chart_type", "");
    r.SourceCell = j.value("source_cell", "");
    // A value that does not convert to an integer becomes 0 instead of an error, unlike the text
    // fields.
    if (auto it = j.find("elapsed_ms"); it != j.end()) r.ElapsedMS = json::NumberAsInt64(*it).value_or(0);
    if (auto it = j.find("row_count"); it != j.end()) r.RowCount = json::NumberAsInt64(*it).value_or(0);
    if (auto it = j.find("columns"); it != j.end() && !it->is_null())
      r.Columns = it->get<std::vector<std::string>>();
    // Null counts as no rows. Each row must itself be an array, but its values may be of any JSON
    // type and are kept as they are.
    if (auto it = j.find("rows"); it != j.end() && !it->is_null())
      for (const auto& row : *it) r.Rows.push_back(row.get<std::vector<Json>>());
  } catch (const std::exception& e) {
    return Fail(NewError(std::string("cell result: ") + e.what()));
  }
  return r;
}

// Splits the stored document into results by cell id. The map is empty when the document is not an
// object.
std::map<std::string, CellResult> NotebookRun::Results() const {
  std::map<std::string, CellResult> out;
  // Kept in a local because items() refers to the document during the loop.
  Json doc = CellResults.Document();
  if (!doc.is_object()) return out;
  for (const auto& [id, v] : doc.items()) {
    auto r = CellResultFromJson(v);
    // One unreadable result empties the whole map, including those already read, so callers never
    // get a partial run.
    if (!r) return {};
    out.emplace(id, std::move(*r));
  }
  return out;
}

// Turns the raw text into a chart configuration and reports each problem as a validation error.
// Keys other than the two below are ignored.
Result<ChartConfig> parseChartConfig(const JSON& raw) {
  auto doc = json::Parse(raw.Text());
  if (!doc) return Fail(validation(ErrorText(doc.error())));
  if (!doc->is_object())
    return Fail(validation("json: cannot unmarshal " + std::string(doc->type_name()) + " into ChartConfig"));
  ChartConfig cfg;
  // Both fields follow the same rules: missing or null leaves the field as it is, a string is
  // copied, anything else fails. {"cell_id": 7} gives "json: cannot unmarshal number into
  // ChartConfig.cell_id".
  for (auto [key, field] : {std::pair{"cell_id", &cfg.CellID}, std::pair{"chart_type", &cfg.ChartType}}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string())
      return Fail(validation("json: cannot unmarshal " + std::string(it->type_name()) + " into ChartConfig." + key));
    *field = it->get<std::string>();
  }
  // Catches a missing, null or blank id alike. The trim serves only this test; cfg keeps the id as
  // received. An empty chart_type is accepted.
  if (text::TrimSpace(cfg.CellID).empty()) return Fail(validation("chart_config.cell_id 必填（引用的 sql 单元格 id）"));
  return cfg;
}

}  // namespace vantri::caldrin::notebook
