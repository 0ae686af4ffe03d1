#include "platform/auth/sql_lexer.h"

#include <algorithm>
#include <array>

#include "platform/text/text.h"

namespace vantri::auth {
namespace {

constexpr size_t npos = std::string_view::npos;

bool isWordStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isWordByte(unsigned char c) { return isWordStart(c) || isDigit(c) || c == '$'; }

// The end of a quoted run opened at `open_at`, or npos when it is never closed.
// A doubled closing quote stands for one quote.
size_t quotedEnd(std::string_view s, size_t open_at, char close, bool backslash) {
  for (size_t j = open_at + 1; j < s.size(); ++j) {
    if (backslash && s[j] == '\\') {
      ++j;
      continue;
    }
    if (s[j] == close) {
      if (j + 1 < s.size() && s[j + 1] == close) {
        ++j;
        continue;
      }
      return j + 1;
    }
  }
  return npos;
}

// The end of the "$tag$" that starts at i, or npos.
size_t dollarTagEnd(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j < s.size() && isWordStart(static_cast<unsigned char>(s[j]))) {
    while (j < s.size() && s[j] != '$' && isWordByte(static_cast<unsigned char>(s[j]))) ++j;
  }
  return j < s.size() && s[j] == '$' ? j + 1 : npos;
}

size_t blockCommentEnd(std::string_view s, size_t i, bool nested) {
  int level = 0;
  for (size_t j = i; j + 1 < s.size();) {
    if (s[j] == '/' && s[j + 1] == '*') {
      level = nested ? level + 1 : 1;
      j += 2;
    } else if (s[j] == '*' && s[j + 1] == '/') {
      j += 2;
      if (--level == 0) return j;
    } else {
      ++j;
    }
  }
  return s.size();
}

bool lineCommentAt(std::string_view s, size_t i, sqlQuoting q) {
  if (q == sqlQuoting::MySQL && s[i] == '#') return true;
  if (s[i] != '-' || i + 1 >= s.size() || s[i + 1] != '-') return false;
  if (q != sqlQuoting::MySQL) return true;
  // MySQL wants a blank or control character after the two dashes.
  return i + 2 >= s.size() || static_cast<unsigned char>(s[i + 2]) <= ' ';
}

bool isEscapePrefix(std::string_view s, size_t quote_at) {
  if (quote_at == 0) return false;
  char p = s[quote_at - 1];
  if (p != 'E' && p != 'e') return false;
  return quote_at == 1 || !isWordByte(static_cast<unsigned char>(s[quote_at - 2]));
}

std::vector<sqlByteClass> classesOf(size_t n, const std::vector<sqlSpan>& spans) {
  std::vector<sqlByteClass> out(n, sqlByteClass::Code);
  for (const auto& sp : spans) std::fill(out.begin() + sp.begin, out.begin() + sp.end, sp.cls);
  return out;
}

// A quoted name without its quotes, a doubled quote read as one.
std::string unquoteName(std::string_view raw) {
  if (raw.size() < 2) return std::string(raw);
  char close = raw.front() == '[' ? ']' : raw.front();
  std::string out;
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    out += raw[i];
    if (raw[i] == close && close != ']' && i + 2 < raw.size() && raw[i + 1] == close) ++i;
  }
  return text::ToLower(out);
}

bool isStringPrefix(const sqlToken& t) {
  if (t.kind != sqlToken::Word) return false;
  return t.text == "E" || t.text == "N" || t.text == "X" || t.text == "B" || t.text.front() == '_';
}

template <size_t N>
bool oneOf(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

constexpr std::array<std::string_view, 17> kClauseEnds = {
    "WHERE", "GROUP", "ORDER", "HAVING", "LIMIT", "OFFSET", "WINDOW",    "FETCH",     "FOR",
    "UNION", "INTERSECT", "EXCEPT", "MINUS", "INTO", "LOCK", "QUALIFY", "RETURNING",
};
constexpr std::array<std::string_view, 17> kAliasStops = {
    "JOIN", "INNER",      "LEFT", "RIGHT", "FULL",  "OUTER",     "CROSS",   "NATURAL", "ON",
    "USING", "STRAIGHT_JOIN", "TABLESAMPLE", "USE", "FORCE", "IGNORE", "PARTITION", "LATERAL",
};

constexpr std::array<std::string_view, 8> kJoinWords = {
    "JOIN", "INNER", "LEFT", "RIGHT", "FULL", "CROSS", "NATURAL", "STRAIGHT_JOIN",
};

std::string segmentOf(const sqlToken& t) { return t.kind == sqlToken::Word ? text::ToLower(t.text) : t.text; }
bool isNameToken(const sqlToken& t) { return t.kind == sqlToken::Word || t.kind == sqlToken::Name; }

std::vector<sqlToken> tokenize(std::string_view sql, const std::vector<sqlSpan>& spans) {
  std::vector<sqlToken> out;
  size_t si = 0;
  int depth = 0;
  const size_t n = sql.size();
  for (size_t i = 0; i < n;) {
    if (si < spans.size() && spans[si].begin == i) {
      const sqlSpan& sp = spans[si++];
      i = sp.end;
      if (sp.cls == sqlByteClass::Comment) continue;
      std::string_view raw = sql.substr(sp.begin, sp.end - sp.begin);
      if (sp.open == '\'') {
        if (!out.empty() && out.back().end == sp.begin && isStringPrefix(out.back())) {
          out.back().kind = sqlToken::String;
          out.back().text = std::string(sql.substr(out.back().begin, sp.end - out.back().begin));
          out.back().end = sp.end;
          continue;
        }
        out.push_back({sqlToken::String, sp.begin, sp.end, std::string(raw), depth});
      } else {
        out.push_back({sqlToken::Name, sp.begin, sp.end, unquoteName(raw), depth});
      }
      continue;
    }
    const auto c = static_cast<unsigned char>(sql[i]);
    if (isSQLSpace(static_cast<char>(c))) {
      ++i;
      continue;
    }
    const size_t limit = si < spans.size() ? spans[si].begin : n;
    size_t j = i + 1;
    sqlToken t;
    t.begin = i;
    t.depth = depth;
    if (isWordStart(c)) {
      while (j < limit && isWordByte(static_cast<unsigned char>(sql[j]))) ++j;
      t.kind = sqlToken::Word;
      t.text = text::ToUpper(sql.substr(i, j - i));
    } else if (isDigit(c)) {
      while (j < limit && (isWordByte(static_cast<unsigned char>(sql[j])) || sql[j] == '.')) ++j;
      t.kind = sqlToken::Number;
      t.text = std::string(sql.substr(i, j - i));
    } else {
      t.kind = sqlToken::Symbol;
      t.text = std::string(1, static_cast<char>(c));
      if (c == '(') ++depth;
      if (c == ')') t.depth = --depth;
    }
    t.end = j;
    out.push_back(std::move(t));
    i = j;
  }
  return out;
}

// The tables of the FROM clause whose FROM is tokens[from].
void readFromClause(sqlStatement& st, size_t from) {
  const auto& tk = st.tokens;
  const int base = tk[from].depth;
  // Whether each open parenthesis of the clause holds a list of tables.
  std::vector<bool> table_list{true};
  bool expect_table = true;
  for (size_t k = from + 1; k < tk.size(); ++k) {
    const sqlToken& t = tk[k];
    if (t.IsSymbol(')')) {
      if (table_list.size() == 1) break;
      table_list.pop_back();
      expect_table = false;
      continue;
    }
    if (t.IsSymbol(';')) break;
    if (t.depth == base && t.kind == sqlToken::Word && oneOf(t.text, kClauseEnds)) break;
    if (t.IsSymbol('(')) {
      table_list.push_back(expect_table);
      continue;
    }
    if (t.IsSymbol(',')) {
      expect_table = table_list.back();
      continue;
    }
    if (t.Is("JOIN") || t.Is("STRAIGHT_JOIN")) {
      expect_table = true;
      continue;
    }
    if (!expect_table || t.Is("LATERAL") || t.Is("ONLY")) continue;
    expect_table = false;
    if (!isNameToken(t) || t.Is("SELECT") || t.Is("TABLE") || t.Is("VALUES")) continue;
    std::vector<std::string> segments{segmentOf(t)};
    while (k + 2 < tk.size() && tk[k + 1].IsSymbol('.') && isNameToken(tk[k + 2])) {
      segments.push_back(segmentOf(tk[k + 2]));
      k += 2;
    }
    sqlTableRef ref;
    ref.name = segments.back();
    segments.pop_back();
    ref.schema = text::Join(segments, ".");
    size_t a = k + 1;
    if (a < tk.size() && tk[a].Is("AS")) ++a;
    // A clause word that is not reserved everywhere (LOCK, QUALIFY, OFFSET in
    // MySQL) is an alias when a comma or a join follows it.
    auto alias_word = [&](size_t at) {
      if (oneOf(tk[at].text, kAliasStops)) return false;
      if (!oneOf(tk[at].text, kClauseEnds)) return true;
      return at + 1 == tk.size() || tk[at + 1].IsSymbol(',') || oneOf(tk[at + 1].text, kJoinWords);
    };
    if (a < tk.size() && tk[a].depth == t.depth &&
        (tk[a].kind == sqlToken::Name || (tk[a].kind == sqlToken::Word && alias_word(a)))) {
      ref.alias = segmentOf(tk[a]);
      k = a;
    }
    st.tables.push_back(std::move(ref));
  }
}

}  // namespace

bool isSQLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<sqlSpan> scanSQL(std::string_view s, sqlQuoting q) {
  std::vector<sqlSpan> spans;
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const char c = s[i];
    size_t end = npos;
    sqlByteClass cls = sqlByteClass::Quoted;
    if (c == '\'') {
      end = quotedEnd(s, i, '\'', q == sqlQuoting::MySQL || (q == sqlQuoting::Postgres && isEscapePrefix(s, i)));
    } else if (c == '"') {
      end = quotedEnd(s, i, '"', q == sqlQuoting::MySQL);
    } else if (c == '`') {
      // No PostgreSQL operator is spelled with a backquote, so a statement
      // holding one fails there whatever its reading.
      end = quotedEnd(s, i, '`', false);
    } else if (c == '[' && q == sqlQuoting::Standard) {
      size_t close = s.find(']', i + 1);
      end = close == npos ? npos : close + 1;
      cls = sqlByteClass::Bracketed;
    } else if (c == '$' && q == sqlQuoting::Postgres && (i == 0 || !isWordByte(static_cast<unsigned char>(s[i - 1])))) {
      size_t tag_end = dollarTagEnd(s, i);
      if (tag_end == npos) {
        ++i;
        continue;
      }
      size_t close = s.find(s.substr(i, tag_end - i), tag_end);
      end = close == npos ? npos : close + (tag_end - i);
    } else if (lineCommentAt(s, i, q)) {
      size_t nl = s.find('\n', i);
      end = nl == npos ? n : nl;
      cls = sqlByteClass::Comment;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      end = blockCommentEnd(s, i, q == sqlQuoting::Postgres);
      cls = sqlByteClass::Comment;
    } else {
      ++i;
      continue;
    }
    if (end == npos) break;  // never closed: the rest stays code
    spans.push_back({i, end, cls, c});
    i = end;
  }
  return spans;
}

std::string sqlGuardView(std::string_view sql) {
  return sqlGuardView(sql, {scanSQL(sql, sqlQuoting::Standard), scanSQL(sql, sqlQuoting::Postgres),
                            scanSQL(sql, sqlQuoting::MySQL)});
}

std::string sqlGuardView(std::string_view sql, const std::array<std::vector<sqlSpan>, 3>& readings) {
  const size_t n = sql.size();
  std::vector<uint8_t> quoted(n, 0);
  for (const auto& spans : readings) {
    for (const auto& sp : spans) {
      if (sp.cls != sqlByteClass::Quoted) continue;
      for (size_t i = sp.begin; i < sp.end; ++i) ++quoted[i];
    }
  }
  std::string out(sql);
  for (size_t i = 0; i < n; ++i) {
    if (quoted[i] == 3 || out[i] == '\v') out[i] = ' ';
  }
  return out;
}

sqlStatement readSQL(std::string_view sql) {
  sqlStatement st;
  const size_t n = sql.size();
  const auto standard = scanSQL(sql, sqlQuoting::Standard);
  const auto cs = classesOf(n, standard);
  const auto cp = classesOf(n, scanSQL(sql, sqlQuoting::Postgres));
  const auto cm = classesOf(n, scanSQL(sql, sqlQuoting::MySQL));
  auto as_code = [](sqlByteClass c) { return c == sqlByteClass::Bracketed ? sqlByteClass::Code : c; };

  st.guard_view.resize(n);
  st.structure.resize(n);
  st.depth.resize(n);
  int depth = 0;
  for (size_t i = 0; i < n; ++i) {
    const char ch = sql[i] == '\v' ? ' ' : sql[i];
    const bool quoted_everywhere =
        cs[i] == sqlByteClass::Quoted && cp[i] == sqlByteClass::Quoted && cm[i] == sqlByteClass::Quoted;
    st.guard_view[i] = quoted_everywhere ? ' ' : ch;
    const bool code = cs[i] == sqlByteClass::Code || cs[i] == sqlByteClass::Comment;
    st.structure[i] = code ? ch : '\x01';
    if (code && ch == ')') --depth;
    st.depth[i] = depth;
    if (code && ch == '(') ++depth;
    if (cs[i] == sqlByteClass::Comment || cp[i] == sqlByteClass::Comment || cm[i] == sqlByteClass::Comment)
      st.has_comment = true;
    if (as_code(cs[i]) != as_code(cp[i]) || as_code(cs[i]) != as_code(cm[i])) st.ambiguous = true;
  }

  st.tokens = tokenize(sql, standard);
  const auto& tk = st.tokens;
  st.starts_with_with = !tk.empty() && tk.front().Is("WITH");
  size_t first_select = npos;
  for (size_t k = 0; k < tk.size(); ++k) {
    const sqlToken& t = tk[k];
    if (t.kind == sqlToken::Name) st.names.insert(t.text);
    if (t.IsSymbol(';') && k + 1 < tk.size()) st.more_statements = true;
    if (t.kind != sqlToken::Word) continue;
    st.names.insert(text::ToLower(t.text));
    if (t.text == "SELECT" || t.text == "TABLE") {
      ++st.select_blocks;
      if (first_select == npos && t.text == "SELECT") first_select = k;
    }
    if (t.text == "UNION" || t.text == "INTERSECT" || t.text == "EXCEPT" || t.text == "MINUS") st.set_operation = true;
    if (t.text == "INTO") st.into = true;
  }
  if (first_select == npos) return st;
  for (size_t k = first_select + 1; k < tk.size(); ++k) {
    const sqlToken& t = tk[k];
    if (t.depth < tk[first_select].depth) break;
    // IS [NOT] DISTINCT FROM compares values; it starts no clause.
    if (t.Is("FROM") && t.depth == tk[first_select].depth && !tk[k - 1].Is("DISTINCT")) {
      st.from_clause = true;
      st.from_token = k;
      readFromClause(st, k);
      break;
    }
  }
  return st;
}

}  // namespace vantri::auth
