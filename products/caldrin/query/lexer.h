// Reading an ontology SQL statement: tokens, the three keyword sets, the
// function allowlist and the statement checks that admit one read-only
// SELECT.
//
//   VT_TRY(std::vector<token> toks, checkStatement(text));  // lexed, checked, trailing ";" dropped
//
// Every refusal is VALIDATION_ERROR 422.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/db.h"
#include "platform/ierr/error.h"

namespace vantri::caldrin::query {

enum tokenKind {
  tokIdent = 0,   // identifier or keyword as written; `upper` holds it in upper case
  tokNumber = 1,  // digits and points with an optional exponent, as written
  tokString = 2,  // content of a single-quoted literal, doubled quotes reduced
  tokQuoted = 3,  // content of a double- or back-quoted identifier; `quote` holds the mark
  tokPunct = 4,   // an operator or punctuation
};

struct token {
  tokenKind kind = tokPunct;
  std::string text;
  std::string upper;
  char quote = 0;

  bool IsPunct(std::string_view p) const { return kind == tokPunct && text == p; }
  bool IsWord(std::string_view upper_word) const { return kind == tokIdent && upper == upper_word; }
};

// Words that make a statement refused; written through unchanged; that end
// a select item's alias or a table reference (all upper case).
bool isBlockedKeyword(std::string_view upper);
bool isPassthroughKeyword(std::string_view upper);
bool isClauseKeyword(std::string_view upper);

// Whether a name written before "(" may be called on the database of the
// dialect (any letter case): aggregates, text, number, date and conditional
// functions and the window functions, as the SQL guard lists them.
bool isAllowedFunction(std::string_view name, db::Dialect dialect);
// 422 `不支持的函数 "<name>"（Ontology SQL 仅允许白名单函数）`.
Error unsupportedFunction(std::string_view name_as_written);

// The tokens of the text, left to right; comments and the four blanks
// separate them. The first unreadable byte ends the reading.
Result<std::vector<token>> lexSQL(std::string_view sql);

// The content between the quote at `open` and its match (two marks in a
// row stand for one) and the index after the closing mark.
Result<std::pair<std::string, size_t>> scanQuoted(std::string_view sql, size_t open, char quote);

// Emptiness, lexing, one statement (a single trailing ";" dropped), SELECT
// first and no blocked keyword among the identifiers, in that order.
Result<std::vector<token>> checkStatement(std::string_view sql);

}  // namespace vantri::caldrin::query
