// Impact analysis and the cross-type listings.
#include <charconv>
#include <map>

#include "platform/db/crud.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"
#include "products/caldrin/ontology/service.h"

namespace vantri::caldrin::ontology {

// Compares the leading run of digits in a cell's text with id, ignoring surrounding spaces and
// whatever follows the digits. For id 42, "42", " 42 " and "42.0" match, while "", "-42" and
// "<nil>" do not start with a digit and give false. A digit run that ParseUint rejects counts as
// no match, not as an error.
bool idEqUint(std::string_view s, uint64_t id) {
  s = text::TrimSpace(s);
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return false;
  const auto v = text::ParseUint(s.substr(0, n));
  return v && *v == id;
}

Json ToJson(const ImpactReport& r) {
  Json out = Json::object();
  out["object_type_id"] = r.object_type_id;
  out["object_type_name"] = r.object_type_name;
  // An empty list is written as null, not as [], so readers of this key must accept both forms.
  if (r.impacts.empty()) {
    out["impacts"] = nullptr;
  } else {
    out["impacts"] = Json::array();
    for (const auto& i : r.impacts)
      out["impacts"].push_back(Json::object({{"type", i.type}, {"id", i.id}, {"name", i.name}, {"detail", i.detail}}));
  }
  return out;
}

// The action's own keys and the three keys of its object type share one flat object. A JSON key of
// OntologyAction must therefore not take one of these names, or the assignments below overwrite
// its value.
Json ToJson(const ActionSummary& s) {
  Json out = ToJson(s.action);
  out["object_type_name"] = s.object_type_name;
  out["object_type_display_name"] = s.object_type_display_name;
  out["object_type_status"] = s.object_type_status;
  return out;
}

Json ToJson(const LinkSummary& s) {
  Json out = ToJson(s.link);
  out["source_object_type_name"] = s.source_object_type_name;
  out["source_object_type_display_name"] = s.source_object_type_display_name;
  out["target_object_type_name"] = s.target_object_type_name;
  out["target_object_type_display_name"] = s.target_object_type_display_name;
  return out;
}

// SQLite has no information_schema, so it is asked through sqlite_master. On other dialects the
// search is limited to the current schema, so a table of the same name elsewhere does not count. A
// failed query is an error, distinct from false.
Result<bool> ontologyService::TableExists(const ctx::Context& ctx, const std::string& table) {
  Result<db::Rows> rows = db_.GetDialect() == db::Dialect::SQLite
                              ? db_.Query(ctx, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {table})
                              : db_.Query(ctx,
                                          "SELECT table_name FROM information_schema.tables "
                                          "WHERE table_name = ? AND table_schema = current_schema()",
                                          {table});
  if (!rows) return Fail(rows.error());
  return !rows->empty();
}

namespace {

// Turns a cell into text for comparing and showing. A null becomes "<nil>", which idEqUint rejects
// because it does not start with a digit; times and doubles are formatted explicitly before the
// general Text fallback.
std::string CellText(const db::Row& row, size_t i) {
  if (row.IsNull(i)) return "<nil>";
  const auto& v = row[i];
  if (const auto* t = std::get_if<Time>(&v)) return text::FormatRFC3339(*t);
  if (const auto* d = std::get_if<double>(&v)) return text::FormatFloatPlain(*d);
  return std::string(row.Text(i));
}

int ColumnIndex(const db::Rows& rows, const std::string& name) {
  const auto& cols = rows.Columns();
  for (size_t i = 0; i < cols.size(); ++i)
    if (cols[i] == name) return static_cast<int>(i);
  return -1;
}

}  // namespace

// Adds at most one impact per row of table. The id columns are tried first, in the given order,
// and the text columns are searched for the type's name when no id matched. Columns the table
// lacks are skipped, so the lists may name candidates.
Status ontologyService::scanTableRefs(const ctx::Context& ctx, ImpactReport& report, const std::string& table,
                                      const std::string& item_type, const std::vector<std::string>& id_columns,
                                      const std::vector<std::string>& name_columns,
                                      const std::vector<std::string>& text_columns) {
  VT_TRY(auto exists, TableExists(ctx, table));
  if (!exists) {
    // A missing table is reported as an item, not as a failure. externalReferenceItems recognises
    // this item by its name text, so both strings must change together.
    report.impacts.push_back({item_type, "", "(表未就绪)", table + " 表未就绪，引用扫描已跳过"});
    return {};
  }
  // A metric names its object type through its entity: entity_id is the id
  // of a metric entity, whose object_type_id is compared.
  std::map<std::string, std::string> entity_type;
  bool via_entities = table == "caldrin_metrics";
  if (via_entities) {
    VT_TRY(auto has_entities, TableExists(ctx, "metric_entities"));
    // Without metric_entities the map stays empty, so no entity id resolves and a metric can be
    // found through its text columns alone.
    if (has_entities) {
      VT_TRY(auto er, db_.Query(ctx, "SELECT id, object_type_id FROM metric_entities"));
      for (const auto& r : er) entity_type[CellText(r, 0)] = CellText(r, 1);
    }
  }
  // A table name cannot be a bound parameter, so it is quoted as an identifier. SELECT * is needed
  // because naming a candidate column that does not exist would fail the query.
  VT_TRY(auto rows, db_.Query(ctx, "SELECT * FROM " + db::QuoteIdent(db_.GetDialect(), table)));
  int id_col = ColumnIndex(rows, "id");
  for (const auto& row : rows) {
    std::string id = id_col >= 0 ? CellText(row, static_cast<size_t>(id_col)) : "";
    std::string name;
    for (const auto& c : name_columns) {
      int i = ColumnIndex(rows, c);
      if (i < 0) continue;
      std::string t = CellText(row, static_cast<size_t>(i));
      if (!t.empty()) {
        name = t;
        break;
      }
    }
    std::string detail;
    for (const auto& c : id_columns) {
      int i = ColumnIndex(rows, c);
      if (i < 0) continue;
      std::string t = CellText(row, static_cast<size_t>(i));
      if (via_entities) {
        // With entity 7 belonging to type 42, entity_id "7" is replaced by "42" before the
        // comparison. An unknown entity turns into "", which matches no id.
        auto it = entity_type.find(std::string(text::TrimSpace(t)));
        t = it == entity_type.end() ? "" : it->second;
      }
      if (idEqUint(t, report.object_type_id)) {
        detail = "列 " + c + " 引用对象 id=" + std::to_string(report.object_type_id);
        break;
      }
    }
    if (detail.empty())
      for (const auto& c : text_columns) {
        int i = ColumnIndex(rows, c);
        if (i < 0) continue;
        // A case-sensitive substring test: for a type named order, text containing order_items is
        // reported too.
        if (CellText(row, static_cast<size_t>(i)).find(report.object_type_name) != std::string::npos) {
          detail = "列 " + c + " 内容引用对象 " + text::Quote(report.object_type_name);
          break;
        }
      }
    if (!detail.empty()) report.impacts.push_back({item_type, id, name, detail});
  }
  return {};
}

// An unknown type fails before the other tables are read. After that the first failing query ends
// the analysis with its error, so a caller does not get a partial report.
Result<ImpactReport> ontologyService::AnalyzeImpact(const ctx::Context& ctx, uint64_t type_id) {
  VT_TRY(auto t, repo_->GetObjectTypeByID(ctx, type_id));
  if (!t) return Fail(NotFound("object type " + std::to_string(type_id) + " not found"));
  ImpactReport r{type_id, t->Name, {}};
  VT_TRY(auto links, db::Find<OntologyLink>(ctx, db_, "source_object_type_id = ? OR target_object_type_id = ?",
                                            {type_id, type_id}, {.order_by = "id"}));
  for (const auto& l : links) {
    std::vector<std::string> labels;
    // The labels name the end held by another type. For type 5, a link 3 → 5 gets the source
    // label, 5 → 8 the target label, and 5 → 5 neither.
    if (l.SourceObjectTypeID != type_id) labels.push_back("source 引用");
    if (l.TargetObjectTypeID != type_id) labels.push_back("target 引用");
    r.impacts.push_back({"link", std::to_string(l.ID), l.Name,
                         "link " + text::Quote(l.Name) + " (" + std::to_string(l.SourceObjectTypeID) + " → " +
                             std::to_string(l.TargetObjectTypeID) + ")" + text::Join(labels, ", ")});
  }
  VT_TRY(auto actions, repo_->GetActionsByObjectType(ctx, type_id));
  for (const auto& a : actions)
    r.impacts.push_back({"action", std::to_string(a.ID), a.Name, "action " + text::Quote(a.Name) + " belongs to object type"});
  VT_CHECK(scanTableRefs(ctx, r, "pipeline_definitions", "pipeline",
                         {"target_object_type_id", "source_object_type_id", "object_type_id"},
                         {"name", "pipeline_name", "display_name"}, {"definition", "sql", "steps"}));
  // The id column list is empty, so lineage rows are matched by the type's name alone.
  VT_CHECK(scanTableRefs(ctx, r, "data_lineage", "lineage", {}, {"upstream_id", "downstream_id"},
                         {"upstream_id", "downstream_id"}));
  VT_CHECK(scanTableRefs(ctx, r, "caldrin_metrics", "metric", {"entity_id"}, {"name"}, {"dimensions", "filters"}));
  VT_TRY(auto edits, db::Count<OntologyEdit>(ctx, db_, "object_type_id = ?", {type_id}));
  if (edits > 0)
    r.impacts.push_back({"edit", std::to_string(type_id), t->Name,
                         std::to_string(edits) + " 条进行中的编辑记录（ontology_edits）"});
  return r;
}

// Drops the type's own actions and the placeholders for missing tables; links, table references
// and the edit item remain. Errors are passed on, so a failed scan is not mistaken for an absence
// of references.
Result<std::vector<ImpactItem>> ontologyService::externalReferenceItems(const ctx::Context& ctx, uint64_t type_id) {
  VT_TRY(auto r, AnalyzeImpact(ctx, type_id));
  std::vector<ImpactItem> out;
  for (auto& i : r.impacts)
    if (i.name != "(表未就绪)" && i.type != "action") out.push_back(std::move(i));
  return out;
}

Result<std::vector<ActionSummary>> ontologyService::ListAllActions(const ctx::Context& ctx) {
  VT_TRY(auto types, repo_->ListObjectTypes(ctx, "", 0, 0));
  // All actions in one query, grouped by type in memory.
  VT_TRY(auto actions, db::Find<OntologyAction>(ctx, db_, "", {}, {.order_by = "id"}));
  // The map holds pointers into actions, so that vector must not change until the results have
  // been copied out. An action whose type is not in types is left out of the result.
  std::map<uint64_t, std::vector<const OntologyAction*>> by_type;
  for (const auto& a : actions) by_type[a.ObjectTypeID].push_back(&a);
  std::vector<ActionSummary> out;
  for (const auto& t : types)
    for (const auto* a : by_type[t.ID]) out.push_back({*a, t.Name, t.DisplayName, t.Status});
  return out;
}

// A type_id of 0 and an empty cardinality each mean no filter; when both are set, a link must pass
// both. type_id matches either end of the link, and cardinality is compared exactly.
Result<std::vector<LinkSummary>> ontologyService::ListAllLinks(const ctx::Context& ctx, uint64_t type_id,
                                                               const std::string& cardinality) {
  VT_TRY(auto types, repo_->ListObjectTypes(ctx, "", 0, 0));
  std::map<uint64_t, const OntologyObjectType*> index;
  for (const auto& t : types) index[t.ID] = &t;
  VT_TRY(auto links, db::Find<OntologyLink>(ctx, db_, "", {}, {.order_by = "id"}));
  std::map<uint64_t, std::vector<const OntologyLink*>> by_source;
  for (const auto& l : links) by_source[l.SourceObjectTypeID].push_back(&l);
  std::vector<LinkSummary> out;
  for (const auto& t : types)
    for (const auto* l : by_source[t.ID]) {
      if (type_id != 0 && l->SourceObjectTypeID != type_id && l->TargetObjectTypeID != type_id) continue;
      if (!cardinality.empty() && l->Cardinality != cardinality) continue;
      LinkSummary s{*l, t.Name, t.DisplayName, "", ""};
      // A link to a type that is not listed stays in the result with empty target names, whereas
      // one with an unlisted source is not reached by the loop over types.
      if (auto it = index.find(l->TargetObjectTypeID); it != index.end()) {
        s.target_object_type_name = it->second->Name;
        s.target_object_type_display_name = it->second->DisplayName;
      }
      out.push_back(std::move(s));
    }
  return out;
}

}  // namespace vantri::caldrin::ontology
