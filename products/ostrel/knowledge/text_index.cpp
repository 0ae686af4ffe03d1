#include "products/ostrel/knowledge/text_index.h"

#include "platform/db/sqlite_schema.h"
#include "products/ostrel/knowledge/parser.h"

namespace vantri::ostrel::knowledge {

Result<bool> MigrateNodeTextIndex(const ctx::Context& c, const db::Database& db) {
  if (db.GetDialect() != db::Dialect::SQLite) return false;
  const std::string t = kNodeTextIndex;
  VT_TRY(auto found, db.Query(c, "SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?", {"table", t}));
  if (!found.empty()) return true;
  // An external content table: the texts stay in kdoc_nodes alone. Every
  // node is indexed, as a rebuild does, so a delete always names what was
  // indexed. A start that raced another one rebuilds the same index again.
  const std::string insert_new =
      "INSERT INTO " + t + " (rowid, title, content) VALUES (new.rowid, new.title, new.content);";
  const std::string delete_old =
      "INSERT INTO " + t + " (" + t + ", rowid, title, content) VALUES ('delete', old.rowid, old.title, old.content);";
  VT_CHECK(db::ExecSQLiteSchema(
      c, db,
      {
          "CREATE VIRTUAL TABLE IF NOT EXISTS " + t +
              " USING fts5(title, content, content = 'kdoc_nodes', content_rowid = 'rowid', tokenize = 'trigram')",
          "CREATE TRIGGER IF NOT EXISTS " + t + "_insert AFTER INSERT ON kdoc_nodes BEGIN " + insert_new + " END",
          "CREATE TRIGGER IF NOT EXISTS " + t + "_delete AFTER DELETE ON kdoc_nodes BEGIN " + delete_old + " END",
          "CREATE TRIGGER IF NOT EXISTS " + t + "_update AFTER UPDATE OF title, content ON kdoc_nodes BEGIN " +
              delete_old + " " + insert_new + " END",
          "INSERT INTO " + t + " (" + t + ") VALUES ('rebuild')",
      }));
  return true;
}

std::optional<std::string> TrigramQuery(std::string_view term) {
  if (term.find('\0') != std::string_view::npos || !WellFormedUtf8(term)) return std::nullopt;
  size_t chars = 0;
  for (unsigned char ch : term) chars += (ch & 0xC0) != 0x80;
  if (chars < 3) return std::nullopt;
  // One phrase: its characters taken literally, a quote doubled.
  std::string q = "\"";
  for (char ch : term) {
    if (ch == '"') q += '"';
    q += ch;
  }
  q += '"';
  return q;
}

}  // namespace vantri::ostrel::knowledge
