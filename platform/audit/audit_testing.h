// Test fixtures of the audit package: a migrated database per dialect, a
// repository that forwards to the real one with hooks, and a chain check.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audit/hash.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/log/log.h"
#include "platform/repository/audit_log_repository.h"
#include "testing/testdb.h"

#define AT_ASSERT_OK(expr)                                                 \
  do {                                                                     \
    auto&& at_result_ = (expr);                                            \
    ASSERT_TRUE(at_result_) << ::vantri::ErrorText(at_result_.error());    \
  } while (0)

#define AT_ASSERT_OK_AND_ASSIGN(decl, expr)                                                                    \
  auto VT_CONCAT(at_value_, __LINE__) = (expr);                                                                \
  ASSERT_TRUE(VT_CONCAT(at_value_, __LINE__)) << ::vantri::ErrorText(VT_CONCAT(at_value_, __LINE__).error()); \
  decl = std::move(*VT_CONCAT(at_value_, __LINE__))

namespace vantri::audit::testing {

inline constexpr const char* kProduct = "ostrel";
inline const std::string kTable = std::string(kProduct) + "_audit_log";

inline db::Table<model::AuditLog> ProductTable() { return db::TableOf<model::AuditLog>().WithName(kTable); }

// Creates the product's audit table and audit_archives.
inline Status MigrateAuditTables(const ctx::Context& ctx, const db::Database& db) {
  VT_CHECK(db::Migrate(ctx, db, ProductTable()));
  return db::Migrate<model::AuditArchive>(ctx, db);
}

// Every row of the product's table in id order.
inline std::vector<model::AuditLog> RowsByID(const ctx::Context& ctx, const db::Database& db) {
  auto rows = db::Find<model::AuditLog>(ctx, db, "", {}, {.order_by = "id"}, ProductTable());
  EXPECT_TRUE(rows) << ErrorText(rows.error());
  return rows ? *rows : std::vector<model::AuditLog>{};
}

// Checks each stored row against the one before it: prev_hash is the
// previous hash ("" first) and hash is recomputed from the stored row.
inline void ExpectChainVerifies(const std::vector<model::AuditLog>& rows) {
  std::string prev;
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].PrevHash, prev) << "row " << rows[i].ID;
    ASSERT_EQ(rows[i].Hash, ComputeHash(prev, rows[i])) << "row " << rows[i].ID;
    prev = rows[i].Hash;
  }
}

// Forwards every operation of the plain repository interface: no table
// switch, no last row, no transactional archive.
class ForwardingRepo : public repository::AuditLogRepository {
 public:
  explicit ForwardingRepo(std::shared_ptr<repository::AuditLogRepository> inner) : inner_(std::move(inner)) {}

  Status Create(const ctx::Context& c, model::AuditLog& log) override { return inner_->Create(c, log); }
  Status LogEvent(const ctx::Context& c, model::AuditLog& log) override { return Create(c, log); }
  Result<std::optional<model::AuditLog>> GetByID(const ctx::Context& c, const std::string& id) override {
    return inner_->GetByID(c, id);
  }
  Result<std::vector<model::AuditLog>> GetAll(const ctx::Context& c) override { return inner_->GetAll(c); }
  Status Update(const ctx::Context& c, model::AuditLog& log) override { return inner_->Update(c, log); }
  Status Delete(const ctx::Context& c, const std::string& id) override { return inner_->Delete(c, id); }
  Result<std::vector<model::AuditLog>> GetWithFilters(const ctx::Context& c, const std::vector<std::string>& u,
                                                      const std::vector<std::string>& t, std::optional<Time> s,
                                                      std::optional<Time> e, int limit, int offset) override {
    return inner_->GetWithFilters(c, u, t, s, e, limit, offset);
  }
  Result<int64_t> Count(const ctx::Context& c, std::optional<Time> s, std::optional<Time> e) override {
    return inner_->Count(c, s, e);
  }
  Result<std::vector<repository::AuditGroupCount>> GroupCount(const ctx::Context& c, const std::string& col,
                                                              std::optional<Time> s, std::optional<Time> e) override {
    return inner_->GroupCount(c, col, s, e);
  }
  Result<std::vector<model::AuditLog>> QueryEvents(const ctx::Context& c,
                                                   const domain::AuditExportFilter& f) override {
    return inner_->QueryEvents(c, f);
  }
  Result<std::vector<model::AuditLog>> GetByRef(const ctx::Context& c, const std::string& type,
                                                const std::string& id, int limit, int offset) override {
    return inner_->GetByRef(c, type, id, limit, offset);
  }
  Result<int64_t> DeleteBefore(const ctx::Context& c, std::optional<Time> cutoff) override {
    return inner_->DeleteBefore(c, cutoff);
  }
  Status CreateArchive(const ctx::Context& c, model::AuditArchive& a) override { return inner_->CreateArchive(c, a); }
  Result<std::vector<model::AuditArchive>> GetArchives(const ctx::Context& c) override {
    return inner_->GetArchives(c);
  }

 private:
  std::shared_ptr<repository::AuditLogRepository> inner_;
};

// The real repository with hooks that run first and may fail a call; it
// offers hashLinker, archiveTxRepo and batchCreator. Set the hooks before
// the service starts.
class HookedRepo final : public ForwardingRepo,
                         public repository::hashLinker,
                         public repository::archiveTxRepo,
                         public repository::batchCreator,
                         public repository::eventStreamer {
 public:
  explicit HookedRepo(std::shared_ptr<repository::auditLogRepositoryImpl> inner)
      : ForwardingRepo(inner), impl_(std::move(inner)) {}

  // Each hook gets the call's context. on_create runs for every record,
  // alone or in a batch; on_batch once per batch, before them.
  std::function<Status(const ctx::Context&)> on_create, on_get_last, on_query, on_archive_tx;
  std::function<Status(const ctx::Context&, const std::vector<model::AuditLog>&)> on_batch;
  // Each row EachEvent hands on, before the receiver gets it.
  std::function<Status(const model::AuditLog&)> on_row;
  // Records offered to Create or in a batch; batches; batches that failed.
  std::atomic<int> creates{0}, get_lasts{0}, batches{0}, failed_batches{0};

  Status Create(const ctx::Context& c, model::AuditLog& log) override {
    ++creates;
    if (on_create) VT_CHECK(on_create(c));
    return ForwardingRepo::Create(c, log);
  }
  Status CreateBatchTx(const ctx::Context& c, std::vector<model::AuditLog>& logs) override {
    ++batches;
    auto st = [&]() -> Status {
      if (on_batch) VT_CHECK(on_batch(c, logs));
      for (size_t i = 0; i < logs.size(); ++i) {
        ++creates;
        if (on_create) VT_CHECK(on_create(c));
      }
      return impl_->CreateBatchTx(c, logs);
    }();
    if (!st) ++failed_batches;
    return st;
  }
  Result<std::optional<model::AuditLog>> GetLast(const ctx::Context& c) override {
    ++get_lasts;
    if (on_get_last) VT_CHECK(on_get_last(c));
    return impl_->GetLast(c);
  }
  Result<std::vector<model::AuditLog>> QueryEvents(const ctx::Context& c,
                                                   const domain::AuditExportFilter& f) override {
    if (on_query) VT_CHECK(on_query(c));
    return ForwardingRepo::QueryEvents(c, f);
  }
  Status EachEvent(const ctx::Context& c, const domain::AuditExportFilter& f,
                   const std::function<Status(model::AuditLog&&)>& fn) override {
    if (on_query) VT_CHECK(on_query(c));
    return impl_->EachEvent(c, f, [&](model::AuditLog&& rec) -> Status {
      if (on_row) VT_CHECK(on_row(rec));
      return fn(std::move(rec));
    });
  }
  Result<int64_t> DeleteArchivedTx(const ctx::Context& c, std::optional<Time> cutoff, uint64_t max_id,
                                   model::AuditArchive& a) override {
    if (on_archive_tx) VT_CHECK(on_archive_tx(c));
    return impl_->DeleteArchivedTx(c, cutoff, max_id, a);
  }

 private:
  std::shared_ptr<repository::auditLogRepositoryImpl> impl_;
};

// Makes the database refuse, inside the insert statement, every row of the
// product's table whose user_id is "poison": a failure partway through a
// batch.
inline Status RefusePoisonRows(const ctx::Context& c, const vantri::testing::TestDB& tdb) {
  const db::Database& db = tdb.db();
  switch (db.GetDialect()) {
    case db::Dialect::SQLite: {
      // A trigger body holds several statements: through the engine itself.
      const std::string path = tdb.url().substr(tdb.url().find("://") + 3);
      sqlite3* raw = nullptr;
      int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
      std::string sql = "CREATE TRIGGER refuse_poison BEFORE INSERT ON " + kTable +
                        " WHEN NEW.user_id = 'poison' BEGIN SELECT RAISE(ABORT, 'poisoned row'); END";
      if (rc == SQLITE_OK) rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
      std::string msg = raw ? sqlite3_errmsg(raw) : "cannot open";
      sqlite3_close_v2(raw);
      if (rc != SQLITE_OK) return Fail(NewError(msg));
      return {};
    }
    case db::Dialect::Postgres:
      VT_CHECK(db.Exec(c,
                       "CREATE FUNCTION refuse_poison() RETURNS trigger LANGUAGE plpgsql AS "
                       "'BEGIN IF NEW.user_id = ''poison'' THEN RAISE EXCEPTION ''poisoned row''; END IF; "
                       "RETURN NEW; END'"));
      VT_CHECK(db.Exec(c, "CREATE TRIGGER refuse_poison BEFORE INSERT ON " + kTable +
                              " FOR EACH ROW EXECUTE FUNCTION refuse_poison()"));
      return {};
    case db::Dialect::MySQL:
      break;
  }
  return Fail(NewError("no poison trigger for this dialect"));
}

// A fresh SQLite file with the audit tables, a temp folder and a logger that
// keeps its records.
class SQLiteAuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = vantri::testing::TempSQLite();
    ASSERT_TRUE(t) << ErrorText(t.error());
    tdb.emplace(std::move(*t));
    AT_ASSERT_OK(MigrateAuditTables(ctx::Background(), db()));
    char tmpl[] = "/tmp/vantri-audit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!tmp.empty()) std::filesystem::remove_all(tmp, ec);
  }
  const db::Database& db() const { return tdb->db(); }
  // The repository on the product's table.
  std::shared_ptr<repository::auditLogRepositoryImpl> Repo() const {
    return std::make_shared<repository::auditLogRepositoryImpl>(db(), kTable);
  }

  std::optional<vantri::testing::TestDB> tdb;
  std::filesystem::path tmp;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{sink};
};

// The messages of the records a MemorySink kept.
inline std::vector<std::string> Messages(const log::MemorySink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.Records()) out.push_back(r.message);
  return out;
}

inline int CountMessage(const log::MemorySink& sink, std::string_view message) {
  int n = 0;
  for (const auto& r : sink.Records()) n += r.message == message;
  return n;
}

// A fresh database of the dialect with the audit tables, or a skip.
#define AT_AUDIT_DB(var, dialect)                                                  \
  VT_TEST_DB(var, dialect);                                                        \
  AT_ASSERT_OK(::vantri::audit::testing::MigrateAuditTables(ctx::Background(), var.db()))

}  // namespace vantri::audit::testing
