/*
 * Profiles small datasets in temporary databases and checks the scores, their stored details and
 * the issues they raise. Fixture helpers write a dataset record, optionally build its row table,
 * and create a rule whose ID is then passed to RunProfile. The clock is a fixture member that the
 * service reads through a callback, so ages come out exact. Later tests start many runs at once
 * against a deliberately slow issue creator, on one service and then on two that share a
 * PostgreSQL database. The last test repeats the arithmetic on every dialect the test platform
 * provides.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/dataset/dataset.h"
#include "products/caldrin/quality/profile.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::caldrin::quality {
namespace {

using vantri::testing::Must;

// Keeps a copy of each request and reports success, so a test can count the issues and look inside
// them after the runs. It has no lock, so use it only where runs follow one another.
class recordingIssues final : public IssueCreator {
 public:
  Status CreateProfileIssue(const ctx::Context&, const IssueRequest& req) override {
    requests.push_back(req);
    return {};
  }
  std::vector<IssueRequest> requests;
};

class ScoringTest : public ::testing::Test {
 protected:
  // Both migrations come before the services are built. The clock callback captures the fixture
  // and reads `now` when called, so a test may assign `now` after this point and the next run sees
  // it.
  void SetUp() override {
    test_db = Must(vantri::testing::TempSQLite());
    db = test_db->db();
    ASSERT_TRUE(AutoMigrate(ctx, db));
    ASSERT_TRUE(dataset::AutoMigrate(ctx, db));
    datasets = dataset::NewDatasetService(db, nullptr, {});
    svc = NewProfileService(db, datasets);
    svc->SetNow([this] { return now; });
  }

  // The record of dataset "d" with the columns.
  void Record(const std::vector<ColumnDef>& cols) {
    // The ID and RID are fixed, so a second call saves over the same record. Tests use this to
    // change the schema while the row table stays as it was.
    dataset::Dataset d{.ID = "d", .RID = "ri.d", .URI = dataset::DatasetURI("ri.d"), .Name = "d",
                       .SchemaJSON = dataset::encodeColumnsJSON(cols), .Owner = "u1"};
    ASSERT_TRUE(db::Save(ctx, db, d));
  }
  // Dataset "d" with the columns and a row table of the rows (SQL literals).
  void Dataset(std::vector<ColumnDef> cols, const std::vector<std::string>& rows) {
    // Each string in `rows` is pasted between the parentheses of VALUES, so it must list its
    // literals in column order, with text already in single quotes. A failed ASSERT here leaves
    // only this helper, not the calling test.
    Record(cols);
    ASSERT_TRUE(dataset::createRowTable(ctx, db, table, cols));
    for (const auto& r : rows) ASSERT_TRUE(db.Exec(ctx, "INSERT INTO \"" + table + "\" VALUES (" + r + ")"));
  }

  // Fills in the name and the scope of dataset "d" over whatever the body holds, so callers pass
  // only what they vary, such as config, weights, threshold or enabled. Returns the ID of the new
  // rule.
  std::string Profile(Json body) {
    body["name"] = "p";
    body["scope_type"] = "dataset";
    body["scope_id"] = "d";
    return Must(svc->CreateRule(ctx, Must(ParseCreateRuleRequest(body)))).ID;
  }

  // Returns a reference into `d`, so the details must be a named object that outlives the use. A
  // missing factor throws, which fails the test with the factor's name instead of reading past the
  // list.
  static const FactorColumnDetail& Factor(const ScoreDetails& d, const std::string& name) {
    for (const auto& f : d.Factors)
      if (f.Factor == name) return f;
    throw std::runtime_error("no factor " + name);
  }

  ctx::Context ctx = ctx::Background();
  std::optional<vantri::testing::TestDB> test_db;
  db::Database db;
  std::shared_ptr<dataset::DatasetService> datasets;
  // Derived from the same RID that Record stores. If the two differed, the service would look for
  // another table than the one the tests fill.
  const std::string table = dataset::RowTableName(dataset::DatasetURI("ri.d"));
  std::shared_ptr<ProfileService> svc;
  // Midnight, 15 days or 360 hours after 2024-03-01, which is half of the 720 hour freshness
  // window.
  Time now = Must(text::ParseRFC3339("2024-03-16T00:00:00Z"));
};

// Weights are scaled to a sum of 1: 2, 1, 1, 0 add up to 4 and become 0.5, 0.25, 0.25, 0. One
// negative weight, a sum of zero or unreadable JSON brings back the whole default set, not just
// the bad entry. A key left out of a valid object counts as 0, so uniqueness alone takes the full
// weight.
TEST(Weights, EffectiveWeightsTable) {
  const std::pair<const char*, std::array<double, 4>> cases[] = {
      {R"({"completeness":2,"uniqueness":1,"validity":1,"freshness":0})", {0.5, 0.25, 0.25, 0}},
      {R"({"completeness":-1,"uniqueness":1,"validity":1,"freshness":1})", {0.45, 0.25, 0.15, 0.15}},
      {R"({"completeness":0,"uniqueness":0,"validity":0,"freshness":0})", {0.45, 0.25, 0.15, 0.15}},
      {"not json", {0.45, 0.25, 0.15, 0.15}},
      {"", {0.45, 0.25, 0.15, 0.15}},
      {R"({"uniqueness":1})", {0, 1, 0, 0}},
  };
  for (const auto& [raw, want] : cases) {
    FactorWeights w = ParseWeights(raw);
    EXPECT_DOUBLE_EQ(w.Completeness, want[0]) << raw;
    EXPECT_DOUBLE_EQ(w.Uniqueness, want[1]) << raw;
    EXPECT_DOUBLE_EQ(w.Validity, want[2]) << raw;
    EXPECT_DOUBLE_EQ(w.Freshness, want[3]) << raw;
  }
}

// Numeric text counts as a number even with blanks around it, but a boolean or a time does not.
// Dates may use "-" or "/", a one-digit hour, fractions and a zone offset; the dotted form and
// month 13 are refused. Text accepts the string given.
TEST(Values, MatchesTypeTable) {
  const std::tuple<db::Value, const char*, bool> cases[] = {
      {int64_t{3}, "number", true},        {2.5, "number", true},
      {std::string("12"), "number", true}, {std::string(" 3.5 "), "number", true},
      {std::string("abc"), "number", false}, {true, "number", false},
      {Time{}, "number", false},           {std::string("2024-03-01"), "date", true},
      {std::string("2024/03/01 10:00:00"), "date", true}, {std::string("01.03.2024"), "date", false},
      {std::string("2024-03-01T10:00:00Z"), "date", true}, {std::string("2024-03-01T10:00:00.123+08:00"), "date", true},
      {std::string("2024-03-01 9:05"), "date", true}, {std::string("2024-13-01"), "date", false},
      {std::string("anything"), "text", true},
  };
  for (const auto& [v, type, want] : cases) EXPECT_EQ(valueMatchesType(v, type), want) << db::KindName(v) << " " << type;
}

TEST_F(ScoringTest, FactorsOverARowTable) {
  // 3 columns, 10 rows, 6 empty cells; ids with 8 distinct values; one
  // amount that is text; dates of which one is not a date.
  std::vector<std::string> rows;
  const char* ids[] = {"'a'", "'b'", "'c'", "'d'", "'e'", "'f'", "'g'", "'h'", "'a'", "'b'"};
  for (int i = 0; i < 10; ++i) {
    // Amounts are filled in rows 0 to 3 only, the last of them with text. That gives 4 non-empty
    // values with 1 invalid, and 6 empty cells.
    std::string amount = i < 3 ? "1" : (i == 3 ? "'abc'" : "NULL");
    std::string day = i == 0 ? "'2024-03-01'" : (i == 1 ? "'2024/03/01 10:00:00'" : (i == 2 ? "'01.03.2024'" : "NULL"));
    rows.push_back(std::string(ids[i]) + ", " + amount + ", " + day);
  }
  // 6 empty amounts; 7 empty days would make 13: keep days for 3 rows and
  // fill the rest with the newest day below.
  for (auto& r : rows)
    if (r.ends_with("NULL") && !r.ends_with("NULL, NULL")) r.replace(r.size() - 4, 4, "'2024-03-01'");
  // The loop before this one filled only row 3, whose amount is not NULL. This one fills rows 4 to
  // 9 by replacing the last four characters, so their amounts stay NULL and no day is left empty.
  for (auto& r : rows)
    if (r.ends_with("NULL, NULL")) r.replace(r.size() - 4, 4, "'2024-03-01'");
  Dataset({{.Name = "id", .Type = "text"}, {.Name = "amount", .Type = "number"}, {.Name = "day", .Type = "date"}}, rows);
  auto id = Profile(Json{{"config", {{"pk_column", "id"}, {"watermark_col", "day"}}}});
  // The newest day by text is the "/" form; 360 hours after it.
  now = Must(text::ParseRFC3339("2024-03-16T10:00:00Z"));
  auto score = Must(svc->RunProfile(ctx, id));
  auto d = ParseScoreDetails(score.Details);
  EXPECT_EQ(d.RowCount, 10);
  // 24 of 30 cells are filled, which is 0.8.
  EXPECT_DOUBLE_EQ(score.Completeness, 0.8);
  EXPECT_EQ(Factor(d, "completeness").Detail, "空值 6/30 单元（3 列 × 10 行）");
  EXPECT_DOUBLE_EQ(score.Uniqueness, 0.8);
  EXPECT_EQ(Factor(d, "uniqueness").Detail, "DISTINCT id = 8 / 10 行");
  // The text column id gets no entry, so the indexes below start at amount.
  ASSERT_EQ(d.Columns.size(), 2u);
  EXPECT_EQ(d.Columns[0].Column, "amount");
  EXPECT_DOUBLE_EQ(d.Columns[0].Value, 0.75);
  EXPECT_EQ(d.Columns[0].Method, "pushdown");
  EXPECT_EQ(d.Columns[1].Column, "day");
  EXPECT_DOUBLE_EQ(d.Columns[1].Value, 0.9);
  EXPECT_EQ(d.Columns[1].Detail, "全量 10 行（≤1000，无抽样）：非法 1 / 非空 10");
  // The plain mean of the two column values: (0.75 + 0.9) / 2. The number of values in a column
  // does not weigh in.
  EXPECT_DOUBLE_EQ(score.Validity, 0.825);
  // Linear decay over the window: 1 - 360 / 720.
  EXPECT_DOUBLE_EQ(score.Freshness, 0.5);
  EXPECT_EQ(Factor(d, "freshness").Detail, "MAX(day)=2024-03-01T10:00:00Z，距今 360.0h（线性衰减窗口 720h）");
  // 0.45*0.8 + 0.25*0.8 + 0.15*0.825 + 0.15*0.5
  EXPECT_DOUBLE_EQ(score.Total, 75.88);
}

// A signed 64-bit count of nanoseconds spans about 292 years, while 1700 and 1678 lie some 324 and
// 346 years before the clock. An overflow could turn such an age negative and make it look fresh.
// The day in 2250 lies ahead of the clock and is held at 1, not above it.
TEST_F(ScoringTest, FreshnessAtTheEdgesOfTime) {
  // Ages beyond what nanoseconds in 64 bits hold still decay to 0.
  const std::pair<const char*, double> cases[] = {
      {"1700-01-01", 0}, {"1678-01-01", 0}, {"2250-01-01", 1}, {"2024-03-01 00:00:00", 0.5}};
  for (const auto& [day, want] : cases) {
    Dataset({{.Name = "day", .Type = "date"}}, {"'" + std::string(day) + "'"});
    auto id = Profile(Json{{"config", {{"watermark_col", "day"}}}});
    EXPECT_DOUBLE_EQ(Must(svc->RunProfile(ctx, id)).Freshness, want) << day;
    // The next round builds a table of the same name, so this one has to go first; each round then
    // measures a single row.
    ASSERT_TRUE(db.Exec(ctx, "DROP TABLE \"" + table + "\""));
  }
}

// "order" and "group" are SQL keywords, so the scoring statements work only if they quote column
// names. Both rows hold 'x' in the key column: 1 distinct value over 2 rows gives 0.5.
TEST_F(ScoringTest, ReservedWordColumnsAreNames) {
  Dataset({{.Name = "order", .Type = "number"}, {.Name = "group", .Type = "text"}}, {"1, 'x'", "2, 'x'"});
  auto id = Profile(Json{{"config", {{"pk_column", "group"}}}});
  auto score = Must(svc->RunProfile(ctx, id));
  EXPECT_DOUBLE_EQ(score.Uniqueness, 0.5);
  EXPECT_DOUBLE_EQ(score.Completeness, 1);
}

// Only the record is written and no row table is created. The run still succeeds, with each factor
// recorded as 1 under the method "na", and the note tells this 100 apart from a measured one.
TEST_F(ScoringTest, MissingTableScoresAHundredWithNa) {
  Record({{.Name = "a", .Type = "text"}});
  auto score = Must(svc->RunProfile(ctx, Profile(Json::object())));
  EXPECT_DOUBLE_EQ(score.Total, 100);
  auto d = ParseScoreDetails(score.Details);
  EXPECT_EQ(d.Note, "行数据表尚未创建（登记型数据集），无法计算，四因子按 1（na）记录");
  ASSERT_EQ(d.Factors.size(), 4u);
  for (const auto& f : d.Factors) EXPECT_EQ(f.Method, "na");
}

TEST_F(ScoringTest, IssueOnlyOnTheFirstDropWithDetailsInside) {
  // Completeness is driven by the share of empty cells of one column.
  Dataset({{.Name = "v", .Type = "text"}}, {});
  auto issues = std::make_shared<recordingIssues>();
  svc->SetIssueCreator(issues);
  // With all the weight on completeness, the total equals the number of filled rows out of 100, so
  // each run's score can be chosen directly.
  auto id = Profile(Json{{"threshold", 60}, {"weights", {{"completeness", 1}, {"uniqueness", 0}, {"validity", 0}, {"freshness", 0}}}});
  // Replaces the whole content with 100 rows, so nothing carries over from the previous run except
  // the stored scores.
  auto fill = [&](int filled) {
    ASSERT_TRUE(db.Exec(ctx, "DELETE FROM \"" + table + "\""));
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(db.Exec(ctx, "INSERT INTO \"" + table + "\" VALUES (" + (i < filled ? "'x'" : "NULL") + ")"));
  };
  std::vector<double> totals;
  // Against the threshold of 60: 70 passes, 50 files an issue, 40 is skipped because the score
  // before it was already low, 65 passes and so rearms the rule, and 30 files again.
  for (int filled : {70, 50, 40, 65, 30}) {
    fill(filled);
    totals.push_back(Must(svc->RunProfile(ctx, id)).Total);
  }
  EXPECT_EQ(totals, (std::vector<double>{70, 50, 40, 65, 30}));
  ASSERT_EQ(issues->requests.size(), 2u);  // at 50 and again at 30 after 65
  const auto& first = issues->requests[0];
  ASSERT_TRUE(first.Score);
  EXPECT_DOUBLE_EQ(first.Score->Total, 50);
  // The request has to carry finished details, since the issue is built from them: the table name
  // and all four factors must already be there when the creator is called.
  auto seen = ParseScoreDetails(first.Score->Details);
  EXPECT_EQ(seen.TableName, table);
  EXPECT_EQ(seen.Factors.size(), 4u);
  auto scores = Must(svc->ListScores(ctx, id, 0));
  ASSERT_EQ(scores.size(), 5u);
  // Newest first: 30, 65, 40, 50, 70.
  EXPECT_TRUE(ParseScoreDetails(scores[0].Details).IssueCreated);
  // 65 is above the threshold, so there was no issue to skip and no reason is recorded. Only the
  // 40 below carries one.
  EXPECT_EQ(ParseScoreDetails(scores[1].Details).IssueSkipped, "");
  EXPECT_EQ(ParseScoreDetails(scores[2].Details).IssueSkipped, "上次评分已低于阈值，问题已存在，不重复产生");
  EXPECT_TRUE(ParseScoreDetails(scores[3].Details).IssueCreated);
}

// Counts the issues; the first call waits a while for a second one, as an
// issue service that answers slowly while other runs go on.
class slowIssues final : public IssueCreator {
 public:
  Status CreateProfileIssue(const ctx::Context&, const IssueRequest&) override {
    std::unique_lock lock(mu);
    ++calls;
    cv.notify_all();
    // Waiting releases the mutex, so a second caller can get in, raise the count and wake the
    // first. When only one call comes, which is what the tests expect, it returns after the full
    // two seconds.
    cv.wait_for(lock, std::chrono::seconds(2), [this] { return calls > 1; });
    return {};
  }
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
};

// One of three cells is filled, about 33 against a threshold of 60, so each of the eight runs
// scores low. The slow first call leaves the others time to reach the same decision before it is
// finished; they must still succeed and store a score without filing.
TEST_F(ScoringTest, RunsAtOnceFileOneIssue) {
  Dataset({{.Name = "v", .Type = "text"}}, {"NULL", "NULL", "'x'"});
  auto issues = std::make_shared<slowIssues>();
  svc->SetIssueCreator(issues);
  auto id = Profile(Json{{"threshold", 60}, {"weights", {{"completeness", 1}, {"uniqueness", 0}, {"validity", 0}, {"freshness", 0}}}});
  std::vector<std::thread> runs;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 8; ++i)
    runs.emplace_back([&] {
      if (svc->RunProfile(ctx, id)) ++ok;
    });
  for (auto& t : runs) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(issues->calls, 1);
  int created = 0;
  // Adds the flag as 0 or 1, so the stored scores are checked against the number of calls: exactly
  // one of them may claim the issue.
  for (const auto& s : Must(svc->ListScores(ctx, id, 0))) created += ParseScoreDetails(s.Details).IssueCreated;
  EXPECT_EQ(created, 1);
}

// Runs of one profile on two instances at once (two services, each on its
// own handle of one PostgreSQL database), the issue service slow: one issue.
TEST(ScoringOnTwoInstances, RunsAtOnceFileOneIssue) {
  VT_TEST_DB(pg, db::Dialect::Postgres);
  ctx::Context ctx = ctx::Background();
  db::Database db = pg.db();
  ASSERT_TRUE(AutoMigrate(ctx, db));
  ASSERT_TRUE(dataset::AutoMigrate(ctx, db));
  const std::vector<ColumnDef> cols{{.Name = "v", .Type = "text"}};
  dataset::Dataset d{.ID = "d", .RID = "ri.d", .URI = dataset::DatasetURI("ri.d"), .Name = "d",
                     .SchemaJSON = dataset::encodeColumnsJSON(cols), .Owner = "u1"};
  ASSERT_TRUE(db::Save(ctx, db, d));
  const std::string table = dataset::RowTableName(dataset::DatasetURI("ri.d"));
  ASSERT_TRUE(dataset::createRowTable(ctx, db, table, cols));
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO \"" + table + "\" VALUES (NULL), (NULL), ('x')"));
  // A separate handle on the same database. The two services share no object but the issue
  // counter, so a lock kept inside one service could not make them agree.
  auto second = db::Database::Open(pg.url());
  ASSERT_TRUE(second) << ErrorText(second.error());
  auto issues = std::make_shared<slowIssues>();
  std::shared_ptr<ProfileService> svcs[2];
  for (int k = 0; k < 2; ++k) {
    const db::Database& on = k == 0 ? db : *second;
    svcs[k] = NewProfileService(on, dataset::NewDatasetService(on, nullptr, {}));
    svcs[k]->SetIssueCreator(issues);
  }
  Json body{{"name", "p"}, {"scope_type", "dataset"}, {"scope_id", "d"}, {"threshold", 60},
            {"weights", {{"completeness", 1}, {"uniqueness", 0}, {"validity", 0}, {"freshness", 0}}}};
  const std::string id = Must(svcs[0]->CreateRule(ctx, Must(ParseCreateRuleRequest(body)))).ID;
  std::vector<std::thread> runs;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 8; ++i)
    runs.emplace_back([&, i] {
      // Even threads use the first service and odd ones the second, four runs each. The rule was
      // created through the first, so the second has to find it in the database.
      if (svcs[i % 2]->RunProfile(ctx, id)) ++ok;
    });
  for (auto& t : runs) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(issues->calls, 1);
  int created = 0;
  for (const auto& sc : Must(svcs[0]->ListScores(ctx, id, 0))) created += ParseScoreDetails(sc.Details).IssueCreated;
  EXPECT_EQ(created, 1);
}

// Three refusals in turn: a disabled rule, a rule whose scope is not a dataset, and a schema with
// a bad column name. The second also checks that a refused run leaves no score behind.
TEST_F(ScoringTest, RunRefusals) {
  Dataset({{.Name = "v", .Type = "text"}}, {"'x'"});
  auto id = Profile(Json{{"enabled", false}});
  auto off = svc->RunProfile(ctx, id);
  ASSERT_FALSE(off);
  EXPECT_EQ(ierr::AsQuendel(off.error())->Detail, "画像已停用，请先启用再运行: " + id);
  auto obj = Must(svc->CreateRule(ctx, Must(ParseCreateRuleRequest(Json{{"name", "o"}, {"scope_type", "object"}, {"scope_id", "x"}}))));
  auto r = svc->RunProfile(ctx, obj.ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(ierr::AsQuendel(r.error())->Code, "INVALID_REQUEST");
  EXPECT_TRUE(Must(svc->ListScores(ctx, obj.ID, 0)).empty());
  // Overwrites the schema of "d" while its row table keeps the column v. The rule must be enabled
  // next, or the run would stop at the disabled check and never reach the column name.
  Record({{.Name = "Bad", .Type = "text"}});
  ASSERT_TRUE(svc->UpdateRule(ctx, id, {.Enabled = true}));
  auto bad = svc->RunProfile(ctx, id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(ierr::AsQuendel(bad.error())->Detail, "数据集 schema 列名 \"Bad\" 非法，拒绝画像");
}

}  // namespace
}  // namespace vantri::caldrin::quality

namespace vantri::caldrin::quality {
namespace {

// Context, database and dialect come from the base class, so the test body is written once and
// runs for each parameter.
class ScoringDialectTest : public vantri::testing::DialectTest {};

// The aggregate statements and the sample on every platform database.
TEST_P(ScoringDialectTest, FactorsOnEveryDatabase) {
  ASSERT_TRUE(AutoMigrate(ctx, db));
  ASSERT_TRUE(dataset::AutoMigrate(ctx, db));
  const std::vector<ColumnDef> cols{{.Name = "order", .Type = "text"},
                                    {.Name = "amount", .Type = "number"},
                                    {.Name = "day", .Type = "date"}};
  dataset::Dataset d{.ID = "d", .RID = "ri.d", .URI = dataset::DatasetURI("ri.d"), .Name = "d",
                     .SchemaJSON = dataset::encodeColumnsJSON(cols)};
  ASSERT_TRUE(db::Insert(ctx, db, d));
  const std::string table = dataset::RowTableName(d.URI);
  ASSERT_TRUE(dataset::createRowTable(ctx, db, table, cols));
  // Quote marks for names differ between databases, so the table name goes through QuoteIdent here
  // instead of the fixed double quotes used in the SQLite tests. Values are bound to the
  // placeholders.
  const std::string ins = "INSERT INTO " + db::QuoteIdent(dialect(), table) + " VALUES (?, ?, ?)";
  ASSERT_TRUE(db.Exec(ctx, ins, {"a", 1.5, "2024-03-01"}));
  ASSERT_TRUE(db.Exec(ctx, ins, {"a", 2.0, "2024/03/01 10:00:00"}));
  // An empty Arg binds NULL. This row lacks the amount and the next one the day, which makes the 2
  // empty cells.
  ASSERT_TRUE(db.Exec(ctx, ins, {"b", db::Arg(), "01.03.2024"}));
  ASSERT_TRUE(db.Exec(ctx, ins, {"c", 4.0, db::Arg()}));
  auto svc = NewProfileService(db, dataset::NewDatasetService(db, nullptr, {}));
  auto req = Must(ParseCreateRuleRequest(
      Json{{"name", "p"}, {"scope_type", "dataset"}, {"scope_id", "d"}, {"config", {{"pk_column", "order"}}}}));
  auto p = Must(svc->CreateRule(ctx, req));
  auto score = Must(svc->RunProfile(ctx, p.ID));
  // 10 / 12 is 0.83333..., and the stored factor keeps four decimals.
  EXPECT_DOUBLE_EQ(score.Completeness, 0.8333);  // 2 of 12 cells empty
  EXPECT_DOUBLE_EQ(score.Uniqueness, 0.75);      // 3 distinct of 4
  auto details = ParseScoreDetails(score.Details);
  ASSERT_EQ(details.Columns.size(), 2u);
  EXPECT_DOUBLE_EQ(details.Columns[0].Value, 1);               // amount
  // The NULL day is left out of the count, so the base is 3 and not 4. The tolerance allows for
  // rounding to four decimals.
  EXPECT_NEAR(details.Columns[1].Value, 2.0 / 3.0, 1e-4);      // day: one of three is no date
}

VT_INSTANTIATE_DIALECTS(ScoringDialectTest);

}  // namespace
}  // namespace vantri::caldrin::quality
