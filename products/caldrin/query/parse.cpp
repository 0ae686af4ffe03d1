// Select items, table references and aliases of a checked statement, and
// the resolution of each table reference to its object type.
#include <re2/re2.h>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"
#include "products/caldrin/query/service.h"
#include "products/caldrin/query/translate.h"

namespace vantri::caldrin::query {
namespace {

using ontology::NotFound;
using ontology::Validation;

// Accepts orders or sales.orders, but no second dot, space or quote.
const re2::RE2& tableIdentRe() {
  static const re2::RE2 re(R"(^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)?$)");
  return re;
}

bool isIdent(const std::vector<token>& toks, size_t i) { return i < toks.size() && toks[i].kind == tokIdent; }

}  // namespace

bool IsNotFoundError(const Error& err) {
  auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(err);
  return q && q->Code == "NOT_FOUND";
}

// Builds the reference from the loaded object type. The base table is checked here because the
// rewriter later writes it into the SQL unquoted. emitAlias starts as the base table and is
// replaced in parseTableRef when the statement gives an alias.
Result<objectRef> loadRef(const ctx::Context& ctx, OntologyReader& reader, uint64_t id, std::string_view written) {
  VT_TRY(ObjectTypeDetail detail, reader.GetObjectType(ctx, id));
  if (!detail.object_type) return Fail(NotFound("object type " + std::to_string(id) + " not found"));
  const auto& type = *detail.object_type;
  if (!re2::RE2::FullMatch(type.BaseTable, tableIdentRe()))
    return Fail(Validation("对象 " + text::Quote(type.Name) + " 物理表名 " + text::Quote(type.BaseTable) +
                           " 非法（仅允许字母/数字/下划线，可带 schema 前缀）"));
  objectRef ref;
  ref.written = std::string(written);
  ref.emitAlias = type.BaseTable;
  for (const auto& p : detail.properties) ref.props.insert_or_assign(p.Name, p);
  for (const auto& l : detail.links) ref.linkNames.insert(l.Name);
  // The move comes last: type, the properties and the links are all read from detail above.
  ref.detail = std::make_shared<const ObjectTypeDetail>(std::move(detail));
  return ref;
}

// Tries the name as written, then without its object_ prefix, then as a physical table name. Only
// a not-found answer moves on to the next attempt; another error ends the search, so a failed
// lookup is not mistaken for an unknown name.
Result<objectRef> resolveObject(const ctx::Context& ctx, OntologyReader& reader, std::string_view written) {
  const std::string name(text::TrimSpace(written));
  if (name.empty()) return Fail(Validation("表引用标识符为空"));
  std::vector<std::string> candidates{name};
  // object_order gives the candidates object_order and order. The size test keeps a bare object_
  // from producing an empty candidate.
  if (name.starts_with("object_") && name.size() > 7) candidates.push_back(name.substr(7));
  for (const auto& c : candidates) {
    auto id = reader.ResolveObjectTypeID(ctx, c);
    if (id) return loadRef(ctx, reader, *id, written);
    if (!IsNotFoundError(id.error())) return Fail(id.error());
  }
  VT_TRY(auto types, reader.ListObjectTypes(ctx, ""));
  for (const auto& s : types) {
    if (!s.object_type.BaseTable.empty() && text::EqualFold(s.object_type.BaseTable, name))
      return loadRef(ctx, reader, s.object_type.ID, written);
  }
  return Fail(Validation("标识符 " + text::Quote(written) +
                         " 无法解析为本体对象（支持 对象 api_name / object_ 前缀对象名 / 对象物理表名）"));
}

// Returns the index of the first token after the reference and its alias, or i unchanged when no
// name stands there, as with the parenthesis of a derived table; parse then carries on from that
// token. With orders AS o starting at token 5, the span ends at 5, the alias is token 7 and 8 is
// returned.
Result<size_t> parseTableRef(sqlParse& p, const ctx::Context& ctx, OntologyReader& reader, size_t i) {
  const auto& toks = p.toks;
  if (i >= toks.size() || (toks[i].kind != tokIdent && toks[i].kind != tokQuoted)) return i;
  if (toks[i].kind == tokQuoted)
    return Fail(Validation("表引用不接受引用标识符 " + text::Quote(toks[i].text) +
                           "（表引用仅允许本体对象名：api_name / object_ 前缀 / 物理表名）"));
  std::string name = toks[i].text;
  size_t end = i;
  if (i + 2 < toks.size() && toks[i + 1].IsPunct(".") && toks[i + 2].kind == tokIdent) {
    name += "." + toks[i + 2].text;
    end = i + 2;
  }
  // Resolved once per spelling, so a self join loads its object type a single time. The cached
  // entry is copied below, which keeps one occurrence's alias out of the next.
  auto known = p.resolvedNames.find(name);
  if (known == p.resolvedNames.end()) {
    VT_TRY(objectRef resolved, resolveObject(ctx, reader, name));
    known = p.resolvedNames.emplace(name, std::move(resolved)).first;
  }
  objectRef ref = known->second;
  size_t next = end + 1;
  if (isIdent(toks, next) && toks[next].upper == "AS" && isIdent(toks, next + 1)) {
    ref.alias = toks[next + 1].text;
    p.aliasDefs.insert(next + 1);
    next += 2;
  } else if (isIdent(toks, next) && !isClauseKeyword(toks[next].upper) && !isBlockedKeyword(toks[next].upper)) {
    // Clause and blocked keywords do not get here, so a clause that opens right after the table is
    // not swallowed as its alias.
    ref.alias = toks[next].text;
    p.aliasDefs.insert(next);
    next += 1;
  }
  if (!ref.alias.empty()) ref.emitAlias = ref.alias;
  p.refs.push_back({i, end, std::move(ref)});
  return next;
}

// Records one select item, the half-open token range [start, end), and looks for its alias: first
// the name after a top-level AS, else a trailing name. An empty range is dropped.
void collectItem(sqlParse& p, selItem item) {
  const auto& toks = p.toks;
  if (item.start >= item.end || item.end > toks.size()) return;
  p.selItems.push_back(item);
  bool ended = false;
  int depth = 0;
  for (size_t k = item.start; k + 1 < item.end; ++k) {
    if (toks[k].IsPunct("(")) ++depth;
    if (toks[k].IsPunct(")")) --depth;
    // An AS inside parentheses names a type or a subquery's column.
    if (depth != 0 || !toks[k].IsWord("AS")) continue;
    const token& next = toks[k + 1];
    if (next.kind == tokIdent) {
      if (!isClauseKeyword(next.upper)) p.userAliases.insert(text::ToLower(next.text));
      ended = true;
      break;
    }
    if (next.kind == tokQuoted) {
      ended = true;
      break;
    }
  }
  if (ended || !implicitAlias(toks, item)) return;
  p.userAliases.insert(text::ToLower(toks[item.end - 1].text));
  p.aliasDefs.insert(item.end - 1);
}

namespace {

// The token can end an expression, so that a name after it is an alias; after
// an operator or a keyword such as AND the name is an operand.
bool endsExpression(const token& t) {
  switch (t.kind) {
    case tokNumber:
    case tokString:
    case tokQuoted:
      return true;
    case tokPunct:
      return t.text == ")";
    case tokIdent:
      if (t.upper == "END" || t.upper == "NULL" || t.upper == "TRUE" || t.upper == "FALSE" ||
          t.upper == "COLLATE" || t.upper.starts_with("CURRENT_"))
        return true;
      return !isClauseKeyword(t.upper) && !isPassthroughKeyword(t.upper) && !isBlockedKeyword(t.upper);
  }
  return false;
}

}  // namespace

// In price * qty total the name total follows an operand and is an alias; in price * qty the last
// name follows an operator and is not. collectItem and itemHasUserAlias share this test, so they
// agree on trailing names.
bool implicitAlias(const std::vector<token>& toks, const selItem& item) {
  if (item.end - item.start < 2) return false;
  const token& last = toks[item.end - 1];
  return last.kind == tokIdent && endsExpression(toks[item.end - 2]) && !isClauseKeyword(last.upper) &&
         !isPassthroughKeyword(last.upper) && !isBlockedKeyword(last.upper);
}

// Walks the tokens once, then builds the lookup tables the rewriter uses. Token 0 is taken to be
// SELECT and is skipped. from_ctx tells a comma between tables from other commas, and
// derived_pending says that a closed parenthesis may be followed by a derived table's name.
Status parse(sqlParse& p, const ctx::Context& ctx, OntologyReader& reader) {
  const auto& toks = p.toks;
  p.selStart = toks.size() > 1 && (toks[1].IsWord("DISTINCT") || toks[1].IsWord("ALL")) ? 2 : 1;
  p.selEnd = -1;
  size_t item_start = p.selStart;
  bool from_ctx = false, derived_pending = false;
  int depth = 0;
  size_t i = p.selStart;
  while (i < toks.size()) {
    const token& t = toks[i];
    if (t.kind == tokPunct) {
      if (t.text == "(") {
        ++depth;
      } else if (t.text == ")") {
        if (from_ctx && depth == 1) derived_pending = true;
        --depth;
      } else if (t.text == "," && depth == 0) {
        if (p.selEnd < 0) {
          collectItem(p, {item_start, i});
          item_start = i + 1;
        } else if (from_ctx) {
          VT_TRY(i, parseTableRef(p, ctx, reader, i + 1));
          continue;
        }
      }
      ++i;
      continue;
    }
    if (t.kind != tokIdent) {
      derived_pending = false;
      ++i;
      continue;
    }
    if (derived_pending && depth == 0) {
      if (t.upper == "AS") {
        ++i;
        continue;
      }
      derived_pending = false;
      if (!isClauseKeyword(t.upper) && !isBlockedKeyword(t.upper)) {
        // The columns of a derived table belong to no object type, so the rewriter passes names
        // qualified by this alias through as written.
        p.externalAliases.insert(text::ToLower(t.text));
        p.aliasDefs.insert(i);
        ++i;
        continue;
      }
    }
    if (depth == 0 && isClauseKeyword(t.upper) && t.upper != "JOIN") from_ctx = false;
    if (t.upper == "FROM" || t.upper == "JOIN") {
      // Only the first FROM outside parentheses closes the select list; a FROM in a subquery still
      // has its table resolved below and added to refs.
      if (t.upper == "FROM" && depth == 0 && p.selEnd < 0) {
        collectItem(p, {item_start, i});
        p.selEnd = static_cast<long>(i);
      }
      VT_TRY(i, parseTableRef(p, ctx, reader, i + 1));
      from_ctx = true;
      continue;
    }
    ++i;
  }
  if (p.selEnd < 0) collectItem(p, {item_start, toks.size()});
  // A name after AS is an alias or a type, never a column or table.
  for (size_t k = 1; k < toks.size(); ++k)
    if (toks[k].kind == tokIdent && toks[k - 1].IsWord("AS")) p.aliasDefs.insert(k);
  // Runs after the walk, when each reference has its final index. For a property id found in
  // references 0 and 1, propIndex holds first 0 and count 2, and the rewriter refuses the bare
  // name id.
  for (size_t k = 0; k < p.refs.size(); ++k) {
    const objectRef& r = p.refs[k].ref;
    p.aliasToRef[text::ToLower(r.written)] = k;
    p.aliasToRef[text::ToLower(r.emitAlias)] = k;
    if (!r.alias.empty()) p.aliasToRef[text::ToLower(r.alias)] = k;
    p.refAt.emplace(p.refs[k].start, k);
    for (const auto& [name, prop] : r.props) {
      auto [it, fresh] = p.propIndex.try_emplace(name, sqlParse::propRefs{k, 0});
      ++it->second.count;
    }
    p.linkNames.insert(r.linkNames.begin(), r.linkNames.end());
  }
  return {};
}

}  // namespace vantri::caldrin::query
