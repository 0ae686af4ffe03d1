// Publishing, listing, changing and deleting items; the export of each kind.
#include <algorithm>
#include <stdexcept>

#include "platform/db/columns.h"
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

// Matched exactly, so "App" is refused. Publish tests a kind against this list before it reads
// anything, which is what lets the end of exportPayload take whatever is left as fusion_project. A
// new kind needs its entry here and its own branch above that end.
constexpr std::string_view kKinds[] = {"object", "metric", "dashboard", "app", "notebook", "fusion_project"};
// The message in statusRefused spells out the same three words, so the two change together.
constexpr std::string_view kStatuses[] = {"draft", "published", "unlisted"};

bool validStatus(std::string_view s) { return std::find(std::begin(kStatuses), std::end(kStatuses), s) != std::end(kStatuses); }
std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }
Error internal(std::string detail, const Error& cause) { return ierr::NewInternalServerError(std::move(detail), {cause}); }
Error internal(std::string detail) { return ierr::NewInternalServerError(std::move(detail)); }
Error notFound(std::string detail) { return ierr::New(ierr::ErrNotFound, std::move(detail)); }
Error statusRefused(const std::string& s) {
  return ierr::New(ierr::ErrValidation, "非法 status " + text::Quote(s) + "，允许 draft/published/unlisted");
}

// A numeric source id: trimmed, unsigned decimal, above 0.
std::optional<uint64_t> numericID(const std::string& id) {
  // " 12" gives 12; "abc" and "0" give nullopt, which the callers turn into an invalid-request
  // error.
  auto n = text::ParseUint(text::TrimSpace(id));
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// Wraps exported content as {"format": ..., "content": ...}. For an object the content is one YAML
// string, for the other kinds a JSON object. An exception thrown while writing the text becomes an
// internal error, so Publish returns a failure instead of throwing.
Result<std::string> envelopeText(const char* format, Json content) {
  try {
    return json::Write(Json{{"format", format}, {"content", std::move(content)}});
  } catch (const std::exception& e) {
    return Fail(internal("组包商品 payload 失败", NewError(e.what())));
  }
}

// ToJson is called unqualified, so argument-dependent lookup finds the one in the record's own
// namespace and a single template serves pages, cells, measures and filters. An empty vector gives
// [], not null, so callers that want the key left out test for emptiness first.
template <class T>
Json list(const std::vector<T>& recs) {
  Json out = Json::array();
  for (const auto& r : recs) out.push_back(ToJson(r));
  return out;
}

// The name of the entity's measure with that id; empty for 0 or none.
std::string measureNameByID(const std::vector<metric::MetricMeasure>& measures, uint64_t id) {
  // Ids that are 0 or unknown give the same empty name, and metricContent then leaves the key out.
  if (id == 0) return "";
  for (const auto& m : measures)
    if (m.ID == id) return m.Name;
  return "";
}

// The stored filter list as filters; none when empty or unreadable.
Json decodeFilters(const std::string& stored) {
  auto j = json::ParseExact(stored, true);
  if (!j || !j->is_array() || j->empty()) return nullptr;
  // The stored text passes through the typed filters and back, so the payload holds the form
  // ToJson writes. A null result tells metricContent to omit "filters".
  auto filters = semantic::FiltersFromJson(*j);
  if (!filters) return nullptr;
  return list(*filters);
}

// The entity with its dimensions and measures, and the definition with its
// measures named.
Json metricContent(const metric::MetricDefinition& def, const metric::MetricEntityDetail& d,
                   const std::string& type_name) {
  Json content = {{"entity", metric::ToJson(d.Entity)}};
  if (!type_name.empty()) content["object_type_name"] = type_name;
  if (!d.Dimensions.empty()) content["dimensions"] = list(d.Dimensions);
  if (!d.Measures.empty()) content["measures"] = list(d.Measures);
  // The definition is rebuilt field by field instead of with metric::ToJson, so that the ids of
  // the publisher's records stay out of it.
  Json m = {{"name", def.Name}, {"display_name", def.DisplayName}, {"description", def.Description},
            {"metric_type", def.MetricType}};
  // Measures are referred to by name because an installed copy has measures with ids of its own.
  // If MeasureID is 7 and the entity's measure 7 is called "aov", the payload says "measure":
  // "aov".
  for (auto [key, id] : {std::pair{"measure", def.MeasureID}, std::pair{"numerator_measure", def.NumeratorMeasureID},
                         std::pair{"denominator_measure", def.DenominatorMeasureID}})
    if (std::string name = measureNameByID(d.Measures, id); !name.empty()) m[key] = name;
  if (!def.TimeWindow.empty()) m["time_window"] = def.TimeWindow;
  if (!def.TimeGranularity.empty()) m["time_granularity"] = def.TimeGranularity;
  if (auto dims = metric::decodeDimensionNames(def.Dimensions); !dims.empty()) m["dimensions"] = dims;
  if (Json filters = decodeFilters(def.Filters); !filters.is_null()) m["filters"] = std::move(filters);
  m["synonyms"] = def.Synonyms;
  m["owner"] = def.Owner;
  m["status"] = def.Status;
  content["metric"] = std::move(m);
  return content;
}

// A publication's payload, status and next version, and the descriptive
// columns it names, without touching the others or what others count
// meanwhile (downloads, versions raised by a concurrent publication).
Status writePublication(const ctx::Context& c, const db::Database& db, const std::string& id,
                        const db::ColumnValues& named, const std::string& status, const std::string& payload) {
  std::string sql = "UPDATE cm_items SET ";
  db::Args args;
  // Column names go into the SQL text itself while values are bound, so the names must be literals
  // from the code, as they are in Publish. With just a name given, the statement reads "SET name =
  // ?, status = ?, updated_at = ?, payload = ?, version = version + 1 WHERE id = ?".
  for (const auto& [column, value] : named) {
    sql += column + " = ?, ";
    args.push_back(value);
  }
  // The database does the counting: two publications that both read version 3 end at 5, where
  // writing back a computed number would leave 4.
  sql += "status = ?, updated_at = ?, payload = ?, version = version + 1 WHERE id = ?";
  // Follows the order of the placeholders above, with the id last for the WHERE clause.
  args.insert(args.end(), {status, text::Now(), payload, id});
  // An item deleted meanwhile matches no row and still counts as success here; Publish notices it
  // when it reads the item back.
  VT_CHECK(db.Exec(c, sql, args));
  return {};
}

}  // namespace

// The database is the one dependency demanded at construction. The service behind a kind may be
// absent and is checked when that kind is exported.
Service::Service(Deps deps) : d_(std::move(deps)) {
  if (!d_.DB) throw std::invalid_argument("marketplace: db 必填");
}

// Passes the item's publisher first, then whoever the IsAdmin callback accepts. An empty user id
// does not count as a match, so a caller without a name does not own an item whose CreatedBy is
// empty. With no callback set, the publisher alone passes.
Status Service::RequireOwner(const ctx::Context& c, const MarketplaceItem& item) const {
  const std::string user = c.StringValue(ctx::kUserID);
  if (!user.empty() && user == item.CreatedBy) return {};
  if (d_.IsAdmin && d_.IsAdmin(c)) return {};
  return Fail(ierr::New(ierr::ErrAuthorization, "需要 admin 权限"));
}

// Reads the source and returns its payload text with the name an item takes when the publisher
// gives none. It expects a kind from kKinds, since the code after the last test handles anything
// else as fusion_project. A missing service is an internal error, a malformed numeric id an
// invalid request.
Result<Service::exported> Service::exportPayload(const ctx::Context& c, const std::string& kind,
                                                 const std::string& source_id) {
  if (kind == "object") {
    auto id = numericID(source_id);
    if (!id) return Fail(ierr::NewInvalidRequestError("object source_id 须为对象类型数字 id"));
    if (!d_.Ontology) return Fail(internal("本体服务未注入（marketplace 无法导出 object）"));
    VT_TRY(std::string yaml, ontology::ExportObject(c, *d_.Ontology, *id));
    std::string name = source_id;
    // The name is a convenience: when this lookup fails, the source id stands in and the
    // publication goes on.
    if (auto t = d_.Ontology->GetObjectType(c, *id); t && t->object_type) name = t->object_type->Name;
    VT_TRY(std::string payload, envelopeText("yaml", Json(yaml)));
    return exported{payload, name};
  }
  if (kind == "metric") {
    if (!d_.Metric) return Fail(internal("指标服务未注入（marketplace 无法导出 metric）"));
    // A metric's source id is its name, not a number.
    VT_TRY(auto def, d_.Metric->GetMetricByName(c, trimmed(source_id)));
    if (!def) return Fail(notFound("指标 " + text::Quote(source_id) + " 不存在"));
    auto detail = d_.Metric->GetEntity(c, def->EntityID);
    if (!detail) {
      // Reworded to name both the metric and the entity it points to; other errors pass through
      // unchanged.
      auto q = ierr::AsQuendel(detail.error());
      if (q && q->Code == "NOT_FOUND")
        return Fail(notFound("指标 " + text::Quote(source_id) + " 的实体 " + std::to_string(def->EntityID) + " 不存在"));
      return Fail(detail.error());
    }
    std::string type_name;
    // Optional in the payload: without the ontology service, or when the lookup fails, the name
    // stays empty and metricContent drops the key.
    if (const uint64_t type_id = detail->Entity.ObjectTypeID; type_id != 0 && d_.Ontology)
      if (auto t = d_.Ontology->GetObjectType(c, type_id); t && t->object_type) type_name = t->object_type->Name;
    VT_TRY(std::string payload, envelopeText("json", metricContent(*def, *detail, type_name)));
    return exported{payload, def->Name};
  }
  if (kind == "dashboard") {
    if (!d_.Dashboard) return Fail(internal("仪表盘服务未注入（marketplace 无法导出 dashboard）"));
    auto id = numericID(source_id);
    if (!id) return Fail(ierr::NewInvalidRequestError("dashboard source_id 须为仪表盘数字 id"));
    auto detail = d_.Dashboard->GetDashboard(c, *id);
    if (!detail) {
      // A missing dashboard gets a message with the id as parsed; other errors keep their own code
      // and text.
      auto q = ierr::AsQuendel(detail.error());
      if (q && q->Code == "NOT_FOUND") return Fail(notFound("仪表盘 " + std::to_string(*id) + " 不存在"));
      return Fail(detail.error());
    }
    VT_TRY(std::string payload, envelopeText("json", ToJson(*detail)));
    return exported{payload, detail->Dashboard.Name};
  }
  if (kind == "app") {
    if (!d_.Apps) return Fail(internal("应用服务未注入（marketplace 无法导出 app）"));
    auto id = numericID(source_id);
    if (!id) return Fail(ierr::NewInvalidRequestError("app source_id 须为应用数字 id"));
    VT_TRY(auto app, d_.Apps->GetApplication(c, *id));
    VT_TRY(auto pages, d_.Apps->ListPages(c, *id));
    Json page_list = Json::array();
    for (const auto& p : pages) {
      // One query per page. Components are nested under their page, so position in the payload
      // ties them together and a reader need not match page ids. An error on one page ends the
      // whole export rather than giving a partial application.
      VT_TRY(auto comps, d_.Apps->ListComponents(c, p.ID));
      Json entry = {{"page", apps::ToJson(p)}};
      if (!comps.empty()) entry["components"] = list(comps);
      page_list.push_back(std::move(entry));
    }
    Json content = {{"application", apps::ToJson(app)}};
    if (!page_list.empty()) content["pages"] = std::move(page_list);
    VT_TRY(std::string payload, envelopeText("json", std::move(content)));
    return exported{payload, app.Name};
  }
  if (kind == "notebook") {
    if (!d_.Notebook) return Fail(internal("Notebook 服务未注入（marketplace 无法导出 notebook）"));
    auto nb = d_.Notebook->GetNotebook(c, trimmed(source_id));
    if (!nb) {
      auto q = ierr::AsQuendel(nb.error());
      if (q && q->Code == "NOT_FOUND") return Fail(notFound("notebook " + text::Quote(source_id) + " 不存在"));
      return Fail(nb.error());
    }
    // Uses the id of the notebook found, not the source_id given, which may carry spaces.
    VT_TRY(auto cells, d_.Notebook->ListCells(c, nb->ID));
    Json content = {{"notebook", notebook::ToJson(*nb)}};
    if (!cells.empty()) content["cells"] = list(cells);
    VT_TRY(std::string payload, envelopeText("json", std::move(content)));
    return exported{payload, nb->Name};
  }
  // fusion_project
  if (!d_.Fusion) return Fail(internal("Fusion 服务未注入（marketplace 无法导出 fusion_project）"));
  auto p = d_.Fusion->GetProject(c, trimmed(source_id));
  if (!p) {
    auto q = ierr::AsQuendel(p.error());
    if (q && q->Code == "NOT_FOUND") return Fail(notFound("fusion 项目 " + text::Quote(source_id) + " 不存在"));
    return Fail(p.error());
  }
  VT_TRY(std::string payload, envelopeText("json", Json{{"fusion_project", fusion::ToJson(*p)}}));
  return exported{payload, p->Name};
}

// Keeps two outcomes apart: a failed query is an error, while an unknown rid is an empty optional,
// which Publish takes as a first publication.
Result<std::optional<MarketplaceItem>> Service::getByRID(const ctx::Context& c, const std::string& rid) {
  auto item = db::First<MarketplaceItem>(c, d_.DB, "rid = ?", {rid});
  if (!item) return Fail(internal("查询商品失败", item.error()));
  return std::move(*item);
}

// Creates the item for a source or, when its rid is already stored, publishes it again. The write
// comes after every check, so a refused call changes nothing. The order shows in the errors: kind,
// ownership, right to read, export, then status, so a missing source with a bad status is reported
// as missing.
Result<MarketplaceItem> Service::Publish(const ctx::Context& c, const std::string& source_type,
                                         const std::string& source_id, const PublishMeta& meta) {
  if (std::find(std::begin(kKinds), std::end(kKinds), source_type) == std::end(kKinds))
    return Fail(ierr::New(ierr::ErrValidation, "非法 source_type " + text::Quote(source_type)));
  // Type "app" with id "7" gives "marketplace:app:7", the key under which a later publication
  // finds this item.
  const std::string rid = "marketplace:" + source_type + ":" + source_id;
  VT_TRY(auto existing, getByRID(c, rid));
  // Publishing an existing item again is its publisher's (or an
  // administrator's); the source is read by the caller's own right.
  if (existing) VT_CHECK(RequireOwner(c, *existing));
  // Asked before the export, so that a caller refused here does not reach the source at all.
  if (d_.CanRead) VT_CHECK(d_.CanRead(c, source_type, source_id));
  VT_TRY(exported out, exportPayload(c, source_type, source_id));
  // The given name wins, then the source's own, then "type:id".
  std::string name = trimmed(meta.Name.value_or(""));
  if (name.empty()) name = out.default_name;
  if (name.empty()) name = source_type + ":" + source_id;
  // Unlike the descriptive fields, status is written on every publication: one that leaves it out
  // sets a draft item to published.
  std::string status = trimmed(meta.Status);
  if (status.empty()) status = "published";
  if (!validStatus(status)) return Fail(statusRefused(status));
  const std::string tags = SetTags(meta.Tags.value_or(std::vector<std::string>{}));

  if (existing) {
    // What the publication names; the rest stays as stored, also when it
    // changed since the read above.
    db::ColumnValues named;
    // Tests that the field was given, not that it has text. A blank name given here therefore
    // stores the source's name, while an absent one keeps the stored name.
    if (meta.Name) named.emplace_back("name", name);
    if (meta.Description) named.emplace_back("description", *meta.Description);
    if (meta.Author) named.emplace_back("author", *meta.Author);
    if (meta.Tags) named.emplace_back("tags", tags);
    if (auto st = writePublication(c, d_.DB, existing->ID, named, status, out.payload); !st)
      return Fail(internal("更新商品失败", st.error()));
    // The version was raised inside the database, perhaps by others too, so the result has to be
    // read back rather than computed from the earlier read.
    VT_TRY(auto stored, getByRID(c, rid));
    if (!stored) return Fail(notFound("商品 " + existing->ID + " 不存在"));
    d_.Logger.Info("marketplace 商品重新发布", {{"rid", rid}, {"version", std::to_string(stored->Version)}});
    return std::move(*stored);
  }
  // CreatedBy is what RequireOwner compares later. Publishing again does not write it, so an
  // administrator who republishes does not take the item over.
  MarketplaceItem item{.ID = util::NewUUID(),
                       .RID = rid,
                       .Name = name,
                       .Description = meta.Description.value_or(""),
                       .ItemType = source_type,
                       .Payload = out.payload,
                       .Version = 1,
                       .Author = meta.Author.value_or(""),
                       .Tags = tags,
                       .Status = status,
                       .Downloads = 0,
                       .CreatedBy = c.StringValue(ctx::kUserID)};
  if (auto st = db::Insert(c, d_.DB, item); !st) return Fail(internal("创建商品失败", st.error()));
  d_.Logger.Info("marketplace 商品发布", {{"rid", rid}, {"version", "1"}});
  return item;
}

// An unknown id is an empty optional, not an error; Update and Delete turn it into not found.
Result<std::optional<MarketplaceItem>> Service::Get(const ctx::Context& c, const std::string& id) {
  auto item = db::First<MarketplaceItem>(c, d_.DB, "id = ?", {id});
  if (!item) return Fail(internal("查询商品失败", item.error()));
  return std::move(*item);
}

// Type, status and text narrow the rows in SQL; tags are compared afterwards in memory, because
// the column holds a whole encoded list. The newest change comes first, and the tag filter keeps
// that order.
Result<std::vector<MarketplaceItem>> Service::List(const ctx::Context& c, const ListQuery& q) {
  std::vector<std::string> conds;
  db::Args args;
  if (!q.ItemType.empty()) {
    conds.push_back("item_type = ?");
    args.emplace_back(q.ItemType);
  }
  if (!q.Status.empty()) {
    conds.push_back("status = ?");
    args.emplace_back(q.Status);
  }
  if (!q.Q.empty()) {
    // The text is bound twice, once per placeholder. Its % and _ keep their LIKE meaning, so "o_s"
    // finds "ops".
    conds.push_back("(name LIKE ? OR description LIKE ?)");
    args.emplace_back("%" + q.Q + "%");
    args.emplace_back("%" + q.Q + "%");
  }
  auto rows = db::Find<MarketplaceItem>(c, d_.DB, text::Join(conds, " AND "), args, {.order_by = "updated_at DESC"});
  if (!rows) return Fail(internal("查询商品列表失败", rows.error()));
  if (q.Tags.empty()) return std::move(*rows);
  // An item needs one of the wanted tags, compared exactly: "kpi, ops" finds items with either. A
  // filter of "," holds no tag and so matches nothing, whereas an empty filter returned above
  // without filtering.
  const auto wanted = splitTags(q.Tags);
  std::vector<MarketplaceItem> out;
  for (auto& item : *rows) {
    const auto tags = TagList(item.Tags);
    if (std::any_of(tags.begin(), tags.end(),
                    [&](const std::string& t) { return std::find(wanted.begin(), wanted.end(), t) != wanted.end(); }))
      out.push_back(std::move(item));
  }
  return out;
}

// Changes the fields present in the request and returns the item as stored afterwards. A request
// that names nothing writes nothing and still returns the stored item.
Result<MarketplaceItem> Service::Update(const ctx::Context& c, const std::string& id, const UpdateItemRequest& req) {
  VT_TRY(auto found, Get(c, id));
  if (!found) return Fail(notFound("商品 " + id + " 不存在"));
  MarketplaceItem item = std::move(*found);
  VT_CHECK(RequireOwner(c, item));
  std::vector<std::string> columns;
  // A blank name is passed over, as an item must keep one. Description, tags and author may be
  // emptied.
  if (req.Name)
    if (std::string n = trimmed(*req.Name); !n.empty()) item.Name = n, columns.push_back("name");
  if (req.Description) item.Description = *req.Description, columns.push_back("description");
  if (req.Tags) item.Tags = SetTags(*req.Tags), columns.push_back("tags");
  if (req.Author) item.Author = *req.Author, columns.push_back("author");
  if (req.Status) {
    // Compared as given, without the trimming Publish does. The refusal comes before the write, so
    // the other fields of the same request are not stored either.
    if (!validStatus(*req.Status)) return Fail(statusRefused(*req.Status));
    item.Status = *req.Status, columns.push_back("status");
  }
  // Only what the request names: another change meanwhile stays.
  if (!columns.empty()) {
    // The columns list limits what is written. The remaining fields of item, such as downloads and
    // version, are values from the earlier read; adding them to the list would undo installs and
    // publications made since.
    auto n = db::UpdateFields(c, d_.DB, item, columns);
    if (!n) return Fail(internal("更新商品失败", n.error()));
    if (*n == 0) return Fail(notFound("商品 " + id + " 不存在"));
  }
  VT_TRY(auto stored, Get(c, id));
  if (!stored) return Fail(notFound("商品 " + id + " 不存在"));
  return std::move(*stored);
}

// The item is read first because ownership can't be decided without it.
Status Service::Delete(const ctx::Context& c, const std::string& id) {
  VT_TRY(auto found, Get(c, id));
  if (!found) return Fail(notFound("商品 " + id + " 不存在"));
  VT_CHECK(RequireOwner(c, *found));
  auto n = db::Delete<MarketplaceItem>(c, d_.DB, "id = ?", {id});
  if (!n) return Fail(internal("删除商品失败", n.error()));
  // Someone else's deletion came between the read and this one.
  if (*n == 0) return Fail(notFound("商品 " + id + " 不存在"));
  return {};
}

}  // namespace vantri::caldrin::marketplace
