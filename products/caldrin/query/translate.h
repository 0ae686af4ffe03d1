// The two halves of translating an ontology SQL statement: the parse
// (select items, table references resolved to object types, aliases) and
// the rewrite into physical SQL over base tables and mapped columns, with
// string literals as bind arguments and a forced top-level row limit.
//
//   sqlParse p{.toks = std::move(toks)};
//   VT_CHECK(parse(p, ctx, reader));
//   VT_TRY(rewritten out, rewrite(p, limit, dialect));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/caldrin/ontology/model.h"
#include "products/caldrin/query/lexer.h"

namespace vantri::caldrin::query {

class OntologyReader;

inline constexpr int DefaultLimit = 500;
inline constexpr int MaxLimit = 5000;

// One table reference resolved to its object type.
struct objectRef {
  std::shared_ptr<const ontology::ObjectTypeDetail> detail;
  std::string written;    // as written, with its schema part
  std::string alias;      // empty when none
  std::string emitAlias;  // the alias, else the base table
  std::map<std::string, ontology::OntologyProperty, std::less<>> props;  // by exact name
  std::set<std::string, std::less<>> linkNames;

  const ontology::OntologyObjectType& type() const { return *detail->object_type; }
};

// Token indexes of a reference's name, both included.
struct refSpan {
  size_t start = 0;
  size_t end = 0;
  objectRef ref;
};

// Tokens [start, end) of one top-level select item.
struct selItem {
  size_t start = 0;
  size_t end = 0;
};

struct sqlParse {
  std::vector<token> toks;
  size_t selStart = 1;
  long selEnd = -1;
  std::vector<selItem> selItems;
  std::set<std::string, std::less<>> userAliases;      // lower case
  std::set<std::string, std::less<>> externalAliases;  // lower case
  std::vector<refSpan> refs;
  std::map<std::string, size_t, std::less<>> aliasToRef;  // lower case -> index into refs
  std::set<size_t> aliasDefs;  // token indexes where an alias is defined
  // Filled at the end of the parse, so that each name is found without
  // walking every reference.
  struct propRefs {
    size_t first = 0;  // the first reference whose object has the property
    size_t count = 0;  // how many references have it
  };
  std::map<std::string, propRefs, std::less<>> propIndex;
  std::set<std::string, std::less<>> linkNames;  // of every referenced object
  std::map<size_t, size_t> refAt;                // first name token -> index into refs
  std::map<std::string, objectRef, std::less<>> resolvedNames;  // written name -> its resolution
};

// ---- object resolution
// The object type of a written table reference: by name, by name without
// the "object_" prefix, then by base table in any case.
Result<objectRef> resolveObject(const ctx::Context& ctx, OntologyReader& reader, std::string_view written);
Result<objectRef> loadRef(const ctx::Context& ctx, OntologyReader& reader, uint64_t id, std::string_view written);
// A not-found error itself (not one it wraps).
bool IsNotFoundError(const Error& err);

// ---- parse
Status parse(sqlParse& p, const ctx::Context& ctx, OntologyReader& reader);
Result<size_t> parseTableRef(sqlParse& p, const ctx::Context& ctx, OntologyReader& reader, size_t i);
void collectItem(sqlParse& p, selItem item);
// The item's last token names it without AS ("total t"); a name after an
// operator, a keyword such as AND, or the point of a qualified name does not.
bool implicitAlias(const std::vector<token>& toks, const selItem& item);

// ---- rewrite
// The mapped column of a property, else its name.
std::string mappedColumnOf(const ontology::OntologyProperty& prop);

struct rewritten {
  std::string sql;
  std::vector<std::string> args;
  std::vector<std::string> columns;  // properties selected plainly
  int limitApplied = 0;
  std::string limitMode;  // "user", "clamped" or "defaulted"
};

std::vector<std::string> collectSelectedProps(const sqlParse& p);
bool itemHasUserAlias(const std::vector<token>& toks, const selItem& item);
// A caller's limit without a LIMIT of the statement: 0 or less gives
// DefaultLimit, above MaxLimit gives MaxLimit. Function names are checked
// against the allowlist of `dialect`.
Result<rewritten> rewrite(const sqlParse& p, int limit, db::Dialect dialect);

// Decimal digits only, capped at 2^30.
Result<int> parsePositiveInt(std::string_view text);
// One blank between parts except before "," ")" "." ";" and after "." or a
// part that ends with "(".
std::string joinTokens(const std::vector<std::string>& parts);
// MySQL reads a backslash in a double-quoted name as an escape, so there the
// name is always written back-quoted.
std::string requoteIdent(const token& t, db::Dialect dialect = db::Dialect::SQLite);

}  // namespace vantri::caldrin::query
