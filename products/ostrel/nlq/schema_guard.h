// The schema guard: which identifiers of a question and which tables and
// columns of a statement the data sources in play do not have. It only
// reports (the orchestrator refuses); it reads a token stream in one
// left-to-right pass and reports nothing without a snapshot (fail-open).
//
//   auto snap = buildSchemaSnapshot(c, logger, catalog.get(), {"warehouse"});
//   auto missing = snap.ValidateQuestionIdentifiers(question, {"warehouse"});
//   auto [cols, tables] = snap.validateSQL(sql);
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/log/log.h"

namespace vantri::datasource {
class DataCatalogService;
}

namespace vantri::ostrel::nlq {

enum sqlKind { sqlKindIdent = 0, sqlKindNumber = 1, sqlKindString = 2, sqlKindOp = 3 };

struct sqlTok {
  std::string text;
  std::string upper;  // unquoted words only
  int kind = sqlKindOp;
  bool quoted = false;
};

// Under the quoting rules of `dialect`, the database the statement runs on:
// on MySQL a backslash escapes inside quotes and "..." is a text; on
// PostgreSQL "[" is an operator (a subscript) and E'...' takes backslash
// escapes; otherwise "[...]" is a quoted name and quotes escape by doubling.
std::vector<sqlTok> lexSQL(std::string_view sql, std::optional<db::Dialect> dialect = std::nullopt);

// Identifier candidates of a question: lower-cased, with "_", not a keyword,
// each once in order of appearance.
std::vector<std::string> ExtractQuestionIdentifiers(std::string_view question);

struct schemaSnapshot {
  std::set<std::string> tables;
  std::set<std::string> columns;
  bool loaded = false;

  std::vector<std::string> ValidateQuestionIdentifiers(std::string_view question,
                                                       const std::vector<std::string>& extraNames) const;
  // {missingCols, missingTables}, the statement read under the rules of
  // `dialect` (lexSQL). A word in a table's place is a table name, also one
  // spelled like a keyword (FROM year).
  std::pair<std::vector<std::string>, std::vector<std::string>> validateSQL(
      std::string_view sqlQuery, std::optional<db::Dialect> dialect = std::nullopt) const;
};

schemaSnapshot buildSchemaSnapshot(const ctx::Context& c, const log::Logger& logger,
                                   datasource::DataCatalogService* catalog, const std::vector<std::string>& activeList);

}  // namespace vantri::ostrel::nlq
