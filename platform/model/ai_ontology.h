// The AI product's ontology: object types over base tables, their
// properties and the links between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/record.h"
#include "platform/text/text.h"

namespace vantri::model {

struct OntologyObjectType {
  static std::string TableName() { return "ontology_object_types"; }

  uint64_t ID = 0;
  std::string Name{};
  std::string DisplayName{};
  std::optional<std::string> Description{};
  std::string BaseTable{};
  std::string Synonyms{};
  std::optional<int64_t> DataSourceID{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// A property of an object type, mapped to a column.
struct OntologyProperty {
  static std::string TableName() { return "ontology_properties"; }

  uint64_t ID = 0;
  uint64_t ObjectTypeID = 0;
  std::string Name{};
  std::string DisplayName{};
  std::optional<std::string> Description{};
  std::string DataType{};
  bool IsMeasure = false;
  bool IsDimension = false;
  std::string AggregationType = "none";
  std::string ColumnName{};
  std::string Synonyms{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// A link between two object types with its join condition.
struct OntologyLinkType {
  static std::string TableName() { return "ontology_link_types"; }

  uint64_t ID = 0;
  std::string Name{};
  uint64_t SourceObjectTypeID = 0;
  uint64_t TargetObjectTypeID = 0;
  std::string Cardinality = "1:N";
  std::string JoinCondition{};
  std::optional<std::string> Description{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

const db::Table<OntologyObjectType>& DescribeTable(const OntologyObjectType*);
const db::Table<OntologyProperty>& DescribeTable(const OntologyProperty*);
const db::Table<OntologyLinkType>& DescribeTable(const OntologyLinkType*);

}  // namespace vantri::model
