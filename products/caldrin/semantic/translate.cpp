/*
 * Reads query requests from JSON and translates a request into one parameterised SELECT with its
 * metadata. Translate prepares the object type, resolves the fields, filters, traversals and
 * ordering, then joins the pieces into SQL and passes that through the security step. Two pairings
 * hold throughout: select items stay index-aligned with field names, and arguments are appended in
 * the order their placeholders appear in the text. Table aliases come from one running sequence
 * shared by the mapper and the recursive buildTraverse, with t0 as the base table. Columns the
 * user may not see are selected as NULL rather than dropped, so the result keeps its shape.
 */
#include <algorithm>
#include <set>

#include "platform/auth/sql_strict.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"
#include "products/caldrin/semantic/service.h"

namespace vantri::caldrin::semantic {
namespace {

using ontology::Coded;
using ontology::NotFound;
using ontology::Validation;

std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }
// Keeps the column's name and position in the result while giving no value; used for both hidden
// and degraded fields.
std::string NullAs(std::string_view name, db::Dialect dialect) { return "NULL AS " + QuoteIdent(name, dialect); }

// The fields whose select item the column rewrite changed (nulled, masked)
// or dropped; every field when the rewritten statement does not read back.
std::vector<std::string> rewrittenFields(std::string_view sql, db::Dialect dialect,
                                         const std::vector<std::string>& fields,
                                         const std::vector<std::string>& selects) {
  auto reading = auth::readStrictSQL(sql, dialect);
  if (!reading) return fields;
  // Holds views into sql, so the statement must stay unchanged while the set is in use.
  std::set<std::string_view, std::less<>> items;
  for (const auto& it : reading->items) items.insert(sql.substr(it.begin, it.end - it.begin));
  std::vector<std::string> out;
  for (size_t i = 0; i < fields.size() && i < selects.size(); ++i)
    if (!items.contains(selects[i])) out.push_back(fields[i]);
  return out;
}

// One non-text element refuses the whole list, and key goes into the message so the caller can
// tell which input was wrong. An empty list is accepted.
Result<std::vector<std::string>> Texts(const Json& j, const char* key) {
  std::vector<std::string> out;
  if (!j.is_array()) return Fail(Validation(std::string(key) + " must be a list of texts"));
  for (const auto& e : j) {
    if (!e.is_string()) return Fail(Validation(std::string(key) + " must be a list of texts"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Parses one step and, through recursion, the steps nested under it. A missing key and an explicit
// null both leave the default, and a missing link is accepted here because buildTraverse refuses
// an empty name. Unknown keys are ignored.
Result<TraverseQuery> TraverseFromJson(const Json& j) {
  if (!j.is_object()) return Fail(Validation("traverse entries must be JSON objects"));
  TraverseQuery t;
  if (auto it = j.find("link"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Validation("link must be a text"));
    t.Link = it->get<std::string>();
  }
  if (auto it = j.find("then_filters"); it != j.end() && !it->is_null()) {
    VT_TRY(t.ThenFilters, FiltersFromJson(*it));
  }
  if (auto it = j.find("select"); it != j.end() && !it->is_null()) {
    VT_TRY(t.Select, Texts(*it, "select"));
  }
  if (auto it = j.find("traverse"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Validation("traverse must be a list"));
    for (const auto& e : *it) {
      VT_TRY(TraverseQuery c, TraverseFromJson(e));
      t.Traverse.push_back(std::move(c));
    }
  }
  return t;
}

}  // namespace

// Checks types and integer range, not meaning: names, page sizes and traverse depth are judged
// later, in translation. Missing and null keys keep the defaults of QueryRequest, and the first
// bad value ends the parse.
Result<QueryRequest> QueryRequestFromJson(const Json& j) {
  if (!j.is_object()) return Fail(Validation("query must be a JSON object"));
  QueryRequest r;
  if (auto it = j.find("object_type_id"); it != j.end() && !it->is_null()) {
    // Negative numbers and fractions are refused here, before the conversion to uint64_t could
    // alter them.
    if (!it->is_number_unsigned()) return Fail(Validation("object_type_id must be an unsigned integer"));
    r.ObjectTypeID = it->get<uint64_t>();
  }
  if (auto it = j.find("fields"); it != j.end() && !it->is_null()) {
    VT_TRY(r.Fields, Texts(*it, "fields"));
  }
  if (auto it = j.find("filters"); it != j.end() && !it->is_null()) {
    VT_TRY(r.Filters, FiltersFromJson(*it));
  }
  if (auto it = j.find("order_by"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Validation("order_by must be a text"));
    r.OrderBy = it->get<std::string>();
  }
  if (auto it = j.find("order_desc"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(Validation("order_desc must be a boolean"));
    r.OrderDesc = it->get<bool>();
  }
  // The four paging values share one set of checks; each pair ties a JSON key to the member it
  // fills.
  for (auto [key, dst] : {std::pair{"limit", &r.Limit}, std::pair{"offset", &r.Offset}, std::pair{"page", &r.Page},
                          std::pair{"page_size", &r.PageSize}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_number_integer()) return Fail(Validation(std::string(key) + " must be an integer"));
    // Values above INT64_MAX are stored as unsigned and would turn negative in the int64_t read
    // below: 9223372036854775808 is refused, 9223372036854775807 passes. Negative values are let
    // through and handled where the paging is computed.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return Fail(Validation(std::string(key) + " is out of range"));
    *dst = it->get<int64_t>();
  }
  if (auto it = j.find("traverse"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Validation("traverse must be a list"));
    for (const auto& e : *it) {
      VT_TRY(TraverseQuery t, TraverseFromJson(e));
      r.Traverse.push_back(std::move(t));
    }
  }
  if (auto it = j.find("params"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Validation("params must be a JSON object"));
    r.Params = *it;
  }
  return r;
}

// The enforcer is told whether the property carries a policy in its column security, and a level
// below read counts as hidden. An enforcer error is passed on, so a failed check never reads as
// visible. propertyPerm_ must be set; buildTraverse tests it before calling.
Result<bool> SemanticQueryService::propertyHidden(const ctx::Context& ctx, const std::string& user_id,
                                                  const std::string& object_name, const OntologyProperty& p) const {
  bool policy = IsPolicyPropertyJSON(p.ColumnSecurity);
  VT_TRY(auto level, propertyPerm_->PropertyPermissionLevel(ctx, user_id, object_name, p.Name, policy));
  return level < auth::PropertyPermissionRead;
}

// Translates a filter on a linked object by giving translateNestedFilter a resolver bound to that
// one target type. Names resolve against target_props alone, and the columns are qualified with
// target_alias, so the join must already use that alias.
Result<SQLCondition> traverseFieldFilter(const std::vector<OntologyProperty>& target_props,
                                         const std::string& target_name, const std::string& link_name,
                                         const std::string& target_alias, const Filter& filter) {
  // Captures by reference, which holds because the resolver is used within this call and not kept.
  FieldResolver resolve = [&](const std::string& raw) -> Result<ResolvedField> {
    std::string field = Trim(raw);
    if (field.empty()) return Fail(Validation("traverse 过滤字段不能为空"));
    // A dot would mean reaching through another link, which traversal expresses by nesting steps,
    // so such names are refused before the lookup.
    if (field.find('.') != std::string::npos)
      return Fail(Validation("traverse 过滤字段 " + text::Quote(field) +
                             " 禁止点号引用（OOL 单对象遍历式，不支持 related.field；请直接在相邻对象 " +
                             text::Quote(target_name) + " 属性上过滤）"));
    const OntologyProperty* p = FindProperty(target_props, field);
    if (!p)
      return Fail(Validation("traverse 过滤字段 " + text::Quote(field) + " 不在相邻对象类型 " +
                             text::Quote(target_name) + " 的属性集合中（link " + text::Quote(link_name) + "）"));
    std::string col = ColumnOf(*p);
    // The column is placed in the SQL as text, not bound as an argument, so it has to pass the
    // identifier check first.
    VT_CHECK(validMappedColumn(col));
    return ResolvedField{field, target_alias, col, target_name, link_name};
  };
  return translateNestedFilter(resolve, filter, 1);
}

// Handles the steps leaving one object and recurses for nested ones, appending to the shared out.
// On error out may be partly filled; Translate then returns the error and discards it.
Status SemanticQueryService::buildTraverse(const ctx::Context& ctx, const ObjectTypeDetail& current,
                                           const std::string& source_alias, const std::vector<TraverseQuery>& steps,
                                           int& alias_seq, int depth, db::Dialect dialect, TraverseOut& out) const {
  // Depth starts at 1 for the outermost steps, so a chain of exactly kMaxTraverseDepth steps
  // passes and one more is refused.
  if (depth > kMaxTraverseDepth)
    return Fail(Validation("traverse 层深超过最大限制 " + std::to_string(kMaxTraverseDepth) + " 层（查询最多 " +
                           std::to_string(kMaxTraverseDepth) + " 层深，跨对象请用嵌套 traverse 控制在限制内）"));
  if (!current.object_type) return Fail(Coded("INTERNAL_SERVER_ERROR", 500, "traverse 当前对象类型定义为空"));
  const OntologyObjectType& cur = *current.object_type;
  const std::string user_id = ctx.StringValue(CtxUserIDKey);
  for (const auto& step : steps) {
    std::string link_name = Trim(step.Link);
    if (link_name.empty()) return Fail(Validation("traverse 必须指定 link 名称"));
    const OntologyLink* link = nullptr;
    for (const auto& l : current.links)
      if (l.Name == link_name) link = &l;
    if (!link) {
      std::string names;
      for (const auto& l : current.links) names += (names.empty() ? "" : ", ") + l.Name;
      return Fail(Validation("traverse link " + text::Quote(link_name) + " 未定义在对象类型 " + text::Quote(cur.Name) +
                             " 的链接集合中（可用 link: " + names + "）"));
    }
    if (!loader_) return Fail(Coded("INTERNAL_SERVER_ERROR", 500, "semantic mapper loader is nil, cannot resolve link target"));
    VT_TRY(ObjectTypeDetail target, loader_->GetObjectType(ctx, link->TargetObjectTypeID));
    if (!target.object_type)
      return Fail(NotFound("traverse link " + text::Quote(link_name) + " 的目标对象类型 " +
                           std::to_string(link->TargetObjectTypeID) + " 不存在"));
    const OntologyObjectType& tgt = *target.object_type;
    // Read access to the target is settled before its table, columns or rows enter the statement.
    VT_CHECK(authorizeObjectRead(ctx, tgt.ID, tgt.Name));
    // alias_seq is a reference shared by siblings and nested calls, so aliases do not repeat.
    // Starting at 1, a step with one nested step and then a sibling get t1, t2 and t3.
    std::string alias = "t" + std::to_string(alias_seq++);
    std::string src_col = link->SourceProperty;
    // A link end may name a property or a column: a matching property is replaced by its column,
    // anything else is taken as the column itself. Both forms go through the check below.
    if (const OntologyProperty* p = FindProperty(current.properties, src_col)) src_col = ColumnOf(*p);
    std::string tgt_col = link->TargetProperty;
    if (const OntologyProperty* p = FindProperty(target.properties, tgt_col)) tgt_col = ColumnOf(*p);
    // Traversal tables and columns pass the mapper's identifier check too.
    for (const std::string* s : std::initializer_list<const std::string*>{&src_col, &tgt_col, &tgt.BaseTable}) VT_CHECK(validMappedColumn(*s));
    // Pushed before the recursion, because a nested join's ON clause refers to this alias and SQL
    // needs it introduced first.
    out.joins.push_back("LEFT JOIN " + tgt.BaseTable + " AS " + alias + " ON " + source_alias + "." + src_col +
                        " = " + alias + "." + tgt_col);
    out.records.push_back(LinkInfo{.Name = link_name,
                                   .SourceObject = cur.Name,
                                   .TargetObject = tgt.Name,
                                   .SourceAlias = source_alias,
                                   .TargetAlias = alias,
                                   .SourceColumn = src_col,
                                   .TargetColumn = tgt_col,
                                   .TargetTable = tgt.BaseTable,
                                   .Cardinality = link->Cardinality,
                                   .Direction = link->Direction});
    // Markings hide the target's properties as they hide the queried type's.
    VT_TRY(auto marked, markedProperties(ctx, user_id, tgt.ID));
    for (const auto& f : step.ThenFilters) {
      VT_TRY(SQLCondition c, traverseFieldFilter(target.properties, tgt.Name, link_name, alias, f));
      VT_CHECK(checkTargetFilterable(ctx, target.properties, tgt.Name, marked, f));
      // The condition ends up in WHERE, not in ON. A base row with no linked row survives the LEFT
      // JOIN, but a comparison such as t1.status = ? is then not true for it and drops it.
      out.conds.push_back(std::move(c.sql));
      for (auto& a : c.args) out.args.push_back(std::move(a));
    }
    // Must run before the recursion, since back() is this step's record only until nested steps
    // add theirs.
    VT_CHECK(refuseMarkedJoinKeys(ctx, cur.ID, current.properties, tgt.ID, target.properties, out.records.back()));
    for (const auto& raw : step.Select) {
      std::string sel = Trim(raw);
      if (sel.empty()) continue;
      if (sel.find('.') != std::string::npos)
        return Fail(Validation("traverse 选择字段 " + text::Quote(sel) +
                               " 禁止点号引用（OOL 单对象遍历式，不支持 related.field，请直接写相邻对象属性名）"));
      const OntologyProperty* p = FindProperty(target.properties, sel);
      if (!p)
        return Fail(Validation("traverse 选择字段 " + text::Quote(sel) + " 不在目标对象类型 " + text::Quote(tgt.Name) +
                               " 的属性集合中"));
      std::string col = ColumnOf(*p);
      VT_CHECK(validMappedColumn(col));
      // Prefixing the link keeps these columns apart from the base object's: property name reached
      // through link customer comes back as customer.name.
      std::string name = link_name + "." + p->Name;
      bool hidden = marked.contains(p->Name);
      // A marking already settles the matter, so the enforcer is asked about unmarked properties.
      if (!hidden && propertyPerm_ && !user_id.empty()) {
        VT_TRY(hidden, propertyHidden(ctx, user_id, tgt.Name, *p));
      }
      if (hidden) {
        out.selects.push_back(NullAs(name, dialect));
        out.hidden.push_back(name);
      } else {
        out.selects.push_back(alias + "." + col + " AS " + QuoteIdent(name, dialect));
      }
      // Added for hidden and visible properties alike, so names and selects keep the same length
      // and order.
      out.names.push_back(name);
    }
    // The target becomes the current object and its alias the source, so nested link names are
    // looked up among the target's own links.
    if (!step.Traverse.empty()) VT_CHECK(buildTraverse(ctx, target, alias, step.Traverse, alias_seq, depth + 1, dialect, out));
  }
  return {};
}

Result<Translation> SemanticQueryService::Translate(const ctx::Context& base, const QueryRequest& req,
                                                    db::Dialect dialect, const Caller& caller) const {
  VT_TRY(prepared p, prepare(base, req.ObjectTypeID, caller));
  const std::string& user_id = caller.UserID;
  // From here on the context is the one prepare returned, not base; buildTraverse reads the user
  // ID from it. The references point into p, which must live until the end.
  const ctx::Context& ctx = p.ctx;
  const ObjectTypeDetail& detail = p.detail;
  const OntologyObjectType& ot = *detail.object_type;
  SemanticMapper& m = p.mapper;

  // An empty field list means all the names the mapper reports. This is a copy, so the loop below
  // can replace entries without touching the request.
  std::vector<std::string> fields = req.Fields.empty() ? m.PropertyNames() : req.Fields;
  std::vector<std::string> selects, degraded;
  for (auto& field : fields) {
    VT_TRY(ResolvedField f, m.ResolveField(ctx, field));
    field = f.Field;  // the name the column comes back under
    auto [note, degrade] = m.CalculatedFnDegrade(ctx, field);
    if (degrade) {
      // A degraded field still takes its slot, keeping selects aligned with fields for the hiding
      // pass and rewrittenFields.
      selects.push_back(NullAs(field, dialect));
      degraded.push_back(std::move(note));
    } else {
      selects.push_back(f.SQLFragment(dialect));
    }
  }

  std::vector<std::string> hidden;
  if (!user_id.empty()) {
    MarkedNames marked;
    for (size_t i = 0; i < fields.size(); ++i) {
      VT_TRY(bool h, fieldHidden(ctx, m, user_id, fields[i], marked));
      if (!h) continue;
      // Replaces the item in place, whatever the first loop put there, so the field's value never
      // enters the statement.
      selects[i] = NullAs(fields[i], dialect);
      hidden.push_back(fields[i]);
    }
  }

  std::vector<std::string> conds;
  QueryArgs args;
  // The base filters come first in both conds and args; the traversal's conditions and values are
  // appended behind them in the same order.
  VT_CHECK(filterConditions(ctx, m, req.Filters, conds, args));

  TraverseOut trav;
  if (!req.Traverse.empty()) {
    // The sequence is taken from the mapper and handed back afterwards, so an alias the mapper
    // gives out later, for instance while resolving the order, does not collide with a
    // traversal's.
    int seq = m.AliasSeq();
    VT_CHECK(buildTraverse(ctx, detail, "t0", req.Traverse, seq, 1, dialect, trav));
    m.SetAliasSeq(seq);
    selects.insert(selects.end(), trav.selects.begin(), trav.selects.end());
    conds.insert(conds.end(), trav.conds.begin(), trav.conds.end());
    args.insert(args.end(), trav.args.begin(), trav.args.end());
    fields.insert(fields.end(), trav.names.begin(), trav.names.end());
    hidden.insert(hidden.end(), trav.hidden.begin(), trav.hidden.end());
  }

  int64_t limit = req.Limit, offset = req.Offset;
  // Page mode wins over limit and offset as soon as either value is positive. Page 3 with size 50
  // gives limit 50 and offset 100; a missing size becomes 20, a size of 1000 becomes 500, and a
  // page below 1 counts as 1.
  if (req.Page > 0 || req.PageSize > 0) {
    int64_t size = req.PageSize < 1 ? 20 : std::min<int64_t>(req.PageSize, 500);
    int64_t page = std::max<int64_t>(req.Page, 1);
    limit = size;
    // Saturated: a page beyond the signed range is past the last row.
    offset = page - 1 > INT64_MAX / size ? INT64_MAX : (page - 1) * size;
  } else if (limit < 1) {
    limit = kDefaultQueryLimit;
  }

  VT_TRY(std::string order, orderClause(ctx, m, req.OrderBy, req.OrderDesc));
  std::string paging = " LIMIT ?";
  // The limit goes in after the filter values and before the offset, matching the order of the
  // placeholders. An offset of zero or below adds neither text nor argument.
  args.push_back(limit);
  if (offset > 0) {
    paging += " OFFSET ?";
    args.push_back(offset);
  }

  std::string sql = "SELECT ";
  for (size_t i = 0; i < selects.size(); ++i) sql += (i ? ", " : "") + selects[i];
  sql += " FROM " + m.BaseTable() + " AS t0";
  // The mapper's joins are read after fields, filters and order have been resolved against it, so
  // a join added by those steps is included.
  for (const auto& j : m.JoinClauses()) sql += " " + j;
  for (const auto& j : trav.joins) sql += " " + j;
  for (size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : " WHERE ") + conds[i];
  sql += order + paging;

  QueryMeta meta;
  meta.ObjectName = ot.Name;
  meta.BaseTable = ot.BaseTable;
  // Holds the resolved names plus the traversal's link.property names, in the order of the select
  // list.
  meta.Fields = fields;
  meta.Joins = m.Joins();
  meta.Joins.insert(meta.Joins.end(), trav.records.begin(), trav.records.end());

  // Needs the mapper in its final state, so it follows the last lookup; a refusal ends the call
  // before a statement is returned.
  VT_CHECK(authorizeJoinedObjects(ctx, m));
  VT_TRY(std::string note, applySecurity(ctx, sql, user_id, dialect, meta));
  // Starts from the fields already nulled here and, if the column rewrite was applied, gains those
  // whose select item changed. The search avoids listing a field twice.
  std::vector<std::string> untouchable = hidden;
  if (meta.CLSInjected) {
    for (auto& f : rewrittenFields(sql, dialect, fields, selects))
      if (std::find(untouchable.begin(), untouchable.end(), f) == untouchable.end()) untouchable.push_back(std::move(f));
  }
  // Adds nothing for an empty list and puts "; " between parts. With no earlier note, hidden
  // fields a and b give the label followed by "a, b".
  auto append = [&](const std::string& label, const std::vector<std::string>& items, const char* sep) {
    if (items.empty()) return;
    if (!note.empty()) note += "; ";
    note += label;
    for (size_t i = 0; i < items.size(); ++i) note += (i ? sep : "") + items[i];
  };
  append("属性级安全隐藏属性: ", hidden, ", ");
  append("计算属性函数引用降级 NULL: ", degraded, " | ");
  meta.SecurityNote = std::move(note);
  return Translation{std::move(sql), std::move(args), std::move(meta), std::move(untouchable)};
}

}  // namespace vantri::caldrin::semantic
