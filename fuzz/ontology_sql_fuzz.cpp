// Ontology SQL text: the statement checks, the parse over a fixed ontology
// and the rewrite into physical SQL, set against SQLite's own parser. When
// SQLite reads the statement as written (its literals bound) over tables
// shaped like the objects without a syntax error, it reads the physical SQL
// over the base tables without one too; and whatever physical SQL SQLite
// prepares is one
// read-only statement with a placeholder per argument that reads only the
// objects' base tables and calls only listed functions.
#include <sqlite3.h>

#include <set>
#include <string>

#include "fuzz/fuzz.h"
#include "products/caldrin/query/service.h"

using namespace vantri;
using namespace vantri::caldrin;

namespace {

class fixedOntology final : public query::OntologyReader {
 public:
  fixedOntology() {
    add(1, "customer", "crm_customer", {{"id", "cust_id"}, {"name", "cust_name"}, {"region", ""}, {"total", ""}});
    add(2, "purchase", "sales_purchase", {{"id", ""}, {"customer_id", ""}, {"amount", "amt"}});
  }
  Result<ontology::ObjectTypeDetail> GetObjectType(const ctx::Context&, uint64_t id) override {
    return id >= 1 && id <= types_.size() ? types_[id - 1] : ontology::ObjectTypeDetail{};
  }
  Result<std::vector<ontology::ObjectTypeSummary>> ListObjectTypes(const ctx::Context&, const std::string&) override {
    std::vector<ontology::ObjectTypeSummary> out;
    for (const auto& t : types_) out.push_back({*t.object_type});
    return out;
  }
  Result<uint64_t> ResolveObjectTypeID(const ctx::Context&, const std::string& name) override {
    for (const auto& t : types_)
      if (t.object_type->Name == name) return t.object_type->ID;
    return Fail(ierr::New(ierr::ErrNotFound, "object type not found"));
  }

 private:
  void add(uint64_t id, std::string name, std::string table,
           std::vector<std::pair<std::string, std::string>> props) {
    ontology::ObjectTypeDetail d;
    d.object_type = ontology::OntologyObjectType{};
    d.object_type->ID = id;
    d.object_type->Name = std::move(name);
    d.object_type->DataSourceID = 1;
    d.object_type->BaseTable = std::move(table);
    for (auto& [n, c] : props) {
      ontology::OntologyProperty p;
      p.Name = n;
      p.MappedColumn = c;
      d.properties.push_back(std::move(p));
    }
    types_.push_back(std::move(d));
  }
  std::vector<ontology::ObjectTypeDetail> types_;
};

sqlite3* openWith(const char* schema) {
  sqlite3* db = nullptr;
  VT_FUZZ_CHECK(sqlite3_open(":memory:", &db) == SQLITE_OK);
  VT_FUZZ_CHECK(sqlite3_exec(db, schema, nullptr, nullptr, nullptr) == SQLITE_OK);
  return db;
}

// The physical tables, and tables named and shaped like the objects.
sqlite3* physicalDB() {
  static sqlite3* db = openWith(
      "CREATE TABLE crm_customer (cust_id INTEGER, cust_name TEXT, region TEXT, total INTEGER);"
      "CREATE TABLE sales_purchase (id INTEGER, customer_id INTEGER, amt INTEGER);");
  return db;
}
sqlite3* logicalDB() {
  static sqlite3* db = openWith(
      "CREATE TABLE customer (id INTEGER, name TEXT, region TEXT, total INTEGER);"
      "CREATE TABLE purchase (id INTEGER, customer_id INTEGER, amount INTEGER);");
  return db;
}

// What a prepare reads: tables and functions.
struct reading {
  std::set<std::string> tables, functions;
  bool other = false;  // an action that is no read
};

int authorize(void* arg, int action, const char* a, const char* b, const char*, const char*) {
  auto* r = static_cast<reading*>(arg);
  switch (action) {
    case SQLITE_SELECT:
      break;
    case SQLITE_READ:
      if (a) r->tables.insert(a);
      break;
    case SQLITE_FUNCTION:
      if (b) r->functions.insert(b);
      break;
    default:
      r->other = true;
  }
  return SQLITE_OK;
}

bool syntaxError(sqlite3* db) {
  const std::string msg = sqlite3_errmsg(db);
  return msg.find("syntax error") != std::string::npos || msg.find("incomplete input") != std::string::npos ||
         msg.find("unrecognized token") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  if (size > 4096) return 0;
  static fixedOntology ontology;
  const std::string text(fuzz::Text(data, size));
  auto toks = query::checkStatement(text);
  if (!toks) return 0;
  query::sqlParse p;
  p.toks = std::move(*toks);
  if (!query::parse(p, ctx::Background(), ontology)) return 0;
  auto out = query::rewrite(p, 0, db::Dialect::SQLite);
  if (!out) return 0;
  VT_FUZZ_CHECK(out->limitApplied >= 0 && out->limitApplied <= query::MaxLimit);
  VT_FUZZ_CHECK(!out->limitMode.empty());

  // The physical SQL.
  sqlite3* phys = physicalDB();
  reading r;
  sqlite3_set_authorizer(phys, authorize, &r);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(phys, out->sql.c_str(), static_cast<int>(out->sql.size()), &stmt, &tail);
  const bool physical_syntax_error = rc != SQLITE_OK && syntaxError(phys);
  sqlite3_set_authorizer(phys, nullptr, nullptr);
  if (rc == SQLITE_OK && stmt) {
    VT_FUZZ_CHECK(std::string_view(tail).find_first_not_of(" \t\r\n") == std::string_view::npos);
    VT_FUZZ_CHECK(sqlite3_stmt_readonly(stmt));
    VT_FUZZ_CHECK(sqlite3_bind_parameter_count(stmt) == static_cast<int>(out->args.size()));
    VT_FUZZ_CHECK(!r.other);
    for (const auto& t : r.tables) VT_FUZZ_CHECK(t == "crm_customer" || t == "sales_purchase");
    // LIKE and GLOB reach the authorizer as functions.
    for (const auto& f : r.functions)
      VT_FUZZ_CHECK(f == "like" || f == "glob" || query::isAllowedFunction(f, db::Dialect::SQLite));
  }
  sqlite3_finalize(stmt);

  // The statement as written with its literals bound, over the objects'
  // shapes.
  std::string written;
  for (const auto& t : p.toks) {
    written += t.kind == query::tokString ? "?" : t.kind == query::tokQuoted ? query::requoteIdent(t) : t.text;
    written += ' ';
  }
  sqlite3* logical = logicalDB();
  sqlite3_stmt* as_written = nullptr;
  const int lrc =
      sqlite3_prepare_v2(logical, written.c_str(), static_cast<int>(written.size()), &as_written, nullptr);
  const bool logical_syntax_error = lrc != SQLITE_OK && syntaxError(logical);
  sqlite3_finalize(as_written);
  if (!logical_syntax_error) VT_FUZZ_CHECK(!physical_syntax_error);
  return 0;
}
