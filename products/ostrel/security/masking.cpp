#include "products/ostrel/security/masking.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "platform/auth/sql_confirm.h"
#include "platform/auth/sql_strict.h"
#include "platform/crypto/digest.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "platform/text/unicase.h"

namespace vantri::ostrel::security {

namespace {

// Column names compare under Unicode simple case folding ("ÉMAIL" is
// "émail"), as every other name of the suite.
std::string columnKey(std::string_view name) { return text::UnicodeFoldKey(text::TrimUnicodeSpace(name)); }

// How little of the value a method shows, for the choice between two; 0
// for a method outside the five.
int strictness(std::string_view method) {
  const std::string m = text::ToLower(text::TrimSpace(method));
  for (int i = 0; std::string_view k : {"partial_mask", "hash", "tokenize", "full_mask", "nullify"}) {
    ++i;
    if (m == k) return i;
  }
  return 0;
}

// The method of each registered column name (trimmed, lower case), in
// lower case: the strictest of the records of that name, which may be of
// different tables. Methods outside the five are left out.
std::map<std::string, std::string> methodsByColumn(const std::vector<model::SensitiveColumn>& records) {
  std::map<std::string, std::string> out;
  for (const auto& r : records) {
    std::string key = columnKey(r.ColumnName);
    if (key.empty() || strictness(r.MaskingMethod) == 0) continue;
    std::string m = text::ToLower(text::TrimSpace(r.MaskingMethod));
    auto [it, added] = out.try_emplace(std::move(key), m);
    if (!added && strictness(m) > strictness(it->second)) it->second = std::move(m);
  }
  return out;
}

// Byte offsets of each code point of s.
std::vector<size_t> codePointStarts(const std::string& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size();) {
    starts.push_back(i);
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(s, i, cp);
    i += n == 0 ? 1 : n;
  }
  return starts;
}

std::string partialMask(const std::string& s) {
  auto starts = codePointStarts(s);
  const size_t n = starts.size();
  if (n <= 7) return "****";
  std::string out = s.substr(0, starts[3]);
  out.append(n - 7, '*');
  out += s.substr(starts[n - 4]);
  return out;
}

}  // namespace

std::string cellText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) return json::FormatNumber(value.get<double>());
  if (value.is_null()) return "";
  return json::Write(value);
}

namespace {

// m: the method trimmed and in lower case.
Json maskNormalised(const Json& value, const std::string& m, std::span<const std::uint8_t> key) {
  if (value.is_null()) return value;
  if (m == "hash") return crypto::HmacSha256Hex(key, cellText(value));
  if (m == "nullify") return nullptr;
  if (m == "tokenize") return "***";
  if (m == "full_mask") return "****";
  if (m == "partial_mask") return partialMask(cellText(value));
  return value;
}

}  // namespace

Json maskCellValue(const Json& value, const std::string& method, std::span<const std::uint8_t> hash_key) {
  return maskNormalised(value, text::ToLower(text::TrimSpace(method)), hash_key);
}

bool cellChanged(const Json& before, const Json& after) {
  if (before.is_null() && after.is_null()) return false;
  if (before.is_null() != after.is_null()) return true;
  return cellText(before) != cellText(after);
}

std::pair<bool, int> ApplyColumnMasking(const std::vector<std::string>& columns, std::vector<std::vector<Json>>& rows,
                                        const std::vector<model::SensitiveColumn>& records,
                                        const std::vector<std::string>& origins,
                                        std::span<const std::uint8_t> hash_key,
                                        const std::vector<std::string>& item_methods) {
  if (records.empty() || columns.empty()) return {false, 0};
  const auto methods = methodsByColumn(records);
  // Position and method of every masked column, in column order.
  std::vector<std::pair<size_t, std::string>> selected;
  auto methodOf = [&](std::string_view name) -> const std::string* {
    auto it = methods.find(columnKey(name));
    return it != methods.end() && !it->second.empty() ? &it->second : nullptr;
  };
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string* m = methodOf(columns[i]);
    // "SELECT ssn AS phone": the alias must not choose a weaker method.
    if (i < origins.size() && !origins[i].empty()) {
      const std::string* o = methodOf(origins[i]);
      if (o && (!m || strictness(*o) > strictness(*m))) m = o;
    }
    if (item_methods.size() == columns.size() && !item_methods[i].empty()) {
      const std::string* p = &item_methods[i];
      if (!m || strictness(*p) > strictness(*m)) m = p;
    }
    if (m) selected.emplace_back(i, *m);
  }
  if (selected.empty()) return {false, 0};
  int marked = 0;
  for (auto& row : rows) {
    bool changed = false;
    for (const auto& [pos, method] : selected) {
      if (pos >= row.size()) continue;
      Json masked = maskNormalised(row[pos], method, hash_key);
      if (cellChanged(row[pos], masked)) {
        row[pos] = std::move(masked);
        changed = true;
      }
    }
    if (changed) ++marked;
  }
  return {marked > 0, marked};
}

namespace {

using auth::strictToken;

Error refusal(const std::string& why) {
  return ierr::New(ierr::ErrSecurityService, "涉及敏感列的查询被拒绝: " + why);
}

// Methods that mask an item as a whole: the mask tells nothing of the value.
// Ranked: the strictest of the columns an item mentions applies.
int wholeItemRank(std::string_view m) {
  if (m == "nullify") return 3;
  if (m == "full_mask") return 2;
  if (m == "tokenize") return 1;
  return 0;
}

constexpr std::array<std::string_view, 18> kAggregates = {
    "count",    "sum",      "avg",      "min",    "max",        "total",      "group_concat", "string_agg", "bool_and",
    "bool_or",  "stddev",   "variance", "json_agg", "jsonb_agg", "stddev_pop", "stddev_samp", "var_pop",    "var_samp",
};

bool isAggregate(std::string_view lower_name) {
  return std::find(kAggregates.begin(), kAggregates.end(), lower_name) != kAggregates.end();
}

bool isNameToken(const strictToken& t) {
  return t.kind == strictToken::Name || (t.kind == strictToken::Word && !t.reserved);
}

std::string nameOf(const strictToken& t) { return t.kind == strictToken::Word ? text::ToLower(t.text) : t.text; }

// Index of the ")" closing the "(" at `open`, or tk.size().
size_t closing(const std::vector<strictToken>& tk, size_t open, size_t end) {
  int depth = 0;
  for (size_t k = open; k < end; ++k) {
    if (tk[k].IsSymbol("(")) ++depth;
    if (tk[k].IsSymbol(")") && --depth == 0) return k;
  }
  return end;
}

// Whether the tokens [b, e) call an aggregate outside a window: the item
// keeps the statement's grouping only as an aggregate itself.
bool callsAggregate(const std::vector<strictToken>& tk, size_t b, size_t e) {
  for (size_t k = b; k + 1 < e; ++k) {
    // A quoted name calls the function too ("max"(x) on PostgreSQL).
    if (!(tk[k].kind == strictToken::Word || tk[k].kind == strictToken::Name) || !tk[k + 1].IsSymbol("(") ||
        !isAggregate(nameOf(tk[k])))
      continue;
    size_t after = closing(tk, k + 1, e) + 1;
    if (after < e && tk[after].Is("FILTER") && after + 1 < e) after = closing(tk, after + 1, e) + 1;
    if (after >= e || !tk[after].Is("OVER")) return true;
  }
  return false;
}

// The alias at the end of the item's tokens [b, e): its index, or e.
size_t aliasToken(const std::vector<strictToken>& tk, size_t b, size_t e) {
  if (e - b < 2 || !isNameToken(tk[e - 1])) return e;
  const strictToken& prev = tk[e - 2];
  if (prev.Is("AS")) return e - 1;
  if (prev.Is("END") || prev.IsSymbol(")") || isNameToken(prev) || prev.kind == strictToken::String ||
      prev.kind == strictToken::Number)
    return e - 1;
  return e;
}

std::string quotedAlias(std::string_view name, db::Dialect d) {
  bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char ch : name) plain = plain && ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_');
  const std::string n = plain ? std::string(name) : "masked";
  return d == db::Dialect::MySQL ? "`" + n + "`" : "\"" + n + "\"";
}

// The mask of a whole item: a constant of the method, an aggregate of one
// where the item aggregates.
std::string maskConstant(std::string_view method, bool aggregate) {
  if (method == "nullify") return aggregate ? "NULLIF(max('*'), '*')" : "NULL";
  const std::string lit = method == "tokenize" ? "'***'" : "'****'";
  return aggregate ? "max(" + lit + ")" : lit;
}

}  // namespace

Result<StatementMasking> PlanStatementMasking(std::string_view sql, db::Dialect dialect,
                                              const std::vector<model::SensitiveColumn>& records) {
  StatementMasking out;
  out.sql = std::string(sql);
  const auto methods = methodsByColumn(records);
  if (methods.empty()) return out;
  auto methodOf = [&](const std::string& column) -> const std::string* {
    auto it = methods.find(columnKey(column));
    return it == methods.end() ? nullptr : &it->second;
  };

  auto lexed = auth::lexStrictSQL(sql, dialect);
  if (!lexed) return Fail(refusal(ErrorText(lexed.error())));
  const auto& tk = *lexed;
  if (auto shape = auth::checkStrictShape(tk); !shape) return Fail(refusal(ErrorText(shape.error())));
  auto parsed = auth::parseStrictSQL(tk, dialect);
  if (!parsed) return Fail(refusal(ErrorText(parsed.error())));
  const auth::sqlReading& r = *parsed;

  for (const auto& c : r.columns) {
    if (c.whole_row) return Fail(refusal("整行引用无法按列脱敏"));
    if (methodOf(c.column)) out.touches = true;
  }
  // Names that stand for a sensitive value outside the select list.
  std::set<std::string> tainted;
  struct replacement {
    size_t begin, end;
    std::string text;
  };
  std::vector<replacement> replaced;
  size_t cursor = 0;  // items come in text order
  bool star = false;
  for (const auto& it : r.items) {
    out.item_methods.emplace_back();
    if (it.star) {
      out.touches = true;
      star = true;
      continue;
    }
    // The item's tokens, without a DISTINCT or ALL before the first item.
    size_t b = cursor, e = 0;
    while (b < tk.size() && tk[b].begin < it.begin) ++b;
    if (b == r.select_token + 1 && b < tk.size() && (tk[b].Is("DISTINCT") || tk[b].Is("ALL"))) ++b;
    e = b;
    while (e < tk.size() && tk[e].end <= it.end) ++e;
    cursor = e;
    // The strictest method of the columns the item mentions; hash and
    // partial_mask (rank 0) would tell the value of an expression.
    const std::string* strictest = nullptr;
    std::string first;  // the column whose method applies
    for (size_t c = it.first_column; c < it.last_column; ++c) {
      const std::string* m = methodOf(r.columns[c].column);
      if (!m) continue;
      if (!strictest || (wholeItemRank(*strictest) != 0 &&
                         (wholeItemRank(*m) == 0 || wholeItemRank(*m) > wholeItemRank(*strictest)))) {
        strictest = m;
        first = r.columns[c].column;
      }
    }
    if (!strictest) continue;
    const size_t alias = aliasToken(tk, b, e);
    if (alias < e) tainted.insert(nameOf(tk[alias]));
    const size_t body = alias < e && alias > b && tk[alias - 1].Is("AS") ? alias - 1 : alias;
    const bool bare = (body - b == 1 && isNameToken(tk[b])) ||
                      (body - b == 3 && isNameToken(tk[b]) && tk[b + 1].IsSymbol(".") && isNameToken(tk[b + 2]));
    // The bare column is masked in the result, by its origin or position.
    if (bare) {
      out.item_methods.back() = *strictest;
      continue;
    }
    if (wholeItemRank(*strictest) == 0)
      return Fail(refusal("脱敏方式 " + *strictest + " 不能用于敏感列 " + first + " 的表达式，只能直接查询该列"));
    std::string text = maskConstant(*strictest, callsAggregate(tk, b, body)) + " AS ";
    text += alias < e ? std::string(sql.substr(tk[alias].begin, tk[alias].end - tk[alias].begin))
                      : quotedAlias(first, dialect);
    replaced.push_back({tk[b].begin, it.end, std::move(text)});
  }
  for (const auto& c : r.columns) {
    // In the select list an alias names the sensitive item only in a
    // window (MariaDB orders and partitions by it there).
    if (c.clause == auth::sqlClause::Select) {
      if (tainted.contains(c.column) && !methodOf(c.column))
        return Fail(refusal("敏感列的别名 " + c.column + " 不能在选择列表中再次引用"));
      continue;
    }
    if (methodOf(c.column) || tainted.contains(c.column))
      return Fail(refusal("敏感列 " + c.column + " 只能出现在选择列表中"));
  }
  // GROUP BY 2 or ORDER BY 2 names an item by position, which * hides
  // (SQLite reads (2) and +2 as positions too).
  if (out.touches && r.tail_token != auth::sqlReading::none) {
    bool in_list = false, number = false, only_number = true;
    auto element_end = [&] {
      if (in_list && number && only_number) return false;
      number = false;
      only_number = true;
      return true;
    };
    for (size_t k = r.tail_token; k <= tk.size(); ++k) {
      if (k == tk.size()) {
        if (!element_end()) return Fail(refusal("GROUP BY 或 ORDER BY 按位置引用列"));
        break;
      }
      const strictToken& t = tk[k];
      const bool top = t.depth == 0 && !t.IsSymbol(")");
      if (top && (t.Is("GROUP") || t.Is("ORDER") || t.Is("HAVING") || t.Is("LIMIT") || t.Is("OFFSET") ||
                  t.Is("FETCH") || t.IsSymbol(",") || t.Is("ASC") || t.Is("DESC") || t.Is("NULLS") ||
                  t.IsSymbol(";"))) {
        if (!element_end()) return Fail(refusal("GROUP BY 或 ORDER BY 按位置引用列"));
        if (t.Is("GROUP") || t.Is("ORDER")) in_list = true;
        if (t.Is("HAVING") || t.Is("LIMIT") || t.Is("OFFSET") || t.Is("FETCH")) in_list = false;
        if (t.Is("ASC") || t.Is("DESC") || t.Is("NULLS")) only_number = false;
        continue;
      }
      if (t.Is("BY")) continue;
      if (t.kind == strictToken::Number) {
        number = true;
      } else if (!(t.IsSymbol("(") || t.IsSymbol(")") || t.IsSymbol("+") || t.IsSymbol("-"))) {
        only_number = false;
      }
    }
  }
  for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) out.sql.replace(it->begin, it->end - it->begin, it->text);
  out.masked_items = static_cast<int>(replaced.size());
  if (star) out.item_methods.clear();
  return out;
}

Result<StatementMasking> PlanStatementMaskingOn(const ctx::Context& c, const db::Session& source, std::string_view sql,
                                                db::Dialect dialect, const std::vector<model::SensitiveColumn>& records) {
  VT_TRY(auto out, PlanStatementMasking(sql, dialect, records));
  if (methodsByColumn(records).empty()) return out;
  VT_TRY(auto r, auth::readStrictSQL(sql, dialect));
  if (auto plain = auth::confirmPlainTables(c, source, r); !plain) return Fail(refusal(ErrorText(plain.error())));
  return out;
}

}  // namespace vantri::ostrel::security
