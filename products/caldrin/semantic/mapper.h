// The semantic mapper: ontology field names and one-hop link paths of one
// object type turned into table aliases, columns and LEFT JOINs. The base
// table is always alias t0 and every join starts there. Only identifiers
// from the definition, checked against a strict pattern, reach the SQL.
//
// One mapper serves one translation: resolve every field the statement
// mentions first, then take JoinClauses and the joins in LinkOrder.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/caldrin/ontology/model.h"

namespace vantri::caldrin::semantic {

using ontology::ObjectTypeDetail;
using ontology::OntologyLink;
using ontology::OntologyObjectType;
using ontology::OntologyProperty;

// Gives the definition of one object type.
class ObjectTypeLoader {
 public:
  virtual ~ObjectTypeLoader() = default;
  virtual Result<ObjectTypeDetail> GetObjectType(const ctx::Context& ctx, uint64_t id) = 0;
};

struct ResolvedField {
  std::string Field;     // as requested, blanks trimmed
  std::string Alias;     // t0, or the link target's alias
  std::string Column;    // physical column
  std::string Object;    // name of the object type owning the property
  std::string LinkName;  // empty for the object's own properties

  // The select item: "t0.amt AS amount"; a link path's output name is the
  // dotted field in double quotes (QuoteIdent).
  std::string SQLFragment(db::Dialect dialect) const;
};

// One registered join; its JSON is part of the query metadata.
struct LinkInfo {
  std::string Name{};
  std::string SourceObject{};
  std::string TargetObject{};
  std::string SourceAlias{};
  std::string TargetAlias{};
  std::string SourceColumn{};
  std::string TargetColumn{};
  std::string TargetTable{};
  std::string Cardinality{};
  std::string Direction{};
  std::string JoinTable{};  // association table of a many-to-many link
  std::string JoinAlias{};
  std::string SourceKey{};
  std::string TargetKey{};
};
Json ToJson(const LinkInfo& l);

// The association table that makes a link many-to-many.
struct JoinDataset {
  std::string join_table;
  std::string source_key;
  std::string target_key;
};

class SemanticMapper {
 public:
  // Refills the properties and links from the detail and empties the joins.
  void BuildFrom(const ObjectTypeDetail& detail);

  std::string BaseTable() const { return object_ ? object_->BaseTable : std::string(); }
  int AliasSeq() const { return alias_seq_; }
  // Continues the alias numbering after joins made outside the mapper.
  void SetAliasSeq(int next) { alias_seq_ = next; }
  std::vector<std::string> PropertyNames() const { return prop_order_; }
  std::vector<std::string> PrimaryKeyColumns() const;
  // The object's own property of that name, or null.
  const OntologyProperty* Property(std::string_view name) const {
    auto it = properties_.find(name);
    return it == properties_.end() ? nullptr : &it->second;
  }
  const std::optional<OntologyObjectType>& Object() const { return object_; }

  Result<ResolvedField> ResolveField(const ctx::Context& ctx, std::string_view field);
  // The property behind the field and the name of the object type owning it.
  Result<std::pair<OntologyProperty, std::string>> ResolveProperty(const ctx::Context& ctx, std::string_view field);
  Result<LinkInfo> JoinFor(const ctx::Context& ctx, const OntologyLink& link, std::string_view name);
  std::vector<std::string> JoinClauses() const;
  // The registered joins in the order they were first registered.
  std::vector<LinkInfo> Joins() const;
  const std::vector<std::string>& LinkOrder() const { return link_order_; }
  // The object type a registered join of that name reaches, or null.
  const ObjectTypeDetail* LinkTarget(std::string_view name) const {
    auto it = link_target_.find(name);
    return it == link_target_.end() ? nullptr : &it->second;
  }
  // The object types the registered joins reach (id and name), in join order.
  std::vector<std::pair<uint64_t, std::string>> JoinedObjectTypes() const;
  // A note and true when a calculated property's formula calls a function,
  // so that it is selected as NULL.
  std::pair<std::string, bool> CalculatedFnDegrade(const ctx::Context& ctx, std::string_view field);

 private:
  friend Result<SemanticMapper> NewSemanticMapper(const ctx::Context&, const ObjectTypeDetail&, ObjectTypeLoader*);

  Result<ResolvedField> resolveLinkField(const ctx::Context& ctx, const std::string& field);
  Result<const OntologyLink*> matchLink(const ctx::Context& ctx, std::string_view prefix);
  Result<const ObjectTypeDetail*> targetOf(const ctx::Context& ctx, const OntologyLink& link);
  std::string objectName() const { return object_ ? object_->Name : std::string(); }

  std::optional<OntologyObjectType> object_;
  std::map<std::string, OntologyProperty, std::less<>> properties_;
  std::vector<std::string> prop_order_;
  std::map<std::string, OntologyLink, std::less<>> links_;
  std::vector<std::string> link_def_order_;  // link names as defined, for the target-name search
  std::vector<std::string> link_order_;
  std::map<std::string, ObjectTypeDetail, std::less<>> link_target_;
  std::map<std::string, std::string, std::less<>> link_alias_;
  std::map<std::string, LinkInfo, std::less<>> link_join_;
  int alias_seq_ = 1;
  ObjectTypeLoader* loader_ = nullptr;
};

// The mapper of one object type; "object type definition is empty" when the
// detail has no object type.
Result<SemanticMapper> NewSemanticMapper(const ctx::Context& ctx, const ObjectTypeDetail& detail,
                                         ObjectTypeLoader* loader);

// avg/sum/max/min/count (exactly so) to the SQL function name.
Result<std::string> sqlAggFunc(std::string_view agg);
// "SUM(t0.amt) AS amount"; a link path's output name in double quotes.
std::string aggregateFragment(const ResolvedField& f, std::string_view fn, db::Dialect dialect);

std::string firstPrimaryKeyColumn(const std::optional<OntologyObjectType>& ot);
Status validMappedColumn(std::string_view col);
Error unknownFieldError(std::string_view field);
// A property's physical column: its mapped column, else its name.
std::string ColumnOf(const OntologyProperty& p);
// The property of that name; a later one of the same name wins.
const OntologyProperty* FindProperty(const std::vector<OntologyProperty>& props, std::string_view name);
// A name as a double-quoted SQL output name; inner double quotes doubled,
// and backslashes too on MySQL, which reads it as a text.
std::string QuoteIdent(std::string_view name, db::Dialect dialect);
// None for an empty value; an error for bad JSON, missing members or members
// that are not identifiers.
Result<std::optional<JoinDataset>> parseJoinDataset(std::string_view raw);

}  // namespace vantri::caldrin::semantic
