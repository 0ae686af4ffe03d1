/*
 * Decides what a caller may read, filter, order, aggregate or join by, and applies row and column
 * security to a finished statement. prepare comes first: it refuses a caller without identity,
 * loads the object type, puts the caller into the context and builds the mapper. Later checks read
 * the user from that context or take it as an argument, and an empty user makes them pass, which
 * is why checkCaller has to come before them. authorizeJoinedObjects sees just the joins the
 * mapper holds when it is called, so the fields have to be resolved by then.
 */
#include "products/caldrin/semantic/service.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/auth/sql_rewrite.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"

namespace vantri::caldrin::semantic {

using ontology::Coded;
using ontology::NotFound;
using ontology::Validation;

Json ToJson(const QueryMeta& m) {
  // No fields (a grouped query) are written as null.
  Json j = {{"object_name", m.ObjectName}, {"base_table", m.BaseTable},
            {"fields", m.Fields.empty() ? Json() : Json(m.Fields)}};
  // Joins and the security note are left out when empty, while both injection flags are written
  // even when false.
  if (!m.Joins.empty()) {
    Json joins = Json::array();
    for (const auto& l : m.Joins) joins.push_back(ToJson(l));
    j["joins"] = std::move(joins);
  }
  if (!m.SecurityNote.empty()) j["security_note"] = m.SecurityNote;
  j["rls_injected"] = m.RLSInjected;
  j["cls_injected"] = m.CLSInjected;
  return j;
}

// Recognises the case by the message text, so it still matches when the error has been wrapped in
// more words. applySecurity relies on it to tell a user without column permissions from a rewrite
// that failed.
bool clsUnconfigured(const Error& err) {
  return err && ErrorText(err).find(auth::kNoAllowedColumns) != std::string::npos;
}

// Text that is empty, unparsable or not an object gives false. A flag counts only as the JSON
// boolean true: {"rls": true} matches, {"rls": 1} and {"rls": "true"} do not. The cls_action value
// is compared exactly, letter case included.
bool IsPolicyPropertyJSON(std::string_view doc) {
  if (doc.empty()) return false;
  auto j = json::Parse(doc);
  if (!j || !j->is_object()) return false;
  for (const char* key : {"policy", "rls", "rl_filter", "role_rls", "cls"}) {
    auto it = j->find(key);
    if (it != j->end() && it->is_boolean() && it->get<bool>()) return true;
  }
  auto it = j->find("cls_action");
  if (it == j->end() || !it->is_string()) return false;
  const auto& a = it->get_ref<const std::string&>();
  return a == "hide" || a == "mask" || a == "nullify";
}

Status checkCaller(const Caller& caller) {
  // Internal matters only while the user is blank: a caller with both set passes here and is then
  // checked as that user.
  if (caller.UserID.empty() && !caller.Internal)
    return Fail(Coded("AUTH_ERROR", 401, "object queries need an authenticated caller"));
  return {};
}

ctx::Context SemanticQueryService::callerContext(const ctx::Context& base, const Caller& caller) {
  return base.WithValue(std::string(CtxUserIDKey), caller.UserID).WithValue(std::string(CtxIsAdminKey), caller.IsAdmin);
}

Result<SemanticQueryService::prepared> SemanticQueryService::prepare(const ctx::Context& base, uint64_t id,
                                                                     const Caller& caller) const {
  VT_CHECK(checkCaller(caller));
  // Loaded with the base context before the read check, because the check's refusal names the
  // type. An unknown id is therefore answered with not found, whoever asks.
  VT_TRY(ObjectTypeDetail detail, loadObjectType(base, id));
  ctx::Context ctx = callerContext(base, caller);
  VT_CHECK(authorizeObjectRead(ctx, detail.object_type->ID, detail.object_type->Name));
  VT_TRY(SemanticMapper m, NewSemanticMapper(ctx, detail, loader_.get()));
  // detail and ctx are moved only now, after the mapper has been built from them.
  return prepared{std::move(detail), std::move(ctx), std::move(m)};
}

namespace {

Error unfilterable(std::string_view field) {
  return Validation("字段 " + text::Quote(text::TrimSpace(field)) + " 无读取权限，禁止用于过滤或排序");
}

}  // namespace

Status SemanticQueryService::checkFilterable(const ctx::Context& ctx, SemanticMapper& m, std::string_view field) const {
  const std::string user_id = ctx.StringValue(CtxUserIDKey);
  if (user_id.empty()) return {};
  // ResolveProperty gives the property first and the name of its object second; propertyHidden
  // takes them the other way round.
  if (propertyPerm_) {
    VT_TRY(auto prop, m.ResolveProperty(ctx, field));
    VT_TRY(bool hidden, propertyHidden(ctx, user_id, prop.second, prop.first));
    if (hidden) return Fail(unfilterable(field));
  }
  MarkedNames marked;
  VT_TRY(bool is_marked, markedField(ctx, m, user_id, field, marked));
  if (is_marked) return Fail(unfilterable(field));
  return {};
}

// Looks the field up under the type that owns its property, which for a field reached over a link
// is the link's target. The cache is keyed by type alone, so one MarkedNames must serve a single
// user. Two fields of type 1 cost one call to the checker.
Result<bool> SemanticQueryService::markedField(const ctx::Context& ctx, SemanticMapper& m, const std::string& user_id,
                                               std::string_view field, MarkedNames& marked) const {
  if (!markingChecker_ || user_id.empty()) return false;
  VT_TRY(auto prop, m.ResolveProperty(ctx, field));
  auto it = marked.find(prop.first.ObjectTypeID);
  if (it == marked.end()) {
    VT_TRY(auto names, markedProperties(ctx, user_id, prop.first.ObjectTypeID));
    it = marked.emplace(prop.first.ObjectTypeID, std::move(names)).first;
  }
  return it->second.contains(prop.first.Name);
}

Status SemanticQueryService::checkAggregable(const ctx::Context& ctx, SemanticMapper& m, const std::string& user_id,
                                             const std::vector<std::string>& fields) const {
  if (user_id.empty() || (!propertyPerm_ && !markingChecker_)) return {};
  MarkedNames marked;
  // One cache serves the whole loop, and the first hidden field ends it.
  for (const auto& field : fields) {
    VT_TRY(bool hidden, fieldHidden(ctx, m, user_id, field, marked));
    if (hidden) return Fail(Validation("字段 " + text::Quote(field) + " 无读取权限，禁止聚合"));
  }
  return {};
}

Result<bool> SemanticQueryService::fieldHidden(const ctx::Context& ctx, SemanticMapper& m, const std::string& user_id,
                                               std::string_view field, MarkedNames& marked) const {
  VT_TRY(bool hidden, markedField(ctx, m, user_id, field, marked));
  // The permission is asked only when no marking hides the field; either one is enough to hide it.
  if (!hidden && propertyPerm_ && !user_id.empty()) {
    VT_TRY(auto prop, m.ResolveProperty(ctx, field));
    VT_TRY(hidden, propertyHidden(ctx, user_id, prop.second, prop.first));
  }
  return hidden;
}

Result<std::set<std::string, std::less<>>> SemanticQueryService::markedProperties(const ctx::Context& ctx,
                                                                                  const std::string& user_id,
                                                                                  uint64_t object_type_id) const {
  std::set<std::string, std::less<>> marked;
  if (!markingChecker_ || user_id.empty()) return marked;
  // An error of the checker is passed on, so the query fails instead of going on as if nothing
  // were marked.
  VT_TRY(auto names, markingChecker_->ColumnsHiddenByMarking(ctx, user_id, object_type_id));
  marked.insert(names.begin(), names.end());
  return marked;
}

// Walks a nested filter down to its leaves and refuses it if any leaf names a hidden property, so
// a group of two fails when either one is hidden. The caller supplies the marked names, which
// spares the recursion further calls to the checker.
Status SemanticQueryService::checkTargetFilterable(const ctx::Context& ctx,
                                                   const std::vector<OntologyProperty>& target_props,
                                                   const std::string& target_name,
                                                   const std::set<std::string, std::less<>>& marked,
                                                   const Filter& filter) const {
  const std::string user_id = ctx.StringValue(CtxUserIDKey);
  if ((!propertyPerm_ && marked.empty()) || user_id.empty()) return {};
  // The filter has been translated: its shape is sound.
  if (const auto* children = std::get_if<std::vector<Filter>>(&filter.Value)) {
    for (const auto& c : *children) VT_CHECK(checkTargetFilterable(ctx, target_props, target_name, marked, c));
    return {};
  }
  if (const auto* child = std::get_if<std::shared_ptr<const Filter>>(&filter.Value))
    return *child ? checkTargetFilterable(ctx, target_props, target_name, marked, **child) : Status{};
  const OntologyProperty* p = FindProperty(target_props, text::TrimSpace(filter.Field));
  if (!p) return {};
  if (marked.contains(p->Name)) return Fail(unfilterable(filter.Field));
  bool hidden = false;
  if (propertyPerm_) {
    VT_TRY(hidden, propertyHidden(ctx, user_id, target_name, *p));
  }
  if (hidden) return Fail(unfilterable(filter.Field));
  return {};
}

Status SemanticQueryService::filterConditions(const ctx::Context& ctx, SemanticMapper& m,
                                              const std::vector<Filter>& filters, std::vector<std::string>& conds,
                                              QueryArgs& args) const {
  std::set<std::string, std::less<>> checked;  // each field asked about once
  FieldResolver resolve = [&](const std::string& field) -> Result<ResolvedField> {
    VT_TRY(ResolvedField f, m.ResolveField(ctx, field));
    // Keyed by the resolved field, so a field used in several filters is checked at its first use
    // only. The check sits inside the resolver so that fields deep in nested filters are reached
    // too.
    if (checked.insert(f.Field).second) VT_CHECK(checkFilterable(ctx, m, field));
    return f;
  };
  for (const auto& f : filters) {
    VT_TRY(SQLCondition c, translateNestedFilter(resolve, f, 1));
    conds.push_back(std::move(c.sql));
    // Arguments are appended in the same order as the conditions, because placeholders are bound
    // by position: a filter with one value followed by one with two fills places 1, 2 and 3. After
    // an error both lists may hold the earlier filters and should be dropped.
    for (auto& a : c.args) args.push_back(std::move(a));
  }
  return {};
}

Result<std::string> SemanticQueryService::orderClause(const ctx::Context& ctx, SemanticMapper& m,
                                                      const std::string& order_by, bool desc) const {
  if (order_by.empty()) return std::string();
  VT_TRY(ResolvedField f, m.ResolveField(ctx, order_by));
  VT_CHECK(checkFilterable(ctx, m, order_by));
  // Built from the resolved alias and column, not from the request's text: amount over column amt
  // under alias a, descending, gives " ORDER BY a.amt DESC".
  return " ORDER BY " + f.Alias + "." + f.Column + (desc ? " DESC" : "");
}

Result<ObjectTypeDetail> SemanticQueryService::loadObjectType(const ctx::Context& ctx, uint64_t id) const {
  if (!loader_) return Fail(NotFound("object type " + std::to_string(id) + " not found"));
  VT_TRY(ObjectTypeDetail d, loader_->GetObjectType(ctx, id));
  // prepare dereferences object_type without a test of its own and depends on this one.
  if (!d.object_type) return Fail(NotFound("object type " + std::to_string(id) + " not found"));
  return d;
}

Status SemanticQueryService::authorizeObjectRead(const ctx::Context& ctx, uint64_t object_type_id,
                                                 const std::string& name) const {
  if (!objectAuth_ || ctx.StringValue(CtxUserIDKey).empty()) return {};
  // The flag has to be present and true; a false one leaves the check in force.
  if (const bool* skip = ctx.ValueAs<bool>(CtxSkipObjectAuthKey); skip && *skip) return {};
  VT_TRY(bool allowed, objectAuth_(ctx, object_type_id));
  if (!allowed) return Fail(Coded("AUTHZ_ERROR", 403, "无对象读取权限（ontology:" + name + ":read）"));
  return {};
}

Status SemanticQueryService::authorizeJoinedObjects(const ctx::Context& ctx, const SemanticMapper& m) const {
  for (const auto& [id, name] : m.JoinedObjectTypes()) VT_CHECK(authorizeObjectRead(ctx, id, name));
  if (!markingChecker_ || ctx.StringValue(CtxUserIDKey).empty() || !m.Object()) return {};
  std::vector<OntologyProperty> own;
  // The source key of each join is looked up among these, the properties of the queried type
  // itself.
  for (const auto& n : m.PropertyNames())
    if (const OntologyProperty* p = m.Property(n)) own.push_back(*p);
  for (const auto& join : m.Joins()) {
    const ObjectTypeDetail* target = m.LinkTarget(join.Name);
    if (!target || !target->object_type) continue;
    VT_CHECK(refuseMarkedJoinKeys(ctx, m.Object()->ID, own, target->object_type->ID, target->properties, join));
  }
  return {};
}

Status SemanticQueryService::refuseMarkedJoinKeys(const ctx::Context& ctx, uint64_t source_id,
                                                  const std::vector<OntologyProperty>& source_props,
                                                  uint64_t target_id, const std::vector<OntologyProperty>& target_props,
                                                  const LinkInfo& join) const {
  const std::string user_id = ctx.StringValue(CtxUserIDKey);
  if (!markingChecker_ || user_id.empty()) return {};
  // Markings name properties while a join names columns, so each marked property is compared
  // through its column, ignoring letter case. With amount marked and stored in amt, a join on AMT
  // is refused.
  auto hides = [&](uint64_t type_id, const std::vector<OntologyProperty>& props,
                   const std::string& column) -> Result<bool> {
    VT_TRY(auto marked, markedProperties(ctx, user_id, type_id));
    for (const auto& p : props)
      if (marked.contains(p.Name) && text::EqualFold(ColumnOf(p), column)) return true;
    return false;
  };
  VT_TRY(bool source, hides(source_id, source_props, join.SourceColumn));
  VT_TRY(bool target, hides(target_id, target_props, join.TargetColumn));
  if (source || target)
    return Fail(Validation("链接 " + text::Quote(join.Name) + " 的关联键被数据打标隐藏，无读取权限，禁止经该链接查询"));
  return {};
}

Result<std::string> SemanticQueryService::applySecurity(const ctx::Context& ctx, std::string& sql,
                                                        const std::string& user_id, db::Dialect dialect,
                                                        QueryMeta& meta) const {
  // Both early returns leave sql and the flags untouched; the returned text says why nothing was
  // injected.
  if (!security_) return std::string("跳过注入（未配置 SecurityService）");
  if (user_id.empty()) return std::string("跳过注入（缺少 user_id 参数，内部调度路径）");
  auto rls = security_->ApplyRLS(ctx, sql, user_id, dialect);
  if (!rls)
    return Fail(Coded("RLS_APPLICATION_FAILED", 500,
                      "RLS 注入失败，已拒绝执行（fail-closed）: " + ErrorText(rls.error()), rls.error()));
  // The column rewrite below receives the statement with the row filter already in it. sql is
  // replaced at this point, so the filter also stays when the column step is skipped.
  sql = std::move(*rls);
  meta.RLSInjected = true;
  auto cls = security_->ApplyCLS(ctx, sql, user_id, dialect);
  if (!cls) {
    if (clsUnconfigured(cls.error())) return std::string("CLS 跳过注入（用户未配置列级权限，无列限制）");
    return Fail(Coded("RLS_APPLICATION_FAILED", 500,
                      "CLS 注入失败，已拒绝执行（fail-closed）: " + ErrorText(cls.error()), cls.error()));
  }
  sql = std::move(*cls);
  meta.CLSInjected = true;
  // An empty note means that both rewrites took place, and ToJson then leaves security_note out.
  return std::string();
}

}  // namespace vantri::caldrin::semantic
