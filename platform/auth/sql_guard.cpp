#include "platform/auth/sql_guard.h"

#include <array>
#include <cctype>
#include <memory>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "platform/auth/sql_lexer.h"
#include "platform/text/text.h"

namespace vantri::auth {
namespace {

struct forbiddenWord {
  std::string name;
  std::unique_ptr<const re2::RE2> re;
};

// In the order they are tested; the first that matches is reported.
const std::vector<forbiddenWord>& forbiddenWordRes() {
  static const auto* words = [] {
    auto* out = new std::vector<forbiddenWord>;
    auto add = [&](std::string name, const std::string& pattern) {
      out->push_back({std::move(name), std::make_unique<const re2::RE2>(pattern)});
    };
    for (const char* w : {"INSERT", "UPDATE", "DELETE", "DROP", "TRUNCATE", "ALTER", "CREATE", "GRANT", "REVOKE",
                          "EXEC", "EXECUTE"}) {
      add(w, std::string("(?i)\\b") + w + "\\b");
    }
    add("UNION ALL", "(?i)\\bUNION\\s+ALL\\b");
    add("UNION SELECT", "(?i)\\bUNION\\s+SELECT\\b");
    for (const char* w : {"INTO", "COPY", "CALL", "MERGE", "PRAGMA", "ATTACH"}) {
      add(w, std::string("(?i)\\b") + w + "\\b");
    }
    return out;
  }();
  return *words;
}

// Matches where any of forbiddenWordRes does: one pass for the statements
// that hold none.
const re2::RE2& anyForbiddenWordRe() {
  static const re2::RE2* re = [] {
    std::string alternation;
    for (const auto& w : forbiddenWordRes()) {
      if (!alternation.empty()) alternation += "|";
      alternation += "(?:" + w.re->pattern() + ")";
    }
    return new re2::RE2(alternation);
  }();
  return *re;
}

// Functions that read or write files, run programs or SQL text, or change
// state on the server, by name in lower case.
constexpr std::array<std::string_view, 64> forbiddenFunctions = {
    // PostgreSQL
    "pg_read_file", "pg_read_binary_file", "pg_stat_file", "pg_ls_dir", "pg_ls_logdir", "pg_ls_waldir",
    "pg_ls_tmpdir", "pg_ls_archive_statusdir", "pg_file_write", "pg_file_rename", "pg_file_unlink",
    "pg_logdir_ls", "lo_import", "lo_export", "lo_create", "lo_creat", "lo_unlink", "lo_put", "lo_get",
    "lo_from_bytea", "lo_open", "lowrite", "loread", "lo_truncate", "dblink", "dblink_exec", "dblink_connect",
    "dblink_send_query", "query_to_xml", "query_to_xmlschema", "query_to_xml_and_xmlschema", "cursor_to_xml",
    "table_to_xml", "table_to_xmlschema", "table_to_xml_and_xmlschema", "schema_to_xml", "schema_to_xmlschema",
    "schema_to_xml_and_xmlschema", "database_to_xml", "database_to_xmlschema", "database_to_xml_and_xmlschema",
    "ts_stat", "set_config", "nextval", "setval", "pg_terminate_backend", "pg_cancel_backend", "pg_reload_conf",
    "pg_rotate_logfile", "pg_switch_wal", "pg_create_restore_point", "pg_promote",
    "pg_create_logical_replication_slot", "pg_create_physical_replication_slot", "pg_drop_replication_slot",
    "pg_logical_emit_message", "pg_stat_reset",
    // SQLite
    "load_extension", "readfile", "writefile", "edit", "fts3_tokenizer",
    // MySQL, MariaDB
    "load_file", "sys_exec",
};

// Word characters of the view as the databases read them: a letter right
// after a number starts a new word in MySQL (1.0INTO reads as 1.0 INTO, 1e0UNION as 1e0 UNION).
std::string splitNumbers(std::string_view view) {
  std::string out(view);
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
  for (size_t i = 0; i < out.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(out[i])) || (i > 0 && word(out[i - 1]))) continue;
    auto digits = [&] {
      while (i < out.size() && (std::isdigit(static_cast<unsigned char>(out[i])) || out[i] == '.')) ++i;
    };
    // a hex number: 0x1F (SQLite reads 0x1FUNION as 0x1F UNION)
    if (out[i] == '0' && i + 2 < out.size() && (out[i + 1] == 'x' || out[i + 1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(out[i + 2]))) {
      i += 2;
      while (i < out.size() && std::isxdigit(static_cast<unsigned char>(out[i]))) ++i;
      if (i < out.size() && word(out[i])) out.insert(i, 1, ' ');
      continue;
    }
    digits();
    // an exponent: 1e0, 1E+5
    size_t e = i + 1 < out.size() && (out[i + 1] == '+' || out[i + 1] == '-') ? i + 2 : i + 1;
    if (i < out.size() && (out[i] == 'e' || out[i] == 'E') && e < out.size() &&
        std::isdigit(static_cast<unsigned char>(out[e]))) {
      i = e;
      digits();
    }
    if (i < out.size() && word(out[i])) out.insert(i, 1, ' ');
  }
  return out;
}

// "#" starts a comment in MySQL.
constexpr std::array<std::string_view, 4> forbiddenSymbols = {"--", "/*", "*/", "#"};

Error forbidden(std::string_view what) {
  return NewError("forbidden SQL operation detected: " + std::string(what));
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSQLSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string stripSQLQuotes(std::string_view sql) { return sqlGuardView(sql); }

bool beginsWithSelectOrWith(std::string_view sql) {
  std::string upper = text::ToUpper(sql.substr(0, 6));
  return upper.starts_with("SELECT") || upper.starts_with("WITH");
}

Result<std::string> validateAndRebuildSQLQuery(std::string_view sql) {
  static const Error empty = NewError("SQL query is empty or only whitespace");
  std::string_view s = text::TrimSpace(sql);
  if (s.empty()) return Fail(empty);
  if (s.back() == ';') s = trimRight(s.substr(0, s.size() - 1));
  if (s.empty()) return Fail(empty);
  if (s.find(';') != std::string_view::npos) return Fail(forbidden(";"));

  const std::string view = splitNumbers(stripSQLQuotes(s));
  if (re2::RE2::PartialMatch(view, anyForbiddenWordRe())) {
    for (const auto& w : forbiddenWordRes()) {
      if (re2::RE2::PartialMatch(view, *w.re)) return Fail(forbidden(w.name));
    }
  }
  for (std::string_view sym : forbiddenSymbols) {
    if (view.find(sym) != std::string::npos) return Fail(forbidden(sym));
  }
  // By name as written, quoted names included: PostgreSQL and SQLite call
  // "pg_read_file"(...) too.
  static const re2::RE2 function_word([] {
    std::string alternation;
    for (std::string_view f : forbiddenFunctions) alternation += (alternation.empty() ? "" : "|") + std::string(f);
    return "(?i)\\b(" + alternation + ")\\b";
  }());
  std::string function;
  if (re2::RE2::PartialMatch(view, function_word, &function)) return Fail(forbidden(text::ToUpper(function)));
  const sqlStatement st = readSQL(s);
  for (std::string_view f : forbiddenFunctions) {
    if (st.names.contains(std::string(f))) return Fail(forbidden(text::ToUpper(f)));
  }
  // PostgreSQL spells names with escapes in U&"...", out of sight of the above.
  static const re2::RE2 unicode_name("(?i)(?:^|[^A-Za-z0-9_$])U&");
  if (re2::RE2::PartialMatch(view, unicode_name)) return Fail(forbidden("U&"));
  if (!beginsWithSelectOrWith(s)) {
    size_t end = 0;
    while (end < s.size() && !isSQLSpace(s[end])) ++end;
    return Fail(forbidden(text::ToUpper(s.substr(0, end))));
  }
  return std::string(s);
}

}  // namespace vantri::auth
