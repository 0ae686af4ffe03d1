/*
 * Derives table and column lineage from one SQL statement. The text is cut into tokens, a
 * recursive-descent parser builds a small tree that keeps little more than tables, columns and
 * subqueries, and walks over that tree fill the result. When the parser refuses the text, nests
 * too deeply or leaves a CREATE form alone, regular expressions pick out what they can instead.
 * Refusal travels as an exception inside this code and is turned into the fallback at the entry
 * point, so a caller sees an error only for blank text.
 */
#include "products/caldrin/lineage/sql_lineage.h"

#include <re2/re2.h>

#include <memory>
#include <set>

#include "platform/text/text.h"

namespace vantri::caldrin::lineage {

namespace {

// ---- tokens

struct Token {
  // Keywords are plain Ident tokens that the parser recognises by their upper-cased text. A
  // backquoted name is a QIdent and so can never be taken for a keyword.
  enum Kind { Ident, QIdent, String, Number, Op, Param, Var, End } kind = End;
  std::string text;
};

// Thrown where the text does not fit the grammar. The parser catches it in two places to try
// another reading; elsewhere it ends the parse. It shares no base with tooDeep, so those two
// handlers let tooDeep pass.
struct rejected {};
// Nesting past the reader's bound: the whole text goes to the patterns (no
// alternative reading is tried, each would meet the same bound again).
struct tooDeep {};

// Bytes from 0x80 up count as letters, which keeps UTF-8 names in one token. The cast is needed
// because char may be signed.
bool identStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool identChar(char c) { return identStart(c) || (c >= '0' && c <= '9'); }

// Cuts the text into tokens, drops blanks and comments, and ends the list with one End token that
// Parser::peek relies on. Unclosed quotes or comments and characters outside the known set are
// rejected.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    // Two dashes open a comment only before a blank, a tab, a newline or the end of the text:
    // "5--3" stays a number, two minus signs and a number.
    if (c == '#' || (c == '-' && i + 2 <= s.size() && s.substr(i, 2) == "--" &&
                     (i + 2 == s.size() || s[i + 2] == ' ' || s[i + 2] == '\t' || s[i + 2] == '\n'))) {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t e = s.find("*/", i + 2);
      if (e == std::string_view::npos) throw rejected{};
      i = e + 2;
      continue;
    }
    if (c == '\'' || c == '"') {
      std::string v;
      size_t j = i + 1;
      for (;;) {
        if (j >= s.size()) throw rejected{};
        // A backslash is dropped and the character after it kept as it stands, so an escaped quote
        // does not end the string. A doubled quote gives one: 'it''s' reads as it's.
        if (s[j] == '\\' && j + 1 < s.size()) {
          v.push_back(s[j + 1]);
          j += 2;
        } else if (s[j] == c) {
          if (j + 1 < s.size() && s[j + 1] == c) {
            v.push_back(c);
            j += 2;
          } else {
            ++j;
            break;
          }
        } else {
          v.push_back(s[j++]);
        }
      }
      out.push_back({Token::String, v});
      i = j;
      continue;
    }
    if (c == '`') {
      std::string v;
      size_t j = i + 1;
      for (;;) {
        if (j >= s.size()) throw rejected{};
        // Backslash has no meaning inside backquotes; only a doubled backquote stands for one.
        if (s[j] == '`') {
          if (j + 1 < s.size() && s[j + 1] == '`') {
            v.push_back('`');
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        v.push_back(s[j++]);
      }
      out.push_back({Token::QIdent, v});
      i = j;
      continue;
    }
    if ((c >= '0' && c <= '9') || (c == '.' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')) {
      size_t j = i;
      while (j < s.size() && (identChar(s[j]) || s[j] == '.')) {
        // Takes the sign of an exponent into the number, so "1.5e-3" is one token and not a
        // subtraction.
        if ((s[j] == 'e' || s[j] == 'E') && j + 1 < s.size() && (s[j + 1] == '+' || s[j + 1] == '-')) ++j;
        ++j;
      }
      out.push_back({Token::Number, std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    if (identStart(c)) {
      size_t j = i;
      while (j < s.size() && identChar(s[j])) ++j;
      out.push_back({Token::Ident, std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    if (c == '?') {
      out.push_back({Token::Param, "?"});
      ++i;
      continue;
    }
    if (c == '@') {
      size_t j = i + 1;
      // Accepts @name and @@name, with dots inside, as a single token, so the parts of a variable
      // are never read as columns.
      if (j < s.size() && s[j] == '@') ++j;
      while (j < s.size() && (identChar(s[j]) || s[j] == '.')) ++j;
      out.push_back({Token::Var, std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    // Longer operators must precede their own prefixes: with "<=" ahead of "<=>", the latter would
    // split into "<=" and ">".
    static const char* kOps[] = {"<=>", "->>", "<=", ">=", "<>", "!=", "||", "&&", "<<", ">>", ":=", "->"};
    bool matched = false;
    for (const char* op : kOps) {
      std::string_view o(op);
      if (s.substr(i, o.size()) == o) {
        out.push_back({Token::Op, std::string(o)});
        i += o.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    // Square brackets and braces, among others, are not in this set, so a statement using them
    // outside strings, comments and quoted names goes to the patterns.
    if (std::string_view("(),.;=<>+-*/%!~^&|:").find(c) == std::string_view::npos) throw rejected{};
    out.push_back({Token::Op, std::string(1, c)});
    ++i;
  }
  out.push_back({Token::End, ""});
  return out;
}

// ---- tree

struct Select;
struct Expr;
struct TableExpr;
using ExprPtr = std::unique_ptr<Expr>;
using TablePtr = std::unique_ptr<TableExpr>;
using SelectPtr = std::unique_ptr<Select>;

// An expression reduced to what lineage needs. Operators, literals and calls all become Generic
// nodes that hold their operands in source order; a literal is a Generic without kids.
struct Expr {
  enum Kind { Column, Sub, Generic } kind = Generic;
  // Filled from the right: a.b.c gives qual a, table b, name c, while b.c leaves qual empty. The
  // walks report name alone.
  std::string qual, table, name;  // Column
  SelectPtr sub;                  // Sub
  std::vector<ExprPtr> kids;      // Generic
};

// One entry of a FROM list. kind tells which fields are filled; a join without an ON condition
// leaves on null.
struct TableExpr {
  enum Kind { Table, Derived, Paren, Join } kind = Table;
  std::string name;  // Table: qualifier rule applied
  SelectPtr sub;     // Derived
  std::vector<TablePtr> list;  // Paren
  TablePtr left, right;        // Join
  ExprPtr on;                  // Join
};

// expr is null when star is set, so readers test star before they touch expr.
struct SelectItem {
  bool star = false;
  ExprPtr expr;
  std::string alias;
};

// Plain uses the clause fields, Union uses left and right, and Paren uses inner. Union and Paren
// can also carry the order and limit that follow them.
struct Select {
  enum Kind { Plain, Union, Paren } kind = Plain;
  std::vector<SelectItem> items;
  std::vector<TablePtr> from;
  ExprPtr where, having;
  std::vector<ExprPtr> group, order;
  std::vector<ExprPtr> limit;
  SelectPtr left, right, inner;
};

// ---- walks

void walkColNames(const Expr* e, std::vector<std::string>& out);
void walkColNames(const TableExpr* t, std::vector<std::string>& out);
void walkColNames(const Select* s, std::vector<std::string>& out);

// Appends column names in source order and keeps duplicates, which uniq removes at the end. A
// subquery adds the columns of all its clauses, select list included.
void walkColNames(const Expr* e, std::vector<std::string>& out) {
  if (!e) return;
  if (e->kind == Expr::Column) out.push_back(e->name);
  else if (e->kind == Expr::Sub) walkColNames(e->sub.get(), out);
  for (const auto& k : e->kids) walkColNames(k.get(), out);
}
// Table names are not columns and add nothing. A derived table adds every column its subquery
// mentions, and a join adds those of its ON condition.
void walkColNames(const TableExpr* t, std::vector<std::string>& out) {
  if (!t) return;
  switch (t->kind) {
    case TableExpr::Table:
      break;
    case TableExpr::Derived:
      walkColNames(t->sub.get(), out);
      break;
    case TableExpr::Paren:
      for (const auto& m : t->list) walkColNames(m.get(), out);
      break;
    case TableExpr::Join:
      walkColNames(t->left.get(), out);
      walkColNames(t->right.get(), out);
      walkColNames(t->on.get(), out);
      break;
  }
}
// Unlike usedColumns, this also visits the select list, ORDER BY and LIMIT. For SELECT a FROM t
// WHERE b IN (SELECT c FROM u), the used columns are therefore b and c, but not a.
void walkColNames(const Select* s, std::vector<std::string>& out) {
  if (!s) return;
  if (s->kind == Select::Union) {
    walkColNames(s->left.get(), out);
    walkColNames(s->right.get(), out);
  } else if (s->kind == Select::Paren) {
    walkColNames(s->inner.get(), out);
  }
  for (const auto& it : s->items) walkColNames(it.expr.get(), out);
  for (const auto& t : s->from) walkColNames(t.get(), out);
  walkColNames(s->where.get(), out);
  for (const auto& g : s->group) walkColNames(g.get(), out);
  walkColNames(s->having.get(), out);
  for (const auto& o : s->order) walkColNames(o.get(), out);
  for (const auto& l : s->limit) walkColNames(l.get(), out);
}

// ---- parser

const std::set<std::string>& reserved() {
  // Words that cannot serve as a bare name. Without the list, "FROM t WHERE" would take WHERE as
  // the alias of t. Entries must be upper case, because isName upper-cases a word before looking
  // it up.
  static const std::set<std::string> r = {
      "SELECT", "FROM",    "WHERE",  "GROUP",  "BY",      "HAVING",   "ORDER",     "LIMIT",         "UNION",
      "JOIN",   "ON",      "USING",  "AS",     "AND",     "OR",       "NOT",       "IN",            "IS",
      "NULL",   "LIKE",    "BETWEEN", "CASE",  "WHEN",    "THEN",     "ELSE",      "END",           "INNER",
      "LEFT",   "RIGHT",   "CROSS",  "OUTER",  "NATURAL", "STRAIGHT_JOIN", "INTO", "VALUES",        "VALUE",
      "SET",    "UPDATE",  "DELETE", "INSERT", "REPLACE", "TRUE",     "FALSE",     "DISTINCT",      "ALL",
      "EXISTS", "INTERVAL", "OFFSET", "FOR",   "WINDOW",  "DIV",      "MOD",       "XOR",           "REGEXP",
      "RLIKE",  "ASC",     "DESC",   "WITH",   "LOCK",    "ESCAPE",   "COLLATE",   "PARTITION",     "FORCE",
      "IGNORE", "USE",     "DUPLICATE", "KEY", "CREATE",  "DROP",     "ALTER",     "TABLE",         "BINARY",
      "SEPARATOR", "OVER", "ROLLUP", "DISTINCTROW", "HIGH_PRIORITY", "SQL_CALC_FOUND_ROWS", "SQL_NO_CACHE",
      "SQL_CACHE", "SQL_SMALL_RESULT", "SQL_BIG_RESULT", "SQL_BUFFER_RESULT", "LOW_PRIORITY", "DELAYED", "QUICK"};
  return r;
}

// Reads the tokens with a single cursor. The accept methods move it only on a match, the expect
// methods throw rejected otherwise. The token list never changes during a parse, so going back is
// just a matter of restoring the cursor.
class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : t_(std::move(toks)) {}

  // Nesting the reader follows (subqueries, parentheses, unary operators);
  // deeper texts go to the patterns instead of exhausting the stack.
  static constexpr int kMaxDepth = 200;
  // Counts one level for as long as it lives. The guards sit in selectCore, tableFactor and unary,
  // and each way of nesting passes through at least one of them.
  class nested {
   public:
    explicit nested(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxDepth) {
        // A constructor that throws gets no destructor call, so the level is given back here
        // first.
        --p_.depth_;
        throw tooDeep{};
      }
    }
    ~nested() { --p_.depth_; }
    nested(const nested&) = delete;
    nested& operator=(const nested&) = delete;

   private:
    Parser& p_;
  };

  // Looking past the end yields the End token, so lookahead needs no bounds check of its own.
  const Token& peek(size_t k = 0) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
  // w must be given in upper case, as only the token's text is converted.
  bool isWord(const Token& t, std::string_view w) const {
    return t.kind == Token::Ident && text::ToUpper(t.text) == w;
  }
  bool word(std::string_view w, size_t k = 0) const { return isWord(peek(k), w); }
  bool op(std::string_view o, size_t k = 0) const { return peek(k).kind == Token::Op && peek(k).text == o; }
  bool acceptWord(std::string_view w) {
    if (!word(w)) return false;
    ++p_;
    return true;
  }
  bool acceptOp(std::string_view o) {
    if (!op(o)) return false;
    ++p_;
    return true;
  }
  void expectWord(std::string_view w) {
    if (!acceptWord(w)) throw rejected{};
  }
  void expectOp(std::string_view o) {
    if (!acceptOp(o)) throw rejected{};
  }
  bool atEnd() const { return peek().kind == Token::End; }
  size_t pos() const { return p_; }
  void reset(size_t p) { p_ = p; }

  // A name: a backquoted identifier or a bare word that is not reserved.
  bool isName(const Token& t) const {
    if (t.kind == Token::QIdent) return true;
    return t.kind == Token::Ident && !reserved().count(text::ToUpper(t.text));
  }
  std::string name() {
    if (!isName(peek())) throw rejected{};
    return t_[p_++].text;
  }
  // After a dot any word is a name.
  std::string anyName() {
    if (peek().kind != Token::QIdent && peek().kind != Token::Ident) throw rejected{};
    return t_[p_++].text;
  }

  // Keeps the qualifier in the result: db.t is returned as "db.t". After the dot even a reserved
  // word is taken, so db.order works while a bare order is refused.
  std::string tableName() {
    std::string n = name();
    if (acceptOp(".")) n += "." + anyName();
    return n;
  }

  // ---- selects

  bool selectAhead() const {
    // Looks through any number of opening parentheses without moving the cursor. It is only a
    // hint: in "((SELECT 1) + 2)" it says yes, though the outer parentheses hold an arithmetic
    // expression. Callers that can meet such text go back and read it again.
    size_t k = 0;
    while (op("(", k)) ++k;
    return word("SELECT", k);
  }

  // Builds unions to the left: A UNION B UNION C becomes Union(Union(A, B), C).
  SelectPtr selectStatement() {
    SelectPtr left = selectCore();
    while (word("UNION")) {
      ++p_;
      if (!acceptWord("ALL")) acceptWord("DISTINCT");
      auto u = std::make_unique<Select>();
      u->kind = Select::Union;
      u->left = std::move(left);
      u->right = selectCore();
      left = std::move(u);
    }
    // A plain select has already read its own ORDER BY and LIMIT in selectCore. What follows a
    // closing parenthesis or the last union member is read here.
    if (left->kind != Select::Plain) {
      orderLimit(*left);
    }
    return left;
  }

  SelectPtr selectCore() {
    nested guard(*this);
    if (acceptOp("(")) {
      auto p = std::make_unique<Select>();
      p->kind = Select::Paren;
      p->inner = selectStatement();
      expectOp(")");
      return p;
    }
    expectWord("SELECT");
    auto s = std::make_unique<Select>();
    // These modifiers do not affect lineage. They have to be skipped, because as reserved words
    // they could not begin a select item.
    while (word("ALL") || word("DISTINCT") || word("DISTINCTROW") || word("HIGH_PRIORITY") ||
           word("STRAIGHT_JOIN") || word("SQL_CALC_FOUND_ROWS") || word("SQL_NO_CACHE") || word("SQL_CACHE") ||
           word("SQL_SMALL_RESULT") || word("SQL_BIG_RESULT") || word("SQL_BUFFER_RESULT"))
      ++p_;
    do s->items.push_back(selectItem());
    while (acceptOp(","));
    // Clauses are accepted in this fixed order. One that is out of place stays unread, and the
    // caller then rejects the text.
    if (acceptWord("FROM")) s->from = tableRefs();
    if (acceptWord("WHERE")) s->where = expr();
    if (acceptWord("GROUP")) {
      expectWord("BY");
      do {
        s->group.push_back(expr());
        if (!acceptWord("ASC")) acceptWord("DESC");
      } while (acceptOp(","));
      if (acceptWord("WITH")) expectWord("ROLLUP");
    }
    if (acceptWord("HAVING")) s->having = expr();
    orderLimit(*s);
    if (acceptWord("FOR")) {
      expectWord("UPDATE");
    } else if (acceptWord("LOCK")) {
      // Two words of any kind must follow IN, as in LOCK IN SHARE MODE.
      expectWord("IN");
      anyName();
      anyName();
    }
    return s;
  }

  // Also reads the tail of UPDATE and DELETE. "LIMIT 5, 10" and "LIMIT 10 OFFSET 5" both leave two
  // expressions, in the order written.
  void orderLimit(Select& s) {
    if (acceptWord("ORDER")) {
      expectWord("BY");
      do {
        s.order.push_back(expr());
        if (!acceptWord("ASC")) acceptWord("DESC");
      } while (acceptOp(","));
    }
    if (acceptWord("LIMIT")) {
      s.limit.push_back(expr());
      if (acceptOp(",") || acceptWord("OFFSET")) s.limit.push_back(expr());
    }
  }

  SelectItem selectItem() {
    SelectItem it;
    if (acceptOp("*")) {
      it.star = true;
      return it;
    }
    // t.* and db.t.*
    for (size_t k : {size_t{2}, size_t{4}}) {
      bool ok = true;
      for (size_t i = 0; i + 1 < k && ok; i += 2) ok = (peek(i).kind == Token::Ident || peek(i).kind == Token::QIdent) && op(".", i + 1);
      // For t.* the star is token 2, for db.t.* token 4, and p_ moves one past it. This test must
      // come before expr(), which would read "t." as the start of a column and reject the star.
      if (ok && op("*", k)) {
        p_ += k + 1;
        it.star = true;
        return it;
      }
    }
    it.expr = expr();
    it.alias = alias();
    return it;
  }

  // After AS any word will do, even a reserved one. Without AS only an unreserved name or a string
  // counts, so the keyword of the next clause is left alone. Empty text means no alias.
  std::string alias() {
    if (acceptWord("AS")) {
      if (peek().kind == Token::String) return t_[p_++].text;
      return anyName();
    }
    if (isName(peek())) return t_[p_++].text;
    if (peek().kind == Token::String) return t_[p_++].text;
    return {};
  }

  std::vector<TablePtr> tableRefs() {
    std::vector<TablePtr> out;
    do out.push_back(tableRef());
    while (acceptOp(","));
    return out;
  }

  bool joinAhead() const {
    return word("JOIN") || word("INNER") || word("CROSS") || word("LEFT") || word("RIGHT") || word("NATURAL") ||
           word("STRAIGHT_JOIN");
  }

  // Joins are built to the left: a JOIN b JOIN c becomes Join(Join(a, b), c), and each ON is read
  // right after the table it follows.
  TablePtr tableRef() {
    TablePtr left = tableFactor();
    while (joinAhead()) {
      bool natural = acceptWord("NATURAL");
      bool straight = false;
      if (acceptWord("LEFT") || acceptWord("RIGHT")) {
        acceptWord("OUTER");
        expectWord("JOIN");
      } else if (acceptWord("INNER") || acceptWord("CROSS")) {
        expectWord("JOIN");
      } else if (acceptWord("STRAIGHT_JOIN")) {
        straight = true;
      } else {
        expectWord("JOIN");
      }
      auto j = std::make_unique<TableExpr>();
      j->kind = TableExpr::Join;
      j->left = std::move(left);
      j->right = tableFactor();
      if (!natural) {
        if (acceptWord("ON")) {
          j->on = expr();
        } else if (!straight && acceptWord("USING")) {
          // The columns named in USING are read past and not kept in the tree.
          expectOp("(");
          do anyName();
          while (acceptOp(","));
          expectOp(")");
        }
      }
      left = std::move(j);
    }
    return left;
  }

  TablePtr tableFactor() {
    nested guard(*this);
    auto t = std::make_unique<TableExpr>();
    if (op("(")) {
      if (selectAhead()) {
        size_t save = p_;
        // First reading: a subquery used as a table. "((SELECT a FROM t) x JOIN u)" starts the
        // same way but fails at x, where a closing parenthesis is expected, and is then read again
        // as a parenthesised table list.
        try {
          ++p_;
          t->kind = TableExpr::Derived;
          t->sub = selectStatement();
          expectOp(")");
          alias();
          return t;
        } catch (const rejected&) {
          reset(save);
          // The failed attempt has already marked the node as Derived, so the second reading
          // begins with a new one.
          t = std::make_unique<TableExpr>();
        }
      }
      expectOp("(");
      t->kind = TableExpr::Paren;
      t->list = tableRefs();
      expectOp(")");
      return t;
    }
    t->kind = TableExpr::Table;
    t->name = tableName();
    if (acceptWord("PARTITION")) skipParens();
    alias();
    // Index hints, such as FORCE INDEX FOR ORDER BY (i), are consumed and dropped; several may
    // follow one another.
    while (word("USE") || word("FORCE") || word("IGNORE")) {
      ++p_;
      if (!acceptWord("INDEX")) expectWord("KEY");
      if (acceptWord("FOR")) {
        if (acceptWord("JOIN")) {
        } else if (acceptWord("ORDER") || acceptWord("GROUP")) {
          expectWord("BY");
        }
      }
      skipParens();
    }
    return t;
  }

  // Skips a balanced group without reading its content. Parentheses inside strings do not count,
  // since a string is a single token.
  void skipParens() {
    expectOp("(");
    int depth = 1;
    while (depth > 0) {
      if (atEnd()) throw rejected{};
      if (op("(")) ++depth;
      else if (op(")")) --depth;
      ++p_;
    }
  }

  // ---- expressions: the shape that the walks need, in source order.

  ExprPtr generic(std::vector<ExprPtr> kids) {
    auto e = std::make_unique<Expr>();
    e->kids = std::move(kids);
    return e;
  }

  bool binaryAhead() const {
    static const char* kOps[] = {"=",  "<>", "!=", "<",  ">",  "<=", ">=", "<=>", "+", "-", "*",  "/",
                                 "%",  "||", "&&", "|",  "&",  "^",  "<<", ">>", ":=", "->", "->>"};
    if (peek().kind == Token::Op)
      for (const char* o : kOps)
        if (peek().text == o) return true;
    return word("AND") || word("OR") || word("XOR") || word("DIV") || word("MOD") || word("LIKE") ||
           word("REGEXP") || word("RLIKE") || word("IS") || word("IN") || word("BETWEEN") || word("NOT") ||
           word("COLLATE") || word("ESCAPE") || word("SOUNDS");
  }

  // Operator precedence is ignored, because the walks need only the operands: "a + b * c AND d"
  // becomes one Generic node with a, b, c and d.
  ExprPtr expr() {
    std::vector<ExprPtr> parts;
    parts.push_back(unary());
    while (binaryAhead()) {
      // IS tests and COLLATE have no operand worth keeping, so they go straight on to the next
      // operator.
      if (acceptWord("IS")) {
        acceptWord("NOT");
        if (!acceptWord("NULL") && !acceptWord("TRUE") && !acceptWord("FALSE")) expectWord("UNKNOWN");
        continue;
      }
      // A NOT that does not begin a negated operator ends the expression and stays for the caller.
      if (word("NOT") && !(word("IN", 1) || word("LIKE", 1) || word("BETWEEN", 1) || word("REGEXP", 1) ||
                           word("RLIKE", 1)))
        break;
      acceptWord("NOT");
      if (acceptWord("IN")) {
        expectOp("(");
        if (selectAhead()) {
          auto e = std::make_unique<Expr>();
          e->kind = Expr::Sub;
          e->sub = selectStatement();
          parts.push_back(std::move(e));
        } else {
          do parts.push_back(expr());
          while (acceptOp(","));
        }
        expectOp(")");
        continue;
      }
      // The bounds are read without AND, which would otherwise be swallowed: in "a BETWEEN 1 AND 5
      // AND b" the first AND separates the bounds and the second joins b.
      if (acceptWord("BETWEEN")) {
        parts.push_back(unaryChain());
        expectWord("AND");
        parts.push_back(unaryChain());
        continue;
      }
      if (acceptWord("COLLATE")) {
        if (peek().kind == Token::String) ++p_;
        else anyName();
        continue;
      }
      // Every other operator is one token followed by an operand; SOUNDS LIKE is the two-word
      // case.
      if (acceptWord("SOUNDS")) expectWord("LIKE");
      else ++p_;
      parts.push_back(unary());
    }
    // A lone operand is returned as it is, so a bare column keeps the kind Column. The select list
    // and the column mappings test for that kind; "a + 1" is Generic and gets no mapping.
    if (parts.size() == 1) return std::move(parts.front());
    return generic(std::move(parts));
  }

  // Operands of BETWEEN: arithmetic without AND/OR.
  ExprPtr unaryChain() {
    std::vector<ExprPtr> parts;
    parts.push_back(unary());
    while (peek().kind == Token::Op &&
           (peek().text == "+" || peek().text == "-" || peek().text == "*" || peek().text == "/" ||
            peek().text == "%" || peek().text == "||")) {
      ++p_;
      parts.push_back(unary());
    }
    if (parts.size() == 1) return std::move(parts.front());
    return generic(std::move(parts));
  }

  // Takes prefix operators one per call, so a long run of minus signs uses up levels just as
  // parentheses do.
  ExprPtr unary() {
    nested guard(*this);
    if (acceptOp("-") || acceptOp("+") || acceptOp("!") || acceptOp("~") || acceptWord("NOT") ||
        acceptWord("BINARY")) {
      std::vector<ExprPtr> k;
      k.push_back(unary());
      return generic(std::move(k));
    }
    return primary();
  }

  ExprPtr primary() {
    // Stays valid throughout, as it refers into the token list and not to the cursor. The later
    // tests on t still see the first token, because a failed attempt puts the cursor back there.
    const Token& t = peek();
    if (t.kind == Token::String || t.kind == Token::Number || t.kind == Token::Param || t.kind == Token::Var) {
      ++p_;
      return generic({});
    }
    if (acceptWord("NULL") || acceptWord("TRUE") || acceptWord("FALSE")) return generic({});
    if (op("(")) {
      if (selectAhead()) {
        // Tries a subquery first. "((SELECT 1) + 2)" fails at the plus sign, and the position
        // saved here lets it be read again as an ordinary parenthesised expression.
        size_t save = p_;
        try {
          ++p_;
          auto e = std::make_unique<Expr>();
          e->kind = Expr::Sub;
          e->sub = selectStatement();
          expectOp(")");
          return e;
        } catch (const rejected&) {
          reset(save);
        }
      }
      expectOp("(");
      std::vector<ExprPtr> k;
      // One expression, or a row such as (a, b). Either way the result is Generic, so a
      // parenthesised column is not treated as a bare one.
      do k.push_back(expr());
      while (acceptOp(","));
      expectOp(")");
      return generic(std::move(k));
    }
    if (acceptWord("EXISTS")) {
      expectOp("(");
      auto e = std::make_unique<Expr>();
      e->kind = Expr::Sub;
      e->sub = selectStatement();
      expectOp(")");
      std::vector<ExprPtr> k;
      k.push_back(std::move(e));
      return generic(std::move(k));
    }
    if (acceptWord("CASE")) {
      std::vector<ExprPtr> k;
      // Only the form CASE x WHEN ... has an operand before the first WHEN.
      if (!word("WHEN")) k.push_back(expr());
      while (acceptWord("WHEN")) {
        k.push_back(expr());
        expectWord("THEN");
        k.push_back(expr());
      }
      if (acceptWord("ELSE")) k.push_back(expr());
      expectWord("END");
      return generic(std::move(k));
    }
    if (acceptWord("INTERVAL")) {
      std::vector<ExprPtr> k;
      k.push_back(expr());
      // The unit, such as DAY, is consumed here so that it is not taken for an alias.
      anyName();
      return generic(std::move(k));
    }
    // Tested before isName, so that reserved words work as function names: LEFT(a, 2) and
    // REPLACE(a, b, c) are calls.
    if ((t.kind == Token::Ident || t.kind == Token::QIdent) && op("(", 1)) return call();
    // DATE '...', TIMESTAMP '...': typed literals.
    if (t.kind == Token::Ident && peek(1).kind == Token::String &&
        (isWord(t, "DATE") || isWord(t, "TIME") || isWord(t, "TIMESTAMP"))) {
      // The word and its string are skipped together. A column called date that has no string
      // after it falls through to the branch below.
      p_ += 2;
      return generic({});
    }
    if (isName(t)) {
      auto e = std::make_unique<Expr>();
      e->kind = Expr::Column;
      e->name = t_[p_++].text;
      if (acceptOp(".")) {
        // Each further dot shifts the parts along: a.b.c is first table a, name b, and then qual
        // a, table b, name c.
        e->table = e->name;
        e->name = anyName();
        if (acceptOp(".")) {
          e->qual = e->table;
          e->table = e->name;
          e->name = anyName();
        }
      }
      return e;
    }
    throw rejected{};
  }

  // Reads a call and keeps the columns of its arguments as kids. The function name is dropped; it
  // only selects the special argument forms of EXTRACT, TRIM and CONVERT.
  ExprPtr call() {
    std::string fn = text::ToUpper(t_[p_].text);
    p_ += 2;  // name and "("
    std::vector<ExprPtr> k;
    if (!acceptOp(")")) {
      if (!acceptWord("DISTINCT")) acceptWord("ALL");
      // Each pass reads one argument or one keyword phrase. GROUP_CONCAT(DISTINCT a ORDER BY b
      // SEPARATOR ',') takes three passes and keeps a and b.
      for (;;) {
        // The star of COUNT(*) names no column and adds no kid.
        if (acceptOp("*")) {
        } else if (acceptWord("AS")) {
          typeName();
        } else if (acceptWord("USING")) {
          anyName();
        } else if (acceptWord("SEPARATOR")) {
          if (peek().kind != Token::String) throw rejected{};
          ++p_;
        } else if (acceptWord("ORDER")) {
          expectWord("BY");
          do {
            k.push_back(expr());
            if (!acceptWord("ASC")) acceptWord("DESC");
          } while (acceptOp(","));
        } else if (fn == "EXTRACT" && !k.size() && peek().kind == Token::Ident && word("FROM", 1)) {
          // For EXTRACT(YEAR FROM ts), YEAR is skipped here and the next pass reads ts after FROM.
          // Read as an expression, YEAR would become a column.
          ++p_;  // the unit
        } else if (fn == "TRIM" && (word("LEADING") || word("TRAILING") || word("BOTH"))) {
          ++p_;
          // TRIM(BOTH 'x' FROM a) has a pattern before FROM, TRIM(BOTH FROM a) has none.
          if (!word("FROM")) k.push_back(expr());
        } else if (acceptWord("FROM") || acceptWord("FOR")) {
          k.push_back(expr());
        } else {
          k.push_back(expr());
        }
        if (acceptOp(",")) {
          // In CONVERT(a, CHAR) the second argument is a type, which expr() would report as a
          // column. DECIMAL(10, 2) can go through expr(), as it reads like a call with two numbers
          // and adds no column.
          if ((fn == "CONVERT") && peek().kind == Token::Ident && !op("(", 1) && !op(".", 1)) typeName();
          else continue;
        }
        if (acceptOp(")")) break;
        // Without a comma only one of these phrases may follow, so two expressions side by side
        // are rejected.
        if (!(word("AS") || word("USING") || word("SEPARATOR") || word("ORDER") || word("FROM") || word("FOR")))
          throw rejected{};
      }
    }
    // A window is either a name or an inline definition. For SUM(a) OVER (PARTITION BY b ORDER BY
    // c ...) the kids are a, b and c.
    if (acceptWord("OVER")) {
      if (isName(peek())) ++p_;
      else {
        expectOp("(");
        if (acceptWord("PARTITION")) {
          expectWord("BY");
          do k.push_back(expr());
          while (acceptOp(","));
        }
        if (acceptWord("ORDER")) {
          expectWord("BY");
          do {
            k.push_back(expr());
            if (!acceptWord("ASC")) acceptWord("DESC");
          } while (acceptOp(","));
        }
        // The opening parenthesis is already consumed, so the count starts at one. Whatever is
        // left, such as a frame clause, is skipped up to its partner.
        int depth = 1;
        while (depth > 0) {
          if (atEnd()) throw rejected{};
          if (op("(")) ++depth;
          else if (op(")")) --depth;
          ++p_;
        }
      }
    }
    return generic(std::move(k));
  }

  // A type after AS in CAST, or as CONVERT's second argument: words and an
  // optional "(n[, m])".
  void typeName() {
    // Words may also follow the parentheses, as in DECIMAL(10, 2) UNSIGNED. Reading stops at the
    // first token that is not a word, which leaves the call's closing parenthesis in place.
    if (peek().kind != Token::Ident) throw rejected{};
    while (peek().kind == Token::Ident) ++p_;
    if (op("(")) skipParens();
    while (peek().kind == Token::Ident) ++p_;
  }

 private:
  std::vector<Token> t_;
  // Index of the next unread token. It moves only past real tokens, so it stops at End at the
  // latest.
  size_t p_ = 0;
  int depth_ = 0;
};

// ---- building the result

void uniq(std::vector<std::string>& v) {
  // Keeps the first occurrence of each text in its original order and drops empty ones.
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto& s : v)
    if (!s.empty() && seen.insert(s).second) out.push_back(std::move(s));
  v = std::move(out);
}

void collectTables(const TableExpr* t, std::vector<std::string>& out);
std::vector<std::string> tableNamesFrom(const std::vector<TablePtr>& list);

// Follows FROM clauses only, through derived tables, unions and parentheses.
void collectSelectStatementInto(std::vector<std::string>& out, const Select* s) {
  if (!s) return;
  if (s->kind == Select::Plain) {
    auto names = tableNamesFrom(s->from);
    out.insert(out.end(), names.begin(), names.end());
  } else if (s->kind == Select::Union) {
    collectSelectStatementInto(out, s->left.get());
    collectSelectStatementInto(out, s->right.get());
  } else {
    collectSelectStatementInto(out, s->inner.get());
  }
}

// Expects a non-null node, unlike walkColNames. The parser fills both sides of every join and each
// entry of a list.
void collectTables(const TableExpr* t, std::vector<std::string>& out) {
  switch (t->kind) {
    case TableExpr::Table:
      out.push_back(t->name);
      break;
    case TableExpr::Derived:
      collectSelectStatementInto(out, t->sub.get());
      break;
    case TableExpr::Paren:
      for (const auto& m : t->list) collectTables(m.get(), out);
      break;
    case TableExpr::Join:
      collectTables(t->left.get(), out);
      collectTables(t->right.get(), out);
      break;
  }
}

std::vector<std::string> tableNamesFrom(const std::vector<TablePtr>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) collectTables(t.get(), out);
  uniq(out);
  return out;
}

// Looks at the top level of the list only. UPDATE a, b gives a; UPDATE a JOIN b gives empty text,
// because its single entry is a join, and ToJson then leaves target_table out.
std::string firstTableName(const std::vector<TablePtr>& list) {
  for (const auto& t : list)
    if (t->kind == TableExpr::Table && !t->name.empty()) return t->name;
  return {};
}

// Lists the columns of WHERE, then HAVING, then GROUP BY. group may be null, for statements that
// have no such clause.
std::vector<std::string> usedColumns(const Expr* where, const std::vector<ExprPtr>* group, const Expr* having) {
  std::vector<std::string> out;
  walkColNames(where, out);
  walkColNames(having, out);
  if (group)
    for (const auto& g : *group) walkColNames(g.get(), out);
  return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Adds tables and used columns to r and leaves its select columns and mappings alone. Union
// members are added one after the other, and parsed removes the repeats afterwards.
void collectSelectStatement(SQLLineage& r, const Select* s) {
  if (!s) return;
  if (s->kind == Select::Union) {
    collectSelectStatement(r, s->left.get());
    collectSelectStatement(r, s->right.get());
    return;
  }
  if (s->kind == Select::Paren) {
    collectSelectStatement(r, s->inner.get());
    return;
  }
  append(r.FromTables, tableNamesFrom(s->from));
  append(r.UsedColumns, usedColumns(s->where.get(), &s->group, s->having.get()));
  // Brings in the ON conditions and the columns inside derived tables, which usedColumns does not
  // see.
  for (const auto& t : s->from) walkColNames(t.get(), r.UsedColumns);
}

void collectInsertSelect(SQLLineage& r, const Select& s, const std::vector<std::string>& insert_cols) {
  collectSelectStatement(r, &s);
  std::vector<ColumnMapping> cands;
  for (const auto& it : s.items)
    if (!it.star && it.expr && it.expr->kind == Expr::Column)
      cands.push_back({it.expr->name, it.alias.empty() ? it.expr->name : it.alias});
  // Without a column list the target is the alias, or else the column's own name: INSERT INTO t
  // SELECT a AS x, b maps a to x and b to b.
  if (insert_cols.empty() || s.items.empty()) {
    r.ColumnMappings = cands;
    return;
  }
  for (size_t i = 0; i < insert_cols.size() && i < cands.size(); ++i)
    r.ColumnMappings.push_back({cands[i].Source, insert_cols[i]});
}

// The statement, or nothing when the parser rejects it (or it is a CREATE
// without column definitions).
std::optional<SQLLineage> parsed(std::string_view sql) {
  // A refusal leaves this function as a thrown rejected or tooDeep, which the callers catch. An
  // empty optional comes only from the CREATE branch.
  Parser p(tokenize(sql));
  SQLLineage r;
  if (p.selectAhead()) {
    auto s = p.selectStatement();
    r.StatementType = "select";
    if (s->kind == Select::Plain) {
      r.FromTables = tableNamesFrom(s->from);
      for (const auto& it : s->items) {
        // SELECT a AS x, b, COUNT(*) FROM t lists x and b: an expression without alias has no name
        // to report. The mappings are a to x and b to b.
        if (it.star) r.SelectColumns.push_back("*");
        else if (!it.alias.empty()) r.SelectColumns.push_back(it.alias);
        else if (it.expr->kind == Expr::Column) r.SelectColumns.push_back(it.expr->name);
      }
      r.UsedColumns = usedColumns(s->where.get(), &s->group, s->having.get());
      for (const auto& t : s->from) walkColNames(t.get(), r.UsedColumns);
      for (const auto& it : s->items)
        if (!it.star && it.expr->kind == Expr::Column)
          r.ColumnMappings.push_back({it.expr->name, it.alias.empty() ? it.expr->name : it.alias});
    } else if (s->kind == Select::Union) {
      // For a union or a parenthesised select only tables and used columns are reported; the
      // select list and the mappings stay empty.
      collectSelectStatement(r, s->left.get());
      collectSelectStatement(r, s->right.get());
    } else {
      collectSelectStatement(r, s.get());
    }
  } else if (p.word("INSERT") || p.word("REPLACE")) {
    if (!p.acceptWord("INSERT")) p.acceptWord("REPLACE");
    while (p.acceptWord("LOW_PRIORITY") || p.acceptWord("DELAYED") || p.acceptWord("HIGH_PRIORITY") ||
           p.acceptWord("IGNORE")) {
    }
    p.acceptWord("INTO");
    r.StatementType = "insert";
    r.TargetTable = p.tableName();
    if (p.acceptWord("PARTITION")) p.skipParens();
    std::vector<std::string> cols;
    // The parenthesis may open a column list or a SELECT, as in INSERT INTO t (SELECT ...), so
    // selectAhead decides before it is consumed.
    if (p.op("(") && !p.selectAhead()) {
      p.expectOp("(");
      if (!p.op(")")) {
        do {
          // Of a qualified name only the last part is kept: t.a gives a.
          std::string c = p.anyName();
          while (p.acceptOp(".")) c = p.anyName();
          cols.push_back(c);
        } while (p.acceptOp(","));
      }
      p.expectOp(")");
    }
    r.SelectColumns = cols;
    if (p.acceptWord("VALUES") || p.acceptWord("VALUE")) {
      do {
        p.expectOp("(");
        if (!p.op(")")) {
          // The values are read just to check the grammar and to find the closing parenthesis;
          // nothing in them reaches the result.
          do p.expr();
          while (p.acceptOp(","));
        }
        p.expectOp(")");
      } while (p.acceptOp(","));
    } else if (p.acceptWord("SET")) {
      do {
        std::string c = p.anyName();
        while (p.acceptOp(".")) c = p.anyName();
        r.SelectColumns.push_back(c);
        p.expectOp("=");
        p.expr();
      } while (p.acceptOp(","));
    } else if (p.selectAhead()) {
      auto s = p.selectStatement();
      if (s->kind == Select::Plain) collectInsertSelect(r, *s, cols);
      else if (s->kind == Select::Paren && s->inner && s->inner->kind == Select::Plain)
        collectInsertSelect(r, *s->inner, cols);
      else if (s->kind == Select::Union) {
        collectSelectStatement(r, s->left.get());
        collectSelectStatement(r, s->right.get());
      }
    } else {
      throw rejected{};
    }
    // This clause has to be consumed for the end check below to pass, but it adds nothing to the
    // result.
    if (p.acceptWord("ON")) {
      p.expectWord("DUPLICATE");
      p.expectWord("KEY");
      p.expectWord("UPDATE");
      do {
        p.anyName();
        while (p.acceptOp(".")) p.anyName();
        p.expectOp("=");
        p.expr();
      } while (p.acceptOp(","));
    }
  } else if (p.acceptWord("UPDATE")) {
    while (p.acceptWord("LOW_PRIORITY") || p.acceptWord("IGNORE")) {
    }
    r.StatementType = "update";
    auto tables = p.tableRefs();
    r.FromTables = tableNamesFrom(tables);
    r.TargetTable = firstTableName(tables);
    p.expectWord("SET");
    do {
      std::string c = p.anyName();
      while (p.acceptOp(".")) c = p.anyName();
      p.expectOp("=");
      r.SelectColumns.push_back(c);
      auto v = p.expr();
      // UPDATE t SET a = b + 1 WHERE c = 2 reports a as a select column and b and c as used
      // columns.
      walkColNames(v.get(), r.UsedColumns);
    } while (p.acceptOp(","));
    ExprPtr where;
    if (p.acceptWord("WHERE")) where = p.expr();
    append(r.UsedColumns, usedColumns(where.get(), nullptr, nullptr));
    // A throwaway holder: ORDER BY and LIMIT are read to reach the end of the statement, and their
    // columns are not reported.
    Select tail;
    p.orderLimit(tail);
  } else if (p.acceptWord("DELETE")) {
    while (p.acceptWord("LOW_PRIORITY") || p.acceptWord("QUICK") || p.acceptWord("IGNORE")) {
    }
    r.StatementType = "delete";
    std::vector<TablePtr> tables;
    if (p.acceptWord("FROM")) {
      tables = p.tableRefs();
      if (p.acceptWord("USING")) tables = p.tableRefs();
    } else {
      // DELETE t1[.*], t2 FROM refs: the targets are not read.
      do {
        p.tableName();
        if (p.acceptOp(".")) p.expectOp("*");
      } while (p.acceptOp(","));
      p.expectWord("FROM");
      tables = p.tableRefs();
    }
    r.FromTables = tableNamesFrom(tables);
    r.TargetTable = firstTableName(tables);
    ExprPtr where;
    if (p.acceptWord("WHERE")) where = p.expr();
    r.UsedColumns = usedColumns(where.get(), nullptr, nullptr);
    Select tail;
    p.orderLimit(tail);
  } else if (p.acceptWord("CREATE")) {
    p.acceptWord("TEMPORARY");
    if (!p.acceptWord("TABLE")) return std::nullopt;  // views and the rest
    if (p.acceptWord("IF")) {
      p.expectWord("NOT");
      p.expectWord("EXISTS");
    }
    std::string table = p.tableName();
    // CREATE TABLE t AS SELECT ... returns here, as no parenthesis follows the name. The patterns
    // then take the text and report it as create_table_as.
    if (!p.op("(") || p.selectAhead()) return std::nullopt;
    p.expectOp("(");
    if (p.op(")")) return std::nullopt;
    // Column definitions: balanced to the closing parenthesis.
    int depth = 1;
    while (depth > 0) {
      if (p.atEnd()) throw rejected{};
      if (p.op("(")) ++depth;
      else if (p.op(")")) --depth;
      p.reset(p.pos() + 1);
    }
    // Table options may follow; a trailing AS SELECT is not read.
    while (!p.atEnd() && !p.op(";")) p.reset(p.pos() + 1);
    r.StatementType = "create_table";
    r.TargetTable = table;
  } else if (p.acceptWord("DROP")) {
    p.acceptWord("TEMPORARY");
    if (!p.acceptWord("TABLE") && !p.acceptWord("VIEW")) throw rejected{};
    if (p.acceptWord("IF")) p.expectWord("EXISTS");
    r.StatementType = "drop";
    // The first name becomes the target; further names are read past.
    r.TargetTable = p.tableName();
    while (p.acceptOp(",")) p.tableName();
    if (!p.acceptWord("RESTRICT")) p.acceptWord("CASCADE");
  } else if (p.acceptWord("ALTER") || p.acceptWord("TRUNCATE") || p.acceptWord("RENAME")) {
    bool table = p.acceptWord("TABLE");
    (void)table;
    // For these statements only the table name is read, and the rest is skipped up to a semicolon
    // or the end.
    r.StatementType = "other";
    r.TargetTable = p.tableName();
    while (!p.atEnd() && !p.op(";")) p.reset(p.pos() + 1);
  } else {
    throw rejected{};
  }
  p.acceptOp(";");
  // Anything left after one optional semicolon, such as a second statement, rejects the whole text
  // instead of reporting just its first part.
  if (!p.atEnd()) throw rejected{};
  uniq(r.FromTables);
  uniq(r.SelectColumns);
  uniq(r.UsedColumns);
  return r;
}

const RE2& createAsRe() {
  // The s flag lets the dot match newlines, so the second group holds the SELECT across all its
  // lines up to the end of the text.
  static const RE2 re(R"((?is)CREATE\s+TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?([^\s(]+)\s+AS\s+(SELECT.+)$)");
  return re;
}
const RE2& createTableRe() {
  static const RE2 re(R"((?is)CREATE\s+TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?([^\s(]+))");
  return re;
}
const RE2& insertIntoRe() {
  static const RE2 re(R"((?i)INSERT\s+INTO\s+([A-Za-z0-9_."\[\].]+))");
  return re;
}
const RE2& updateTableRe() {
  static const RE2 re(R"((?i)UPDATE\s+([A-Za-z0-9_."\[\].]+)\s+SET)");
  return re;
}
const RE2& deleteFromRe() {
  static const RE2 re(R"((?i)DELETE\s+FROM\s+([A-Za-z0-9_."\[\].]+))");
  return re;
}
const RE2& fromRe() {
  static const RE2 re(R"((?i)\bFROM\s+([A-Za-z0-9_."\[\].]+))");
  return re;
}
const RE2& joinRe() {
  static const RE2 re(R"((?i)\b(?:LEFT\s+|RIGHT\s+|INNER\s+|FULL\s+|CROSS\s+)?JOIN\s+([A-Za-z0-9_."\[\].]+))");
  return re;
}

void allMatches(const RE2& re, std::string_view sql, std::vector<std::string>& out) {
  re2::StringPiece in(sql.data(), sql.size());
  std::string g;
  // Each match moves the input past itself, so the loop reaches every match in text order and then
  // ends.
  while (RE2::FindAndConsume(&in, re, &g)) {
    std::string n = normalizeIdent(g);
    if (!n.empty()) out.push_back(n);
  }
}

}  // namespace

// Removes quoting characters wherever they stand, not just at the ends, so [dbo].[t] becomes
// dbo.t.
std::string normalizeIdent(std::string_view s) {
  std::string out;
  for (char c : text::TrimSpace(s))
    if (c != '`' && c != '"' && c != '[' && c != ']') out.push_back(c);
  return out;
}

namespace {

// The patterns; the SELECT of a CREATE TABLE ... AS is read by the parser or
// by the patterns without this step again, so a chain of them is read once.
SQLLineage fallback(std::string_view sql, bool nested) {
  SQLLineage r;
  re2::StringPiece in(sql.data(), sql.size());
  std::string target, select;
  if (!nested && RE2::PartialMatch(in, createAsRe(), &target, &select)) {
    r.StatementType = "create_table_as";
    r.TargetTable = normalizeIdent(target);
    std::optional<SQLLineage> inner;
    if (!text::TrimSpace(select).empty()) {
      try {
        // The inner SELECT gets the full parser first. Both exceptions leave inner empty, which
        // sends it to the patterns with nested set.
        inner = parsed(select);
      } catch (const rejected&) {
      } catch (const tooDeep&) {
      }
      if (!inner) inner = fallback(select, true);
    }
    if (inner) {
      // Only the lists are copied. The statement type and target stay those of the surrounding
      // CREATE TABLE.
      r.FromTables = inner->FromTables;
      r.SelectColumns = inner->SelectColumns;
      r.UsedColumns = inner->UsedColumns;
      r.ColumnMappings = inner->ColumnMappings;
    }
    return r;
  }
  struct Kind {
    const RE2& re;
    const char* type;
  } kinds[] = {{createTableRe(), "create_table"},
               {insertIntoRe(), "insert"},
               {updateTableRe(), "update"},
               {deleteFromRe(), "delete"}};
  // There is no early exit: when several patterns match, the last one in the table sets the type
  // and target. When none matches, both keep their initial values.
  for (const auto& k : kinds) {
    std::string g;
    if (RE2::PartialMatch(in, k.re, &g)) {
      r.StatementType = k.type;
      r.TargetTable = normalizeIdent(g);
    }
  }
  // All FROM names come before all JOIN names: "FROM a JOIN b ... FROM c" gives a, c, b.
  allMatches(fromRe(), sql, r.FromTables);
  allMatches(joinRe(), sql, r.FromTables);
  return r;
}

}  // namespace

SQLLineage extractLineageFallback(std::string_view sql) { return fallback(sql, false); }

Result<SQLLineage> ExtractLineageFromSQL(std::string_view sql) {
  if (text::TrimSpace(sql).empty()) return Fail(NewError("SQL 为空，无法解析血缘"));
  try {
    // An empty optional and both exceptions lead to the same fallback below, so text the parser
    // cannot read still yields a result, though its lists may be empty.
    if (auto r = parsed(sql)) return *r;
  } catch (const rejected&) {
  } catch (const tooDeep&) {
  }
  return extractLineageFallback(sql);
}

Json ToJson(const SQLLineage& l) {
  Json out{{"statement_type", l.StatementType},
           {"from_tables", l.FromTables},
           {"select_columns", l.SelectColumns},
           {"used_columns", l.UsedColumns}};
  // The target and the mappings appear only when there are any. The four keys above are always
  // present, as an empty text or list if need be.
  if (!l.TargetTable.empty()) out["target_table"] = l.TargetTable;
  if (!l.ColumnMappings.empty()) {
    Json m = Json::array();
    for (const auto& c : l.ColumnMappings) m.push_back(Json{{"source", c.Source}, {"target", c.Target}});
    out["column_mappings"] = m;
  }
  return out;
}

}  // namespace vantri::caldrin::lineage
