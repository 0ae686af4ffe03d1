/*
 * Turns field names and one-hop link paths into alias.column references and collects the LEFT
 * JOINs they need. NewSemanticMapper loads one definition through BuildFrom; ResolveField then
 * sends a dotted name through matchLink, targetOf and JoinFor, and looks up a plain name directly.
 * Loaded targets, registered joins and the alias counter are shared state, so resolving a field
 * can change what JoinClauses and Joins return. Fields therefore have to be resolved before the
 * join lists are read. Aliases and columns go into the SQL unquoted, which is why columns pass
 * validMappedColumn first.
 */
#include "products/caldrin/semantic/mapper.h"

#include <re2/re2.h>

#include <algorithm>

#include "platform/auth/sql_strict.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"
#include "products/caldrin/ontology/validate.h"

namespace vantri::caldrin::semantic {
namespace {

using ontology::Coded;
using ontology::NotFound;
using ontology::Validation;

// Compiled once, on first use, and shared by later calls. The ^ and $ anchors matter because
// IsColIdent uses PartialMatch, which would otherwise accept a valid run inside a longer text.
const re2::RE2& ColIdentRe() {
  static const re2::RE2 re("^[A-Za-z_][A-Za-z0-9_]*$");
  return re;
}
// Deliberately unanchored: a name directly before an opening parenthesis counts wherever it stands
// in the formula. "1 + round(amt)" matches, while "a * (b + c)" does not, since an operator stands
// between the name and the parenthesis.
const re2::RE2& FnCallRe() {
  static const re2::RE2 re(R"([a-zA-Z_][a-zA-Z0-9_]*\s*\()");
  return re;
}

// The table pattern and the mapper's identifier pattern are the ontology's
// identifier pattern.
bool IsTableIdent(std::string_view s) { return ontology::MatchesIdentifierPattern(s); }
bool IsColIdent(std::string_view s) { return re2::RE2::PartialMatch(s, ColIdentRe()); }

std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

Error Internal(std::string detail) { return Coded("INTERNAL_SERVER_ERROR", 500, std::move(detail)); }

// Output names: an own property's plain name, double-quoted when it is not a
// plain identifier; a link path always double-quoted.
std::string OutputName(const ResolvedField& f, db::Dialect dialect) {
  // A link path carries a dot and has to be quoted to remain one output name: "buyer.city" would
  // otherwise read as a qualified reference.
  if (f.LinkName.empty() && IsColIdent(f.Field)) return f.Field;
  return QuoteIdent(f.Field, dialect);
}

// The primary key columns from the JSON list, or none when the list is absent, malformed or empty.
// A single non-text entry discards the whole list, so ["id", 5] yields none and callers fall back
// to PkColumn. A returned list has at least one entry, which firstPrimaryKeyColumn needs for
// front().
std::optional<std::vector<std::string>> PkList(const OntologyObjectType& ot) {
  if (ot.PkColumns.empty()) return std::nullopt;
  auto j = json::Parse(ot.PkColumns);
  if (!j || !j->is_array() || j->empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *j) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

std::string ColumnOf(const OntologyProperty& p) { return p.MappedColumn.empty() ? p.Name : p.MappedColumn; }

// Searches from the back so that duplicates resolve as they do in BuildFrom, where a later
// property overwrites an earlier one. The pointer refers into props and lasts only as long as that
// vector stays unchanged.
const OntologyProperty* FindProperty(const std::vector<OntologyProperty>& props, std::string_view name) {
  for (auto it = props.rbegin(); it != props.rend(); ++it)
    if (it->Name == name) return &*it;
  return nullptr;
}

std::string QuoteIdent(std::string_view name, db::Dialect dialect) { return auth::quoteSQL(name, '"', dialect); }

std::string ResolvedField::SQLFragment(db::Dialect dialect) const {
  return Alias + "." + Column + " AS " + OutputName(*this, dialect);
}

// fn, alias and column are inserted as they are, so fn should be a result of sqlAggFunc and f a
// result of ResolveField.
std::string aggregateFragment(const ResolvedField& f, std::string_view fn, db::Dialect dialect) {
  return std::string(fn) + "(" + f.Alias + "." + f.Column + ") AS " + OutputName(f, dialect);
}

// The match is case-sensitive: "sum" gives SUM, while "SUM" is refused. On success the text comes
// from the fixed table, not from the caller.
Result<std::string> sqlAggFunc(std::string_view agg) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"avg", "AVG"}, {"sum", "SUM"}, {"max", "MAX"}, {"min", "MIN"}, {"count", "COUNT"}};
  for (const auto& [k, v] : kTable)
    if (k == agg) return std::string(v);
  return Fail(Validation("unsupported aggregate " + text::Quote(agg)));
}

Json ToJson(const LinkInfo& l) {
  Json j = {{"name", l.Name},
            {"source_object", l.SourceObject},
            {"target_object", l.TargetObject},
            {"source_alias", l.SourceAlias},
            {"target_alias", l.TargetAlias},
            {"source_column", l.SourceColumn},
            {"target_column", l.TargetColumn},
            {"target_table", l.TargetTable},
            {"cardinality", l.Cardinality},
            {"direction", l.Direction}};
  // JoinFor fills these four members together for a many-to-many link and leaves them empty
  // otherwise, so a plain join has none of these keys.
  if (!l.JoinTable.empty()) j["join_table"] = l.JoinTable;
  if (!l.JoinAlias.empty()) j["join_alias"] = l.JoinAlias;
  if (!l.SourceKey.empty()) j["source_key"] = l.SourceKey;
  if (!l.TargetKey.empty()) j["target_key"] = l.TargetKey;
  return j;
}

// The first entry of the list wins over PkColumn. An empty result means there is no key, and
// JoinFor turns that into an error for many-to-many links.
std::string firstPrimaryKeyColumn(const std::optional<OntologyObjectType>& ot) {
  if (!ot) return {};
  if (auto list = PkList(*ot)) return list->front();
  return ot->PkColumn;
}

// Also used for table names, hence the wider pattern that admits a schema prefix. The empty case
// is separate only to give a clearer message.
Status validMappedColumn(std::string_view col) {
  if (col.empty()) return Fail(Validation("mapped column 不能为空"));
  if (!IsTableIdent(col))
    return Fail(Validation("映射列 " + text::Quote(col) +
                           " 非法：须为合法 SQL 标识符（字母/下划线开头，仅字母/数字/下划线，允许 schema.table）"));
  return {};
}

Error unknownFieldError(std::string_view field) {
  return Validation("field " + text::Quote(field) +
                    " is not defined in the ontology property set (object or link-associated)");
}

Result<std::optional<JoinDataset>> parseJoinDataset(std::string_view raw) {
  // Only an empty text means a plain link. A JSON null gets past this point, leaves the three
  // members empty and is then refused as incomplete.
  if (raw.empty()) return std::optional<JoinDataset>{};
  auto j = json::Parse(raw);
  if (!j) return Fail(Validation("link join_dataset JSON 非法: " + ErrorText(j.error())));
  JoinDataset ds;
  if (!j->is_null()) {
    if (!j->is_object())
      return Fail(Validation(std::string("link join_dataset JSON 非法: json: cannot read ") + j->type_name() +
                             " as an object"));
    for (auto [key, dst] : {std::pair{"join_table", &ds.join_table}, std::pair{"source_key", &ds.source_key},
                            std::pair{"target_key", &ds.target_key}}) {
      auto it = j->find(key);
      // A missing or null member stays empty here and is reported by the shared completeness check
      // below.
      if (it == j->end() || it->is_null()) continue;
      if (!it->is_string())
        return Fail(Validation(std::string("link join_dataset JSON 非法: json: cannot read ") + it->type_name() +
                               " as a text for " + key));
      *dst = it->get<std::string>();
    }
  }
  // Trimming comes before the checks, so a member of blanks alone counts as missing and
  // surrounding blanks do not fail the identifier test.
  ds.join_table = Trim(ds.join_table);
  ds.source_key = Trim(ds.source_key);
  ds.target_key = Trim(ds.target_key);
  if (ds.join_table.empty() || ds.source_key.empty() || ds.target_key.empty())
    return Fail(Validation("link join_dataset 需含 join_table/source_key/target_key"));
  if (!IsTableIdent(ds.join_table))
    return Fail(Validation("join_dataset join_table " + text::Quote(ds.join_table) +
                           " 非法（仅允许字母/数字/下划线，可带 schema 前缀）"));
  // Keys use the stricter pattern without a dot, because JoinClauses puts an alias before them:
  // "t1.a_id" is a column reference, "t1.x.a_id" would not be. The table may carry a schema
  // prefix.
  if (!IsColIdent(ds.source_key) || !IsColIdent(ds.target_key))
    return Fail(Validation("join_dataset source_key/target_key 非法（仅允许字母/数字/下划线）"));
  return std::optional<JoinDataset>{std::move(ds)};
}

Result<SemanticMapper> NewSemanticMapper(const ctx::Context&, const ObjectTypeDetail& detail,
                                         ObjectTypeLoader* loader) {
  if (!detail.object_type) return Fail(Validation("object type definition is empty"));
  SemanticMapper m;
  // The loader is borrowed, not owned, and has to outlive every call that may still load a link
  // target. A null loader is accepted here; targetOf reports it once a target is needed.
  m.loader_ = loader;
  m.BuildFrom(detail);
  return m;
}

// Copies what it needs, so the detail may go away afterwards. The loader is kept, and pointers
// handed out earlier by Property, LinkTarget or the link lookups become invalid.
void SemanticMapper::BuildFrom(const ObjectTypeDetail& detail) {
  object_ = detail.object_type;
  properties_.clear();
  prop_order_.clear();
  for (const auto& p : detail.properties) {
    properties_[p.Name] = p;
    prop_order_.push_back(p.Name);
  }
  links_.clear();
  link_def_order_.clear();
  for (const auto& l : detail.links) {
    // A repeated link name keeps its first position but takes the last definition. Each name in
    // link_def_order_ thus occurs once and has an entry in links_, which matchLink relies on.
    if (!links_.contains(l.Name)) link_def_order_.push_back(l.Name);
    links_[l.Name] = l;
  }
  link_target_.clear();
  link_alias_.clear();
  link_join_.clear();
  link_order_.clear();
  // Numbering starts at 1 because t0 is the base table.
  alias_seq_ = 1;
}

std::vector<std::string> SemanticMapper::PrimaryKeyColumns() const {
  if (!object_) return {};
  if (auto list = PkList(*object_)) return *list;
  if (!object_->PkColumn.empty()) return {object_->PkColumn};
  return {};
}

// Blanks around the name are dropped, and the trimmed text becomes the result's Field. At most one
// dot is allowed, since a path reaches one link away: "buyer.city" goes on, "buyer.region.name" is
// refused.
Result<ResolvedField> SemanticMapper::ResolveField(const ctx::Context& ctx, std::string_view raw) {
  std::string field = Trim(raw);
  if (field.empty()) return Fail(Validation("field must not be empty"));
  if (std::count(field.begin(), field.end(), '.') >= 2)
    return Fail(Validation("字段 " + text::Quote(field) +
                           " 包含嵌套点号引用（禁止 \"a.b.c\" 形式）；跨对象请使用 traverse 进入相邻对象后再过滤"));
  if (field.find('.') != std::string::npos) {
    // The link reading has priority. When it fails, its error is not passed on: the whole dotted
    // text is tried as an own property name, and if that fails too the caller gets the
    // unknown-field error.
    if (auto r = resolveLinkField(ctx, field)) return r;
  }
  auto it = properties_.find(field);
  if (it == properties_.end()) return Fail(unknownFieldError(field));
  std::string col = ColumnOf(it->second);
  VT_CHECK(validMappedColumn(col));
  return ResolvedField{field, "t0", col, objectName(), ""};
}

Result<ResolvedField> SemanticMapper::resolveLinkField(const ctx::Context& ctx, const std::string& field) {
  auto dot = field.find('.');
  std::string prefix = field.substr(0, dot), prop = field.substr(dot + 1);
  if (prefix.empty() || prop.empty()) return Fail(unknownFieldError(field));
  VT_TRY(const OntologyLink* link, matchLink(ctx, prefix));
  if (!link) return Fail(unknownFieldError(field));
  // Passing the link's own name, not the prefix, makes a path by link name and one by target type
  // name share a single join and alias. Field still keeps the spelling that was requested.
  VT_TRY(LinkInfo join, JoinFor(ctx, *link, link->Name));
  VT_TRY(const ObjectTypeDetail* target, targetOf(ctx, *link));
  const OntologyProperty* tp = FindProperty(target->properties, prop);
  if (!tp) return Fail(unknownFieldError(field));
  std::string col = ColumnOf(*tp);
  VT_CHECK(validMappedColumn(col));
  return ResolvedField{field, join.TargetAlias, col, target->object_type->Name, link->Name};
}

// A link name wins over a target type name. Among several links to the same type, the first
// defined is taken. A null result means no match; an error means a target could not be loaded,
// which ends the search.
Result<const OntologyLink*> SemanticMapper::matchLink(const ctx::Context& ctx, std::string_view prefix) {
  if (auto it = links_.find(prefix); it != links_.end()) return &it->second;
  for (const auto& name : link_def_order_) {
    const OntologyLink& l = links_.find(name)->second;
    // Names are compared on loaded definitions, so this search may load the target of every link
    // it passes.
    VT_TRY(const ObjectTypeDetail* target, targetOf(ctx, l));
    if (target->object_type->Name == prefix) return &l;
  }
  return static_cast<const OntologyLink*>(nullptr);
}

// Loads a target at most once per link name and keeps it until BuildFrom. Failures are not
// remembered, so a later call tries again. The returned pointer survives further loads because
// std::map does not move its entries on insertion.
Result<const ObjectTypeDetail*> SemanticMapper::targetOf(const ctx::Context& ctx, const OntologyLink& link) {
  if (auto it = link_target_.find(link.Name); it != link_target_.end()) return &it->second;
  if (!loader_) return Fail(Internal("semantic mapper loader is nil, cannot resolve link target"));
  VT_TRY(ObjectTypeDetail d, loader_->GetObjectType(ctx, link.TargetObjectTypeID));
  if (!d.object_type)
    return Fail(NotFound("link " + text::Quote(link.Name) + " target object type " +
                         std::to_string(link.TargetObjectTypeID) + " not found"));
  auto [it, _] = link_target_.insert_or_assign(link.Name, std::move(d));
  return &it->second;
}

// Registers a join once per name and returns the stored one afterwards, so ten fields over one
// link give one join. Joins are kept under the given name, or the link's name when that is empty;
// targets are kept under the link's own name.
Result<LinkInfo> SemanticMapper::JoinFor(const ctx::Context& ctx, const OntologyLink& link, std::string_view given) {
  if (auto it = link_join_.find(given); it != link_join_.end()) return it->second;
  std::string name = given.empty() ? link.Name : std::string(given);
  if (auto it = link_join_.find(name); it != link_join_.end()) return it->second;
  VT_TRY(const ObjectTypeDetail* target, targetOf(ctx, link));
  VT_TRY(auto ds, parseJoinDataset(link.JoinDataset));
  std::string join_alias;
  // A many-to-many link uses two numbers, the association table first. From a fresh mapper such a
  // link gets t1 and t2, and a plain link after it gets t3. Loading and parsing come earlier, so a
  // failure there uses no number.
  if (ds) join_alias = "t" + std::to_string(alias_seq_++);
  std::string target_alias = "t" + std::to_string(alias_seq_++);
  link_alias_[name] = target_alias;

  std::string src_col = link.SourceProperty;
  // An end of the link that names a known property is replaced by that property's column; any
  // other text is taken as the column name itself.
  if (auto it = properties_.find(src_col); it != properties_.end()) src_col = ColumnOf(it->second);
  std::string tgt_col = link.TargetProperty;
  if (const OntologyProperty* tp = FindProperty(target->properties, tgt_col)) tgt_col = ColumnOf(*tp);

  LinkInfo info{.Name = name,
                .SourceObject = objectName(),
                .TargetObject = target->object_type->Name,
                .SourceAlias = "t0",
                .TargetAlias = target_alias,
                .SourceColumn = src_col,
                .TargetColumn = tgt_col,
                .TargetTable = target->object_type->BaseTable,
                .Cardinality = link.Cardinality,
                .Direction = link.Direction};
  if (ds) {
    // With an association table the ends are joined on primary keys, replacing the columns derived
    // from the link's properties. Just the first key column takes part on each side.
    info.SourceColumn = firstPrimaryKeyColumn(object_);
    info.TargetColumn = firstPrimaryKeyColumn(target->object_type);
    if (info.SourceColumn.empty() || info.TargetColumn.empty())
      return Fail(Validation("link " + text::Quote(name) +
                             " 为 N:M（join_dataset）但源/目标对象缺主键列，无法展开两段 JOIN"));
    info.JoinTable = ds->join_table;
    info.JoinAlias = join_alias;
    info.SourceKey = ds->source_key;
    info.TargetKey = ds->target_key;
    for (const std::string* s : {&info.SourceColumn, &info.TargetColumn, &info.JoinTable, &info.SourceKey,
                                 &info.TargetKey})
      VT_CHECK(validMappedColumn(*s));
  }
  // For a plain link this is the one check on its columns and table; for a many-to-many link it
  // adds the target table. An empty value fails as well.
  for (const std::string* s : {&info.SourceColumn, &info.TargetColumn, &info.TargetTable})
    VT_CHECK(validMappedColumn(*s));
  // Registration comes after all checks, so a refused join never reaches JoinClauses. The map
  // entry and the order entry are made together, which lets the readers below use find without
  // testing for a miss.
  link_join_[name] = info;
  link_order_.push_back(name);
  return info;
}

// One clause for a plain link, two for a many-to-many one, in registration order. LEFT JOIN keeps
// base rows that have no match; a row with several matches appears several times.
std::vector<std::string> SemanticMapper::JoinClauses() const {
  std::vector<std::string> out;
  auto clause = [](std::string_view table, std::string_view alias, std::string_view left_alias,
                   std::string_view left_col, std::string_view right_alias, std::string_view right_col) {
    return std::string("LEFT JOIN ") + std::string(table) + " AS " + std::string(alias) + " ON " +
           std::string(left_alias) + "." + std::string(left_col) + " = " + std::string(right_alias) + "." +
           std::string(right_col);
  };
  for (const auto& name : link_order_) {
    const LinkInfo& l = link_join_.find(name)->second;
    if (l.JoinTable.empty()) {
      out.push_back(clause(l.TargetTable, l.TargetAlias, l.SourceAlias, l.SourceColumn, l.TargetAlias, l.TargetColumn));
    } else {
      // The association table has to come first, because the second clause refers to its alias.
      // With table a_b and keys a_id and b_id: "LEFT JOIN a_b AS t1 ON t0.id = t1.a_id", then
      // "LEFT JOIN b AS t2 ON t1.b_id = t2.id".
      out.push_back(clause(l.JoinTable, l.JoinAlias, l.SourceAlias, l.SourceColumn, l.JoinAlias, l.SourceKey));
      out.push_back(clause(l.TargetTable, l.TargetAlias, l.JoinAlias, l.TargetKey, l.TargetAlias, l.TargetColumn));
    }
  }
  return out;
}

std::vector<std::pair<uint64_t, std::string>> SemanticMapper::JoinedObjectTypes() const {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto& name : link_order_) {
    auto it = link_target_.find(name);
    if (it != link_target_.end() && it->second.object_type)
      out.emplace_back(it->second.object_type->ID, it->second.object_type->Name);
  }
  return out;
}

std::vector<LinkInfo> SemanticMapper::Joins() const {
  std::vector<LinkInfo> out;
  for (const auto& name : link_order_) out.push_back(link_join_.find(name)->second);
  return out;
}

// Goes through ResolveField, so asking about a link path also registers its join. The property is
// returned as a copy.
Result<std::pair<OntologyProperty, std::string>> SemanticMapper::ResolveProperty(const ctx::Context& ctx,
                                                                                   std::string_view field) {
  VT_TRY(ResolvedField rf, ResolveField(ctx, field));
  if (rf.LinkName.empty()) {
    auto it = properties_.find(rf.Field);
    if (it == properties_.end()) return Fail(unknownFieldError(rf.Field));
    return std::pair{it->second, objectName()};
  }
  // Resolving a link path stores its target under the same link name, so a miss here is reported
  // as an internal error, not as bad input.
  auto t = link_target_.find(rf.LinkName);
  if (t == link_target_.end())
    return Fail(Internal("link " + text::Quote(rf.LinkName) + " target not resolved for field " +
                         text::Quote(rf.Field)));
  // ResolveField admits just one dot in a link path, so everything after it is the property name.
  std::string prop = rf.Field.substr(rf.Field.find('.') + 1);
  const OntologyProperty* tp = FindProperty(t->second.properties, prop);
  if (!tp) return Fail(unknownFieldError(rf.Field));
  return std::pair{*tp, t->second.object_type->Name};
}

// A field that cannot be resolved gives the same empty note and false as one needing no change, so
// the error has to be obtained from ResolveField. As with ResolveProperty, a link path registers
// its join.
std::pair<std::string, bool> SemanticMapper::CalculatedFnDegrade(const ctx::Context& ctx, std::string_view field) {
  auto r = ResolveProperty(ctx, field);
  if (!r || !r->first.IsCalculated || !re2::RE2::PartialMatch(r->first.Formula, FnCallRe())) return {"", false};
  return {"计算属性 " + text::Quote(text::TrimSpace(field)) +
              " 公式引用函数，SQL 翻译层降级为 NULL（用户函数仅在工作流条件/校验/编辑态派生值中执行，P0 不做 SQL 翻译）",
          true};
}

}  // namespace vantri::caldrin::semantic
