/*
 * Runs the notebook service against real temporary databases, with a fake executor that records
 * each statement and echoes it with its user, so that a test can tell who ran what and whether
 * stored rows were reused. The fixture creates the tables, a service with a change check and one
 * notebook owned by "ann"; the tests then act through contexts for the owner, a stranger and an
 * administrator. Errors are compared as one string of code, status and detail. A second,
 * parameterised fixture repeats the position rules with concurrent writers on each database
 * dialect.
 */
#include "products/caldrin/notebook/notebook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::caldrin::notebook {
namespace {

using vantri::testing::Must;

// Errors without a code start with "plain", so they can never equal an expectation that names a
// code.
std::string Coded(const Error& err) {
  auto q = ierr::AsQuendel(err);
  return q ? q->Code + " " + std::to_string(q->Status) + " " + q->Detail : "plain " + ErrorText(err);
}
// Takes a call's result directly, a Status as well, so success and refusal are compared in the
// same way.
template <class T>
std::string Coded(const Result<T>& r) {
  return r ? std::string("ok") : Coded(r.error());
}

// Answers one row naming the statement and its user; "FAIL" fails.
class FakeSQL final : public SQLExecutor {
 public:
  Result<domain::QueryResult> Execute(const ctx::Context&, const std::string& sql, const std::string& user_id,
                                      int limit) override {
    std::lock_guard lock(mu);
    // Recorded before the failure branch, so statements that fail are counted as run too.
    ran.push_back(user_id + ":" + sql);
    // Holds for every statement: the service leaves the limit to the executor.
    EXPECT_EQ(limit, 0);
    if (sql == "FAIL") return Fail(ierr::New(ierr::ErrValidation, "no such table"));
    domain::QueryResult r;
    r.Columns = {"sql", "user"};
    // The user in the row shows under whose security it was read, which is how the reuse tests
    // tell Ann's rows from Bob's.
    r.Rows = std::vector<std::vector<Json>>{{Json(sql), Json(user_id)}};
    return r;
  }
  std::mutex mu;
  std::vector<std::string> ran;
};

// Permission follows the context, while rows and runs follow the user id passed as an argument.
// Tests have to set both when they act as someone else.
class NotebookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tdb.emplace(Must(vantri::testing::TempSQLite()));
    // The tables have to exist before the service creates the notebook below.
    ASSERT_TRUE(AutoMigrate(owner, tdb->db()));
    svc = std::make_unique<Service>(tdb->db(), sql, log::Logger());
    // Administrators by the context flag of these tests.
    svc->WithChangeCheck([](const ctx::Context& c, const std::string& owner) {
      // Admits owners explicitly, because a configured check replaces the service's own comparison
      // with the owner.
      const std::string user = c.StringValue(ctx::kUserID);
      return !user.empty() && (user == owner || c.StringValue("test_admin") == "yes");
    });
    // The blanks around both texts are there for the trimming test.
    nb = Must(svc->CreateNotebook(owner, "  sales  ", " d ", "ann"));
  }
  // Only for additions that must succeed; refused ones call AddCell directly and look at the
  // error.
  Cell Add(const std::string& type, const std::string& content, const std::string& cfg = "") {
    return Must(svc->AddCell(owner, nb.ID, type, content, JSON::Raw(cfg)));
  }
  // Position and content of each cell in listing order, such as "1b 2C ", so one comparison covers
  // both order and numbering.
  static std::string Ords(const std::vector<Cell>& cells) {
    std::string out;
    for (const auto& c : cells) out += std::to_string(c.Ord) + c.Content + " ";
    return out;
  }
  // Any cell may be given as the source, so tests can also point a chart at a markdown cell or at
  // one of another notebook.
  std::string Chart(const Cell& source) { return R"({"cell_id":")" + source.ID + R"(","chart_type":"bar"})"; }

  static ctx::Context As(const std::string& user) {
    return ctx::Background().WithValue(std::string(ctx::kUserID), user);
  }
  ctx::Context owner = As("ann");
  ctx::Context stranger = As("bob");
  ctx::Context admin = As("root").WithValue(std::string("test_admin"), std::string("yes"));
  std::shared_ptr<FakeSQL> sql = std::make_shared<FakeSQL>();
  // Declared before the service, so it is destroyed after it and the database outlives its user.
  std::optional<vantri::testing::TestDB> tdb;
  std::unique_ptr<Service> svc;
  Notebook nb;
};

// The stranger is refused by all five changing methods but may still list and run; the
// administrator may change and delete without becoming the owner.
TEST_F(NotebookTest, NotebooksAreTrimmedOwnedAndChangedOnlyByOwnerOrAdmin) {
  EXPECT_EQ(nb.Name, "sales");
  EXPECT_EQ(nb.Description, "d");
  EXPECT_EQ(nb.Owner, "ann");
  EXPECT_NE(nb.RID, nb.ID);
  EXPECT_EQ(Must(svc->CreateNotebook(owner, "x", "", " ")).Owner, "system");
  EXPECT_EQ(Coded(svc->CreateNotebook(owner, " ", "", "ann")), "VALIDATION_ERROR 422 notebook 名称 name 必填");
  EXPECT_EQ(Coded(svc->UpdateNotebook(owner, nb.ID, " ", std::nullopt)), "VALIDATION_ERROR 422 notebook 名称不能为空");
  EXPECT_EQ(Coded(svc->GetNotebook(owner, "nope")), "NOT_FOUND 404 notebook 不存在: nope");
  const Cell cell = Add("markdown", "# hi");
  const std::string refused = "AUTHZ_ERROR 403 需要 admin 权限";
  EXPECT_EQ(Coded(svc->UpdateNotebook(stranger, nb.ID, "mine", std::nullopt)), refused);
  EXPECT_EQ(Coded(svc->DeleteNotebook(stranger, nb.ID)), refused);
  EXPECT_EQ(Coded(svc->AddCell(stranger, nb.ID, "sql", "SELECT 1", {})), refused);
  EXPECT_EQ(Coded(svc->UpdateCell(stranger, nb.ID, cell.ID, std::nullopt, "x", std::nullopt)), refused);
  EXPECT_EQ(Coded(svc->DeleteCell(stranger, nb.ID, cell.ID)), refused);
  // Reading and running stay open.
  EXPECT_EQ(Must(svc->ListCells(stranger, nb.ID)).size(), 1u);
  EXPECT_EQ(Must(svc->RunCell(stranger, nb.ID, cell.ID, "bob")).Status, "success");
  auto renamed = Must(svc->UpdateNotebook(admin, nb.ID, " q2 ", " note "));
  EXPECT_EQ(renamed.Name + "|" + renamed.Description, "q2|note");
  EXPECT_EQ(renamed.Owner, "ann");
  // Stores a run, so that the deletion below has a row to remove in each of the three tables.
  ASSERT_TRUE(svc->RunAll(owner, nb.ID, "ann"));
  ASSERT_TRUE(svc->DeleteNotebook(admin, nb.ID));
  // The one notebook left is the one created above with a blank owner; the cell and the run are
  // gone with theirs.
  for (auto [t, want] : {std::pair{"cn_notebooks", 1}, {"cn_cells", 0}, {"cn_notebook_runs", 0}}) {
    auto row = tdb->db().QueryRow(owner, std::string("SELECT COUNT(*) FROM ") + t);
    EXPECT_EQ(db::ToInt(Must(row)[0]).value_or(-1), want) << t;
  }
}

TEST_F(NotebookTest, CellTypesAndChartConfigurations) {
  const Cell source = Add("sql", "SELECT 1");
  const char* no_cfg = "VALIDATION_ERROR 422 chart 单元格须携带 chart_config JSON（{cell_id, chart_type}）";
  // Order matters: the two accepted cases come first and become cells[1] and cells[2] behind the
  // SQL cell. The refused ones leave no row, hence three cells in the end.
  struct Case {
    const char* type;
    std::string cfg;
    std::string want;  // prefix of Coded
  } cases[] = {
      {" chart ", Chart(source), "ok"},
      {"markdown", R"([1, "anything"])", "ok"},  // stored for any type
      {"SQL", "", "VALIDATION_ERROR 422 单元格类型须为 markdown|sql|chart: SQL"},
      {"chart", "", no_cfg},
      {"chart", "null", no_cfg},
      {"chart", R"({"cell_id":"  "})", "VALIDATION_ERROR 422 chart_config.cell_id 必填（引用的 sql 单元格 id）"},
      {"chart", "[]", "VALIDATION_ERROR 422 json: cannot unmarshal array"},
  };
  for (const auto& tc : cases)
    EXPECT_THAT(Coded(svc->AddCell(owner, nb.ID, tc.type, "", JSON::Raw(tc.cfg))), ::testing::StartsWith(tc.want))
        << tc.type << " " << tc.cfg;
  auto cells = Must(svc->ListCells(owner, nb.ID));
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[1].CellType, "chart");
  EXPECT_EQ(json::Write(ToJson(cells[2])["chart_config"]), R"([1,"anything"])");
  EXPECT_FALSE(ToJson(cells[0]).contains("chart_config"));
  // An update checks a given configuration whatever the type, and a type
  // change alone does not look at the stored one.
  EXPECT_THAT(Coded(svc->UpdateCell(owner, nb.ID, source.ID, std::nullopt, std::nullopt, JSON::Raw("{}"))),
              ::testing::StartsWith("VALIDATION_ERROR 422 chart_config.cell_id"));
  // The stored array is no valid chart configuration, yet the change of type is accepted, because
  // no configuration is given with it.
  auto changed = Must(svc->UpdateCell(owner, nb.ID, cells[2].ID, " chart ", std::nullopt, std::nullopt));
  EXPECT_EQ(changed.CellType, "chart");
  // The cell exists but is asked for through another notebook id, and so is answered as missing.
  EXPECT_EQ(Coded(svc->GetCell(owner, "other", source.ID)),
            "NOT_FOUND 404 cell " + source.ID + " 不存在（notebook other）");
}

// A deletion that lands while a change is under way (here: inside the
// change check, after the record was read) is neither undone nor does it
// leave the changed cell at its old position.
TEST_F(NotebookTest, ChangesRacingADeletionKeepPositionsAndDeletions) {
  const Cell a = Add("markdown", "a"), b = Add("markdown", "b"), c = Add("markdown", "c");
  std::function<void()> meanwhile;
  // The service calls the check after reading the record and before writing, which makes it the
  // place to slip in a competing deletion without threads.
  svc->WithChangeCheck([&](const ctx::Context&, const std::string&) {
    // Cleared before it is called: the deletion passes through this same check, and without the
    // exchange it would start itself again without end.
    if (auto f = std::exchange(meanwhile, nullptr)) f();
    return true;
  });
  auto remove = [&](const std::string& id) {
    // The id is captured by value, because the returned function runs after remove has returned
    // and its parameter is gone.
    return [&, id] { ASSERT_TRUE(svc->DeleteCell(owner, nb.ID, id)); };
  };

  // a goes while c is being updated. c was read at position 3 and must come back at 2 with its new
  // content; writing the whole record would have put the 3 back.
  meanwhile = remove(a.ID);
  EXPECT_EQ(Must(svc->UpdateCell(owner, nb.ID, c.ID, std::nullopt, std::string("C"), std::nullopt)).Ord, 2);
  EXPECT_EQ(Ords(Must(svc->ListCells(owner, nb.ID))), "1b 2C ");

  // Now the updated cell itself goes. The update matches no row, so it must answer NOT_FOUND and
  // not bring the cell back.
  meanwhile = remove(c.ID);
  EXPECT_EQ(Coded(svc->UpdateCell(owner, nb.ID, c.ID, std::nullopt, std::string("again"), std::nullopt)),
            "NOT_FOUND 404 cell " + c.ID + " 不存在（notebook " + nb.ID + "）");
  EXPECT_EQ(Ords(Must(svc->ListCells(owner, nb.ID))), "1b ");

  meanwhile = [&] { ASSERT_TRUE(svc->DeleteNotebook(owner, nb.ID)); };
  EXPECT_EQ(Coded(svc->UpdateNotebook(owner, nb.ID, std::string("renamed"), std::nullopt)),
            "NOT_FOUND 404 notebook 不存在: " + nb.ID);
  EXPECT_EQ(Coded(svc->GetNotebook(owner, nb.ID)), "NOT_FOUND 404 notebook 不存在: " + nb.ID);
}

TEST_F(NotebookTest, AFullRunRunsEveryCellInOrderAndStoresThem) {
  const Cell md = Add("markdown", "# title");
  const Cell early_chart = Add("chart", "", R"({"cell_id":"PLACEHOLDER"})");
  const Cell q = Add("sql", "SELECT a");
  ASSERT_TRUE(svc->UpdateCell(owner, nb.ID, early_chart.ID, std::nullopt, std::nullopt, JSON::Raw(Chart(q))));
  const Cell late_chart = Add("chart", "", Chart(q));
  const Cell broken = Add("sql", "FAIL");
  const Cell blank = Add("sql", "   ");
  const Cell on_broken = Add("chart", "", Chart(broken));
  const Cell on_md = Add("chart", "", Chart(md));
  const Cell later_md = Add("markdown", "end");
  // Points at the cell whose type is changed to "python" below.
  const Cell on_later_md = Add("chart", "", R"({"cell_id":")" + later_md.ID + R"("})");
  // A cell of another notebook is not found from this one.
  auto other = Must(svc->CreateNotebook(owner, "other", "", "ann"));
  const Cell foreign = Must(svc->AddCell(owner, other.ID, "sql", "SELECT x", {}));
  const Cell on_foreign = Add("chart", "", Chart(foreign));
  // Written straight to the table, since UpdateCell refuses this type.
  ASSERT_TRUE(tdb->db().Exec(owner, "UPDATE cn_cells SET cell_type = 'python' WHERE id = ?", {later_md.ID}));

  auto run = Must(svc->RunAll(owner, nb.ID, "ann"));
  EXPECT_EQ(run.CreatedBy, "ann");
  auto results = run.Results();
  // One result for each cell of this notebook, failed ones included; the cell of the other
  // notebook has none.
  ASSERT_EQ(results.size(), 11u);
  auto result = [&](const Cell& c) { return ToJson(results.at(c.ID)).dump(); };
  // The elapsed time differs from run to run, so it is taken out before comparing whole results.
  auto without_time = [&](const Cell& c) {
    Json j = ToJson(results.at(c.ID));
    j.erase("elapsed_ms");
    return j.dump();
  };
  EXPECT_EQ(without_time(md), R"({"status":"success","row_count":0})");
  EXPECT_THAT(result(md), ::testing::HasSubstr("\"elapsed_ms\":"));
  EXPECT_EQ(without_time(blank), R"({"status":"success","row_count":0})");
  const std::string rows = R"("row_count":1,"columns":["sql","user"],"rows":[["SELECT a","ann"]])";
  EXPECT_EQ(without_time(early_chart), R"({"status":"success",)" + rows + R"(,"chart_type":"bar","source_cell":")" +
                                           q.ID + "\"}");
  EXPECT_EQ(without_time(q), R"({"status":"success",)" + rows + "}");
  // One chart queried afresh and the other reused the stored rows; the result does not show which.
  EXPECT_EQ(without_time(late_chart), without_time(early_chart));
  EXPECT_EQ(without_time(broken), R"({"status":"error","error":"SQL 执行失败: VALIDATION_ERROR: no such table","row_count":0})");
  EXPECT_EQ(without_time(on_broken),
            R"({"status":"error","error":"被引用 sql 单元格运行失败: SQL 执行失败: VALIDATION_ERROR: no such table",)"
            R"("row_count":0,"source_cell":")" + broken.ID + "\"}");
  // The markdown cell has already succeeded in this run, so the chart takes its empty result
  // without a look at its type.
  EXPECT_EQ(without_time(on_md), R"({"status":"success","row_count":0,"chart_type":"bar","source_cell":")" + md.ID + "\"}");
  EXPECT_EQ(without_time(later_md), R"({"status":"error","error":"不支持的单元格类型: python","row_count":0})");
  // Here the source failed, so the chart goes on to load the cell and refuses its type. No
  // source_cell is set in this error.
  EXPECT_EQ(without_time(on_later_md),
            R"({"status":"error","error":"chart 单元格仅可引用 sql 单元格，当前引用类型 \"python\"","row_count":0})");
  EXPECT_EQ(without_time(on_foreign),
            R"({"status":"error","error":"引用的 sql 单元格不存在: )" + foreign.ID + R"(","row_count":0})");
  // The chart before its SQL cell ran it once more; the failed one ran twice.
  EXPECT_EQ(sql->ran, (std::vector<std::string>{"ann:SELECT a", "ann:SELECT a", "ann:FAIL", "ann:FAIL"}));
  // Stored as one object keyed by cell id in ascending order.
  Json stored = ToJson(run)["cell_results"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(Must(svc->ListRuns(owner, nb.ID, 0, "ann")).at(0).ID, run.ID);
}

TEST_F(NotebookTest, AnEmptyNotebookStoresARunOfNoResults) {
  auto run = Must(svc->RunAll(owner, nb.ID, ""));
  EXPECT_EQ(run.CreatedBy, "system");
  // An empty object and not null, so readers can treat every stored run alike.
  EXPECT_EQ(ToJson(run)["cell_results"], Json::object());
  EXPECT_EQ(Coded(svc->RunAll(owner, "nope", "ann")), "NOT_FOUND 404 notebook 不存在: nope");
}

// Stored rows were read under their runner's security: a chart cell run
// alone reuses only the caller's own latest run.
TEST_F(NotebookTest, AChartCellRunAloneReusesOnlyTheCallersOwnRun) {
  const Cell q = Add("sql", "SELECT a");
  const Cell chart = Add("chart", "", Chart(q));
  // Sets the same user in the context and in the argument, as a request would.
  auto alone = [&](const std::string& user) { return Must(svc->RunCell(As(user), nb.ID, chart.ID, user)); };
  EXPECT_EQ(alone("ann").Rows[0][1], "ann");  // no run yet: the SQL cell runs
  ASSERT_TRUE(svc->RunAll(owner, nb.ID, "ann"));
  // Forgets the statements so far, so that the next check shows whether the stored rows were used
  // without a query.
  sql->ran.clear();
  EXPECT_EQ(alone("ann").Rows[0][1], "ann");
  EXPECT_TRUE(sql->ran.empty());
  // Bob gets his own rows, never Ann's stored ones.
  EXPECT_EQ(alone("bob").Rows[0][1], "bob");
  // Ann's run is newer than anything of Bob's, yet his chart runs the SQL cell once for himself.
  EXPECT_EQ(sql->ran, std::vector<std::string>{"bob:SELECT a"});
  // A stored error is not reused.
  ASSERT_TRUE(svc->UpdateCell(owner, nb.ID, q.ID, std::nullopt, "FAIL", std::nullopt));
  // Ann's latest run now holds an error for the SQL cell. Once the cell is mended, the chart must
  // query its present text and neither repeat the error nor go back to the rows of "SELECT a".
  ASSERT_TRUE(svc->RunAll(owner, nb.ID, "ann"));
  ASSERT_TRUE(svc->UpdateCell(owner, nb.ID, q.ID, std::nullopt, "SELECT b", std::nullopt));
  EXPECT_EQ(alone("ann").Rows[0][0], "SELECT b");
  EXPECT_EQ(Coded(svc->RunCell(owner, nb.ID, "nope", "ann")), "NOT_FOUND 404 cell nope 不存在（notebook " + nb.ID + "）");
}

TEST_F(NotebookTest, RunListingsShowOthersOnlyTheirOwnRuns) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(svc->RunAll(owner, nb.ID, "ann"));
  ASSERT_TRUE(svc->RunAll(stranger, nb.ID, "bob"));
  // cid neither owns the notebook nor is an administrator, and may still run it.
  ASSERT_TRUE(svc->RunAll(As("cid"), nb.ID, "cid"));
  auto creators = [&](const ctx::Context& as, const std::string& viewer, int64_t limit) {
    // A multiset keeps the number of runs for each user but not their order.
    std::multiset<std::string> out;
    for (const auto& r : Must(svc->ListRuns(as, nb.ID, limit, viewer))) out.insert(r.CreatedBy);
    return out;
  };
  EXPECT_EQ(creators(owner, "ann", 0), (std::multiset<std::string>{"ann", "ann", "ann", "bob", "cid"}));
  // root has no runs of its own, so all five are seen through the change check alone.
  EXPECT_EQ(creators(admin, "root", 0).size(), 5u);
  EXPECT_EQ(creators(stranger, "bob", 0), std::multiset<std::string>{"bob"});
  // The limit applies to the owner's wider listing as well.
  EXPECT_EQ(creators(owner, "ann", 2).size(), 2u);
}

TEST_F(NotebookTest, RunListingLimits) {
  ASSERT_TRUE(tdb->db().Transaction(owner, [&](db::Tx& tx) -> Status {
    // 205 runs are more than the cap of 200, so the request for 500 shows the cap at work. They
    // are inserted directly, without running the notebook 205 times.
    for (int i = 0; i < 205; ++i) {
      NotebookRun r{.ID = "r" + std::to_string(i), .NotebookID = nb.ID, .CreatedBy = "ann"};
      VT_CHECK(db::Insert(owner, tx, r));
    }
    return {};
  }));
  // Zero and negative limits give the default of 20, and 7 is taken as it is.
  for (auto [limit, want] : {std::pair{int64_t{0}, 20u}, {int64_t{-1}, 20u}, {int64_t{7}, 7u}, {int64_t{500}, 200u}})
    EXPECT_EQ(Must(svc->ListRuns(owner, nb.ID, limit, "ann")).size(), want) << limit;
}

TEST_F(NotebookTest, WithoutAnExecutorSQLCellsFailAsResults) {
  // It shares the database with the fixture's service, so it finds the cell added through that
  // one. No change check is needed, as running asks for none.
  Service bare(tdb->db(), nullptr, log::Logger());
  const Cell q = Add("sql", "SELECT a");
  auto r = Must(bare.RunCell(owner, nb.ID, q.ID, "ann"));
  // The service reports the missing executor as the cell's result, while the adapter below returns
  // a real error.
  EXPECT_EQ(r.Status + " " + r.Error, "error SQL 执行器未注入（notebook 未接线 Ontology SQL 服务）");
  OntologySQLAdapter unwired(nullptr);
  EXPECT_EQ(Coded(unwired.Execute(owner, "SELECT 1", "ann", 0)),
            "INTERNAL_SERVER_ERROR 500 Ontology SQL 执行器未注入（notebook 依赖 query.OntologySQLService）");
}

// Positions on every database: the gap closes, and concurrent additions to
// one notebook never share a position.
class NotebookPositionsTest : public vantri::testing::DialectTest {};

TEST_P(NotebookPositionsTest, PositionsStayDistinctAndCloseTheirGaps) {
  ASSERT_TRUE(AutoMigrate(ctx, db));
  Service svc(db, nullptr, log::Logger());
  // This service has no change check, so the context's user id must equal the owner for the
  // changes below to be admitted.
  const ctx::Context ann = ctx.WithValue(std::string(ctx::kUserID), std::string("ann"));
  auto nb = Must(svc.CreateNotebook(ann, "n", "", "ann"));
  for (const char* s : {"a", "b", "c", "d"}) ASSERT_TRUE(svc.AddCell(ann, nb.ID, "markdown", s, {}));
  // Index 1 is "b" at position 2; c and d have to move up from 3 and 4.
  ASSERT_TRUE(svc.DeleteCell(ann, nb.ID, Must(svc.ListCells(ann, nb.ID))[1].ID));
  std::string ords;
  for (const auto& c : Must(svc.ListCells(ann, nb.ID))) ords += std::to_string(c.Ord) + c.Content + " ";
  EXPECT_EQ(ords, "1a 2c 3d ");
  std::vector<std::thread> workers;
  // Six threads add five cells each to the same notebook, so they compete for the next position
  // every time.
  for (int i = 0; i < 6; ++i)
    workers.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) EXPECT_TRUE(svc.AddCell(ann, nb.ID, "markdown", std::to_string(i), {})) << i;
    });
  for (auto& w : workers) w.join();
  auto cells = Must(svc.ListCells(ann, nb.ID));
  // The 3 cells left after the deletion plus 6 times 5 added ones.
  ASSERT_EQ(cells.size(), 33u);
  // Sorted by position, the cells must read 1 to 33. A position used twice or left out would shift
  // a later one and fail here.
  for (size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(cells[i].Ord, static_cast<int64_t>(i + 1));
}

// A parameterised test runs only for the parameters it is instantiated with.
VT_INSTANTIATE_DIALECTS(NotebookPositionsTest);

}  // namespace
}  // namespace vantri::caldrin::notebook
