// The physical SQL of a parsed statement: object references become base
// tables, properties mapped columns, string literals "?" placeholders, and
// the statement gets its top-level row limit.
#include <algorithm>
#include <map>
#include <optional>

#include <re2/re2.h>

#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"
#include "products/caldrin/query/translate.h"

namespace vantri::caldrin::query {
namespace {

using ontology::Validation;
using ontology::OntologyProperty;

// parsePositiveInt saturates here: the value fits an int, and ten times it still fits int64_t.
constexpr int kIntCap = 1 << 30;

const re2::RE2& columnRe() {
  static const re2::RE2 re(R"(^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)?$)");
  return re;
}

// The pointer reaches into the props map of the reference, so a hit is valid only while the parsed
// statement is alive and unchanged.
struct propHit {
  size_t ref = 0;
  const OntologyProperty* prop = nullptr;
};

// Single use: Run appends to out_ and moves the arguments away, so a second call would start from
// leftovers. The parsed statement is held by reference and must outlive the rewriter.
class rewriter {
 public:
  rewriter(const sqlParse& p, db::Dialect dialect) : p_(p), toks_(p.toks), dialect_(dialect) {
    out_.reserve(toks_.size() + 4);
  }

  // Copies the statement token by token. rewriteLimit and rewriteDotted return the index of the
  // last token they consumed, so that the loop's ++i lands on the next one. The limit argument
  // counts only when the statement has no top-level LIMIT of its own.
  Result<rewritten> Run(int limit) {
    collectInjects();
    // Another name for the member, which sortKeyAt reads during the loop.
    int& depth = depth_;
    for (size_t i = 0; i < toks_.size(); ++i) {
      const token& t = toks_[i];
      switch (t.kind) {
        case tokIdent: {
          // Tested before keywords and properties, so a name in table position becomes its base
          // table whatever else it might match. A schema.name reference spans three tokens, and i
          // jumps to the last.
          if (const refSpan* span = refSpanAt(i)) {
            emit(span->ref.type().BaseTable);
            i = span->end;
            // A name followed by "(" is a call of a table function.
            if (nextIs(i, "(")) return Fail(unsupportedFunction(span->ref.written));
            break;
          }
          if (depth == 0 && t.upper == "ORDER") orderBy_ = true;
          if (depth == 0 && t.upper == "LIMIT") {
            VT_TRY(i, rewriteLimit(i));
            break;
          }
          if (nextIs(i, ".")) {
            VT_TRY(i, rewriteDotted(i));
            break;
          }
          VT_CHECK(rewriteBare(i));
          if (glueCall(i)) {
            // MySQL reads "max (" as a function of the current schema.
            out_.back() += "(";
            // The parenthesis is consumed here and does not reach the tokPunct case, so the depth
            // has to be counted here.
            ++depth;
            ++i;
          }
          break;
        }
        case tokNumber:
          emit(t.text);
          break;
        case tokString:
          // Literals leave the SQL text and become arguments in the order of their placeholders.
          // Numbers stay in the text.
          emit("?");
          out_args_.push_back(t.text);
          break;
        case tokQuoted: {
          if (i > 0 && toks_[i - 1].IsWord("AS")) {
            emit(requoteIdent(t, dialect_));
            break;
          }
          if (nextIs(i, "(")) return Fail(unsupportedFunction(t.text));
          auto hit = lookupPropAny(t.text);
          if (!hit)
            return Fail(Validation("引用标识符 " + text::Quote(t.text) +
                                   " 无法解析为本体属性（仅允许 AS 别名与对象属性白名单命中；禁止物理表/列名透传）"));
          VT_TRY(std::string col, columnOf(*hit->prop));
          emit(std::move(col));
          break;
        }
        case tokPunct:
          if (t.text == "(") ++depth;
          if (t.text == ")") --depth;
          emit(t.text);
          break;
      }
    }
    rewritten r;
    if (limitMode_.empty()) {
      // A request limit of zero or less means DefaultLimit; a large one is cut to MaxLimit.
      const int n = limit <= 0 ? DefaultLimit : std::min(limit, MaxLimit);
      emit("LIMIT");
      emit(std::to_string(n));
      limitMode_ = "defaulted";
      limitApplied_ = n;
    }
    r.sql = joinTokens(out_);
    r.args = std::move(out_args_);
    r.columns = collectSelectedProps(p_);
    r.limitApplied = limitApplied_;
    r.limitMode = limitMode_;
    return r;
  }

 private:
  void emit(std::string part) { out_.push_back(std::move(part)); }
  bool glueCall(size_t i) const { return dialect_ == db::Dialect::MySQL && nextIs(i, "("); }
  bool nextIs(size_t i, std::string_view punct) const { return i + 1 < toks_.size() && toks_[i + 1].IsPunct(punct); }

  void emitInjected(size_t i) {
    auto it = inject_.find(i);
    if (it != inject_.end()) emit(it->second);
  }

  // Yields the first reference that has the property, even if others have it too. The inner find
  // cannot miss, since propIndex was filled from those same maps.
  std::optional<propHit> lookupPropAny(std::string_view name) const {
    auto hit = p_.propIndex.find(name);
    if (hit == p_.propIndex.end()) return std::nullopt;
    const size_t k = hit->second.first;
    return propHit{k, &p_.refs[k].ref.props.find(name)->second};
  }
  size_t refsMatching(std::string_view name) const {
    auto hit = p_.propIndex.find(name);
    return hit == p_.propIndex.end() ? 0 : hit->second.count;
  }
  const objectRef* refByQualifier(std::string_view q) const {
    if (q.empty()) return nullptr;
    auto it = p_.aliasToRef.find(text::ToLower(q));
    return it == p_.aliasToRef.end() ? nullptr : &p_.refs[it->second].ref;
  }
  const refSpan* refSpanAt(size_t i) const {
    auto it = p_.refAt.find(i);
    return it == p_.refAt.end() ? nullptr : &p_.refs[it->second];
  }

  // The mapped column, which reaches the SQL unquoted: it must read as a name.
  Result<std::string> columnOf(const OntologyProperty& prop) const {
    std::string col = mappedColumnOf(prop);
    if (!re2::RE2::FullMatch(col, columnRe()))
      return Fail(Validation("属性 " + text::Quote(prop.Name) + " 的映射列 " + text::Quote(col) +
                             " 非法（仅允许字母/数字/下划线）"));
    return col;
  }

  // A property whose mapped column has another name gets an added AS, so the result column keeps
  // the property's name: with amount mapped to amt, SELECT amount becomes SELECT amt AS amount.
  // The text is keyed by the item's last token. Only a lone or a qualified name is handled;
  // expressions and items with an alias are left alone.
  void collectInjects() {
    for (const auto& item : p_.selItems) {
      if (itemHasUserAlias(toks_, item)) continue;
      const size_t len = item.end - item.start;
      if (len == 1 && toks_[item.start].kind == tokIdent) {
        if (auto hit = lookupPropAny(toks_[item.start].text); hit && mappedColumnOf(*hit->prop) != hit->prop->Name)
          inject_[item.start] = "AS " + hit->prop->Name;
      } else if (len == 3 && toks_[item.start].kind == tokIdent && toks_[item.start + 1].IsPunct(".") &&
                 toks_[item.start + 2].kind == tokIdent) {
        const objectRef* ref = refByQualifier(toks_[item.start].text);
        if (!ref) continue;
        auto it = ref->props.find(toks_[item.start + 2].text);
        if (it != ref->props.end() && mappedColumnOf(it->second) != it->second.Name)
          inject_[item.start + 2] = "AS " + it->second.Name;
      }
    }
  }

  // The order of the tests decides the outcome: a derived table's alias is taken before link
  // names, and link names before declared objects, so an object alias that is also a link name is
  // refused.
  Result<size_t> rewriteDotted(size_t i) {
    const token& q = toks_[i];
    const token* t = i + 2 < toks_.size() ? &toks_[i + 2] : nullptr;
    if (t && t->kind == tokIdent && nextIs(i + 2, "."))
      return Fail(Validation("标识符 " + text::Quote(q.text) +
                             " 含多级点号（不支持 schema 列限定与 link 关联属性）；跨对象请显式 JOIN 对象后用 别名.属性"));
    if (t && t->IsPunct("*")) {
      const objectRef* ref = refByQualifier(q.text);
      emit(ref ? ref->emitAlias : q.text);
      emit(".");
      emit("*");
      return i + 2;
    }
    if (!t || t->kind != tokIdent)
      return Fail(Validation("标识符 " + text::Quote(q.text) + " 后跟非法 token " + text::Quote(t ? t->text : "")));
    // q.f( would call the function f of the schema q.
    if (nextIs(i + 2, "(")) return Fail(unsupportedFunction(q.text + "." + t->text));
    if (p_.externalAliases.contains(text::ToLower(q.text))) {
      emit(q.text);
      emit(".");
      emit(t->text);
      emitInjected(i + 2);
      return i + 2;
    }
    if (p_.linkNames.contains(q.text))
      return Fail(Validation("link 关联属性 " + text::Quote(q.text) + "." + text::Quote(t->text) +
                             " 本批不支持（降级）：请显式 JOIN 目标对象后用 别名.属性，或使用语义查询 API"));
    const objectRef* ref = refByQualifier(q.text);
    if (!ref) return Fail(Validation("限定符 " + text::Quote(q.text) + " 不是已声明对象/别名（FROM/JOIN 中未出现）"));
    auto it = ref->props.find(t->text);
    if (it == ref->props.end())
      return Fail(Validation("属性 " + text::Quote(t->text) + " 不存在于对象 " + text::Quote(ref->type().Name) +
                             " 的属性集合（白名单校验失败）"));
    // The qualifier is written as emitAlias, not as the user wrote it. For an object Order on
    // table t_order without an alias, and amount mapped to amt, Order.amount becomes t_order.amt,
    // because the rewritten FROM names t_order.
    VT_TRY(std::string col, columnOf(it->second));
    emit(ref->emitAlias);
    emit(".");
    emit(std::move(col));
    emitInjected(i + 2);
    return i + 2;
  }

  // Decides by the first test that fits: call, alias definition, sort key, property, keyword. A
  // name that fits none is refused rather than passed to the database.
  Status rewriteBare(size_t i) {
    const token& w = toks_[i];
    const std::string lower = text::ToLower(w.text);
    const bool call = nextIs(i, "(");
    if (call && !isPassthroughKeyword(w.upper) && !isAllowedFunction(w.text, dialect_))
      return Fail(unsupportedFunction(w.text));
    // An alias is written where it is defined, and a select alias where it is
    // a whole sort key; elsewhere the database may read the name as a column
    // or table of its own.
    if (p_.aliasDefs.contains(i)) {
      emit(w.text);
      emitInjected(i);
      return {};
    }
    // A call is written before the property lookup, or a function sharing a property's name would
    // turn into a column.
    if (call || (p_.userAliases.contains(lower) && sortKeyAt(i))) {
      emit(w.text);
      return {};
    }
    // Properties come before keywords, so a property named like a passthrough keyword is still
    // mapped.
    if (auto hit = lookupPropAny(w.text)) {
      if (refsMatching(w.text) >= 2)
        return Fail(Validation("列 " + text::Quote(w.text) + " 在多个 FROM/JOIN 对象中存在同名属性，请用 别名.属性 限定"));
      VT_TRY(std::string col, columnOf(*hit->prop));
      // With several tables the column is qualified, because another table may have a physical
      // column of the same name even if no property exposes it.
      if (p_.refs.size() >= 2) {
        emit(p_.refs[hit->ref].ref.emitAlias);
        emit(".");
      }
      emit(std::move(col));
      emitInjected(i);
      return {};
    }
    if (isPassthroughKeyword(w.upper)) {
      emit(w.text);
      return {};
    }
    return Fail(Validation("无法解析的标识符 " + text::Quote(w.text) +
                           "（非本体属性/别名/关键字；Ontology SQL 仅允许引用对象属性）"));
  }

  // A whole top-level ORDER BY key, which the databases read as the output
  // column first.
  bool sortKeyAt(size_t i) const {
    // In ORDER BY total, name the word total is a whole key, being followed by a comma; in ORDER
    // BY total + 1 it is not, and is looked up as a property. The i == 0 test guards the look back
    // at i - 1.
    if (!orderBy_ || depth_ != 0 || i == 0) return false;
    const token& prev = toks_[i - 1];
    if (!prev.IsWord("BY") && !prev.IsPunct(",")) return false;
    if (i + 1 == toks_.size()) return true;
    const token& next = toks_[i + 1];
    return next.IsPunct(",") || next.IsWord("ASC") || next.IsWord("DESC") || next.IsWord("LIMIT") ||
           next.IsWord("OFFSET");
  }

  // With all set, asked is ignored. A request equal to MaxLimit still counts as user.
  void setLimit(int asked, bool all) {
    limitApplied_ = all ? MaxLimit : std::min(asked, MaxLimit);
    limitMode_ = all || asked > MaxLimit ? "clamped" : "user";
  }

  // In LIMIT 20, 10 the row count is the second number, so 10 is bounded and 20 is written back as
  // the offset. In LIMIT 10 OFFSET 20 only the 10 is consumed here and the main loop goes on with
  // OFFSET.
  Result<size_t> rewriteLimit(size_t i) {
    const size_t j = i + 1;
    if (j < toks_.size() && toks_[j].kind == tokNumber) {
      if (auto n = parsePositiveInt(toks_[j].text)) {
        if (j + 2 < toks_.size() && toks_[j + 1].IsPunct(",") && toks_[j + 2].kind == tokNumber) {
          if (auto m = parsePositiveInt(toks_[j + 2].text)) {
            setLimit(*m, false);
            emit("LIMIT");
            emit(std::to_string(*n));
            emit(",");
            emit(std::to_string(limitApplied_));
            return j + 2;
          }
        }
        setLimit(*n, false);
        emit("LIMIT");
        emit(std::to_string(limitApplied_));
        return j;
      }
    }
    if (j < toks_.size() && toks_[j].IsWord("ALL")) {
      setLimit(0, true);
      emit("LIMIT");
      emit(std::to_string(MaxLimit));
      return j;
    }
    return Fail(Validation("LIMIT 仅支持数值或 ALL（强制外层 LIMIT 语义下不允许其他形态）"));
  }

  const sqlParse& p_;
  const std::vector<token>& toks_;
  db::Dialect dialect_;
  std::vector<std::string> out_;
  std::vector<std::string> out_args_;
  std::map<size_t, std::string> inject_;
  int limitApplied_ = 0;
  // Empty until a top-level LIMIT is met, which is how Run knows to add one.
  std::string limitMode_;
  int depth_ = 0;
  bool orderBy_ = false;
};

}  // namespace

std::string mappedColumnOf(const ontology::OntologyProperty& prop) {
  return prop.MappedColumn.empty() ? prop.Name : prop.MappedColumn;
}

// Lists the properties selected as a lone or qualified name, in select order and with repeats.
// Expressions, stars and aliased items are left out. The edit overlay later asks for edits of
// these properties only.
std::vector<std::string> collectSelectedProps(const sqlParse& p) {
  std::vector<std::string> out;
  const auto& toks = p.toks;
  for (const auto& item : p.selItems) {
    const size_t len = item.end - item.start;
    if (len == 1 && toks[item.start].kind == tokIdent) {
      auto hit = p.propIndex.find(toks[item.start].text);
      if (hit != p.propIndex.end()) out.push_back(p.refs[hit->second.first].ref.props.find(hit->first)->second.Name);
    } else if (len == 3 && toks[item.start].kind == tokIdent && toks[item.start + 1].IsPunct(".") &&
               toks[item.start + 2].kind == tokIdent) {
      auto q = p.aliasToRef.find(text::ToLower(toks[item.start].text));
      if (q == p.aliasToRef.end()) continue;
      const auto& props = p.refs[q->second].ref.props;
      auto it = props.find(toks[item.start + 2].text);
      if (it != props.end()) out.push_back(it->second.Name);
    }
  }
  return out;
}

// An AS inside parentheses counts here too, as in CAST(x AS int). That makes no difference to
// collectInjects, which only names items of one or three tokens.
bool itemHasUserAlias(const std::vector<token>& toks, const selItem& item) {
  for (size_t k = item.start; k + 1 < item.end; ++k) {
    if (toks[k].IsWord("AS") && (toks[k + 1].kind == tokIdent || toks[k + 1].kind == tokQuoted)) return true;
  }
  return implicitAlias(toks, item);
}

Result<rewritten> rewrite(const sqlParse& p, int limit, db::Dialect dialect) {
  rewriter r(p, dialect);
  return r.Run(limit);
}

// Takes digits only, and zero is accepted. Each step is capped, so 99999999999 yields 1073741824
// instead of overflowing.
Result<int> parsePositiveInt(std::string_view s) {
  if (s.empty()) return Fail(Validation("LIMIT 仅支持数值或 ALL（强制外层 LIMIT 语义下不允许其他形态）"));
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(Validation("LIMIT 仅支持数值或 ALL（强制外层 LIMIT 语义下不允许其他形态）"));
    v = std::min<int64_t>(v * 10 + (c - '0'), kIntCap);
  }
  return static_cast<int>(v);
}

// Puts a space between parts except before a comma, closing parenthesis, dot or semicolon, and
// after a dot or an opening parenthesis. The parts of a qualified name thus join to o.amt. A part
// that merely ends in an opening parenthesis also glues the next one, which keeps MySQL calls such
// as max(amt) tight.
std::string joinTokens(const std::vector<std::string>& parts) {
  std::string out;
  size_t size = 0;
  for (const auto& s : parts) size += s.size() + 1;
  out.reserve(size);
  bool glue_next = true;
  for (const auto& s : parts) {
    const bool glue_before = s == "," || s == ")" || s == "." || s == ";";
    if (!out.empty() && !glue_next && !glue_before) out.push_back(' ');
    out += s;
    glue_next = s.ends_with('(') || s == ".";
  }
  return out;
}

// MySQL gets backticks; elsewhere the token's own quote is kept, with the double quote as
// fallback. A quote character inside the name is doubled, a"b becoming "a""b", so it cannot end
// the name early.
std::string requoteIdent(const token& t, db::Dialect dialect) {
  const char q = dialect == db::Dialect::MySQL ? '`' : t.quote ? t.quote : '"';
  std::string out(1, q);
  for (char c : t.text) {
    out.push_back(c);
    if (c == q) out.push_back(q);
  }
  out.push_back(q);
  return out;
}

}  // namespace vantri::caldrin::query
