/*
 * Keeps views and their links in the database and answers linked queries by running a view's
 * stored filter over in-memory records. A write to an existing view goes through loadToChange,
 * which finds the row and asks may_change before anything is touched; the filter methods announce
 * only after their write has succeeded. A query travels from the store or the entity reader
 * through the caller's ReadFilter, is flattened to records, and keep() picks the matching items.
 * The service caches nothing between calls: the shared state is the database, and ApplyFilter is
 * written for concurrent callers on that basis.
 */
#include "products/brennic/views/service.h"

#include <set>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/brennic/envelope/envelope.h"

namespace vantri::brennic::views {

namespace {

using selection::SelectionExpr;

// QueryLinked puts this in place of a limit of 0; a negative limit is refused, not defaulted.
constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 1000;
// Both the page size of one entity read and the most entities a linked query considers. The view's
// filter runs on these only, so the result limit is applied after the scan, not in place of it.
constexpr int64_t kEntityScan = 10000;
// Each apply can add expressions until the filter is cleared; a stored
// filter (and every announcement of it) stays within one request body.
constexpr size_t kMaxFilterBytes = 1 << 20;

Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }

// Used by the check before a write and by the duplicate-key error of the write itself, so the
// caller gets the same answer whichever of the two notices the clash.
Error duplicateName(const std::string& name) {
  return ierr::New(ierr::ErrDuplicateEntry, "视图会话 " + text::Quote(name) + " 已存在");
}

Error viewTypeError(const std::string& t) {
  return validation("不支持的 view_type " + text::Quote(t) + "（合法值：graph/map/timeline/list/entity）");
}

// Reads the filters column back. An empty column is a view without a filter and gives no
// expressions. Text that is not JSON, or JSON that is not a list of expressions, is an internal
// error, since the caller did not send it in this request.
Result<std::vector<SelectionExpr>> parseExprs(const JSON& stored) {
  if (stored.Empty()) return std::vector<SelectionExpr>{};
  auto fail = [](const Error& err) {
    return ierr::NewInternalServerError("视图会话 filters 解析失败: " + ErrorText(err), {err});
  };
  auto doc = stored.Parse();
  if (!doc) return Fail(fail(doc.error()));
  auto exprs = selection::SelectionExprsFromJson(*doc);
  if (!exprs) return Fail(fail(exprs.error()));
  return exprs;
}

// The reverse of parseExprs. No expressions become the empty JSON and not "[]", the same form
// ClearFilter writes, so one state of the column means "no filter".
JSON exprsJSON(const std::vector<SelectionExpr>& exprs) {
  if (exprs.empty()) return {};
  Json list = Json::array();
  for (const auto& e : exprs) list.push_back(selection::ToJson(e));
  return ToJSON(list);
}

// The items whose records (same order) pass every expression, at most limit.
template <class Item>
Result<std::vector<Item>> keep(std::vector<Item> items, const std::vector<Json>& records,
                               const std::vector<SelectionExpr>& exprs, int64_t limit) {
  // FilterMapList hands back pointers into records, so records must stay alive and unmoved until
  // the loop below ends.
  VT_TRY(auto kept, selection::FilterMapList(records, exprs));
  std::vector<Item> out;
  for (const Json* r : kept) {
    // Tested before the push, so out never holds more than limit items.
    if (static_cast<int64_t>(out.size()) >= limit) break;
    // The distance from the start of records is the index of the item: a pointer to records[2]
    // picks items[2]. This holds only while both lists have the same length and order.
    out.push_back(std::move(items[static_cast<size_t>(r - records.data())]));
  }
  return out;
}

class viewService final : public ViewService {
 public:
  viewService(db::Database db, std::shared_ptr<graph::GraphStore> store, std::shared_ptr<EntityReader> entities,
              std::shared_ptr<eventbus::EventPublisher> publisher, Options options)
      : db_(std::move(db)),
        store_(std::move(store)),
        entities_(std::move(entities)),
        publisher_(std::move(publisher)),
        opt_(std::move(options)) {}

  // The expressions are checked before the view is loaded, so an invalid one is reported even for
  // an id that does not exist. Returns the merged filter, and a TargetCount of 0 when publish is
  // off.
  Result<ViewState> ApplyFilter(const ctx::Context& c, uint64_t id, const std::vector<SelectionExpr>& exprs,
                                const std::string& source, bool publish) override {
    if (auto st = selection::ValidateSelectionExprs(exprs); !st)
      return Fail(ierr::New(selection::ErrSelectionInvalid, ErrorText(st.error()), st.error()));
    // The merge is written only over the filters it was made from; another
    // apply or a clear in between makes it start again from the new ones.
    ViewSession v;
    std::vector<SelectionExpr> merged;
    for (bool written = false; !written;) {
      // Loaded anew in each round: this brings the filters the other writer left, asks may_change
      // again, and ends the loop with a not-found error if the view was deleted meanwhile.
      VT_TRY(const auto read, loadToChange(c, id));
      VT_TRY(auto stored, parseExprs(read.Filters));
      merged = mergeExprs(stored, exprs);
      v = read;
      v.Filters = exprsJSON(merged);
      // Measures the serialized merge in bytes, stored expressions included, so a small request
      // can be refused when the stored filter is already large. Nothing has been written at this
      // point.
      if (v.Filters.String().size() > kMaxFilterBytes)
        return Fail(validation("视图会话 filters 超出 1 MiB 上限，请先清除筛选"));
      // Holds a value only when the condition below has a placeholder. SQL needs IS NULL for an
      // empty column, because "filters = ?" never matches NULL.
      db::Args was;
      if (!read.Filters.Empty()) was.emplace_back(read.Filters.ToColumnValue());
      // Example: two callers both read [A]. The first stores [A,B]; the second's condition still
      // asks for [A], matches no row and gives n = 0. It then reads [A,B], adds its own C and
      // stores [A,B,C], so neither addition is lost.
      VT_TRY(auto n, db::UpdateChanged(c, db_, read, v, read.Filters.Empty() ? "filters IS NULL" : "filters = ?", was));
      written = n > 0;
    }
    // Comes after the loop, so targets hear only of a filter that has been stored, and once,
    // however many rounds the write took.
    const int64_t targets = publish ? broadcastToTargets(c, id, source, merged) : 0;
    return ViewState{.SessionID = id, .ViewType = v.ViewType, .Filters = std::move(merged), .TargetCount = targets};
  }

  // Unlike ApplyFilter, this puts no condition on the old filters: a clear does not depend on what
  // was there, so one write is enough.
  Result<ViewState> ClearFilter(const ctx::Context& c, uint64_t id, bool publish) override {
    VT_TRY(const auto read, loadToChange(c, id));
    ViewSession v = read;
    v.Filters = {};
    VT_TRY(auto n, db::UpdateChanged(c, db_, read, v));
    // The row was there when it was loaded; an update that reaches no row is answered as a missing
    // view.
    if (n == 0) return Fail(notFoundSessionErr(id));
    // A clear has no source argument, so it is announced under the fixed source "global" with an
    // empty expression list.
    const int64_t targets = publish ? broadcastToTargets(c, id, "global", {}) : 0;
    return ViewState{.SessionID = id, .ViewType = v.ViewType, .TargetCount = targets};
  }

  Result<uint64_t> CreateLink(const ctx::Context& c, const CreateLinkRequest& req) override {
    if (req.SourceSessionID == 0 || req.TargetSessionID == 0)
      return Fail(validation("source_session_id / target_session_id 不能为空"));
    if (req.SourceSessionID == req.TargetSessionID) return Fail(validation("source 与 target 不能为同一会话"));
    // Loaded only to prove that both ends exist; a missing one gives its own not-found error
    // naming the id. The source is checked first.
    VT_CHECK(load(c, req.SourceSessionID));
    VT_CHECK(load(c, req.TargetSessionID));
    std::string type(text::TrimUnicodeSpace(req.LinkType));
    // Runs after trimming, so a link type of blanks counts as not given and becomes the cross
    // filter.
    if (type.empty()) type = kLinkCrossFilter;
    if (type != kLinkCrossFilter)
      return Fail(validation("不支持的 link_type " + text::Quote(type) + "（合法值：cross_filter）"));
    const Error duplicate = ierr::New(ierr::ErrDuplicateEntry, "该会话间联动关系已存在");
    // The direction is part of the key: a link from 1 to 2 does not stand in the way of one from 2
    // to 1.
    VT_TRY(auto n, db::Count<ViewLink>(c, db_, "source_session_id = ? AND target_session_id = ? AND link_type = ?",
                                       {req.SourceSessionID, req.TargetSessionID, type}));
    if (n > 0) return Fail(duplicate);
    ViewLink link{.SourceSessionID = req.SourceSessionID,
                  .TargetSessionID = req.TargetSessionID,
                  .LinkType = type,
                  .Enabled = req.Enabled.value_or(true),
                  .CreatedBy = req.CreatedBy};
    // Another request may insert the same link after the count above. If the database then reports
    // a duplicate key, the caller gets the same conflict error as from the count.
    if (auto st = db::Insert(c, db_, link); !st)
      return Fail(repository::IsDuplicateKey(st.error()) ? duplicate : st.error());
    return link.ID;
  }

  // The name is trimmed first, and the length check, the uniqueness check and the stored value all
  // use the trimmed form; otherwise "a" and "a " could both be stored.
  Result<uint64_t> CreateSession(const ctx::Context& c, const CreateSessionRequest& req) override {
    const std::string name(text::TrimUnicodeSpace(req.Name));
    if (name.empty()) return Fail(validation("视图会话 name 不能为空"));
    VT_CHECK(envelope::checkColumnLength<ViewSession>("视图会话", "name", name));
    if (!IsValidViewType(req.ViewType)) return Fail(viewTypeError(req.ViewType));
    VT_TRY(auto n, db::Count<ViewSession>(c, db_, "name = ?", {name}));
    if (n > 0) return Fail(duplicateName(name));
    ViewSession v{.Name = name, .Description = req.Description, .ViewType = req.ViewType, .CreatedBy = req.CreatedBy};
    // A JSON null is treated like an absent config, so Config keeps its empty default.
    if (req.Config && !req.Config->is_null()) v.Config = ToJSON(*req.Config);
    if (auto st = db::Insert(c, db_, v); !st)
      return Fail(repository::IsDuplicateKey(st.error()) ? duplicateName(name) : st.error());
    return v.ID;
  }

  Status DeleteLink(const ctx::Context& c, uint64_t id) override {
    VT_TRY(auto link, db::First<ViewLink>(c, db_, "id = ?", {id}));
    if (!link) return Fail(notFoundLinkErr(id));
    // The creator of the link decides here, not the creators of the two views it joins.
    VT_CHECK(mayChange(c, link->CreatedBy));
    VT_CHECK(db::Delete<ViewLink>(c, db_, "id = ?", {id}));
    return {};
  }

  Status DeleteSession(const ctx::Context& c, uint64_t id) override {
    VT_CHECK(loadToChange(c, id));
    return db_.Transaction(c, [&](db::Tx& tx) -> Status {
      // Takes both directions, so no link is left pointing at a view that is gone. If either
      // delete fails, the transaction returns the error and the links stay too.
      VT_CHECK(db::Delete<ViewLink>(c, tx, "source_session_id = ? OR target_session_id = ?", {id, id}));
      VT_CHECK(db::Delete<ViewSession>(c, tx, "id = ?", {id}));
      return {};
    });
  }

  Result<ViewSession> GetSession(const ctx::Context& c, uint64_t id) override { return load(c, id); }

  Result<ViewState> GetViewState(const ctx::Context& c, uint64_t id) override {
    VT_TRY(auto v, load(c, id));
    VT_TRY(auto exprs, parseExprs(v.Filters));
    // Counts the links an announcement would go to now, with the same condition as
    // broadcastToTargets; nothing is published.
    VT_TRY(auto n, db::Count<ViewLink>(c, db_, activeLinks(), {id, std::string(kLinkCrossFilter), true}));
    return ViewState{.SessionID = id, .ViewType = v.ViewType, .Filters = std::move(exprs), .TargetCount = n};
  }

  Result<std::vector<ViewLink>> ListLinks(const ctx::Context& c) override {
    return db::Find<ViewLink>(c, db_, "", {}, {.order_by = "id"});
  }

  Result<std::vector<ViewSession>> ListSessions(const ctx::Context& c) override {
    return db::Find<ViewSession>(c, db_, "", {}, {.order_by = "id"});
  }

  Result<LinkedResult> QueryLinked(const ctx::Context& c, uint64_t id, const std::string& target_type, int64_t limit,
                                   const ReadFilter& filter) override {
    if (!IsValidTargetType(target_type))
      return Fail(validation("不支持的 target_type " + text::Quote(target_type) +
                             "（合法值：graph/entity/list/timeline/map）"));
    // Target type and limit are checked before the database is read, so a bad request gets its
    // validation error even for a missing view.
    if (limit < 0 || limit > kMaxLimit) return Fail(ErrViewLimitExceeded);
    if (limit == 0) limit = kDefaultLimit;
    VT_TRY(auto v, load(c, id));
    // The view contributes only its filter. Its own view type plays no part: a graph view can be
    // queried for entities.
    VT_TRY(auto exprs, parseExprs(v.Filters));
    if (target_type == "graph") return queryGraph(c, exprs, limit, filter);
    if (target_type == "entity") return queryEntity(c, exprs, limit, filter);
    return queryGeneric(c, exprs, limit, target_type, filter);
  }

  Status UpdateSession(const ctx::Context& c, uint64_t id, const UpdateSessionRequest& req) override {
    VT_TRY(const auto read, loadToChange(c, id));
    // Changes go into a copy; the untouched read is what UpdateChanged compares against.
    ViewSession v = read;
    // An empty string means "leave as it is" for name, description and view type, so a request
    // with only a config changes only the config.
    if (!req.Name.empty()) {
      const std::string name(text::TrimUnicodeSpace(req.Name));
      VT_CHECK(envelope::checkColumnLength<ViewSession>("视图会话", "name", name));
      if (name != v.Name) {
        // Leaves the view's own row out of the count, so only other views can hold the name.
        VT_TRY(auto n, db::Count<ViewSession>(c, db_, "name = ? AND id <> ?", {name, id}));
        if (n > 0) return Fail(duplicateName(name));
        v.Name = name;
      }
    }
    if (!req.Description.empty()) v.Description = req.Description;
    if (!req.ViewType.empty()) {
      if (!IsValidViewType(req.ViewType)) return Fail(viewTypeError(req.ViewType));
      v.ViewType = req.ViewType;
    }
    if (req.Config && !req.Config->is_null()) v.Config = ToJSON(*req.Config);
    auto n = db::UpdateChanged(c, db_, read, v);
    // A name taken by another request after the count shows up here as a duplicate key and is
    // reported like the earlier check.
    if (!n) return Fail(repository::IsDuplicateKey(n.error()) ? duplicateName(v.Name) : n.error());
    if (*n == 0) return Fail(notFoundSessionErr(id));
    return {};
  }

 private:
  // One condition for counting and for announcing, so TargetCount means the same in both. Callers
  // must bind the view id, the link type and true, in that order.
  static const char* activeLinks() { return "source_session_id = ? AND link_type = ? AND enabled = ?"; }

  Result<ViewSession> load(const ctx::Context& c, uint64_t id) {
    VT_TRY(auto v, db::First<ViewSession>(c, db_, "id = ?", {id}));
    if (!v) return Fail(notFoundSessionErr(id));
    return std::move(*v);
  }

  // Without a may_change option everyone passes. The owner is the created_by value of the stored
  // row, not something from the request.
  Status mayChange(const ctx::Context& c, const std::string& owner) const {
    if (opt_.may_change && !opt_.may_change(c, owner))
      return Fail(ierr::New(ierr::ErrAuthorization, "仅创建者或管理员可修改或删除"));
    return {};
  }

  // The view when the caller may change it.
  Result<ViewSession> loadToChange(const ctx::Context& c, uint64_t id) {
    VT_TRY(auto v, load(c, id));
    VT_CHECK(mayChange(c, v.CreatedBy));
    return v;
  }

  int64_t broadcastToTargets(const ctx::Context& c, uint64_t id, const std::string& source,
                             const std::vector<SelectionExpr>& exprs) {
    auto links = db::Find<ViewLink>(c, db_, activeLinks(), {id, std::string(kLinkCrossFilter), true});
    // The filter is already stored by now, so a failed link query is logged and counted as 0
    // targets instead of failing the whole call.
    if (!links) {
      opt_.logger.Warn(c, "Brennic 多视图联动查询失败（本轮广播跳过）",
                       {{"session_id", id}, {"error", ErrorText(links.error())}});
      return 0;
    }
    for (const auto& l : *links) publishCrossFilter(c, id, l.TargetSessionID, source, exprs);
    // The number of active links, whatever became of each publish; without a publisher it is still
    // that number.
    return static_cast<int64_t>(links->size());
  }

  void publishCrossFilter(const ctx::Context& c, uint64_t source_id, uint64_t target_id, const std::string& source,
                          const std::vector<SelectionExpr>& exprs) {
    if (!publisher_) return;
    Json list = Json::array();
    for (const auto& e : exprs) list.push_back(selection::ToJson(e));
    (void)publisher_->Publish(c, {.Topic = std::string(eventbus::kTopicCrossFilter),
                                  .Type = "cross_filter",
                                  .Payload = Json{{"source", source_id}, {"target", target_id}, {"exprs", std::move(list)}},
                                  .Source = source,
                                  .TraceID = opt_.TraceIDGen()});
  }

  // Callers must have checked store_ for null. The caller's filter runs before records are built,
  // so a hidden node cannot be matched by the view's filter either.
  Result<std::vector<graph::GraphNode>> nodes(const ctx::Context& c, const ReadFilter& filter) {
    VT_TRY(auto all, store_->ListNodes(c));
    return filter.nodes ? filter.nodes(std::move(all)) : std::move(all);
  }

  // The first kEntityScan entities the caller may read: pages are read until
  // that many are kept, so hidden ones take no place.
  Result<std::vector<fusion::FusedEntity>> entities(const ctx::Context& c, const ReadFilter& filter) {
    // With nothing to hide, the first page already holds all the entities wanted.
    if (!filter.entities) return entities_->ListFusedEntities(c, {.Limit = kEntityScan});
    std::vector<fusion::FusedEntity> out;
    for (int64_t offset = 0;; offset += kEntityScan) {
      VT_TRY(auto page, entities_->ListFusedEntities(c, {.Limit = kEntityScan, .Offset = offset}));
      // Taken before the page is moved into the filter: the size read, not the size kept, tells
      // whether more pages follow.
      const auto read = static_cast<int64_t>(page.size());
      for (auto& e : filter.entities(std::move(page))) {
        out.push_back(std::move(e));
        // Example: 4000 of the first 10000 are hidden and 6000 kept. The second page then fills
        // the remaining 4000 places, and the loop stops in the middle of that page.
        if (static_cast<int64_t>(out.size()) == kEntityScan) return out;
      }
      // A page shorter than asked for is the last one, even when the filter hid all of it.
      if (read < kEntityScan) return out;
    }
  }

  Result<LinkedResult> queryGraph(const ctx::Context& c, const std::vector<SelectionExpr>& exprs, int64_t limit,
                                  const ReadFilter& filter) {
    LinkedResult out{.TargetType = "graph"};
    // A missing store is an empty graph, not an error; queryEntity, in contrast, fails without its
    // reader.
    if (!store_) return out;
    VT_TRY(auto all, nodes(c, filter));
    std::vector<Json> records;
    records.reserve(all.size());
    // One record per node in the same order, as keep() needs to find its way back from a record to
    // the node.
    for (const auto& n : all) records.push_back(nodeRecord(n));
    VT_TRY(out.Nodes, keep(std::move(all), records, exprs, limit));
    out.Count = static_cast<int64_t>(out.Nodes.size());
    return out;
  }

  Result<LinkedResult> queryEntity(const ctx::Context& c, const std::vector<SelectionExpr>& exprs, int64_t limit,
                                   const ReadFilter& filter) {
    if (!entities_) return Fail(ierr::NewInternalServerError("未注入 entityReader，无法联动过滤 entity 数据"));
    VT_TRY(auto all, entities(c, filter));
    std::vector<Json> records;
    records.reserve(all.size());
    for (const auto& e : all) records.push_back(entityToRecord(e));
    LinkedResult out{.TargetType = "entity"};
    VT_TRY(out.Entities, keep(std::move(all), records, exprs, limit));
    out.Count = static_cast<int64_t>(out.Entities.size());
    return out;
  }

  Result<LinkedResult> queryGeneric(const ctx::Context& c, const std::vector<SelectionExpr>& exprs, int64_t limit,
                                    const std::string& target_type, const ReadFilter& filter) {
    std::vector<Json> records;
    // Nodes come first; entities are read only when there is no store, even if the store turns out
    // empty. With neither, the result has no records.
    if (store_) {
      VT_TRY(auto all, nodes(c, filter));
      for (const auto& n : all) records.push_back(nodeRecord(n));
    } else if (entities_) {
      VT_TRY(auto all, entities(c, filter));
      for (const auto& e : all) records.push_back(entityToRecord(e));
    }
    LinkedResult out{.TargetType = target_type};
    // Here the records are the items as well. keep() moves items out while it still holds pointers
    // into records, so the two must be separate lists.
    std::vector<Json> copy = records;
    VT_TRY(out.Records, keep(std::move(copy), records, exprs, limit));
    out.Count = static_cast<int64_t>(out.Records.size());
    return out;
  }

  db::Database db_;
  std::shared_ptr<graph::GraphStore> store_;
  std::shared_ptr<EntityReader> entities_;
  std::shared_ptr<eventbus::EventPublisher> publisher_;
  Options opt_;
};

// The canonical form of a value: numbers as doubles (1 and 1.0 alike).
Json canonical(const Json& v) {
  // Rebuilds the value from the inside out, so numbers nested in objects and arrays are normalized
  // too.
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = canonical(*it);
    return out;
  }
  // The order of an array is kept, so [1,2] and [2,1] stay different values; object keys are
  // sorted later, by exprKey.
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(canonical(e));
    return out;
  }
  if (auto d = json::NumberAsDouble(v)) return *d;
  return v;
}

}  // namespace

std::string exprKey(const SelectionExpr& e) {
  try {
    return json::WriteSorted(canonical(selection::ToJson(e)));
  } catch (const std::exception&) {
    return e.Field + "|" + e.Op;
  }
}

std::vector<SelectionExpr> mergeExprs(const std::vector<SelectionExpr>& stored, const std::vector<SelectionExpr>& next) {
  if (next.empty()) return stored;
  std::vector<SelectionExpr> out;
  // Keys from both lists go into one set, so a repeat within either list is dropped as well. With
  // [A] stored and [A,B,B] new, the result is [A,B].
  std::set<std::string> seen;
  for (const auto* list : {&stored, &next})
    for (const auto& e : *list)
      if (seen.insert(exprKey(e)).second) out.push_back(e);
  return out;
}

Json nodeRecord(const graph::GraphNode& n) {
  Json r{{"id", n.ID}, {"type", n.Type}, {"label", n.Label}};
  // Properties are written over id, type and label, so a property with one of those names replaces
  // the node's own value in the record.
  if (n.Properties.is_object())
    for (auto it = n.Properties.begin(); it != n.Properties.end(); ++it) r[it.key()] = *it;
  // Set after the properties, so these two always carry the node's own id and type, even when a
  // property is called entity_id.
  r["entity_id"] = n.ID;
  r["entity_type"] = n.Type;
  return r;
}

Json entityToRecord(const fusion::FusedEntity& e) {
  Json r{{"id", e.ID},
         {"external_id", e.ExternalID},
         {"entity_type", e.EntityType},
         {"schema_type", e.SchemaType},
         {"status", e.Status},
         {"entity_id", e.ResolvedEntityID}};
  // Properties are written over the columns, entity_id included, the other way round from
  // nodeRecord. Properties that do not parse or are not an object add nothing, and the record
  // keeps its columns.
  if (auto props = e.Properties.Parse(); props && props->is_object())
    for (auto it = props->begin(); it != props->end(); ++it) r[it.key()] = *it;
  return r;
}

std::shared_ptr<ViewService> NewViewService(db::Database db, std::shared_ptr<graph::GraphStore> store,
                                            std::shared_ptr<EntityReader> entities,
                                            std::shared_ptr<eventbus::EventPublisher> publisher,
                                            std::vector<Option> options) {
  // The default is set before the options run, so an option can replace it; empty options are
  // skipped.
  Options opt{.TraceIDGen = [] { return util::NewUUID(); }};
  for (const auto& o : options)
    if (o) o(opt);
  return std::make_shared<viewService>(std::move(db), std::move(store), std::move(entities), std::move(publisher),
                                       std::move(opt));
}

}  // namespace vantri::brennic::views
