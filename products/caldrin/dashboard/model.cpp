// The four tables, the JSON of the records and the chart's axis readings.
#include <algorithm>

#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/text/text.h"
#include "products/caldrin/dashboard/dashboard.h"

namespace vantri::caldrin::dashboard {

namespace {

// Options that recur in the tables below, so that the same column has the same form and JSON key
// in each of them.
const db::ColumnOptions kID{.primary_key = true, .auto_increment = true, .json = "id"};
// The default is SQL text: the inner quotes belong to it and make it a string literal.
const db::ColumnOptions kCreatedBy{.size = 64, .default_value = "'system'", .json = "created_by"};
const db::ColumnOptions kCreatedAt{.set_at_insert = true, .json = "created_at"};
const db::ColumnOptions kUpdatedAt{.set_at_write = true, .json = "updated_at"};
// Raw JSON is kept as text, so that it reads back byte for byte everywhere.
db::ColumnOptions rawColumn(std::string key) { return {.type = "text", .json = std::move(key), .omit_empty = true}; }

}  // namespace

// The pointer only selects the overload and is never read. The table is built on the first call
// and kept as a function static, which C++ initialises once even under concurrent first calls, so
// the returned reference stays valid.
const db::Table<Chart>& DescribeTable(const Chart*) {
  using T = Chart;
  // The five raw JSON columns are named again, by their JSON keys, in ToJson below; a renamed key
  // has to change in both places.
  static const auto t =
      db::Table<T>("charts")
          .Column("id", &T::ID, kID)
          .Column("name", &T::Name, {.size = 128, .not_null = true, .json = "name"})
          .Column("description", &T::Description, {.type = "text", .json = "description"})
          .Column("chart_type", &T::ChartType, {.size = 16, .not_null = true, .indexed = true, .json = "chart_type"})
          .Column("object_type_id", &T::ObjectTypeID, {.not_null = true, .indexed = true, .json = "object_type_id"})
          .Column("metric_name", &T::MetricName, {.size = 128, .json = "metric_name", .omit_empty = true})
          .Column("filters", &T::Filters, rawColumn("filters"))
          .Column("x_axis", &T::XAxis, rawColumn("x_axis"))
          .Column("y_axis", &T::YAxis, rawColumn("y_axis"))
          .Column("group_by", &T::GroupBy, rawColumn("group_by"))
          .Column("style_config", &T::StyleConfig, rawColumn("style_config"))
          .Column("created_by", &T::CreatedBy, kCreatedBy)
          .Column("created_at", &T::CreatedAt, kCreatedAt)
          .Column("updated_at", &T::UpdatedAt, kUpdatedAt);
  return t;
}

const db::Table<Dashboard>& DescribeTable(const Dashboard*) {
  using T = Dashboard;
  // Defaults are SQL literals, which is why grid carries its own quotes while 0 and false stand
  // bare.
  static const auto t =
      db::Table<T>("dashboards")
          .Column("id", &T::ID, kID)
          .Column("name", &T::Name, {.size = 128, .not_null = true, .json = "name"})
          .Column("description", &T::Description, {.type = "text", .json = "description"})
          .Column("layout_type", &T::LayoutType,
                  {.size = 16, .not_null = true, .default_value = "'grid'", .json = "layout_type"})
          .Column("refresh_interval_sec", &T::RefreshIntervalSec,
                  {.not_null = true, .default_value = "0", .json = "refresh_interval_sec"})
          .Column("is_published", &T::IsPublished, {.not_null = true, .default_value = "false", .json = "is_published"})
          .Column("owner_id", &T::OwnerID, {.size = 64, .not_null = true, .indexed = true, .json = "owner_id"})
          .Column("created_at", &T::CreatedAt, kCreatedAt)
          .Column("updated_at", &T::UpdatedAt, kUpdatedAt);
  return t;
}

const db::Table<DashboardChart>& DescribeTable(const DashboardChart*) {
  using T = DashboardChart;
  // A chart may sit on several dashboards: chart 7 on dashboards 1 and 2 makes two rows, while a
  // second row for chart 7 on dashboard 1 is refused by the unique index.
  static const auto t =
      db::Table<T>("dashboard_charts")
          .Column("id", &T::ID, kID)
          .Column("dashboard_id", &T::DashboardID,
                  {.not_null = true, .indexed = true, .index_name = "idx_dash_chart_dash", .json = "dashboard_id"})
          .Column("chart_id", &T::ChartID,
                  {.not_null = true, .indexed = true, .index_name = "idx_dash_chart_chart", .json = "chart_id"})
          .Column("position_x", &T::PositionX, {.not_null = true, .default_value = "0", .json = "position_x"})
          .Column("position_y", &T::PositionY, {.not_null = true, .default_value = "0", .json = "position_y"})
          .Column("width", &T::Width, {.not_null = true, .default_value = "6", .json = "width"})
          .Column("height", &T::Height, {.not_null = true, .default_value = "4", .json = "height"})
          // One placement per dashboard and chart, also under concurrent requests.
          .Index("uk_dash_chart_dash_chart", {"dashboard_id", "chart_id"}, true);
  return t;
}

const db::Table<DashboardShare>& DescribeTable(const DashboardShare*) {
  using T = DashboardShare;
  // Dashboard 5 shared with user bob is held as (5, 'bob', '') and with role analyst as (5, '',
  // 'analyst'), so the two live side by side and a repeat of either collides. The share type is
  // not part of the index; user and role together tell the kinds apart.
  static const auto t =
      db::Table<T>("dashboard_shares")
          .Column("id", &T::ID, kID)
          .Column("dashboard_id", &T::DashboardID, {.not_null = true, .indexed = true, .json = "dashboard_id"})
          .Column("share_type", &T::ShareType, {.size = 8, .not_null = true, .json = "share_type"})
          // Empty, never NULL, in the other kind of share: the unique index
          // below then holds one share per dashboard and user or role.
          .Column("user_id", &T::UserID,
                  {.size = 64, .not_null = true, .default_value = "''", .json = "user_id", .omit_empty = true})
          .Column("role", &T::Role,
                  {.size = 64, .not_null = true, .default_value = "''", .json = "role", .omit_empty = true})
          .Column("created_by", &T::CreatedBy, kCreatedBy)
          .Column("created_at", &T::CreatedAt, kCreatedAt)
          .Index("uk_dash_share_target", {"dashboard_id", "user_id", "role"}, true);
  return t;
}

// Stops at the first table that fails and returns its error, so the later ones are not attempted.
Status AutoMigrate(const ctx::Context& ctx, const db::Session& s) {
  VT_CHECK(db::Migrate<Chart>(ctx, s));
  VT_CHECK(db::Migrate<Dashboard>(ctx, s));
  VT_CHECK(db::Migrate<DashboardChart>(ctx, s));
  return db::Migrate<DashboardShare>(ctx, s);
}

Json ToJson(const Chart& c) {
  Json out = model::ColumnsToJson(c);
  // These are the columns made with rawColumn. A further one must be listed here as well to be
  // embedded like them.
  rawjson::EmbedDocuments(out, {"filters", "x_axis", "y_axis", "group_by", "style_config"});
  return out;
}
Json ToJson(const Dashboard& d) { return model::ColumnsToJson(d); }
Json ToJson(const DashboardChart& p) { return model::ColumnsToJson(p); }
Json ToJson(const DashboardShare& s) { return model::ColumnsToJson(s); }

Json ToJson(const DashboardDetail& d) {
  // Starting from an array keeps "charts" a list, [] and not null, for a dashboard without charts.
  // Each item carries two ids: that of the placement and that of the chart.
  Json items = Json::array();
  for (const auto& it : d.Charts)
    items.push_back(Json{{"dashboard_chart_id", it.DashboardChartID},
                         {"chart_id", it.ChartID},
                         {"chart", ToJson(it.Chart)},
                         {"position_x", it.PositionX},
                         {"position_y", it.PositionY},
                         {"width", it.Width},
                         {"height", it.Height}});
  return Json{{"dashboard", ToJson(d.Dashboard)}, {"charts", std::move(items)}};
}

// Takes the result by value: a caller who is done with it passes it with std::move, any other pays
// for one copy.
Json ToJson(ChartDataResult r) {
  // Built member by member: the rows are moved, never copied. The members
  // have room reserved, as a growing object copies the ones it holds.
  Json out = Json::object();
  // Three is the number of members set below and has to grow with them.
  out.get_ref<Json::object_t&>().reserve(3);
  out["columns"] = std::move(r.Columns);
  Json::array_t rows;
  rows.reserve(r.Rows.size());
  for (auto& row : r.Rows) rows.emplace_back(std::move(row));
  out["rows"] = std::move(rows);
  // The moves above emptied only the columns and rows; the chart is still whole here.
  out["chart"] = ToJson(r.Chart);
  return out;
}

// Copies the request without checking it. The id, the creator and the times keep their defaults,
// so an unsaved chart has id 0.
Chart ChartOf(const CreateChartRequest& req) {
  return Chart{.Name = req.Name,
               .Description = req.Description,
               .ChartType = req.ChartType,
               .ObjectTypeID = req.ObjectTypeID,
               .MetricName = req.MetricName,
               .Filters = req.Filters,
               .XAxis = req.XAxis,
               .YAxis = req.YAxis,
               .GroupBy = req.GroupBy,
               .StyleConfig = req.StyleConfig};
}

// Exact match on lower-case names: "bar" is valid, "Bar" and the empty string are not.
bool ValidChartType(std::string_view t) {
  static constexpr std::string_view kTypes[] = {"bar", "line", "pie", "table", "scatter", "radar", "map"};
  return std::find(std::begin(kTypes), std::end(kTypes), t) != std::end(kTypes);
}

bool ValidLayoutType(std::string_view t) { return t == "grid" || t == "freeform"; }

// The role must be spelt exactly "admin"; an empty list gives false. The routes add this role for
// the program's administrator.
bool dashboardAdminOf(const std::vector<std::string>& roles) {
  return std::find(roles.begin(), roles.end(), "admin") != roles.end();
}

// ---- axes and filters

namespace {

// The decoder's message for a value that is not an AxisSpec object.
Result<AxisSpec> decodeAxis(const JSON& raw) {
  auto doc = json::Parse(raw.Text());
  if (!doc) return Fail(doc.error());
  // Valid JSON of another kind is refused by its type: [1] gives "json: cannot unmarshal array
  // into AxisSpec".
  if (!doc->is_object())
    return Fail(NewError("json: cannot unmarshal " + std::string(doc->type_name()) + " into AxisSpec"));
  AxisSpec a;
  // Each key is paired with the member it fills. Keys other than these three are ignored.
  for (auto [key, field] : {std::pair{"property", &a.Property}, std::pair{"label", &a.Label},
                            std::pair{"aggregation", &a.Aggregation}}) {
    auto it = doc->find(key);
    // A missing key and an explicit null both leave the member empty, so
    // {"property":"region","label":null} reads as region without label or aggregation.
    if (it == doc->end() || it->is_null()) continue;
    // Numbers and other types are not turned into text: {"property":5} fails with "json: cannot
    // unmarshal number into AxisSpec.property".
    if (!it->is_string())
      return Fail(NewError(std::string("json: cannot unmarshal ") + it->type_name() + " into AxisSpec." + key));
    *field = it->get<std::string>();
  }
  return a;
}

}  // namespace

// An unset axis gets no special treatment here; the loops below skip those before they decode.
Result<AxisSpec> parseAxisJSON(const JSON& raw) { return decodeAxis(raw); }

Result<std::vector<semantic::Filter>> parseFiltersJSON(const JSON& raw) {
  // Unset filters mean no filters, not an error, so this test must come before the parser sees the
  // text.
  if (raw.Empty()) return std::vector<semantic::Filter>{};
  auto doc = json::Parse(raw.Text());
  if (!doc) return Fail(doc.error());
  // An object is refused even when empty: {} gives "json: cannot unmarshal object into []Filter".
  // The single entries are left to FiltersFromJson.
  if (!doc->is_array())
    return Fail(NewError("json: cannot unmarshal " + std::string(doc->type_name()) + " into []Filter"));
  return semantic::FiltersFromJson(*doc);
}

Result<std::vector<semantic::Filter>> Chart::FilterList() const { return parseFiltersJSON(Filters); }

// Gives the fields to read in axis order (x, y, group) and whether any of them is aggregated. With
// x region and y amount/sum the result is region, amount/sum and true; with y region/sum the
// repeat falls away and the result is region and false. No axis set gives an empty list and false.
Result<std::pair<std::vector<semantic::GroupedField>, bool>> Chart::GroupedFields() const {
  std::vector<semantic::GroupedField> fields;
  bool aggregated = false;
  for (const JSON* axis : {&XAxis, &YAxis, &GroupBy}) {
    if (axis->Empty()) continue;
    auto spec = decodeAxis(*axis);
    // One axis that cannot be decoded fails the whole chart, also when the others are good.
    if (!spec)
      return Fail(ierr::New(ierr::ErrValidation,
                            "轴映射 JSON 非法（须为 {property,label,aggregation} 结构）: " + ErrorText(spec.error())));
    // Trimmed before the comparisons, so that " region" and "region" count as the same field and a
    // property of spaces counts as none.
    std::string property(text::TrimSpace(spec->Property));
    if (property.empty()) continue;
    // The first use of a property wins. This must come before the flag is set, or the aggregation
    // of a dropped repeat would still turn plain rows into a grouped query.
    if (std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.Field == property; })) continue;
    std::string agg(text::TrimSpace(spec->Aggregation));
    if (!agg.empty()) aggregated = true;
    fields.push_back({std::move(property), std::move(agg)});
  }
  return std::pair{std::move(fields), aggregated};
}

// The lenient counterpart of GroupedFields: an axis that cannot be decoded is passed over instead
// of failing. With x region, y broken and group status, the names are region and status.
std::vector<std::string> Chart::AxisFieldNames() const {
  std::vector<std::string> names;
  for (const JSON* axis : {&XAxis, &YAxis, &GroupBy}) {
    if (axis->Empty()) continue;
    auto spec = decodeAxis(*axis);
    if (!spec || text::TrimSpace(spec->Property).empty()) continue;
    if (std::find(names.begin(), names.end(), spec->Property) != names.end()) continue;
    names.push_back(spec->Property);
  }
  return names;
}

}  // namespace vantri::caldrin::dashboard
