// The trigram index of the tree nodes' titles and texts on SQLite, kept in
// step with kdoc_nodes by triggers. Keyword search reads it to find the
// nodes that may hold a term and checks those with LIKE, so the hits are
// the same as LIKE over every node.
//
//   VT_TRY(bool indexed, MigrateNodeTextIndex(ctx, db));
//   if (auto q = TrigramQuery(term)) ... "kdoc_nodes_fts MATCH ?" with *q
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"

namespace vantri::ostrel::knowledge {

inline constexpr const char* kNodeTextIndex = "kdoc_nodes_fts";

// Creates the index and its triggers on SQLite when missing, filled from
// the nodes already stored, in one transaction. false: not SQLite.
Result<bool> MigrateNodeTextIndex(const ctx::Context& c, const db::Database& db);

// The index query of the nodes whose title or text may hold `term`
// (case folded, so a superset of what LIKE finds); none for a term the
// index cannot answer: under three characters, or with NUL or not
// well-formed UTF-8.
std::optional<std::string> TrigramQuery(std::string_view term);

}  // namespace vantri::ostrel::knowledge
