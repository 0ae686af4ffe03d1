/*
 * Reads lists of grouped fields from JSON and turns a grouped query into one SQL statement with
 * its arguments and metadata. Resolving the fields, the filters and the order can each add joins
 * to the shared mapper, so all of that runs before the FROM part is written. The access checks
 * then look at the same mapper, and the security step works on the finished statement.
 */
#include <algorithm>

#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"
#include "products/caldrin/semantic/service.h"

namespace vantri::caldrin::semantic {

using ontology::Validation;

Result<std::vector<GroupedField>> GroupedFieldsFromJson(const Json& j) {
  if (!j.is_array()) return Fail(Validation("grouped fields must be a list"));
  std::vector<GroupedField> out;
  for (const auto& e : j) {
    if (!e.is_object()) return Fail(Validation("grouped fields must be JSON objects"));
    GroupedField g;
    // Both keys are optional: a missing or null one leaves the text empty, and an empty agg makes
    // the field a dimension.
    for (auto [key, dst] : {std::pair{"field", &g.Field}, std::pair{"agg", &g.Agg}}) {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_string()) return Fail(Validation(std::string(key) + " must be a text"));
      *dst = it->get<std::string>();
    }
    out.push_back(std::move(g));
  }
  return out;
}

Json ToJson(const GroupedField& g) {
  Json j = {{"field", g.Field}};
  if (!g.Agg.empty()) j["agg"] = g.Agg;
  return j;
}

// Uses the same trimmed test as TranslateGrouped, so an agg of one space counts as a dimension in
// both.
std::vector<std::string> metricFieldsOf(const std::vector<GroupedField>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields)
    if (!text::TrimSpace(f.Agg).empty()) out.push_back(f.Field);
  return out;
}

Result<Translation> SemanticQueryService::TranslateGrouped(const ctx::Context& base, const QueryRequest& req,
                                                           const std::vector<GroupedField>& fields,
                                                           db::Dialect dialect, const Caller& caller) const {
  VT_TRY(prepared p, prepare(base, req.ObjectTypeID, caller));
  const std::string& user_id = caller.UserID;
  const ctx::Context& ctx = p.ctx;
  const OntologyObjectType& ot = *p.detail.object_type;
  // A reference into p, so the joins found by the calls below gather in one mapper.
  SemanticMapper& m = p.mapper;

  std::vector<std::string> selects, groups, dimensions;
  for (const auto& g : fields) {
    VT_TRY(ResolvedField f, m.ResolveField(ctx, g.Field));
    // " Sum " becomes "sum" before the lookup, and a refusal names this normalized form.
    std::string agg = text::ToLower(text::TrimSpace(g.Agg));
    if (!agg.empty()) {
      VT_TRY(std::string fn, sqlAggFunc(agg));
      selects.push_back(aggregateFragment(f, fn, dialect));
    } else {
      selects.push_back(f.SQLFragment(dialect));
      // The bare column, without the output name that the select fragment carries.
      groups.push_back(f.Alias + "." + f.Column);
      dimensions.push_back(g.Field);
    }
  }
  // Comes after prepare, so an unknown object type is reported first.
  if (fields.empty()) return Fail(Validation("分组聚合查询至少需要一个字段"));

  std::vector<std::string> conds;
  QueryArgs args;
  // Filter arguments go in first because the WHERE placeholders stand before those of LIMIT and
  // OFFSET.
  VT_CHECK(filterConditions(ctx, m, req.Filters, conds, args));
  VT_TRY(std::string order, orderClause(ctx, m, req.OrderBy, req.OrderDesc));
  std::string paging;
  if (req.Limit > 0) {
    paging = " LIMIT ?";
    args.push_back(req.Limit);
    // An offset counts only together with a limit: limit 0 and offset 10 give no paging at all.
    if (req.Offset > 0) {
      paging += " OFFSET ?";
      args.push_back(req.Offset);
    }
  }

  std::string sql = "SELECT ";
  for (size_t i = 0; i < selects.size(); ++i) sql += (i ? ", " : "") + selects[i];
  sql += " FROM " + m.BaseTable() + " AS t0";
  for (const auto& j : m.JoinClauses()) sql += " " + j;
  for (size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : " WHERE ") + conds[i];
  for (size_t i = 0; i < groups.size(); ++i) sql += (i ? ", " : " GROUP BY ") + groups[i];
  sql += order + paging;

  QueryMeta meta;
  meta.ObjectName = ot.Name;
  meta.BaseTable = ot.BaseTable;
  meta.Joins = m.Joins();

  // Dimensions come first, which decides the field a refusal names when several are forbidden.
  std::vector<std::string> checked = dimensions;
  for (auto& f : metricFieldsOf(fields)) checked.push_back(std::move(f));
  VT_CHECK(checkAggregable(ctx, m, user_id, checked));
  VT_CHECK(authorizeJoinedObjects(ctx, m));
  // Runs before the return moves sql and meta away, as it works on both.
  VT_TRY(meta.SecurityNote, applySecurity(ctx, sql, user_id, dialect, meta));
  return Translation{std::move(sql), std::move(args), std::move(meta), {}};
}

}  // namespace vantri::caldrin::semantic
