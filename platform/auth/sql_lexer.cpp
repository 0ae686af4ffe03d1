/*
 * Splits a SQL statement into quoted runs, bracketed names and comments under one set of quoting
 * rules, then merges three such readings into a view for the guard. scanSQL walks the text once
 * from left to right; at a byte that opens a run it asks a helper for the offset one past the
 * run's end, records the span and continues from there. The helpers that look for a closing mark
 * answer npos when it is missing, and that ends the scan. sqlGuardView counts, byte by byte, how
 * many readings call the byte quoted, and blanks it when all three agree.
 */
#include "platform/auth/sql_lexer.h"

#include <algorithm>
#include <array>

#include "platform/text/text.h"

namespace vantri::auth {
namespace {

constexpr size_t npos = std::string_view::npos;

// Bytes from 0x80 up count as letters, so a UTF-8 name stays one word without being decoded.
bool isWordStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isWordByte(unsigned char c) { return isWordStart(c) || isDigit(c) || c == '$'; }

// The end of a quoted run opened at `open_at`, or npos when it is never closed.
// A doubled closing quote stands for one quote.
size_t quotedEnd(std::string_view s, size_t open_at, char close, bool backslash) {
  for (size_t j = open_at + 1; j < s.size(); ++j) {
    // The byte after a backslash is skipped unseen, so a quote there does not close the run. A
    // backslash at the very end moves j past the text and the result is npos.
    if (backslash && s[j] == '\\') {
      ++j;
      continue;
    }
    if (s[j] == close) {
      // In 'it''s' the quotes at 3 and 4 are a pair and are stepped over; the one at 6 closes, and
      // 7 is returned.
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
  // For "$$" the byte after i is already the closing dollar and i + 2 is returned. In "$1" a digit
  // cannot start a tag, so the result is npos and the dollar stays code.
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
  // "5--1" therefore holds a comment under the Standard and Postgres rules, but is plain code
  // under MySQL's.
  if (q != sqlQuoting::MySQL) return true;
  // MySQL wants a blank or control character after the two dashes.
  return i + 2 >= s.size() || static_cast<unsigned char>(s[i + 2]) <= ' ';
}

bool isEscapePrefix(std::string_view s, size_t quote_at) {
  if (quote_at == 0) return false;
  char p = s[quote_at - 1];
  if (p != 'E' && p != 'e') return false;
  // The E must stand alone: in "LIKE'x'" it is the tail of a word and gives the string no
  // backslash escapes.
  return quote_at == 1 || !isWordByte(static_cast<unsigned char>(s[quote_at - 2]));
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
      // The search starts after the opening tag, or that tag would match itself. For "$a$x$a$"
      // tag_end is 3, the closing tag is found at 4, and the run ends at 7.
      size_t close = s.find(s.substr(i, tag_end - i), tag_end);
      end = close == npos ? npos : close + (tag_end - i);
    } else if (lineCommentAt(s, i, q)) {
      size_t nl = s.find('\n', i);
      // The newline stays outside the comment, so it still separates words as code.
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
      // Spans of one reading do not overlap, so each reading adds at most 1 to a byte. Bracketed
      // names and comments add nothing and stay visible. The spans must come from this same text,
      // as their offsets index the array unchecked.
      if (sp.cls != sqlByteClass::Quoted) continue;
      for (size_t i = sp.begin; i < sp.end; ++i) ++quoted[i];
    }
  }
  std::string out(sql);
  for (size_t i = 0; i < n; ++i) {
    // Bytes are overwritten in place, not removed, so an offset in the view is the same offset in
    // the statement.
    if (quoted[i] == 3 || out[i] == '\v') out[i] = ' ';
  }
  return out;
}

}  // namespace vantri::auth
