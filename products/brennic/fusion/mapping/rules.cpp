// Requests, their check and the proposal built from a table's schema.
#include "products/brennic/fusion/mapping/rules.h"

#include <initializer_list>

namespace vantri::brennic::fusion::mapping {

namespace {

// Gives each failed check the same code, ErrGraphMappingInvalid, so the detail text alone tells a
// caller which check failed.
Error invalid(std::string detail) { return ierr::New(ErrGraphMappingInvalid, std::move(detail)); }

// Trims only for the test and leaves the string as it is: " emp " passes the check and keeps its
// spaces.
bool blank(std::string_view s) { return text::TrimUnicodeSpace(s).empty(); }

bool containsAny(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (haystack.find(n) != std::string_view::npos) return true;
  return false;
}

Error unmarshal(const Json& v, std::string_view field, std::string_view want) {
  return NewError("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(field) +
                  " of type " + std::string(want));
}

Error unknownField(std::string_view key) { return NewError("json: unknown field " + text::Quote(key)); }

// A null leaves `out` untouched, so for these fields null means the same as a missing key.
Status readText(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(unmarshal(v, field, "string"));
  out = v.get<std::string>();
  return {};
}

// Stricter than readText: a null entry is an error here. Entries are written as they are read, so
// a failure on the second one leaves the first in `out`.
Status readTextMap(const Json& v, std::string_view field, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return Fail(unmarshal(v, field, "map[string]string"));
  for (const auto& [k, e] : v.items()) {
    if (!e.is_string()) return Fail(unmarshal(e, std::string(field) + "." + k, "string"));
    out[k] = e.get<std::string>();
  }
  return {};
}

}  // namespace

Json ToJson(const EdgeRule& rule) {
  Json j = Json::object();
  j["type"] = rule.Type;
  j["from_col"] = rule.FromCol;
  j["to_table"] = rule.ToTable;
  // The three keys that may be left out follow. The ones above are written even when empty, so a
  // rule without a target table still shows "to_table":"".
  if (!rule.ToColumn.empty()) j["to_column"] = rule.ToColumn;
  if (!rule.ToNodeType.empty()) j["to_node_type"] = rule.ToNodeType;
  if (!rule.EdgeProps.empty()) {
    Json props = Json::object();
    for (const auto& [k, v] : rule.EdgeProps) props[k] = v;
    j["edge_props"] = std::move(props);
  }
  return j;
}

// Fills `out` key by key and leaves fields without a key as they were, so callers pass a fresh
// rule. `strict` affects unknown keys only; a value of the wrong type fails in both modes.
Status FromJson(const Json& j, EdgeRule& out, bool strict) {
  if (!j.is_object()) return Fail(unmarshal(j, "edge_rules", "EdgeRule"));
  for (const auto& [k, v] : j.items()) {
    if (k == "type") {
      VT_CHECK(readText(v, "edge_rules.type", out.Type));
    } else if (k == "from_col") {
      VT_CHECK(readText(v, "edge_rules.from_col", out.FromCol));
    } else if (k == "to_table") {
      VT_CHECK(readText(v, "edge_rules.to_table", out.ToTable));
    } else if (k == "to_column") {
      VT_CHECK(readText(v, "edge_rules.to_column", out.ToColumn));
    } else if (k == "to_node_type") {
      VT_CHECK(readText(v, "edge_rules.to_node_type", out.ToNodeType));
    } else if (k == "edge_props") {
      // Null has to be caught here because readTextMap rejects anything that is not an object.
      if (!v.is_null()) VT_CHECK(readTextMap(v, "edge_rules.edge_props", out.EdgeProps));
    } else if (strict) {
      return Fail(unknownField(k));
    }
  }
  return {};
}

// One rule that fails to decode discards the whole list, so a caller never gets part of the stored
// rules. For example, [{"type":1}] gives none.
std::optional<std::vector<EdgeRule>> decodeEdgeRules(std::string_view stored) {
  if (blank(stored)) return std::nullopt;
  auto doc = json::Parse(stored);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<EdgeRule> rules;
  for (const Json& e : *doc) {
    EdgeRule r;
    // Not strict: a stored rule with a key this code does not know still decodes, whereas the same
    // key in a request is refused.
    if (!FromJson(e, r, false)) return std::nullopt;
    rules.push_back(std::move(r));
  }
  return rules;
}

std::optional<std::map<std::string, std::string>> decodePropCols(std::string_view stored) {
  std::map<std::string, std::string> out;
  // A blank document is an empty map here but no value in decodeEdgeRules; callers must not treat
  // the two alike.
  if (blank(stored)) return out;
  auto doc = json::Parse(stored);
  if (!doc || !doc->is_object()) return std::nullopt;
  // Drops single entries instead of failing: {"a":"x","b":2} gives only a. Contrast readTextMap,
  // where the same entry is an error.
  for (const auto& [k, v] : doc->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

// Checks shape only. A body without table_name decodes with an empty TableName, and
// validateGraphMapping has to run afterwards to refuse it. Keys seen before a failing one have
// already been written to `out`.
Status FromJson(const Json& j, GraphMappingRequest& out) {
  if (!j.is_object()) return Fail(unmarshal(j, "GraphMappingRequest", "object"));
  for (const auto& [k, v] : j.items()) {
    if (k == "table_name") {
      VT_CHECK(readText(v, k, out.TableName));
    } else if (k == "node_label_col") {
      VT_CHECK(readText(v, k, out.NodeLabelCol));
    } else if (k == "node_id_col") {
      VT_CHECK(readText(v, k, out.NodeIDCol));
    } else if (k == "node_type") {
      VT_CHECK(readText(v, k, out.NodeType));
    } else if (k == "time_col") {
      VT_CHECK(readText(v, k, out.TimeCol));
    } else if (k == "prop_cols") {
      // Null keeps PropCols absent, while {} sets it to an empty map. The request type keeps these
      // two apart.
      if (v.is_null()) continue;
      // Collected in a local first, so a bad entry cannot leave a half-filled map in the request.
      std::map<std::string, std::string> cols;
      VT_CHECK(readTextMap(v, k, cols));
      out.PropCols = std::move(cols);
    } else if (k == "edge_rules") {
      if (v.is_null()) continue;
      if (!v.is_array()) return Fail(unmarshal(v, k, "[]EdgeRule"));
      std::vector<EdgeRule> rules;
      for (const Json& e : v) {
        EdgeRule r;
        VT_CHECK(FromJson(e, r, true));
        rules.push_back(std::move(r));
      }
      out.EdgeRules = std::move(rules);
    } else if (k == "chunk_size") {
      if (v.is_null()) continue;
      // The integer test comes first, so 1.5 is refused rather than cut to 1. An integer for which
      // NumberAsInt64 gives nothing ends in the same error.
      auto n = v.is_number_integer() ? json::NumberAsInt64(v) : std::nullopt;
      if (!n) return Fail(unmarshal(v, k, "int"));
      out.ChunkSize = *n;
    } else if (k == "enabled") {
      if (v.is_null()) continue;
      if (!v.is_boolean()) return Fail(unmarshal(v, k, "bool"));
      out.Enabled = v.get<bool>();
    } else {
      return Fail(unknownField(k));
    }
  }
  return {};
}

// Checks run in a fixed order and stop at the first failure, so the order decides which message a
// caller sees when several fields are wrong. The null check must stay first because the rest read
// through the pointer. A rule's ToTable may be blank, and ChunkSize is not looked at.
Status validateGraphMapping(const GraphMappingRequest* req) {
  if (!req) return Fail(invalid("图谱映射配置不能为空"));
  if (blank(req->TableName)) return Fail(invalid("需配置 table_name（源表名）"));
  if (blank(req->NodeIDCol)) return Fail(invalid("需配置 node_id_col（节点 ID 来源列）"));
  if (blank(req->NodeType)) return Fail(invalid("需配置 node_type（节点类型）"));
  if (req->EdgeRules) {
    for (size_t i = 0; i < req->EdgeRules->size(); ++i) {
      const EdgeRule& r = (*req->EdgeRules)[i];
      // The index counts from 0, matching the position in the JSON array: the second rule is
      // edge_rules[1].
      const std::string at = "edge_rules[" + std::to_string(i) + "] ";
      if (blank(r.Type)) return Fail(invalid(at + "需配置 type（边类型）"));
      if (blank(r.FromCol)) return Fail(invalid(at + "需配置 from_col（本表外键列）"));
    }
  }
  return {};
}

// Unlike a single rule, the proposal writes every key, with "", {} or [] where nothing was found.
Json ToJson(const GraphMappingSuggestion& s) {
  Json props = Json::object();
  for (const auto& [k, v] : s.PropCols) props[k] = v;
  Json rules = Json::array();
  for (const EdgeRule& r : s.EdgeRules) rules.push_back(ToJson(r));
  Json fks = Json::array();
  for (const auto& fk : s.ForeignKeys) fks.push_back(connector::ToJson(fk));
  return Json{{"table_name", s.TableName},   {"node_label_col", s.NodeLabelCol}, {"node_id_col", s.NodeIDCol},
              {"node_type", s.NodeType},     {"prop_cols", std::move(props)},    {"time_col", s.TimeCol},
              {"edge_rules", std::move(rules)}, {"columns", s.Columns},          {"foreign_keys", std::move(fks)}};
}

// Matches anywhere in the name, whatever the case: "UpdatedOn" matches through "updated",
// "seen_at" through "_at".
bool looksLikeTimeCol(std::string_view name) {
  return containsAny(text::ToLower(name), {"time", "date", "_at", "created", "updated", "occurrence", "timestamp"});
}

// A substring match lets lengths and prefixes through: "NVARCHAR(20)" holds "char".
bool isTextType(std::string_view data_type) {
  return containsAny(text::ToLower(data_type), {"char", "text", "name", "string", "clob"});
}

// Each preference is a full pass in column order, so a later full_title beats an earlier memo.
// When the third pass is reached, any textual column left is a primary key, because the second
// would have taken another one.
std::string pickLabelColumn(const std::vector<model::ColumnSchema>& columns) {
  for (const auto& c : columns)
    if (isTextType(c.DataType) && containsAny(text::ToLower(c.ColumnName), {"name", "title", "label"}))
      return c.ColumnName;
  for (const auto& c : columns)
    if (isTextType(c.DataType) && !c.IsPrimaryKey) return c.ColumnName;
  for (const auto& c : columns)
    if (isTextType(c.DataType)) return c.ColumnName;
  return "";
}

GraphMappingSuggestion buildSuggestion(const model::TableSchema& table, const std::vector<connector::FKInfo>& fks) {
  std::map<std::string, const connector::FKInfo*> fk_by_col;
  // The pointers refer into `fks`, which outlives the map. Only membership is asked below, so two
  // keys on one column overwriting each other does no harm.
  for (const auto& fk : fks) fk_by_col[fk.FromColumn] = &fk;

  GraphMappingSuggestion s;
  std::optional<std::string> key, time;
  for (const auto& c : table.Columns) {
    s.Columns.push_back(c.ColumnName);
    // The first match wins. With a key of several columns only the first becomes NodeIDCol; the
    // others can still end up as properties.
    if (!key && c.IsPrimaryKey) key = c.ColumnName;
    if (!time && looksLikeTimeCol(c.ColumnName)) time = c.ColumnName;
  }
  // Without a primary key the first column stands in; the emptiness test protects front().
  if (!key && !table.Columns.empty()) key = table.Columns.front().ColumnName;
  s.NodeIDCol = key.value_or("");
  s.TimeCol = time.value_or("");
  s.NodeLabelCol = pickLabelColumn(table.Columns);
  if (s.NodeLabelCol.empty()) s.NodeLabelCol = s.NodeIDCol;

  for (const auto& c : table.Columns) {
    const std::string& n = c.ColumnName;
    // Leaves out columns that already have a role, but not the label column. With id, name,
    // created_at, dept_id and note, where dept_id is a foreign key, the properties are name and
    // note.
    if (n == s.NodeIDCol || (time && n == *time) || fk_by_col.contains(n)) continue;
    s.PropCols[n] = n;
  }
  // Walks `fks` rather than the map, so two foreign keys on one column give two rules. A key to
  // dept becomes "references_dept" with node type "dept", the same type a proposal for the dept
  // table gives its own nodes.
  for (const auto& fk : fks) {
    s.EdgeRules.push_back({.Type = "references_" + fk.ToTable,
                           .FromCol = fk.FromColumn,
                           .ToTable = fk.ToTable,
                           .ToColumn = fk.ToColumn,
                           .ToNodeType = fk.ToTable});
  }
  s.TableName = table.TableName;
  s.NodeType = table.TableName;
  s.ForeignKeys = fks;
  return s;
}

}  // namespace vantri::brennic::fusion::mapping
