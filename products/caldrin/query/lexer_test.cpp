/*
 * Checks the lexer and the statement rules by writing tokens as short strings and comparing them
 * with tables of expected text. A refusal is rendered as "! " followed by its message, so accepted
 * and refused inputs can share one table. The last two tests probe the keyword sets and the
 * function allowlist directly.
 */
#include "products/caldrin/query/lexer.h"

#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"

namespace vantri::caldrin::query {
namespace {

// "I:x N:1 S:a Q\":b P:(" for the tokens.
std::string Show(const std::vector<token>& toks) {
  std::string out;
  for (const auto& t : toks) {
    if (!out.empty()) out += ' ';
    // The token kind serves as an index into the letters, so this string must keep the order of
    // the tokenKind values 0 to 4.
    out += "INSQP"[t.kind];
    if (t.kind == tokQuoted) out += t.quote;
    out += ':' + t.text;
  }
  return out;
}

// Gives the token string, or "! " with code and detail when the text is refused. An error that
// does not convert falls back to its plain text, so the comparison fails readably.
std::string Lexed(std::string_view sql) {
  auto toks = lexSQL(sql);
  if (!toks) {
    auto q = ierr::AsQuendel(toks.error());
    return "! " + (q ? q->Code + " " + q->Detail : ErrorText(toks.error()));
  }
  return Show(*toks);
}

// The C++ escapes hide some inputs: 'a\\' reaches the lexer as 'a\', where the backslash is
// content and the quote closes. In the operator row, "P:::" is the prefix "P:" followed by the
// token "::", and "==" comes out as two tokens.
TEST(LexSQL, Tokens) {
  struct Case {
    const char* sql;
    const char* tokens;
  } cases[] = {
      {"'it''s'", "S:it's"},
      {"\"a\"\"b\"", "Q\":a\"b"},
      {"`x``y`", "Q`:x`y"},
      {"'多字节\n行'", "S:多字节\n行"},
      {"'a\\' x", "S:a\\ I:x"},
      {"1.5e3", "N:1.5e3"},
      {"1e", "N:1 I:e"},
      {"1e+5x", "N:1e+5 I:x"},
      {"2E-", "N:2 I:E P:-"},
      {"1.2.3", "N:1.2.3"},
      {".5", "P:. N:5"},
      {"-5", "P:- N:5"},
      {"_a1 B_2", "I:_a1 I:B_2"},
      {"a!=b<>c::d||e==f<=g>=h", "I:a P:!= I:b P:<> I:c P::: I:d P:|| I:e P:= P:= I:f P:<= I:g P:>= I:h"},
      {"x -- note ' \"\ny", "I:x I:y"},
      {"x/* a -- ' */y", "I:x I:y"},
      {"x--", "I:x"},
      {"%&*+/^|~;", "P:% P:& P:* P:+ P:/ P:^ P:| P:~ P:;"},
      {"\t\r\n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Lexed(c.sql), c.tokens) << c.sql;
}

// Reading goes left to right and the first problem decides the message: with both a bare ? and an
// open comment, the earlier ? is reported. A ? inside a string literal is content, so in the
// second case only the one after it is refused.
TEST(LexSQL, RefusesTheFirstUnreadableByte) {
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"SELECT ?", "SQL 不允许手写 ? 占位符（字符串字面量将自动参数化）"},
      {"SELECT '?' ?", "SQL 不允许手写 ? 占位符（字符串字面量将自动参数化）"},
      // The first byte of 中 (E4 B8 AD) as a character.
      {"SELECT 中", "SQL 含不支持字符 \"ä\""},
      {"SELECT {{macro:x}}", "SQL 含不支持字符 \"{\""},
      {"SELECT #", "SQL 含不支持字符 \"#\""},
      {"SELECT $1", "SQL 含不支持字符 \"$\""},
      {"SELECT @a", "SQL 含不支持字符 \"@\""},
      {"SELECT a[1]", "SQL 含不支持字符 \"[\""},
      {"SELECT \\", "SQL 含不支持字符 \"\\\\\""},
      {"SELECT \x01", "SQL 含不支持字符 \"\\x01\""},
      {"SELECT \v", "SQL 含不支持字符 \"\\v\""},
      {"SELECT 1 /* open", "SQL 块注释未闭合（/* 缺少 */）"},
      {"SELECT 'open", "SQL 引号未闭合"},
      {"SELECT \"a\"\"", "SQL 引号未闭合"},
      {"SELECT 1 ? /* open", "SQL 不允许手写 ? 占位符（字符串字面量将自动参数化）"},
  };
  for (const auto& c : cases) EXPECT_EQ(Lexed(c.sql), std::string("! VALIDATION_ERROR ") + c.error) << c.sql;
}

TEST(CheckStatement, AdmitsOneReadOnlySelect) {
  struct Case {
    const char* sql;
    const char* want;  // tokens, or "! " and the detail
  } cases[] = {
      {"", "! SQL 不能为空"},
      {" \t\n", "! SQL 不能为空"},
      {"-- only a comment\n/* and another */", "! SQL 不能为空（剥离注释后无有效内容）"},
      {" ; -- nothing", "! SQL 不能为空（仅含分号/注释）"},
      {"SELECT 1; \t-- done\n", "I:SELECT N:1"},
      {"SELECT 1;;", "! 仅允许单条 SELECT 语句（检测到多语句或残留分号）"},
      {"SELECT 1; SELECT 2", "! 仅允许单条 SELECT 语句（检测到多语句或残留分号）"},
      {"WITH t AS (SELECT 1) SELECT * FROM t", "! 仅允许只读 SELECT 查询（必须以 SELECT 开头）"},
      {"(SELECT 1)", "! 仅允许只读 SELECT 查询（必须以 SELECT 开头）"},
      {"\"SELECT\" 1", "! 仅允许只读 SELECT 查询（必须以 SELECT 开头）"},
      {"select 1", "I:select N:1"},
      {"SELECT * FROM customer FOR UPDATE", "! 仅允许只读 SELECT，检测到禁用关键字 \"FOR\""},
      {"SELECT REPLACE(name, 'a', 'b') FROM customer", "! 仅允许只读 SELECT，检测到禁用关键字 \"REPLACE\""},
      {"SELECT name INTO x FROM customer", "! 仅允许只读 SELECT，检测到禁用关键字 \"INTO\""},
      {"select 1 from t where pragma_x = 1 or Pragma = 2", "! 仅允许只读 SELECT，检测到禁用关键字 \"PRAGMA\""},
      {"SELECT 'INSERT', \"DELETE\" FROM t", "I:SELECT S:INSERT P:, Q\":DELETE I:FROM I:t"},
  };
  for (const auto& c : cases) {
    auto toks = checkStatement(c.sql);
    std::string got;
    if (toks) {
      got = Show(*toks);
    } else {
      auto q = ierr::AsQuendel(toks.error());
      // Guards the reads below: a null result would otherwise be dereferenced.
      ASSERT_TRUE(q) << c.sql;
      EXPECT_EQ(q->Code, "VALIDATION_ERROR");
      // The status is the same for each refusal in the table, so it is checked here and not listed
      // per case.
      EXPECT_EQ(q->Status, 422);
      got = "! " + q->Detail;
    }
    EXPECT_EQ(got, c.want) << c.sql;
  }
}

// Each lookup adds 0 or 1, so a total equal to the number of words tried means they were all
// found. The blocked list is tried in full with 25 words; the other two are sampled with 8 and 6,
// so a word dropped from those sets may go unnoticed here.
TEST(KeywordSets, HoldTheirWords) {
  int blocked = 0, passthrough = 0, clause = 0;
  for (const char* w : {"INSERT", "UPDATE", "DELETE", "DROP", "ALTER", "CREATE", "TRUNCATE", "GRANT", "REVOKE",
                        "MERGE", "UPSERT", "ATTACH", "DETACH", "PRAGMA", "VACUUM", "REPLACE", "INTO", "SET", "FOR",
                        "WITH", "CALL", "EXEC", "EXECUTE", "PREPARE", "DEALLOCATE"})
    blocked += isBlockedKeyword(w);
  for (const char* w : {"SELECT", "FROM", "LIMIT", "OVER", "CURRENT_TIMESTAMP", "GLOB", "COLLATE", "ROWS"})
    passthrough += isPassthroughKeyword(w);
  for (const char* w : {"WHERE", "JOIN", "USING", "AS", "SET", "NATURAL"}) clause += isClauseKeyword(w);
  EXPECT_EQ(blocked, 25);
  EXPECT_EQ(passthrough, 8);
  EXPECT_EQ(clause, 6);
  // Lower case is never looked up, and neighbours of the sets stay out.
  EXPECT_FALSE(isBlockedKeyword("insert"));
  // WITH is blocked, so it must not also be passed through. FROM and SELECT are passthrough words
  // that don't end an alias or table reference.
  EXPECT_FALSE(isPassthroughKeyword("WITH"));
  EXPECT_FALSE(isClauseKeyword("FROM"));
  EXPECT_FALSE(isClauseKeyword("SELECT"));
}

// Names are tried in mixed case to show that spelling does not matter. The common functions hold
// on all three dialects, while strftime is accepted for SQLite but not PostgreSQL.
TEST(FunctionAllowlist, FollowsTheDialect) {
  for (const char* f : {"count", "SUM", "Coalesce", "upper", "row_number", "round"}) {
    for (auto d : {db::Dialect::SQLite, db::Dialect::Postgres, db::Dialect::MySQL})
      EXPECT_TRUE(isAllowedFunction(f, d)) << f;
  }
  EXPECT_TRUE(isAllowedFunction("strftime", db::Dialect::SQLite));
  EXPECT_FALSE(isAllowedFunction("strftime", db::Dialect::Postgres));
  EXPECT_TRUE(isAllowedFunction("date_trunc", db::Dialect::Postgres));
  // Functions that sleep, read files, load extensions or reach other databases must be refused on
  // all three dialects, not only on the one that has them.
  for (const char* f : {"pg_sleep", "query_to_xml", "load_file", "sleep", "load_extension", "dblink", "lo_import",
                        "pg_read_file", "readfile", "benchmark"}) {
    for (auto d : {db::Dialect::SQLite, db::Dialect::Postgres, db::Dialect::MySQL})
      EXPECT_FALSE(isAllowedFunction(f, d)) << f;
  }
}

}  // namespace
}  // namespace vantri::caldrin::query
