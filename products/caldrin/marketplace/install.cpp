// Installing an item: the payload recreated as new records of the
// installer, all or nothing, and one install record per attempt.
#include <chrono>
#include <map>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/caldrin/apps/apps.h"
#include "products/caldrin/dashboard/dashboard.h"
#include "products/caldrin/fusion/service.h"
#include "products/caldrin/marketplace/marketplace.h"
#include "products/caldrin/metric/service.h"
#include "products/caldrin/notebook/notebook.h"
#include "products/caldrin/ontology/document.h"
#include "products/caldrin/ontology/service.h"

namespace vantri::caldrin::marketplace {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }
Error invalid(std::string detail) { return ierr::NewInvalidRequestError(std::move(detail)); }

// Counts whole seconds since the epoch, so a taken name "sales" becomes
// "sales_imported_1700000000" when the clock stands at that second.
std::string importSuffix() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return "_imported_" + std::to_string(secs.count());
}

// Whether a record of T has this name; a failed count is no collision.
template <class T>
bool nameExists(const ctx::Context& c, const db::Database& db, const std::string& name) {
  // T selects which kind of record is counted. The name comes from a payload and is bound to the
  // placeholder, so quotes in it stay part of the value.
  auto n = db::Count<T>(c, db, "name = ?", {name});
  return n && *n > 0;
}

// A user made only of spaces counts as missing and gives the fallback. Otherwise the user is
// returned as it came, with any outer spaces kept.
std::string ownerOr(const std::string& user, const std::string& fallback) {
  return trimmed(user).empty() ? fallback : user;
}

// A reader's refusal re-worded under the kind's prefix.
Error readFailure(const std::string& prefix, const Error& e) {
  // The Detail of a Quendel error is preferred to its full text, so that the caller's prefix is
  // not followed by a second general heading.
  auto q = ierr::AsQuendel(e);
  std::string why = q ? q->Detail : ErrorText(e);
  // The marker is 19 characters long. The input readers speak of a request body, which would
  // mislead here, so "invalid JSON body: bad name" becomes the prefix followed by "bad name".
  if (why.starts_with("invalid JSON body: ")) why = why.substr(19);
  return invalid(prefix + why);
}

// The member `key` of content, an object; none when absent or null.
Result<std::optional<Json>> part(const Json& content, const char* key, const std::string& prefix) {
  // There are three outcomes to tell apart: an error for a wrong shape, an empty optional for an
  // absent or null member, and the object itself. Callers turn the empty optional into their own
  // message or skip the entry. A payload without content arrives here as null and is refused.
  if (!content.is_object()) return Fail(invalid(prefix + "json: cannot unmarshal " + content.type_name() + " into payload"));
  auto it = content.find(key);
  if (it == content.end() || it->is_null()) return std::optional<Json>();
  if (!it->is_object()) return Fail(invalid(prefix + "json: cannot unmarshal " + key + ": want an object"));
  return std::optional<Json>(*it);
}

// Reads a list of objects, where an absent or null list is simply empty. One element of another
// type fails the whole list instead of being dropped, so no install goes ahead with part of its
// entries. Callers pass an obj already known to be an object, from an earlier part or entries
// call.
Result<std::vector<Json>> entries(const Json& obj, const char* key, const std::string& prefix) {
  std::vector<Json> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(invalid(prefix + "json: cannot unmarshal " + key + ": want a list"));
  for (const auto& e : *it) {
    if (!e.is_object()) return Fail(invalid(prefix + "json: cannot unmarshal " + key + ": want a list of objects"));
    out.push_back(e);
  }
  return out;
}

// A member of the wrong type reads like a missing one: "name": 7 gives an empty string, not "7".
// Anything that must be present therefore has to be tested for emptiness by the caller.
std::string textMember(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Zero stands for absent as well as for any value NumberAsInt64 gives no result for, so callers
// cannot tell these from a real 0.
int64_t intMember(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? 0 : json::NumberAsInt64(*it).value_or(0);
}
// Keeps the member as JSON without looking at its shape. An absent member gives a default
// rawjson::JSON, while an explicit null goes through Of like any other value.
rawjson::JSON rawMember(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? rawjson::JSON{} : rawjson::JSON::Of(*it);
}

}  // namespace

// A payload that cannot be installed is not an error of this method: the caller gets a record with
// Status "failed" and the reason in Error, and has to look at Status. Errors are returned only
// when the item cannot be read, does not exist or is unlisted, or when the record cannot be
// written. The item checks come first, so those refusals leave no install record.
Result<MarketplaceInstall> Service::Install(const ctx::Context& c, const std::string& item_id,
                                            const std::string& user_id) {
  // The result has two layers: the outer one fails when the query fails, the inner one is empty
  // when no such item exists. The reference item below points into found, which therefore has to
  // stay alive and unchanged to the end of the method.
  auto found = Get(c, item_id);
  if (!found) return Fail(ierr::NewInternalServerError("查询商品失败", {found.error()}));
  if (!*found) return Fail(ierr::New(ierr::ErrNotFound, "商品 " + item_id + " 不存在"));
  const MarketplaceItem& item = **found;
  if (item.Status == "unlisted") return Fail(ierr::New(ierr::ErrValidation, "unlisted 商品不可安装"));
  MarketplaceInstall rec{.ID = util::NewUUID(), .ItemID = item.ID, .Version = item.Version, .Status = "success"};
  auto target = installPayload(c, item, user_id);
  if (!target) {
    rec.Status = "failed";
    rec.Error = ErrorText(target.error());
  } else {
    rec.TargetRef = *target;
  }
  // Written for both outcomes, and before the download counter, so a failed attempt is on record
  // too and the counter moves only for an install that was recorded.
  if (auto st = db::Insert(c, d_.DB, rec); !st)
    return Fail(ierr::NewInternalServerError("记录安装结果失败", {st.error()}));
  if (!target) {
    d_.Logger.Warn("marketplace 商品安装失败", {{"item_id", item.ID}, {"error", rec.Error}});
    return rec;
  }
  // The database does the addition, so two installs at the same time both count, which reading the
  // number and writing it back would not ensure. A failure is only logged because the install is
  // already done and recorded.
  if (auto st = d_.DB.Exec(c, "UPDATE cm_items SET downloads = downloads + 1 WHERE id = ?", {item.ID}); !st)
    d_.Logger.Warn("更新下载计数失败", {{"item_id", item.ID}, {"error", ErrorText(st.error())}});
  d_.Logger.Info("marketplace 商品安装成功", {{"item_id", item.ID}, {"target", rec.TargetRef}});
  return rec;
}

Result<std::vector<MarketplaceInstall>> Service::ListInstalls(const ctx::Context& c, const std::string& item_id) {
  // Newest first, with id settling the order of records that share a created_at, so repeated calls
  // list them alike.
  auto rows = db::Find<MarketplaceInstall>(c, d_.DB, "item_id = ?", {item_id}, {.order_by = "created_at DESC, id"});
  if (!rows) return Fail(ierr::NewInternalServerError("查询安装记录失败", {rows.error()}));
  return std::move(*rows);
}

Result<std::string> Service::installPayload(const ctx::Context& c, const MarketplaceItem& item,
                                            const std::string& user) {
  auto env = json::ParseExact(item.Payload, true);
  if (!env) return Fail(invalid("商品 payload 非法: " + ErrorText(env.error())));
  if (!env->is_object()) return Fail(invalid("商品 payload 非法: json: cannot unmarshal " + std::string(env->type_name()) + " into PayloadEnvelope"));
  // Missing content becomes null instead of failing here. Each installer then refuses it with a
  // message that names its own kind.
  Json content = env->contains("content") ? (*env)["content"] : Json(nullptr);
  // The kind is taken from the item record, not from the payload. The string each installer
  // returns becomes the TargetRef of the install record, and an error from here, an unknown kind
  // included, becomes a failed record in Install.
  const std::string& kind = item.ItemType;
  if (kind == "object") return installObject(c, content);
  if (kind == "metric") return installMetric(c, content, user);
  if (kind == "dashboard") return installDashboard(c, content, user);
  if (kind == "app") return installApp(c, content, user);
  if (kind == "notebook") return installNotebook(c, content, user);
  if (kind == "fusion_project") return installFusionProject(c, content);
  return Fail(ierr::New(ierr::ErrValidation, "不支持的 item_type " + text::Quote(kind)));
}

// Here content is a YAML text, not an object as for the other kinds. The administrator check
// refuses when no IsAdmin hook is set, and it comes before the content is looked at.
Result<std::string> Service::installObject(const ctx::Context& c, const Json& content) {
  if (!d_.Ontology) return Fail(ierr::NewInternalServerError("本体服务未注入（marketplace 无法安装 object）"));
  // Object types are the administrator's, as the ontology import is.
  if (!d_.IsAdmin || !d_.IsAdmin(c)) return Fail(ierr::New(ierr::ErrAuthorization, "需要 admin 权限"));
  if (!content.is_string() || trimmed(content.get<std::string>()).empty())
    return Fail(invalid("object 商品 payload 缺失 YAML 内容"));
  VT_TRY(auto r, ontology::ImportObjects(c, *d_.Ontology, content.get<std::string>()));
  // One created object is enough for success: 2 created and 1 skipped gives "ontology:imported=2".
  // Only when nothing was created are the single errors gathered into the message, in the form
  // [{Order reason} {Item reason}].
  if (r.created > 0) return "ontology:imported=" + std::to_string(r.created);
  std::vector<std::string> errs;
  for (const auto& e : r.errors) errs.push_back("{" + e.object + " " + e.error + "}");
  return Fail(invalid("对象导入未创建任何对象（skipped=" + std::to_string(r.skipped) + "）: [" + text::Join(errs, " ") + "]"));
}

// Reads and checks the payload, settles names, object type and permission, and only then opens the
// transaction, so a malformed list or a refused permission costs no write. The returned reference
// carries the metric's final name, suffix included.
Result<std::string> Service::installMetric(const ctx::Context& c, const Json& content, const std::string& user) {
  if (!d_.Metric) return Fail(ierr::NewInternalServerError("指标服务未注入（marketplace 无法安装 metric）"));
  const std::string prefix = "metric 商品 payload 非法: ";
  VT_TRY(auto entity, part(content, "entity", prefix));
  VT_TRY(auto def, part(content, "metric", prefix));
  if (!entity || !def || textMember(*def, "name").empty())
    return Fail(invalid("metric 商品 payload 缺少 entity/metric"));
  VT_TRY(auto dims, entries(content, "dimensions", prefix));
  VT_TRY(auto measures, entries(content, "measures", prefix));
  // Absent and empty are kept apart: no list or null leaves this unset, while [] gives a list with
  // no names, because emplace runs before the loop. Filters below likewise stay unset when absent
  // or null.
  std::optional<std::vector<std::string>> dim_names;
  if (auto it = def->find("dimensions"); it != def->end() && !it->is_null()) {
    if (!it->is_array()) return Fail(invalid(prefix + "json: cannot unmarshal dimensions: want a list of strings"));
    dim_names.emplace();
    for (const auto& n : *it) {
      if (!n.is_string()) return Fail(invalid(prefix + "json: cannot unmarshal dimensions: want a list of strings"));
      dim_names->push_back(n.get<std::string>());
    }
  }
  std::optional<std::vector<semantic::Filter>> filters;
  if (auto it = def->find("filters"); it != def->end() && !it->is_null()) {
    auto f = semantic::FiltersFromJson(*it);
    if (!f) return Fail(readFailure(prefix, f.error()));
    filters = std::move(*f);
  }

  std::string entity_name = textMember(*entity, "name");
  if (nameExists<metric::MetricEntity>(c, d_.DB, entity_name)) entity_name += importSuffix();
  // The object type by id when it exists here, else by its name.
  auto type_id = static_cast<uint64_t>(intMember(*entity, "object_type_id"));
  const std::string type_name = textMember(content, "object_type_name");
  // A failed lookup counts as not existing, and so does a missing ontology service. The name is
  // then tried, and if it does not resolve either, the payload's id stays. With id 12 unknown here
  // and "Order" resolving to 40, type_id becomes 40.
  auto exists = [&](uint64_t id) {
    if (!d_.Ontology) return false;
    auto t = d_.Ontology->GetObjectType(c, id);
    return t && t->object_type.has_value();
  };
  if ((type_id == 0 || !exists(type_id)) && !type_name.empty() && d_.Ontology)
    if (auto resolved = d_.Ontology->ResolveObjectTypeID(c, type_name); resolved && *resolved != 0) type_id = *resolved;
  const std::string base_table = textMember(*entity, "base_table");
  const auto data_source = static_cast<uint64_t>(intMember(*entity, "data_source_id"));
  // The installer changes the metric layer as the metric routes let them.
  if (d_.CanWriteMetric) VT_CHECK(d_.CanWriteMetric(c, type_id, base_table, data_source));
  std::string metric_name = textMember(*def, "name");
  if (nameExists<metric::MetricDefinition>(c, d_.DB, metric_name)) metric_name += importSuffix();

  // Unset differs from false: is_primary_entity is handed on as unset when absent or not a
  // boolean, whereas is_time_dimension falls back to false.
  auto flag = [](const Json& j, const char* key) -> std::optional<bool> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  const std::string installer = ownerOr(user, "system");
  // All writes go through tx, not d_.Metric, so that they belong to the one transaction, and the
  // first failing step leaves the lambda with its error. The order is fixed by the ids: dimensions
  // and measures need entity_id, and the metric needs both entity and measure ids.
  VT_CHECK(d_.Metric->Transaction(c, [&](metric::MetricService& tx) -> Status {
    VT_TRY(uint64_t entity_id,
           tx.CreateEntity(c, {.Name = entity_name,
                               .DisplayName = textMember(*entity, "display_name"),
                               .Description = textMember(*entity, "description"),
                               .ObjectTypeID = type_id,
                               .BaseTable = base_table,
                               .DataSourceID = data_source,
                               .PrimaryTimeDimension = textMember(*entity, "primary_time_dimension"),
                               .IsPrimaryEntity = flag(*entity, "is_primary_entity"),
                               .CreatedBy = installer}));
    for (const auto& d : dims)
      VT_CHECK(tx.CreateDimension(c, entity_id,
                                  {.Name = textMember(d, "name"),
                                   .DisplayName = textMember(d, "display_name"),
                                   .SourceProperty = textMember(d, "source_property"),
                                   .TimeGrain = textMember(d, "time_grain"),
                                   .IsTimeDimension = flag(d, "is_time_dimension").value_or(false),
                                   .CreatedBy = installer}));
    // The payload links metrics to measures by name, since ids from elsewhere mean nothing here.
    // This map turns those names into the ids just created.
    std::map<std::string, uint64_t> measure_ids;
    for (const auto& m : measures) {
      VT_TRY(uint64_t id, tx.CreateMeasure(c, entity_id,
                                           {.Name = textMember(m, "name"),
                                            .DisplayName = textMember(m, "display_name"),
                                            .Expression = textMember(m, "expression"),
                                            .AggType = textMember(m, "agg_type"),
                                            .Type = textMember(m, "type"),
                                            .Numerator = textMember(m, "numerator"),
                                            .Denominator = textMember(m, "denominator"),
                                            .SourceProperty = textMember(m, "source_property"),
                                            .CreatedBy = installer}));
      // emplace keeps the first id when two measures share a name.
      measure_ids.emplace(textMember(m, "name"), id);
    }
    // A measure named by no measure of the payload is 0.
    auto measure = [&](const char* key) -> uint64_t {
      // An absent member reads as an empty name, so a metric that sets only "measure" normally
      // gets 0 for its numerator and denominator ids.
      auto it = measure_ids.find(textMember(*def, key));
      return it == measure_ids.end() ? 0 : it->second;
    };
    VT_CHECK(tx.CreateMetric(c, {.Name = metric_name,
                                 .DisplayName = textMember(*def, "display_name"),
                                 .Description = textMember(*def, "description"),
                                 .MeasureID = measure("measure"),
                                 .EntityID = entity_id,
                                 .MetricType = textMember(*def, "metric_type"),
                                 .NumeratorMeasureID = measure("numerator_measure"),
                                 .DenominatorMeasureID = measure("denominator_measure"),
                                 .TimeWindow = textMember(*def, "time_window"),
                                 .TimeGranularity = textMember(*def, "time_granularity"),
                                 .Dimensions = dim_names,
                                 .Filters = filters,
                                 .Synonyms = textMember(*def, "synonyms"),
                                 .Owner = user,
                                 .Status = textMember(*def, "status"),
                                 .CreatedBy = installer}));
    return {};
  }));
  return "metric:" + metric_name;
}

// Works in two passes, first turning the payload into a plan and then writing that plan in one
// transaction, so a bad component on the last page is found before the application exists.
Result<std::string> Service::installApp(const ctx::Context& c, const Json& content, const std::string& user) {
  if (!d_.Apps) return Fail(ierr::NewInternalServerError("应用服务未注入（marketplace 无法安装 app）"));
  const std::string prefix = "app 商品 payload 非法: ";
  VT_TRY(auto app_json, part(content, "application", prefix));
  if (!app_json) return Fail(invalid("app 商品 payload 缺少 application"));
  auto app = apps::ApplicationInputFromJson(*app_json);
  if (!app) return Fail(readFailure(prefix, app.error()));
  VT_TRY(auto pages, entries(content, "pages", prefix));
  // Every page and component read before anything is written.
  std::vector<std::pair<apps::PageInput, std::vector<apps::ComponentInput>>> plan;
  for (const auto& entry : pages) {
    VT_TRY(auto page_json, part(entry, "page", prefix));
    // An entry without a page is passed over together with its components, which are not even
    // read.
    if (!page_json) continue;
    auto page = apps::PageInputFromJson(*page_json);
    if (!page) return Fail(readFailure(prefix, page.error()));
    VT_TRY(auto comps, entries(entry, "components", prefix));
    std::vector<apps::ComponentInput> inputs;
    for (const auto& cj : comps) {
      auto comp = apps::ComponentInputFromJson(cj);
      if (!comp) return Fail(readFailure(prefix, comp.error()));
      inputs.push_back(std::move(*comp));
    }
    plan.emplace_back(std::move(*page), std::move(inputs));
  }
  // Trimmed before the lookup, so that " Sales " is recognised as the taken name "Sales" and the
  // suffix follows the name directly.
  app->Name = trimmed(app->Name);
  // Unlike nameExists, a failed lookup ends the install here.
  VT_TRY(bool taken, d_.Apps->ApplicationNameExists(c, app->Name));
  if (taken) app->Name += importSuffix();
  // The installer becomes the owner. The payload's own OwnerID survives only when no user is
  // given.
  app->OwnerID = ownerOr(user, app->OwnerID);
  // Each level needs the id of the one above: application, then page, then component.
  VT_CHECK(d_.Apps->Transaction(c, [&](apps::AppService& tx) -> Status {
    VT_TRY(uint64_t app_id, tx.CreateApplication(c, *app));
    for (const auto& [page, comps] : plan) {
      VT_TRY(uint64_t page_id, tx.CreatePage(c, app_id, page));
      for (const auto& comp : comps) VT_CHECK(tx.CreateComponent(c, page_id, comp));
    }
    return {};
  }));
  return "app:" + app->Name;
}

Result<std::string> Service::installDashboard(const ctx::Context& c, const Json& content, const std::string& user) {
  if (!d_.Dashboard) return Fail(ierr::NewInternalServerError("仪表盘服务未注入（marketplace 无法安装 dashboard）"));
  const std::string prefix = "dashboard 商品 payload 非法: ";
  VT_TRY(auto dash, part(content, "dashboard", prefix));
  if (!dash) return Fail(invalid("dashboard 商品 payload 缺少 dashboard"));
  VT_TRY(auto charts, entries(content, "charts", prefix));
  std::string name = textMember(*dash, "name");
  if (nameExists<dashboard::Dashboard>(c, d_.DB, name)) name += importSuffix();
  // Only a JSON true publishes the dashboard. The string "true", a number or a missing member
  // leaves it unpublished.
  auto published = dash->find("is_published");
  VT_TRY(uint64_t dash_id,
         d_.Dashboard->CreateDashboard(
             c,
             {.Name = name,
              .Description = textMember(*dash, "description"),
              .LayoutType = textMember(*dash, "layout_type"),
              .RefreshIntervalSec = intMember(*dash, "refresh_interval_sec"),
              .IsPublished = published != dash->end() && published->is_boolean() && published->get<bool>()},
             ownerOr(user, "system")));
  // The dashboard service joins no transaction: what was made is removed
  // again, newest first, when a later step fails.
  std::vector<uint64_t> made_charts;
  // Results of the deletions are dropped on purpose, so the caller sees the error that stopped the
  // install and not one from the clean-up. The dashboard goes last, after the charts made for it.
  // Every failure once dash_id exists has to return through here.
  auto undo = [&](const Error& e) -> Result<std::string> {
    for (auto it = made_charts.rbegin(); it != made_charts.rend(); ++it) (void)d_.Dashboard->DeleteChart(c, *it);
    (void)d_.Dashboard->DeleteDashboard(c, dash_id);
    return Fail(e);
  };
  for (const auto& placement : charts) {
    auto chart = placement.find("chart");
    // A placement without a chart object is passed over and does not fail the install.
    if (chart == placement.end() || !chart->is_object()) continue;
    auto chart_id = d_.Dashboard->CreateChart(c, {.Name = textMember(*chart, "name"),
                                                 .Description = textMember(*chart, "description"),
                                                 .ChartType = textMember(*chart, "chart_type"),
                                                 .ObjectTypeID = static_cast<uint64_t>(intMember(*chart, "object_type_id")),
                                                 .MetricName = textMember(*chart, "metric_name"),
                                                 .Filters = rawMember(*chart, "filters"),
                                                 .XAxis = rawMember(*chart, "x_axis"),
                                                 .YAxis = rawMember(*chart, "y_axis"),
                                                 .GroupBy = rawMember(*chart, "group_by"),
                                                 .StyleConfig = rawMember(*chart, "style_config")},
                                              ownerOr(user, "system"));
    if (!chart_id) return undo(chart_id.error());
    // Noted before the chart is placed, so that a failed placement removes this chart too. If
    // chart 1 is placed and chart 2 is created but cannot be placed, undo deletes 2, then 1, then
    // the dashboard.
    made_charts.push_back(*chart_id);
    auto placed = d_.Dashboard->AddChartToDashboard(c, dash_id,
                                                    {.ChartID = *chart_id,
                                                     .PositionX = intMember(placement, "position_x"),
                                                     .PositionY = intMember(placement, "position_y"),
                                                     .Width = intMember(placement, "width"),
                                                     .Height = intMember(placement, "height")});
    if (!placed) return undo(placed.error());
  }
  return "dashboard:" + name;
}

// The cells are read before the notebook is created, so a malformed list leaves nothing behind.
// After that a failing cell is undone by deleting the notebook, as there is no transaction around
// these calls.
Result<std::string> Service::installNotebook(const ctx::Context& c, const Json& content, const std::string& user) {
  if (!d_.Notebook) return Fail(ierr::NewInternalServerError("Notebook 服务未注入（marketplace 无法安装 notebook）"));
  const std::string prefix = "notebook 商品 payload 非法: ";
  VT_TRY(auto nb_json, part(content, "notebook", prefix));
  if (!nb_json) return Fail(invalid("notebook 商品 payload 缺少 notebook"));
  VT_TRY(auto cells, entries(content, "cells", prefix));
  std::string name = textMember(*nb_json, "name");
  if (nameExists<notebook::Notebook>(c, d_.DB, name)) name += importSuffix();
  VT_TRY(auto nb, d_.Notebook->CreateNotebook(c, name, textMember(*nb_json, "description"), ownerOr(user, "system")));
  for (const auto& cell : cells) {
    // Cells are added one at a time in payload order. Missing members go in as empty values,
    // leaving it to AddCell to accept or refuse them.
    auto added = d_.Notebook->AddCell(c, nb.ID, textMember(cell, "cell_type"), textMember(cell, "content"),
                                      rawMember(cell, "chart_config"));
    if (!added) {
      // The notebook goes with the cells added so far.
      (void)d_.Notebook->DeleteNotebook(c, nb.ID);
      return Fail(added.error());
    }
  }
  return "notebook:" + nb.Name;
}

Result<std::string> Service::installFusionProject(const ctx::Context& c, const Json& content) {
  if (!d_.Fusion) return Fail(ierr::NewInternalServerError("Fusion 服务未注入（marketplace 无法安装 fusion_project）"));
  const std::string prefix = "fusion_project 商品 payload 非法: ";
  VT_TRY(auto pj, part(content, "fusion_project", prefix));
  if (!pj) return Fail(invalid("fusion_project 商品 payload 缺少项目"));
  // Removed before parsing, so ParseProjectInput never sees the payload's setting, whether true or
  // false.
  pj->erase("enabled");
  auto in = fusion::ParseProjectInput(*pj);
  if (!in) return Fail(readFailure(prefix, in.error()));
  // Checked on the parsed name, since that is the one CreateProject receives. Creating the project
  // is a single call and the last step, so nothing needs undoing when it fails.
  if (nameExists<fusion::FusionProject>(c, d_.DB, in->name)) in->name += importSuffix();
  VT_TRY(auto p, d_.Fusion->CreateProject(c, *in));
  return "fusion:" + p.Name;
}

}  // namespace vantri::caldrin::marketplace
