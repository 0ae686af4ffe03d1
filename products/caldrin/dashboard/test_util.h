// The chart service's tests: an "order" object type (id 1) over the table
// orders of a temporary SQLite database, read through a real object query
// service whose object read check refuses the user "eve".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/dashboard/dashboard.h"
#include "products/caldrin/ontology/repository.h"
#include "products/caldrin/semantic/test_util.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::caldrin::dashboard::testing_util {

using semantic::testing_util::D;
using semantic::testing_util::FakeLoader;
using semantic::testing_util::P;
using semantic::testing_util::RecordingRunner;
using vantri::testing::Must;

// "CODE status detail" of a coded error, the plain text otherwise, "ok" for success.
inline std::string Coded(const Error& err) {
  // A coded error gives, for example, "NOT_FOUND 404 chart 999 not found". The prefix "plain"
  // makes an uncoded error fail any comparison with a coded one.
  auto q = ierr::AsQuendel(err);
  return q ? q->Code + " " + std::to_string(q->Status) + " " + q->Detail : "plain " + ErrorText(err);
}
template <class T>
std::string Coded(const Result<T>& r) {
  return r ? std::string("ok") : Coded(r.error());
}

// GoogleTest builds a new fixture for each test, so changes to the loader, the tables or the
// service never carry over to the next one.
class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tdb_.emplace(Must(vantri::testing::TempSQLite()));
    db = tdb_->db();
    ASSERT_TRUE(AutoMigrate(c, db));
    ASSERT_TRUE(ontology::AutoMigrate(c, db));
    ASSERT_TRUE(db.Exec(c, "CREATE TABLE orders (order_id INTEGER PRIMARY KEY, region TEXT, status TEXT, amt REAL)"));
    ASSERT_TRUE(db.Exec(c, "INSERT INTO orders VALUES (1, 'east', 'shipped', 100), (2, 'west', 'shipped', 30), "
                           "(3, 'east', 'pending', 50), (4, 'west', 'cancelled', 20)"));
    // The property amount is read from the column amt, so a query that used property names as
    // column names would fail on this table.
    loader->types[1] = D(1, "order", "orders", {P("order_id"), P("region"), P("status"), P("amount", "amt")}, {},
                         "order_id");
    loader->types[1].object_type->DataSourceID = 7;
    runner = std::make_shared<RecordingRunner>(db);
    sem = std::make_shared<semantic::SemanticQueryService>(loader, security);
    // The user is read from the context of the call, since the parameter hides the fixture's own
    // c. Any user other than "eve" passes, including none at all.
    sem->WithRunner(runner).WithObjectAuthorizer([](const ctx::Context& c, uint64_t) -> Result<bool> {
      return c.StringValue(semantic::CtxUserIDKey) != "eve";
    });
    svc = NewDashboardService(db, loader, sem);
  }

  // Fills in whatever the creation check requires, so a test names only the members it cares
  // about. Empty names or types must be tested through CreateChart itself, as they are replaced
  // here.
  uint64_t MustChart(CreateChartRequest req) {
    if (req.Name.empty()) req.Name = "chart";
    if (req.ChartType.empty()) req.ChartType = "bar";
    if (req.ObjectTypeID == 0) req.ObjectTypeID = 1;
    return Must(svc->CreateChart(c, req, "creator"));
  }
  uint64_t MustDashboard(const std::string& owner) {
    return Must(svc->CreateDashboard(c, {.Name = "board"}, owner));
  }
  // Returns the first column of the first row. A failed query or a value that is no integer gives
  // -1, which cannot be mistaken for a row count.
  int64_t Count(const std::string& sql) {
    auto row = db.QueryRow(c, sql);
    return row ? db::ToInt((*row)[0]).value_or(-1) : -1;
  }

  ctx::Context c = ctx::Background();
  db::Database db;
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
  std::shared_ptr<semantic::testing_util::FakeSecurity> security =
      std::make_shared<semantic::testing_util::FakeSecurity>();
  std::shared_ptr<RecordingRunner> runner;
  std::shared_ptr<semantic::SemanticQueryService> sem;
  std::shared_ptr<DashboardService> svc;

 private:
  // Holds the temporary database that db was taken from, so it has to stay filled for the whole
  // test. It is optional because it is only created in SetUp.
  std::optional<vantri::testing::TestDB> tdb_;
};

inline JSON Raw(const char* text) { return JSON::Raw(text); }

}  // namespace vantri::caldrin::dashboard::testing_util
