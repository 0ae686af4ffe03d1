/*
 * Turns an aggregate query into one SELECT with its bound arguments and metadata. TranslateOOL
 * resolves the metric, dimensions and filters through one shared mapper, which collects the joins
 * they need, then writes the text, checks permissions and lets the security step rewrite the
 * statement last. OOLQueryFromJson reads the same query from JSON.
 */
#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"
#include "products/caldrin/semantic/service.h"

namespace vantri::caldrin::semantic {

using ontology::Validation;

Result<std::string> aggFunc(std::string_view agg) { return sqlAggFunc(agg); }

// Absent and null members keep their defaults, and members with other names are ignored. A value
// of the wrong type is refused and not converted: -1 and "1" both fail as object_type_id.
Result<OOLQuery> OOLQueryFromJson(const Json& j) {
  if (!j.is_object()) return Fail(Validation("OOL query must be a JSON object"));
  OOLQuery q;
  for (auto [key, dst] : {std::pair{"aggregate", &q.Aggregate}, std::pair{"metric_field", &q.MetricField},
                          std::pair{"user_id", &q.UserID}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Validation(std::string(key) + " must be a text"));
    *dst = it->get<std::string>();
  }
  if (auto it = j.find("object_type_id"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return Fail(Validation("object_type_id must be an unsigned integer"));
    q.ObjectTypeID = it->get<uint64_t>();
  }
  if (auto it = j.find("dimensions"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Validation("dimensions must be a list of texts"));
    for (const auto& d : *it) {
      if (!d.is_string()) return Fail(Validation("dimensions must be a list of texts"));
      q.Dimensions.push_back(d.get<std::string>());
    }
  }
  if (auto it = j.find("filters"); it != j.end() && !it->is_null()) {
    VT_TRY(q.Filters, FiltersFromJson(*it));
  }
  return q;
}

Result<Translation> SemanticQueryService::TranslateOOL(const ctx::Context& base, const OOLQuery& query,
                                                       db::Dialect dialect, const Caller& caller) const {
  OOLQuery q = query;
  // The caller's identity replaces whatever the query carried, so a user_id from JSON can't choose
  // whose permissions apply.
  q.UserID = caller.UserID;
  // Checked before prepare, so an unknown aggregate is refused without loading the object type.
  VT_TRY(std::string fn, aggFunc(q.Aggregate));
  VT_TRY(prepared p, prepare(base, q.ObjectTypeID, caller));
  const ctx::Context& ctx = p.ctx;
  const OntologyObjectType& ot = *p.detail.object_type;
  SemanticMapper& m = p.mapper;

  VT_TRY(ResolvedField metric, m.ResolveField(ctx, q.MetricField));
  std::vector<ResolvedField> dims;
  for (const auto& d : q.Dimensions) {
    VT_TRY(ResolvedField f, m.ResolveField(ctx, d));
    dims.push_back(std::move(f));
  }
  std::vector<std::string> conds;
  QueryArgs args;
  // Filters may pull in further links, so they must be resolved before JoinClauses is read below.
  // Otherwise a condition could name an alias that FROM lacks.
  VT_CHECK(filterConditions(ctx, m, q.Filters, conds, args));

  std::string sql = "SELECT " + fn + "(" + metric.Alias + "." + metric.Column + ") AS metric";
  for (const auto& d : dims) sql += ", " + d.SQLFragment(dialect);
  sql += " FROM " + m.BaseTable() + " AS t0";
  for (const auto& j : m.JoinClauses()) sql += " " + j;
  for (size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : " WHERE ") + conds[i];
  // Groups by column and not by output name, in the order of the dimensions. Without dimensions
  // there is no GROUP BY and the result is a single total.
  for (size_t i = 0; i < dims.size(); ++i) sql += (i ? ", " : " GROUP BY ") + dims[i].Alias + "." + dims[i].Column;

  QueryMeta meta;
  meta.ObjectName = ot.Name;
  meta.BaseTable = ot.BaseTable;
  meta.Fields.push_back(q.MetricField);
  for (const auto& d : q.Dimensions) meta.Fields.push_back(d);
  meta.Joins = m.Joins();

  std::vector<std::string> checked{q.MetricField};
  checked.insert(checked.end(), q.Dimensions.begin(), q.Dimensions.end());
  VT_CHECK(checkAggregable(ctx, m, q.UserID, checked));

  VT_CHECK(authorizeJoinedObjects(ctx, m));
  // Last, because it rewrites the finished text and needs the joins in meta.
  VT_TRY(meta.SecurityNote, applySecurity(ctx, sql, q.UserID, dialect, meta));
  return Translation{std::move(sql), std::move(args), std::move(meta), {}};
}

}  // namespace vantri::caldrin::semantic
