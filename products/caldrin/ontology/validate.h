// The rules every object-type definition passes before it is stored. All
// findings are collected; a non-empty list becomes one VALIDATION_ERROR.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "products/caldrin/ontology/model.h"

namespace vantri::caldrin::ontology {

// What the cross-reference rules know of the rest of the ontology. An empty
// Interfaces or DataSourceIDs switches its rule off; no context at all
// switches off the link existence rules.
struct ValidateContext {
  std::map<uint64_t, std::set<std::string, std::less<>>> ObjectTypes;  // id -> property names
  std::set<std::string, std::less<>> Interfaces;
  std::set<uint64_t> DataSourceIDs;
  // Tables of the program's own database, lower case: what a type without
  // a data source would read.
  std::set<std::string, std::less<>> PlatformTables;
};

// The table of a base table ("schema.table" or "table"), lower case.
std::string BaseTableName(std::string_view base_table);
// Whether the base table is one of a database's own catalogues (SQLite's
// sqlite_*, PostgreSQL's pg_*, information_schema, mysql, sys, ...).
bool IsSystemCatalogue(std::string_view base_table);

// API names of object types, interfaces, shared properties and functions.
bool MatchesObjectNamePattern(std::string_view s);
// An SQL identifier with an optional schema prefix.
bool MatchesIdentifierPattern(std::string_view s);

std::vector<ValidationError> ValidateObjectTypeEx(const OntologyObjectType* ot,
                                                  const std::vector<OntologyProperty>& props,
                                                  const std::vector<OntologyLink>& links,
                                                  const ValidateContext* vctx,
                                                  const std::vector<OntologyAction>& actions);

// Zero or one finding for the data type and its constraints.
std::vector<ValidationError> validatePropertyTypeConstraints(std::string_view field, std::string_view data_type,
                                                             std::string_view constraints);
// The non-empty texts of "enum", and whether there is at least one.
std::pair<std::vector<std::string>, bool> enumValuesFromConstraints(std::string_view constraints);
Result<Json> paramSchemaProperties(std::string_view schema);
bool writeBackHasTemplate(std::string_view config);
uint64_t writeBackDataSourceID(std::string_view config);
uint64_t jsonUintID(const Json& v);

// VALIDATION_ERROR (422): "field: message" items joined by "; ".
ierr::QErr validationError(const std::vector<ValidationError>& findings);

}  // namespace vantri::caldrin::ontology
