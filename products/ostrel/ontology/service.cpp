/*
 * Checks, stores and reads object types, their properties and the links between them, and renders
 * them as JSON, as one graph or as text that describes the objects a question mentions. Creation
 * cleans the record, checks required fields and the rows it refers to, fills defaults and inserts.
 * An update first proves that the row exists, writes only the named columns and reads the row back
 * into the caller's record. Failures travel up as errors with a message for the client, except
 * while the question text is built, where they simply yield no context.
 */
#include "products/ostrel/ontology/service.h"


#include <algorithm>
#include <map>

#include "platform/audit/errors.h"
#include "platform/db/crud.h"
#include "platform/db/columns.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/text/text.h"
#include "platform/text/unicase.h"

namespace vantri::ostrel::ontology {

namespace {

using model::OntologyLinkType;
using model::OntologyObjectType;
using model::OntologyProperty;

Error internal(std::string detail, Error cause) { return audit::InternalError(std::move(detail), std::move(cause)); }
Error invalid(std::string detail) { return ierr::NewInvalidRequestError(std::move(detail)); }
Error notFound(std::string detail) { return ierr::New(ierr::ErrNotFound, std::move(detail)); }

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Unicode white space trimmed, then each code point by its simple lower-case mapping.
std::string normalise(std::string_view s) { return text::UnicodeLower(text::TrimUnicodeSpace(s)); }

// Reads one row by id and keeps two failures apart: the query itself failing gives an internal
// error with the failed text, while a query that finds nothing gives not found with the missing
// text. Hence the two tests, on the result and then on the optional inside it.
template <class T>
Result<T> getOne(const ctx::Context& c, const db::Database& db, uint64_t id, const char* missing, const char* failed) {
  auto row = db::First<T>(c, db, "id = ?", {id});
  if (!row) return Fail(internal(failed, row.error()));
  if (!*row) return Fail(notFound(missing));
  return std::move(**row);
}

template <class T>
Result<std::vector<T>> listAll(const ctx::Context& c, const db::Database& db, std::string_view where,
                               const db::Args& args, const char* failed) {
  // Ordering by id keeps lists in the same order from call to call.
  auto rows = db::Find<T>(c, db, where, args, {.order_by = "id ASC"});
  if (!rows) return Fail(internal(failed, rows.error()));
  return std::move(*rows);
}

// Writes the columns of rec a request changes and reads the row back.
template <class T>
Status updateColumns(const ctx::Context& c, const db::Database& db, T& rec, const std::vector<std::string>& columns,
                     const char* missing, const char* failed) {
  VT_TRY(auto n, db::UpdateFields(c, db, rec, columns));
  // The callers have just seen the row, so zero here covers one that was deleted between their
  // check and this write.
  if (n == 0) return Fail(notFound(missing));
  // rec held only the id and the changed fields; reading the row back fills in the rest, which the
  // routes need for their answer.
  VT_TRY(rec, getOne<T>(c, db, rec.ID, missing, failed));
  return {};
}

// Exact comparison, without trimming or case folding: "1:n" and "1:1" are both refused.
bool validCardinality(const std::string& c) { return c == "1:N" || c == "N:1" || c == "N:M"; }

}  // namespace

std::shared_ptr<Service> NewService(db::Database db, log::Logger logger) {
  return std::make_shared<Service>(std::move(db), std::move(logger));
}

// Reads the stored JSON text back into a list and never fails: empty text, broken JSON and
// anything but an array, such as null, all give an empty list.
std::vector<std::string> parseSynonyms(const std::string& s) {
  if (s.empty()) return {};
  auto j = json::Parse(s);
  if (!j || !j->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : *j) {
    // One element that is not a string discards the whole list, including those already collected:
    // ["a",1] gives nothing, not "a".
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// True when some keyword occurs inside the question once both are trimmed and lower-cased. It is a
// plain substring test without word boundaries: "Show SALES by month" matches "sales", and
// "wholesales" would match it too.
bool keywordMatch(const std::string& question, const std::vector<std::string>& keywords) {
  const std::string q = normalise(question);
  if (q.empty()) return false;
  for (const auto& k : keywords) {
    const std::string n = normalise(k);
    // An empty keyword must be skipped, because find of an empty string succeeds at position 0 and
    // would make every question match.
    if (!n.empty() && q.find(n) != std::string::npos) return true;
  }
  return false;
}

// ---- responses

Json toObjectTypeResponse(const OntologyObjectType& r) {
  // Members come out in the order they are added, so moving a line here moves the key in the
  // answer. A description or synonym list with no content is left out rather than sent as null or
  // empty.
  Json j{{"id", r.ID}, {"name", r.Name}, {"display_name", r.DisplayName}};
  if (r.Description && !r.Description->empty()) j["description"] = *r.Description;
  j["base_table"] = r.BaseTable;
  if (auto syn = parseSynonyms(r.Synonyms); !syn.empty()) j["synonyms"] = syn;
  if (r.DataSourceID) j["data_source_id"] = *r.DataSourceID;
  j["created_at"] = text::FormatRFC3339(r.CreatedAt);
  j["updated_at"] = text::FormatRFC3339(r.UpdatedAt);
  return j;
}

Json toPropertyResponse(const OntologyProperty& r) {
  Json j{{"id", r.ID}, {"object_type_id", r.ObjectTypeID}, {"name", r.Name}, {"display_name", r.DisplayName}};
  if (r.Description && !r.Description->empty()) j["description"] = *r.Description;
  j["is_measure"] = r.IsMeasure;
  j["is_dimension"] = r.IsDimension;
  j["aggregation_type"] = r.AggregationType;
  j["column_name"] = r.ColumnName;
  j["data_type"] = r.DataType;
  if (auto syn = parseSynonyms(r.Synonyms); !syn.empty()) j["synonyms"] = syn;
  j["created_at"] = text::FormatRFC3339(r.CreatedAt);
  j["updated_at"] = text::FormatRFC3339(r.UpdatedAt);
  return j;
}

Json toLinkTypeResponse(const OntologyLinkType& r) {
  Json j{{"id", r.ID},
         {"name", r.Name},
         {"source_object_type_id", r.SourceObjectTypeID},
         {"target_object_type_id", r.TargetObjectTypeID},
         {"cardinality", r.Cardinality}};
  // Unlike the cardinality, the join condition is optional, and an empty one is left out of the
  // answer.
  if (!r.JoinCondition.empty()) j["join_condition"] = r.JoinCondition;
  if (r.Description && !r.Description->empty()) j["description"] = *r.Description;
  j["created_at"] = text::FormatRFC3339(r.CreatedAt);
  j["updated_at"] = text::FormatRFC3339(r.UpdatedAt);
  return j;
}

Json ToJson(const Graph& g) {
  Json objects = Json::array();
  for (const auto& o : g.objects) {
    Json j{{"id", o.id}, {"name", o.name}, {"display_name", o.display_name}, {"base_table", o.base_table}};
    if (!o.description.empty()) j["description"] = o.description;
    // An object without properties sends null here, not [], with a property_count of 0; clients
    // have to expect both forms.
    if (o.properties.empty()) {
      j["properties"] = nullptr;
    } else {
      Json props = Json::array();
      for (const auto& p : o.properties) props.push_back(model::ToJson(p));
      j["properties"] = std::move(props);
    }
    j["property_count"] = o.properties.size();
    objects.push_back(std::move(j));
  }
  Json links = Json::array();
  for (const auto& l : g.links) {
    Json j{{"id", l.id},
           {"name", l.name},
           {"source_object_type_id", l.source_object_type_id},
           {"target_object_type_id", l.target_object_type_id},
           {"cardinality", l.cardinality}};
    if (!l.join_condition.empty()) j["join_condition"] = l.join_condition;
    links.push_back(std::move(j));
  }
  return Json{{"objects", std::move(objects)}, {"links", std::move(links)}};
}

// ---- object types

Status Service::CreateObjectType(const ctx::Context& c, OntologyObjectType& rec) const {
  // Trimming comes before the check, so a name of blanks counts as missing, and " orders " is
  // compared, stored and answered as "orders".
  rec.Name = trimmed(rec.Name);
  rec.BaseTable = trimmed(rec.BaseTable);
  if (rec.Name.empty() || rec.BaseTable.empty()) return Fail(invalid("对象类型 name 与 base_table 必填"));
  auto n = db::Count<OntologyObjectType>(c, db_, "name = ?", {rec.Name});
  if (!n) return Fail(internal("校验对象类型唯一性失败", n.error()));
  if (*n > 0) return Fail(ierr::New(ierr::ErrDuplicateEntry, "对象类型 name 已存在: " + rec.Name));
  // Falls back to the name, which has to be trimmed by now; a display name that has some content
  // is kept exactly as sent.
  if (text::TrimSpace(rec.DisplayName).empty()) rec.DisplayName = rec.Name;
  return db::Insert(c, db_, rec);
}

Status Service::UpdateObjectType(const ctx::Context& c, OntologyObjectType& rec,
                                 const std::vector<std::string>& columns) const {
  if (rec.ID == 0) return Fail(invalid("对象类型 id 必填"));
  // Only proves that the row exists, so an unknown id is answered as not found before any name is
  // compared; the row itself is not used.
  VT_TRY(auto stored, GetObjectType(c, rec.ID));
  (void)stored;
  if (std::string name = trimmed(rec.Name); !name.empty() && std::ranges::count(columns, "name") > 0) {
    // Leaves out the row being updated: sending object 7 its present name again counts 0 and
    // passes, while the same name on object 9 counts as a duplicate.
    auto n = db::Count<OntologyObjectType>(c, db_, "name = ? AND id <> ?", {name, rec.ID});
    if (!n) return Fail(internal("校验对象类型唯一性失败", n.error()));
    if (*n > 0) return Fail(ierr::New(ierr::ErrDuplicateEntry, "对象类型 name 已存在: " + rec.Name));
  }
  return updateColumns(c, db_, rec, columns, "对象类型不存在", "查询对象类型失败");
}

Status Service::DeleteObjectType(const ctx::Context& c, uint64_t id) const {
  VT_TRY(auto stored, GetObjectType(c, id));
  (void)stored;
  // Properties, links and the object go in one transaction, so the removal stands or falls as a
  // whole. What refers to the object is deleted before the object, and the first failing step
  // returns its error and skips the rest.
  return db_.Transaction(c, [&](db::Tx& tx) -> Status {
    if (auto n = db::Delete<OntologyProperty>(c, tx, "object_type_id = ?", {id}); !n)
      return Fail(internal("删除对象属性失败", n.error()));
    // Links are removed whichever end points at the object, hence the same id for both
    // placeholders.
    if (auto n = db::Delete<OntologyLinkType>(c, tx, "source_object_type_id = ? OR target_object_type_id = ?", {id, id});
        !n)
      return Fail(internal("删除对象关联链接失败", n.error()));
    if (auto n = db::Delete<OntologyObjectType>(c, tx, "id = ?", {id}); !n)
      return Fail(internal("删除对象类型失败", n.error()));
    return {};
  });
}

Result<OntologyObjectType> Service::GetObjectType(const ctx::Context& c, uint64_t id) const {
  return getOne<OntologyObjectType>(c, db_, id, "对象类型不存在", "查询对象类型失败");
}

Result<std::vector<OntologyObjectType>> Service::ListObjectTypes(const ctx::Context& c) const {
  return listAll<OntologyObjectType>(c, db_, "", {}, "查询对象类型列表失败");
}

// ---- properties

Status Service::CreateProperty(const ctx::Context& c, OntologyProperty& rec) const {
  rec.Name = trimmed(rec.Name);
  rec.ColumnName = trimmed(rec.ColumnName);
  if (rec.ObjectTypeID == 0 || rec.Name.empty() || rec.ColumnName.empty())
    return Fail(invalid("属性 object_type_id/name/column_name 必填"));
  // The owner has to exist, or the property would belong to no object and show up in no graph.
  VT_TRY(auto owner, GetObjectType(c, rec.ObjectTypeID));
  (void)owner;
  if (text::TrimSpace(rec.DisplayName).empty()) rec.DisplayName = rec.Name;
  if (rec.AggregationType.empty()) rec.AggregationType = "none";
  // A blank type is derived from the measure flag: a measure becomes "number", anything else
  // "text". A type that was sent wins over the flag.
  if (text::TrimSpace(rec.DataType).empty()) rec.DataType = rec.IsMeasure ? "number" : "text";
  return db::Insert(c, db_, rec);
}

Status Service::UpdateProperty(const ctx::Context& c, OntologyProperty& rec,
                               const std::vector<std::string>& columns) const {
  if (rec.ID == 0) return Fail(invalid("属性 id 必填"));
  // Looks the row up first so that an unknown id gives not found before anything is written.
  VT_TRY(auto stored, GetProperty(c, rec.ID));
  (void)stored;
  return updateColumns(c, db_, rec, columns, "属性不存在", "查询属性失败");
}

Status Service::DeleteProperty(const ctx::Context& c, uint64_t id) const {
  VT_TRY(auto stored, GetProperty(c, id));
  (void)stored;
  // The count is dropped on purpose of the result: a row that vanished after the lookup still ends
  // as a successful delete.
  VT_TRY(auto n, db::Delete<OntologyProperty>(c, db_, "id = ?", {id}));
  (void)n;
  return {};
}

Result<OntologyProperty> Service::GetProperty(const ctx::Context& c, uint64_t id) const {
  return getOne<OntologyProperty>(c, db_, id, "属性不存在", "查询属性失败");
}

// An object_type_id of 0 means no filter and returns the properties of all objects; Graph relies
// on this.
Result<std::vector<OntologyProperty>> Service::ListProperties(const ctx::Context& c, uint64_t object_type_id) const {
  if (object_type_id == 0) return listAll<OntologyProperty>(c, db_, "", {}, "查询属性列表失败");
  return listAll<OntologyProperty>(c, db_, "object_type_id = ?", {object_type_id}, "查询属性列表失败");
}

// ---- link types

Status Service::CreateLinkType(const ctx::Context& c, OntologyLinkType& rec) const {
  rec.Name = trimmed(rec.Name);
  if (rec.Name.empty() || rec.SourceObjectTypeID == 0 || rec.TargetObjectTypeID == 0)
    return Fail(invalid("链接 name/source_object_type_id/target_object_type_id 必填"));
  // Both ends must exist, and the source is looked up first, so its error is the one returned when
  // both are unknown. The two may be the same id, which links an object to itself.
  VT_TRY(auto source, GetObjectType(c, rec.SourceObjectTypeID));
  VT_TRY(auto target, GetObjectType(c, rec.TargetObjectTypeID));
  (void)source;
  (void)target;
  // The default has to be set before the check below, which would refuse an empty value.
  if (rec.Cardinality.empty()) rec.Cardinality = "1:N";
  if (!validCardinality(rec.Cardinality)) return Fail(invalid("cardinality 仅支持 1:N / N:M / N:1"));
  return db::Insert(c, db_, rec);
}

Status Service::UpdateLinkType(const ctx::Context& c, OntologyLinkType& rec,
                               const std::vector<std::string>& columns) const {
  if (rec.ID == 0) return Fail(invalid("链接 id 必填"));
  VT_TRY(auto stored, GetLinkType(c, rec.ID));
  (void)stored;
  // An empty value means that no cardinality was sent, so it is let through; a value that was sent
  // is checked before the row is written.
  if (!rec.Cardinality.empty() && !validCardinality(rec.Cardinality))
    return Fail(invalid("cardinality 仅支持 1:N / N:M / N:1"));
  return updateColumns(c, db_, rec, columns, "链接类型不存在", "查询链接类型失败");
}

Status Service::DeleteLinkType(const ctx::Context& c, uint64_t id) const {
  VT_TRY(auto stored, GetLinkType(c, id));
  (void)stored;
  VT_TRY(auto n, db::Delete<OntologyLinkType>(c, db_, "id = ?", {id}));
  (void)n;
  return {};
}

Result<OntologyLinkType> Service::GetLinkType(const ctx::Context& c, uint64_t id) const {
  return getOne<OntologyLinkType>(c, db_, id, "链接类型不存在", "查询链接类型失败");
}

Result<std::vector<OntologyLinkType>> Service::ListLinkTypes(const ctx::Context& c) const {
  return listAll<OntologyLinkType>(c, db_, "", {}, "查询链接类型列表失败");
}

// Loads the three tables with one query each and joins them in memory, so the number of queries
// does not grow with the number of objects. Any failing query fails the whole graph.
Result<Graph> Service::Graph(const ctx::Context& c) const {
  VT_TRY(auto objects, ListObjectTypes(c));
  VT_TRY(auto props, ListProperties(c, 0));
  VT_TRY(auto links, ListLinkTypes(c));
  std::map<uint64_t, std::vector<OntologyProperty>> by_object;
  for (auto& p : props) by_object[p.ObjectTypeID].push_back(std::move(p));
  // The type is qualified because, inside this method, plain Graph names the method itself.
  ontology::Graph g;
  for (const auto& o : objects) {
    GraphObject go{.id = o.ID,
                   .name = o.Name,
                   .display_name = o.DisplayName,
                   .base_table = o.BaseTable,
                   .description = o.Description.value_or(""),
                   .properties = {}};
    // Uses find, so an object without properties keeps its empty list. Properties whose owner is
    // not among the objects are never picked up and stay out of the graph.
    if (auto it = by_object.find(o.ID); it != by_object.end()) go.properties = std::move(it->second);
    g.objects.push_back(std::move(go));
  }
  for (const auto& l : links)
    g.links.push_back({.id = l.ID,
                       .name = l.Name,
                       .source_object_type_id = l.SourceObjectTypeID,
                       .target_object_type_id = l.TargetObjectTypeID,
                       .cardinality = l.Cardinality,
                       .join_condition = l.JoinCondition});
  return g;
}

// ---- question context

OntologyContext Service::BuildOntologyContext(const ctx::Context& c, const std::string& question) const {
  // Calls Find directly instead of the listing methods, because an error is not passed on here: a
  // failed query, like an empty ontology, returns a blank context and the caller gets no reason.
  auto objects = db::Find<OntologyObjectType>(c, db_, "", {}, {.order_by = "id ASC"});
  if (!objects || objects->empty()) return {};
  auto props = db::Find<OntologyProperty>(c, db_, "", {}, {.order_by = "id ASC"});
  if (!props) return {};
  auto links = db::Find<OntologyLinkType>(c, db_, "", {}, {.order_by = "id ASC"});
  if (!links) return {};

  // These maps and lists hold pointers into the rows loaded above, so those vectors must not be
  // changed or moved until the text is finished.
  std::map<uint64_t, std::vector<const OntologyProperty*>> by_object;
  for (const auto& p : *props) by_object[p.ObjectTypeID].push_back(&p);
  std::vector<const OntologyObjectType*> matched;
  for (const auto& o : *objects) {
    std::vector<std::string> keywords{o.Name, o.DisplayName};
    for (auto& s : parseSynonyms(o.Synonyms)) keywords.push_back(std::move(s));
    // A property's name also counts for its object, so a question that mentions only a column's
    // display name still brings in the whole object.
    for (const auto* p : by_object[o.ID]) {
      keywords.push_back(p->Name);
      keywords.push_back(p->DisplayName);
    }
    if (keywordMatch(question, keywords)) matched.push_back(&o);
  }
  if (matched.empty()) return {};
  // Covers all objects, not just the matched ones, since a link of a matched object may lead to
  // one the question does not mention.
  std::map<uint64_t, std::string> display;
  for (const auto& o : *objects) display[o.ID] = o.DisplayName;
  auto displayOf = [&](uint64_t id) {
    auto it = display.find(id);
    return it == display.end() ? std::string() : it->second;
  };

  std::string out;
  for (const auto* o : matched) {
    out += "对象: " + o->DisplayName + "（对应表: " + o->BaseTable + "）\n";
    if (o->Description && !o->Description->empty()) out += "描述: " + *o->Description + "\n";
    for (const auto* p : by_object[o->ID]) {
      std::vector<std::string> kinds;
      // A property can be both kinds: a dimension and measure with aggregation "sum" reads "维度, 度量
      // 聚合SUM". With "none" or no aggregation the measure stands alone, and with neither flag
      // nothing follows the colon.
      if (p->IsDimension) kinds.push_back("维度");
      if (p->IsMeasure) {
        if (p->AggregationType.empty() || p->AggregationType == "none") kinds.push_back("度量");
        else kinds.push_back("度量 聚合" + text::ToUpper(p->AggregationType));
      }
      out += "属性: " + p->ColumnName + "（" + p->DisplayName + "）: " + text::Join(kinds, ", ");
      if (p->Description && !p->Description->empty()) out += "，" + *p->Description;
      out += "\n";
    }
    for (const auto& l : *links) {
      // Keeps links that touch this object at either end, so a link between two matched objects is
      // printed under both.
      if (l.SourceObjectTypeID != o->ID && l.TargetObjectTypeID != o->ID) continue;
      const std::string from = displayOf(l.SourceObjectTypeID), to = displayOf(l.TargetObjectTypeID);
      // An end whose object is unknown or has no display name gives empty text, and the link is
      // then left out rather than printed with a gap.
      if (from.empty() || to.empty()) continue;
      out += "链接: " + from + " --" + l.Name + "--> " + to;
      if (!l.JoinCondition.empty()) out += "（JOIN: " + l.JoinCondition + "）";
      out += "\n";
    }
    out += "\n";
  }
  logger_.Info(c, "本体论上下文命中，替代原始表结构",
               {{"question", question}, {"objects", static_cast<int64_t>(matched.size())}});
  // The flag is true only on this path, where at least one object matched; the early returns hand
  // back a default-built context instead.
  return {std::move(out), true};
}

}  // namespace vantri::ostrel::ontology
