// Fixture of the ontology's database tests: SQLite and PostgreSQL.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/db/crud.h"
#include "products/caldrin/ontology/repository.h"
#include "testing/testdb.h"

namespace vantri::caldrin::ontology {

// Parameterised by dialect, so a TEST_P body runs once for each instantiated database. SetUp must
// succeed before a helper is called: it opens the database, migrates the schema and only then
// builds the repository.
class OntologyDBTest : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override {
    auto t = vantri::testing::OpenTestDB(GetParam());
    if (!t) {
      // An unreachable server skips the test on a developer machine but fails it in CI, so missing
      // coverage can't go unnoticed there.
      if (Is(t.error(), vantri::testing::ErrServerUnavailable()) && !vantri::testing::InCI())
        GTEST_SKIP() << t.error()->Error();
      FAIL() << t.error()->Error();
    }
    tdb_.emplace(std::move(*t));
    db = tdb_->db();
    auto migrated = AutoMigrate(ctx, db);
    ASSERT_TRUE(migrated) << ErrorText(migrated.error());
    repo = NewOntologyRepository(db);
  }

  // An object type with one key property, inserted directly.
  uint64_t CreateType(const std::string& name) {
    OntologyObjectType t{.Name = name, .DisplayName = name};
    EXPECT_TRUE(db::Insert(ctx, db, t));
    // The property needs the ID that the insert above filled into t, so the type goes in first.
    OntologyProperty p{.ObjectTypeID = t.ID, .Name = "id", .DataType = "text", .IsPrimaryKey = true};
    EXPECT_TRUE(db::Insert(ctx, db, p));
    return t.ID;
  }
  std::string SnapshotOf(uint64_t type_id) {
    auto full = repo->GetFullDefinition(ctx, type_id);
    EXPECT_TRUE(full);
    return EncodeSnapshot(*full);
  }
  uint64_t InsertVersion(uint64_t type_id, int64_t number, const std::string& status, int64_t base) {
    // The snapshot is taken from the definition stored now; edits made to the type afterwards
    // don't reach this version.
    OntologyVersion v{.ObjectTypeID = type_id, .Version = number, .BaseVersion = base,
                      .Snapshot = SnapshotOf(type_id), .Status = status};
    EXPECT_TRUE(db::Insert(ctx, db, v));
    return v.ID;
  }

  // A second handle on the same database: another instance's pool.
  db::Database SecondHandle() {
    // On failure the expectation is recorded and the first handle returned, since a fatal
    // assertion can't be used in a function that returns a value.
    auto other = db::Database::Open(tdb_->url());
    EXPECT_TRUE(other) << (other ? "" : ErrorText(other.error()));
    return other ? *other : db;
  }

  ctx::Context ctx = ctx::Background();
  db::Database db;
  std::shared_ptr<OntologyRepository> repo;

 private:
  std::optional<vantri::testing::TestDB> tdb_;
};

// Names are fully qualified so that the macro also expands outside this namespace.
#define VT_INSTANTIATE_ONTOLOGY_DIALECTS(Suite)                                                       \
  INSTANTIATE_TEST_SUITE_P(Dialects, Suite,                                                           \
                           ::testing::Values(::vantri::db::Dialect::SQLite, ::vantri::db::Dialect::Postgres), \
                           ::vantri::testing::DialectParamName)

}  // namespace vantri::caldrin::ontology
