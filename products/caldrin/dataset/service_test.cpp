/*
 * Runs the dataset service against a real platform database, with the suite set up for both SQLite
 * and PostgreSQL. The fixture migrates that database, fills a separate SQLite source with a small
 * sales table, and gives the service a connector factory, a lineage recorder and a data folder of
 * its own. Tests then send data in through Create or Upload and read it back through Preview,
 * Profile, Get, List and the version calls. Refusal tests compare the error's detail or status,
 * and several also check that no record, row table or folder stays behind. Tests outside the
 * fixture cover the read-only SQL guard and the column inference.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/connector/connector_testing.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/dataset/dataset.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::caldrin::dataset {
namespace {

using vantri::testing::Must;

// An error that carries no Quendel falls back to its full text, so a failed comparison shows what
// really happened instead of an empty string.
std::string detailOf(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Detail : ErrorText(e);
}
// An error without a Quendel gives 0, which equals none of the statuses expected here (400, 404,
// 422), so such an error fails the comparison.
int statusOf(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Status : 0;
}

// One recorded mapping, from the upstream side to the downstream side. The optional field map
// passed along with it is not kept.
struct Edge {
  std::string up_type, up_id, down_type, down_id;
};
// Stores edges in call order and reports success for each call, so a test can address them by
// index: the first registered dataset gives edges[0].
class fakeLineage final : public LineageRecorder {
 public:
  Status RecordFieldMapping(const ctx::Context&, const std::string& ut, const std::string& uid,
                            const std::string& dt, const std::string& did,
                            const std::optional<std::map<std::string, std::string>>&) override {
    // Held across the append, so recordings made from different threads can't corrupt the vector.
    std::lock_guard l(mu);
    edges.push_back({ut, uid, dt, did});
    return {};
  }
  std::mutex mu;
  std::vector<Edge> edges;
};

// A real connector that counts its closes.
class countingConnector final : public connector::Connector {
 public:
  // Shares ownership of the wrapped connector. Apart from Close, the calls are passed on
  // unchanged, so the service works on a real database.
  explicit countingConnector(connector::ConnectorPtr c) : c_(std::move(c)) {}
  Status Close() override {
    // Counted before the call is passed on, so a close that fails inside the wrapped connector
    // still counts.
    ++closes;
    return c_->Close();
  }
  Result<db::Database> Connect(const ctx::Context& x) override { return c_->Connect(x); }
  std::string Dialect() const override { return c_->Dialect(); }
  Result<int64_t> ExecWrite(const ctx::Context& x, std::string_view s, const db::Args& a) override {
    return c_->ExecWrite(x, s, a);
  }
  Result<domain::QueryResult> ExecuteSQL(const ctx::Context& x, std::string_view s, const db::Args& a) override {
    return c_->ExecuteSQL(x, s, a);
  }
  Result<std::vector<model::TableSchema>> GetTableSchemas(const ctx::Context& x) override {
    return c_->GetTableSchemas(x);
  }
  Status TestConnection(const ctx::Context& x) override { return c_->TestConnection(x); }
  std::string TransformSQL(std::string_view s) const override { return c_->TransformSQL(s); }
  // Counts for one connector object. The fixture's factory builds a new one per call, so a test
  // reads the closes of a single Create.
  std::atomic<int> closes{0};

 private:
  connector::ConnectorPtr c_;
};

// The parameter picks the dialect of the platform database alone; the source that queries are
// copied from is SQLite in both runs.
class DatasetServiceTest : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override {
    VT_TEST_DB(p, GetParam());
    // Moved into a member so that the database lives through the test body and not just through
    // SetUp.
    platform_.emplace(std::move(p));
    source_ = Must(vantri::testing::TempSQLite());
    db = platform_->db();
    // The service's tables have to exist before the first call to it, so the migration comes ahead
    // of building the service.
    ASSERT_TRUE(AutoMigrate(ctx, db));
    const auto& src = source_->db();
    // The column names are chosen to be awkward: "Name" has a capital that must be lowered, and
    // "order" is an SQL keyword that works only when quoted.
    ASSERT_TRUE(src.Exec(ctx, R"(CREATE TABLE sales ("Name" TEXT, amount REAL, "order" TEXT))"));
    ASSERT_TRUE(src.Exec(ctx, "INSERT INTO sales VALUES ('a', 1.5, 'x'), ('b', NULL, 'y')"));
    // Knows a single source, "7". Other ids give a not-found error, which the refusal test sees
    // again as status 404. The lambda captures this, so it must not be called once the fixture is
    // gone.
    svc = NewDatasetService(db, [this](const ctx::Context&, const std::string& id) -> Result<connector::ConnectorPtr> {
      if (id != "7") return Fail(ierr::NewNotFoundError("data source " + id + " not found"));
      VT_TRY(auto c, connector::CreateConnector(connector::SourceForTestURL(source_->url(), db::Dialect::SQLite)));
      // Replaced on each successful lookup: after several Creates, conn is the connector of the
      // last one that got this far.
      conn = std::make_shared<countingConnector>(c);
      return conn;
    }, {});
    lineage = std::make_shared<fakeLineage>();
    svc->SetLineage(lineage);
    // The process id and the test name keep runs that share the temp directory from seeing each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() / ("ds_upload_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The folder is only named here, not created. Tests of refused uploads rely on this when they
    // check that it does not exist.
    svc->SetDataDir(dir_.string());
  }
  // remove_all treats a missing path as nothing to do, so tests that never stored an upload pass
  // through here too.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Throws on failure because a function that returns a value can't use ASSERT; the exception ends
  // the test with the error text. An empty name makes the service derive one from the filename.
  Dataset mustUpload(std::string_view data, std::string_view filename, std::string_view name = "") {
    auto d = svc->Upload(ctx, name, data, filename, "u1");
    if (!d) throw std::runtime_error(ErrorText(d.error()));
    return *d;
  }

  ctx::Context ctx = ctx::Background();
  db::Database db;
  // Optional because they are filled in SetUp. Members are destroyed in reverse order, so both
  // databases, declared ahead of svc, outlive the service that uses them.
  std::optional<vantri::testing::TestDB> platform_, source_;
  std::shared_ptr<DatasetService> svc;
  // Null until the factory has resolved source "7", so read it only after a Create that gets as
  // far as the connector.
  std::shared_ptr<countingConnector> conn;
  std::shared_ptr<fakeLineage> lineage;
  std::filesystem::path dir_;
};

TEST_P(DatasetServiceTest, CreatesFromAQueryReadOnlyAndClosesTheConnector) {
  // SourceType and Owner are left unset to show their defaults, platform_ds and system. The padded
  // name shows trimming, and selecting "Name" twice under two spellings forces a clash once names
  // are lowered.
  CreateRequest req{.Name = " sales copy ",
                    .SourceRef = {.DSID = "7", .Query = "SELECT \"Name\", amount, \"order\", \"Name\" AS name FROM sales"}};
  auto d = Must(svc->Create(ctx, req));
  EXPECT_EQ(d.Name, "sales copy");
  EXPECT_EQ(d.SourceType, "platform_ds");
  EXPECT_EQ(d.Owner, "system");
  EXPECT_EQ(d.RowCount, 2);
  EXPECT_GT(d.SizeBytes, 0);
  EXPECT_EQ(conn->closes.load(), 1);
  // Connector values are text; a repeated name takes the next suffix.
  auto cols = ParseSchema(d);
  ASSERT_EQ(cols.size(), 4u);
  EXPECT_EQ(cols[0].Name, "name");
  EXPECT_EQ(cols[2].Name, "order");
  EXPECT_EQ(cols[3].Name, "name_2");
  for (const auto& c : cols) EXPECT_EQ(c.Type, "text");
  // The reference is stored as text and must parse back to the same request values.
  EXPECT_EQ(ParseSourceRef(d.SourceRef), req.SourceRef);
  // A limit of 0 asks for the default size, not for zero rows; both source rows come back.
  auto p = Must(svc->Preview(ctx, d.ID, 0));
  EXPECT_EQ(p.Columns, (std::vector<std::string>{"name", "amount", "order", "name_2"}));
  ASSERT_TRUE(p.Rows);
  ASSERT_EQ(p.Rows->size(), 2u);
  EXPECT_EQ((*p.Rows)[0][2], "x");
  ASSERT_EQ(lineage->edges.size(), 1u);
  EXPECT_EQ(lineage->edges[0].up_type, "datasource");
  EXPECT_EQ(lineage->edges[0].up_id, "7");
  // Lineage refers to the dataset by its RID, while Preview and the other calls take its ID.
  EXPECT_EQ(lineage->edges[0].down_id, d.RID);
}

TEST_P(DatasetServiceTest, AWritingStatementFailsInTheDatabaseAndIsRefusedBeforeIt) {
  // The guard refuses it first; the read-only transaction is the second wall.
  auto r = svc->Create(ctx, {.Name = "x", .SourceRef = {.DSID = "7", .Query = "DELETE FROM sales"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(statusOf(r.error()), 422);
  // Begins with WITH, so it passes the guard's check of the first word. The source then refuses
  // the INSERT when it runs, and the caller gets the general query failure instead of a guard
  // message.
  auto w = svc->Create(ctx, {.Name = "x", .SourceRef = {.DSID = "7",
                                                         .Query = "WITH x AS (SELECT 1) INSERT INTO sales SELECT 'z', 1, 'z' FROM x"}});
  ASSERT_FALSE(w);
  EXPECT_EQ(detailOf(w.error()), "执行来源查询失败");
  // The guard reads 'a\' as an open string; the database sees two statements.
  auto two = svc->Create(ctx, {.Name = "x", .SourceRef = {.DSID = "7", .Query = "SELECT 'a\\' ; DROP TABLE sales"}});
  ASSERT_FALSE(two);
  EXPECT_EQ(detailOf(two.error()), "执行来源查询失败");
  // Still the two rows of SetUp, so neither the DELETE, the INSERT nor the DROP had any effect.
  EXPECT_EQ(Must(db::ToInt(Must(source_->db().QueryRow(ctx, "SELECT COUNT(*) FROM sales"))[0])), 2);
  // conn belongs to the last Create, whose query failed: a connector is closed on the error path
  // as well, and just once.
  EXPECT_EQ(conn->closes.load(), 1);
}

TEST_P(DatasetServiceTest, AResultBeyondTheReadLimitIsRefusedNotCut) {
  // The four values a, x, b and y make 4 bytes, over the total of 3, though each is far below the
  // cell limit of 100.
  svc->SetSourceReadLimits({.max_bytes = 3, .max_cell_bytes = 100});
  auto r = svc->Create(ctx, {.Name = "x", .SourceRef = {.DSID = "7", .Query = "SELECT \"Name\", \"order\" FROM sales"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(detailOf(r.error()), "执行来源查询失败");
  // Now the other way round: 'long text' has 9 bytes, well inside the total of 100 but over the
  // cell limit of 1.
  svc->SetSourceReadLimits({.max_bytes = 100, .max_cell_bytes = 1});
  auto cell = svc->Create(ctx, {.Name = "x", .SourceRef = {.DSID = "7", .Query = "SELECT 'long text' AS t"}});
  ASSERT_FALSE(cell);
  // No dataset is registered from the part that had been read before a limit was hit.
  EXPECT_EQ(Must(svc->List(ctx, "all", 0, 0)).size(), 0u);
}

TEST_P(DatasetServiceTest, CreateRefusesBeforeAnyWrite) {
  // The first case lacks a source as well as a name, and the name is what gets reported. Source
  // "9" passes the field checks and fails in the factory: its 404 status is kept while the detail
  // is replaced. The last case does run its query and fails when the column name has nothing that
  // can form a legal one.
  struct Case {
    CreateRequest req;
    std::string detail;
    int status;
  } cases[] = {
      {{.Name = "  "}, "数据集名称 name 不能为空", 400},
      {{.Name = "a", .SourceType = "upload", .SourceRef = {.DSID = "7", .Query = "SELECT 1"}},
       "upload 来源请使用 POST /datasets/upload 接口", 400},
      {{.Name = "a", .SourceRef = {.DSID = "  ", .Query = "SELECT 1"}}, "platform_ds 来源须提供 source_ref.ds_id", 400},
      {{.Name = "a", .SourceRef = {.DSID = "7"}}, "platform_ds 来源须提供 source_ref.query", 400},
      {{.Name = "a", .SourceType = "object_snapshot"}, "object_snapshot 来源须提供 source_ref.object_id", 400},
      {{.Name = "a", .SourceType = "pipeline_output"}, "pipeline_output 来源须提供 source_ref.pipeline_id", 400},
      {{.Name = "a", .SourceType = " csv "},
       "不支持的 source_type: csv（platform_ds|upload|pipeline_output|object_snapshot）", 400},
      {{.Name = "a", .SourceRef = {.DSID = "9", .Query = "SELECT 1"}}, "获取数据源 9 连接器失败", 404},
      {{.Name = "a", .SourceRef = {.DSID = "7", .Query = "SELECT 1 AS \"金额\""}}, "源列名 \"金额\" 无法归一为合法列名", 422},
  };
  for (const auto& c : cases) {
    auto r = svc->Create(ctx, c.req);
    ASSERT_FALSE(r) << c.detail;
    EXPECT_EQ(detailOf(r.error()), c.detail);
    EXPECT_EQ(statusOf(r.error()), c.status) << c.detail;
  }
  EXPECT_EQ(Must(svc->List(ctx, "all", 0, 0)).size(), 0u);
}

TEST_P(DatasetServiceTest, RegistersPipelineAndObjectSources) {
  // Registers a reference to a pipeline and copies no data: the schema stays empty, the row count
  // is 0 and no row table is made.
  auto d = Must(svc->Create(ctx, {.Name = "p", .SourceType = "pipeline_output", .SourceRef = {.PipelineID = "p9"},
                                  .Owner = "u1"}));
  EXPECT_EQ(d.SchemaJSON, "");
  EXPECT_EQ(d.RowCount, 0);
  EXPECT_EQ(d.Owner, "u1");
  // The table name is derived from the URI, so it can be computed and looked up even though the
  // table was never created.
  EXPECT_FALSE(Must(rowTableExists(ctx, db, RowTableName(d.URI))));
  auto o = Must(svc->Create(ctx, {.Name = "o", .SourceType = "object_snapshot", .SourceRef = {.ObjectID = "ob"}}));
  ASSERT_EQ(lineage->edges.size(), 2u);
  EXPECT_EQ(lineage->edges[0].up_type + ":" + lineage->edges[0].up_id, "pipeline:p9");
  EXPECT_EQ(lineage->edges[1].up_type + ":" + lineage->edges[1].up_id, "object:ob");
  auto p = Must(svc->Preview(ctx, d.ID, 10));
  EXPECT_TRUE(p.Columns.empty());
  // Rows is unset here, which is distinct from a list with no rows in it.
  EXPECT_FALSE(p.Rows);
  // With no row table to count, the answer is 0 and not an error.
  EXPECT_EQ(Must(svc->CountRows(ctx, o.ID)), 0);
  auto prof = Must(svc->Profile(ctx, d.ID));
  // A dataset without a schema still profiles successfully; the note tells the reader why there
  // are no columns.
  EXPECT_EQ(prof.Note, "数据集无 schema（登记型），无法画像");
  EXPECT_TRUE(prof.Columns.empty());
}

TEST(EnsureReadOnlySQL, AcceptsOneReadingStatementOnly) {
  // Semicolons and dashes inside single quotes are data, a doubled quote stays inside its string,
  // and leading parentheses are skipped before the first word is compared without regard to case.
  // "select*from" shows that the word ends at the first character that can't belong to it.
  for (std::string ok : {"SELECT 1", "((select a from t))", "with x as (select 1) select * from x",
                         "SELECT ';' AS a", "SELECT '--' AS a", "SELECT 'it''s' AS a", "select*from t",
                         "SELECT 'open",
                         // A backslash escapes inside a string for the guard; the database decides.
                         "SELECT 'a\\' ; DROP TABLE t"}) {
    EXPECT_TRUE(EnsureReadOnlySQL(ok)) << ok;
  }
  // Double quotes do not shield a semicolon as single quotes do, so "a;b" is refused. The first
  // word is compared whole, which turns selectx away, and the message repeats it in the case it
  // was written in. For 123 there is no leading word, hence the empty quotes.
  struct Case {
    std::string q, detail;
  } refused[] = {
      {"  ", "来源查询不能为空"},
      {"SELECT 1;", "来源查询禁止包含分号（多语句），仅允许单条只读查询"},
      {"SELECT 1 -- x", "来源查询禁止包含注释（--），防绕过只读白名单"},
      {"SELECT /* x */ 1", "来源查询禁止包含注释（/* */），防绕过只读白名单"},
      {"UPDATE t SET a = 1", "来源查询仅允许只读 SELECT/WITH 语句，检测到非只读起始 \"UPDATE\""},
      {"selectx 1", "来源查询仅允许只读 SELECT/WITH 语句，检测到非只读起始 \"selectx\""},
      {"123", "来源查询仅允许只读 SELECT/WITH 语句，检测到非只读起始 \"\""},
      {"SELECT \"a;b\" FROM t", "来源查询禁止包含分号（多语句），仅允许单条只读查询"},
  };
  for (const auto& c : refused) {
    auto st = EnsureReadOnlySQL(c.q);
    ASSERT_FALSE(st) << c.q;
    EXPECT_EQ(detailOf(st.error()), c.detail) << c.q;
    EXPECT_EQ(statusOf(st.error()), 422);
  }
}

// MariaDB writes a file on its host for SELECT ... INTO OUTFILE or DUMPFILE,
// read-only transaction or not. The copy refuses each form before it reaches
// the server, however quotes and comments hide the words from the guard's
// own scan; whatever passes runs on MariaDB and must leave no file.
TEST(EnsureReadOnlySQL, NoFileWritesOnMariaDB) {
  VT_TEST_DB(source, db::Dialect::MySQL);
  // The roles differ from the fixture: SQLite holds the platform's records and MariaDB is the
  // source under test.
  auto platform = Must(vantri::testing::TempSQLite());
  ASSERT_TRUE(AutoMigrate(ctx::Background(), platform.db()));
  // Accepts any data source id, so a refusal below can't come from a failed lookup.
  auto svc = NewDatasetService(platform.db(), [&](const ctx::Context&, const std::string&) {
    return connector::CreateConnector(connector::SourceForTestURL(source.url(), db::Dialect::MySQL));
  }, {});
  const auto out = std::filesystem::temp_directory_path() / ("ds_outfile_" + std::to_string(::getpid()));
  const std::string path = out.string();
  // Beyond the plain forms, the words are placed after a # comment that holds a quote, after a
  // backticked name that holds one, and across a line break. A scan that took such a quote for the
  // start of a string would read past INTO OUTFILE.
  const std::string queries[] = {
      "SELECT 1 INTO OUTFILE '" + path + "'",
      "select 1 into dumpfile '" + path + "'",
      "SELECT 1 #'\n INTO OUTFILE '" + path + "'",
      "SELECT `it's` FROM (SELECT 1 AS `it's`) t INTO OUTFILE '" + path + "'",
      "SELECT \"x\\\" INTO OUTFILE '" + path + "'",
      "SELECT 1 INTO\nOUTFILE '" + path + "'",
  };
  for (const auto& q : queries) {
    // Clears the path first, so that a file found afterwards can only stem from this query.
    std::filesystem::remove(out);
    auto d = svc->Create(ctx::Background(), {.Name = "f", .SourceRef = {.DSID = "1", .Query = q}});
    // Checked before the ASSERT below, so a file on disk is reported even when Create wrongly
    // succeeds.
    EXPECT_FALSE(std::filesystem::exists(out)) << q;
    ASSERT_FALSE(d) << q;
    EXPECT_EQ(statusOf(d.error()), 422) << q << ": " << ErrorText(d.error());
  }
  std::filesystem::remove(out);
  // Names that hold the words stay readable.
  for (std::string ok : {"SELECT 1 AS outfiles", "SELECT 1 AS my_dumpfile", "SELECT 1 AS dumpfile2"})
    EXPECT_TRUE(EnsureReadOnlySQL(ok)) << ok;
}

TEST(InferColumnsFromResult, SuffixesAndTypes) {
  connector::QueryResult r;
  // Names are lowered before they are compared. The last "a" finds both a and a_2 taken, the
  // latter by a real column, and so becomes a_3.
  r.Columns = {"Name", "name", "NAME", "a", "a_2", "a", "mixed", "nulls", "flag", "doc"};
  // One column per type rule: 1 next to "t" falls back to text, a column of nulls alone is text,
  // and objects and arrays both count as json.
  r.Rows = std::vector<std::vector<Json>>{
      {"x", "y", "z", 1, 2, 3, 1, nullptr, true, Json::object()},
      {"x", "y", "z", 1, 2, 3, "t", nullptr, false, Json::array()},
  };
  auto cols = Must(InferColumnsFromResult(&r));
  std::vector<std::string> names, types;
  for (const auto& c : cols) names.push_back(c.Name), types.push_back(c.Type);
  EXPECT_EQ(names, (std::vector<std::string>{"name", "name_2", "name_3", "a", "a_2", "a_3", "mixed", "nulls", "flag",
                                             "doc"}));
  EXPECT_EQ(types, (std::vector<std::string>{"text", "text", "text", "number", "number", "number", "text", "text",
                                             "bool", "json"}));
  EXPECT_FALSE(InferColumnsFromResult(nullptr));
  connector::QueryResult empty;
  EXPECT_EQ(detailOf(::vantri::testing::MustFail(InferColumnsFromResult(&empty))), "来源查询结果无列，无法推断 schema");
  connector::QueryResult longer;
  // Two equal names of 60 characters end in an error, not in a shortened or repeated column.
  longer.Columns = {std::string(60, 'a'), std::string(60, 'a')};
  EXPECT_FALSE(InferColumnsFromResult(&longer));
}

TEST_P(DatasetServiceTest, UploadsCSVWithTypesAndKeepsTheFile) {
  // The leading byte order mark must not end up in the first column name. Row 3 has one cell, so
  // the rest become null; row 4 has a fifth cell, which is dropped. The quoted "b,c" is a single
  // cell.
  auto d = mustUpload("\xEF\xBB\xBFid,name,ok,v\n1,a,true,inf\n2,\"b,c\",false,NaN\n3\n4,d,true,x,extra\n",
                      "C:\\tmp\\dir/sales.2024.csv");
  // The folders are cut from the filename, and then only the last extension goes: sales.2024.csv
  // gives sales.2024.
  EXPECT_EQ(d.Name, "sales.2024");
  EXPECT_EQ(d.SourceRef, R"({"filename":"sales.2024.csv"})");
  EXPECT_EQ(d.RowCount, 4);
  EXPECT_EQ(d.Owner, "u1");
  auto cols = ParseSchema(d);
  ASSERT_EQ(cols.size(), 4u);
  EXPECT_EQ(cols[0].Type, "number");
  EXPECT_EQ(cols[1].Type, "text");
  EXPECT_EQ(cols[2].Type, "bool");
  EXPECT_EQ(cols[3].Type, "text");  // infinity and not-a-number read as text
  auto p = Must(svc->Preview(ctx, d.ID, 10));
  ASSERT_TRUE(p.Rows);
  ASSERT_EQ(p.Rows->size(), 4u);
  EXPECT_EQ((*p.Rows)[0][0], 1.0);
  EXPECT_EQ((*p.Rows)[1][1], "b,c");
  EXPECT_EQ((*p.Rows)[0][3], "inf");
  EXPECT_TRUE((*p.Rows)[2][1].is_null());
  EXPECT_EQ((*p.Rows)[3][3], "x");
  // Opened in binary mode so that the length compared below is the number of bytes on disk, with
  // no line-end translation.
  std::ifstream kept(svc->UploadPath(d.URI, "sales.2024.csv"), std::ios::binary);
  ASSERT_TRUE(kept) << svc->UploadPath(d.URI, "sales.2024.csv");
  std::string body((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(int64_t(body.size()), d.SizeBytes);
  ASSERT_EQ(lineage->edges.size(), 1u);
  // An upload has no data source id, so its upstream is of type "source" and is identified by the
  // bare filename.
  EXPECT_EQ(lineage->edges[0].up_type, "source");
  EXPECT_EQ(lineage->edges[0].up_id, "sales.2024.csv");
}

TEST_P(DatasetServiceTest, UploadKeepsItsCopyInsideTheDataFolder) {
  auto d = mustUpload("a\n1\n", "../../../etc/evil.csv");
  std::string path = svc->UploadPath(d.URI, "evil.csv");
  EXPECT_TRUE(std::filesystem::exists(path));
  // The path is built from the bare filename, evil.csv; had the ../ parts been kept, the copy
  // would land outside this prefix or the stored reference would differ.
  EXPECT_TRUE(path.starts_with(dir_.string()));
  EXPECT_EQ(ParseSourceRef(d.SourceRef).Filename, "evil.csv");
}

TEST_P(DatasetServiceTest, UploadRefusals) {
  // Column names are not normalised for uploads: "Name" is refused here, while Create lowers it. A
  // filename of "dir/" leaves nothing after the last separator and fails even with a name given.
  // Extensions are matched without regard to case. Parse errors count columns from 1: in 1,x"y the
  // stray quote is the fourth character.
  struct Case {
    std::string data, filename, name, detail;
  } cases[] = {
      {"a\n1\n", "", "", "数据集名称不能为空（且无法从文件名推导）"},
      {"", "a.csv", "", "上传文件内容为空"},
      {"a\n", "dir/", "n", "文件名 filename 不能为空"},
      {"x", "book.XLSX", "",
       "暂不支持 XLSX/XLS 电子表格：当前版本未内置表格读取组件，上传仅支持 CSV 与 JSON，请将文件另存为 CSV 后重新上传"},
      {"x", "data", "", "不支持的文件类型 （仅支持 .csv/.json；XLSX 已降级跳过）"},
      {"x", "data.txt", "", "不支持的文件类型 .txt（仅支持 .csv/.json；XLSX 已降级跳过）"},
      {"Name\n1\n", "a.csv", "", "列名 \"Name\" 非法：须匹配 ^[a-z][a-z0-9_]*$（小写字母/数字/下划线）"},
      {"a,a\n1,2\n", "a.csv", "", "CSV 表头列名重复: \"a\""},
      {"\n\n", "a.csv", "", "CSV 缺少表头行"},
      {"a,b\n1,x\"y\n", "a.csv", "", "CSV 解析失败: parse error on line 2, column 4: bare \" in non-quoted field"},
      {"a\n\"x\"y\n", "a.csv", "", "CSV 解析失败: parse error on line 2, column 3: extraneous or missing \" in quoted-field"},
      {"[]", "a.json", "", "JSON 数据为空数组，无法推断 schema"},
      {"[{}]", "a.json", "", "JSON 对象无键，无法推断 schema"},
      {"[{\"Bad\":1}]", "a.json", "", "列名 \"Bad\" 非法：须匹配 ^[a-z][a-z0-9_]*$（小写字母/数字/下划线）"},
  };
  for (const auto& c : cases) {
    auto r = svc->Upload(ctx, c.name, c.data, c.filename, "u1");
    ASSERT_FALSE(r) << c.detail;
    EXPECT_EQ(detailOf(r.error()), c.detail);
  }
  // Kept out of the table because the parser's own text follows the fixed prefix, so only the
  // start is compared. An object without "rows" is not taken as a single row.
  auto bad = svc->Upload(ctx, "", "{\"x\":1}", "a.json", "u1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(detailOf(bad.error()).starts_with("JSON 解析失败：须为对象数组 [{...}] 或 {\"rows\": [...]}, "));
  EXPECT_EQ(Must(svc->List(ctx, "all", 0, 0)).size(), 0u);
  // The refusals come before anything is stored, so not even the data folder has been created.
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_P(DatasetServiceTest, UploadNamesAndExtensions) {
  // Cutting the extension would leave nothing, so the whole filename serves as the name.
  EXPECT_EQ(mustUpload("a\n", ".csv").Name, ".csv");
  EXPECT_EQ(mustUpload("a\n", "X.CSV").Name, "X");
  // A given name wins over the filename and is trimmed.
  EXPECT_EQ(mustUpload("a\n", "x.csv", " given ").Name, "given");
  // A header alone makes a valid dataset. With no values to judge by, the columns are text, and a
  // preview lists them while leaving Rows unset.
  auto header_only = mustUpload("a,b\n", "h.csv");
  EXPECT_EQ(header_only.RowCount, 0);
  for (const auto& c : ParseSchema(header_only)) EXPECT_EQ(c.Type, "text");
  auto p = Must(svc->Preview(ctx, header_only.ID, 5));
  EXPECT_EQ(p.Columns.size(), 2u);
  EXPECT_FALSE(p.Rows);
}

TEST_P(DatasetServiceTest, UploadsJSON) {
  // Columns are the union of the keys of all objects in name order, a, b, c, though the first
  // object starts with b. The null element counts as a row, which makes 3. The large integer is
  // 2^53 + 1, the first whole number a double can't hold.
  auto d = mustUpload(R"({"rows": [{"b": 1, "a": "x", "c": {"k": [1]}}, {"c": null, "b": 9007199254740993}, null]})",
                      "j.json");
  auto cols = ParseSchema(d);
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[0].Name + cols[1].Name + cols[2].Name, "abc");
  EXPECT_EQ(cols[0].Type, "text");
  EXPECT_EQ(cols[1].Type, "number");
  EXPECT_EQ(cols[2].Type, "json");
  EXPECT_EQ(d.RowCount, 3);
  auto p = Must(svc->Preview(ctx, d.ID, 10));
  ASSERT_TRUE(p.Rows);
  // A nested value is stored as compact JSON text, and the preview returns that text and not an
  // object.
  EXPECT_EQ((*p.Rows)[0][2], R"({"k":[1]})");
  EXPECT_TRUE((*p.Rows)[1][0].is_null());
  EXPECT_EQ((*p.Rows)[1][1], 9007199254740992.0);  // a 64-bit float
  // A bare array works like {"rows": [...]}. One bool and one string in the same column make it
  // text.
  auto bare = mustUpload(R"([{"a": true}, {"a": "t"}])", "k.json");
  EXPECT_EQ(ParseSchema(bare)[0].Type, "text");
}

TEST_P(DatasetServiceTest, ProfileFiguresAndTopValues) {
  std::string csv = "n,t,e\n";
  // Five rows in all: three of 1000000 with a, one of 123456 with b, and one with no values. Empty
  // cells count as null, so n has 1 null of 5, a rate of 0.2, and e has 5.
  for (int i = 0; i < 3; ++i) csv += "1000000,a,\n";
  csv += "123456,b,\n,,\n";
  auto d = mustUpload(csv, "p.csv");
  auto p = Must(svc->Profile(ctx, d.ID));
  EXPECT_EQ(p.RowCount, 5);
  EXPECT_EQ(p.TableName, RowTableName(d.URI));
  ASSERT_EQ(p.Columns.size(), 3u);
  const auto& n = p.Columns[0];
  EXPECT_EQ(n.NullCount, 1);
  EXPECT_DOUBLE_EQ(n.NullRate, 0.2);
  EXPECT_EQ(n.Distinct, 2);
  ASSERT_TRUE(n.Avg);
  // Nulls are left out of the divisor: 3123456 / 4 = 780864, not a fifth of the sum.
  EXPECT_DOUBLE_EQ(*n.Avg, (3 * 1000000.0 + 123456) / 4);
  ASSERT_EQ(n.Top5.size(), 2u);
  // Top values are text: a million is written in exponent form, while 123456 keeps its digits. The
  // most frequent value comes first.
  EXPECT_EQ(n.Top5[0].Value, "1e+06");
  EXPECT_EQ(n.Top5[0].Count, 3);
  EXPECT_EQ(n.Top5[1].Value, "123456");
  EXPECT_FALSE(p.Columns[1].Avg);  // text
  EXPECT_EQ(p.Columns[2].NullCount, 5);
  EXPECT_TRUE(p.Columns[2].Top5.empty());
  auto j = ToJson(p);
  // Unset optional figures are left out of the JSON, but top5 stays an array even when empty, so
  // readers can loop over it without a check.
  EXPECT_FALSE(j.contains("note"));
  EXPECT_FALSE(j["columns"][1].contains("avg"));
  EXPECT_TRUE(j["columns"][2]["top5"].is_array());

  // Removes the rows but keeps the dataset and its columns. A profile of zero rows must give a
  // null rate of 0 and not divide by the row count, and the record's own count drops to 0 with it.
  ASSERT_TRUE(svc->DeleteRows(ctx, d.ID));
  auto empty = Must(svc->Profile(ctx, d.ID));
  EXPECT_EQ(empty.RowCount, 0);
  EXPECT_EQ(empty.Columns[0].NullCount, 0);
  EXPECT_EQ(empty.Columns[0].NullRate, 0);
  EXPECT_FALSE(empty.Columns[0].Avg);
  EXPECT_TRUE(empty.Columns[0].Top5.empty());
  EXPECT_EQ(Must(svc->Get(ctx, d.ID)).RowCount, 0);
}

TEST_P(DatasetServiceTest, PreviewLimits) {
  std::string csv = "a\n";
  // 600 rows lie above both limits, so the default of 50 and the cap of 500 each really cut the
  // result.
  for (int i = 0; i < 600; ++i) csv += std::to_string(i) + "\n";
  auto d = mustUpload(csv, "l.csv");
  EXPECT_EQ(Must(svc->Preview(ctx, d.ID, 0)).Rows->size(), 50u);
  EXPECT_EQ(Must(svc->Preview(ctx, d.ID, 1000)).Rows->size(), 500u);
  EXPECT_EQ(Must(svc->Preview(ctx, d.ID, 3)).Rows->size(), 3u);
  EXPECT_EQ(Must(svc->CountRows(ctx, d.ID)), 600);
}

TEST_P(DatasetServiceTest, VersionsArchiveAndUpdate) {
  auto d = mustUpload("a\n1\n", "v.csv");
  // Numbers start at 1 and rise by one per publish. The changelog is trimmed, and an empty author
  // is recorded as system.
  EXPECT_EQ(Must(svc->PublishVersion(ctx, d.ID, " first ", "u1")), 1);
  EXPECT_EQ(Must(svc->PublishVersion(ctx, d.ID, "", "")), 2);
  EXPECT_EQ(Must(svc->Get(ctx, d.ID)).CurrentVersion, 2);
  auto vs = Must(svc->ListVersions(ctx, d.ID));
  ASSERT_EQ(vs.size(), 2u);
  // The newest version is listed first, so vs[1] is version 1.
  EXPECT_EQ(vs[0].Version, 2);
  EXPECT_EQ(vs[0].CreatedBy, "system");
  EXPECT_EQ(vs[1].Changelog, "first");
  // A version carries its own schema and row count, equal here to those of the dataset when it was
  // published.
  EXPECT_EQ(vs[1].SchemaJSON, d.SchemaJSON);
  EXPECT_EQ(vs[1].RowCount, 1);

  auto missing = svc->PublishVersion(ctx, "nope", "", "u1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(detailOf(missing.error()), "数据集不存在: nope");
  EXPECT_EQ(statusOf(missing.error()), 404);

  // A request with no field set is valid and leaves the name as it was, whereas a name that is set
  // but blank is refused further down.
  auto same = Must(svc->Update(ctx, d.ID, {}));
  EXPECT_EQ(same.Name, d.Name);
  auto renamed = Must(svc->Update(ctx, d.ID, {.Name = " r ", .Description = ""}));
  EXPECT_EQ(renamed.Name, "r");
  EXPECT_FALSE(svc->Update(ctx, d.ID, {.Name = "  "}));

  ASSERT_TRUE(svc->Delete(ctx, d.ID));
  // Deleting archives the dataset, and a repeat succeeds as well. The record can still be fetched
  // and listed under "all" or "archived", but an empty status filter leaves it out and new
  // versions are refused.
  ASSERT_TRUE(svc->Delete(ctx, d.ID));
  EXPECT_EQ(Must(svc->Get(ctx, d.ID)).Status, "archived");
  auto archived = svc->PublishVersion(ctx, d.ID, "", "u1");
  ASSERT_FALSE(archived);
  EXPECT_EQ(detailOf(archived.error()), "数据集已归档，不可发布版本: " + d.ID);
  EXPECT_EQ(Must(svc->List(ctx, "", 0, 0)).size(), 0u);
  EXPECT_EQ(Must(svc->List(ctx, "all", 0, 0)).size(), 1u);
  EXPECT_EQ(Must(svc->List(ctx, "archived", 0, 0)).size(), 1u);
  EXPECT_EQ(Must(svc->List(ctx, "all", 0, 0, "someone")).size(), 0u);
  EXPECT_FALSE(svc->Delete(ctx, "nope"));
}

TEST_P(DatasetServiceTest, ConcurrentPublishersGetDistinctNumbers) {
  auto d = mustUpload("a\n1\n", "c.csv");
  constexpr int kPublishers = 4;
  // Filled with an error in advance: a slot no thread has written would show "not run", which is
  // not the conflict message, and fail the check.
  std::vector<Result<int64_t>> got(kPublishers, Fail(NewError("not run")));
  {
    // The jthreads join when this inner scope ends, so the results are read only after the writers
    // are done. Each thread writes its own slot, which needs no lock.
    std::vector<std::jthread> ts;
    for (int i = 0; i < kPublishers; ++i)
      ts.emplace_back([&, i] { got[i] = svc->PublishVersion(ctx, d.ID, "", "u1"); });
  }
  std::set<int64_t> numbers;
  int conflicts = 0;
  for (auto& r : got) {
    // insert reports false for a number already in the set, which exposes two publishers that were
    // given the same version.
    if (r) EXPECT_TRUE(numbers.insert(*r).second) << *r;
    else {
      EXPECT_EQ(detailOf(r.error()), "版本发布冲突，请重试");
      ++conflicts;
    }
  }
  EXPECT_EQ(int(numbers.size()) + conflicts, kPublishers);
  auto vs = Must(svc->ListVersions(ctx, d.ID));
  EXPECT_EQ(vs.size(), numbers.size());
  // A conflict must not use up a number: with 3 successes and 1 conflict, the current version is
  // 3.
  EXPECT_EQ(Must(svc->Get(ctx, d.ID)).CurrentVersion, int64_t(numbers.size()));
}

// Row tables in the platform database.
int64_t rowTableCount(const ctx::Context& ctx, const db::Database& db) {
  // An underscore matches any character in LIKE, so it is escaped to count only names that really
  // begin with ds_. Outside SQLite the query looks at the current schema alone, which keeps tables
  // of other schemas out of the count.
  const char* sql = db.GetDialect() == db::Dialect::SQLite
                        ? "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'ds\\_%' ESCAPE '\\'"
                        : "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() "
                          "AND table_name LIKE 'ds\\_%' ESCAPE '\\'";
  auto row = Must(db.QueryRow(ctx, sql));
  return Must(db::ToInt(row[0]));
}

// A name longer than the record keeps is refused before anything is written,
// on every database (PostgreSQL would refuse the record after the rows).
TEST_P(DatasetServiceTest, OverlongNamesAreRefusedBeforeAnyWrite) {
  std::string at_limit, over;
  // Each é takes two bytes in UTF-8, so this name has 128 characters in 256 bytes. It must be
  // accepted, which shows that the limit counts characters; one more x makes 129.
  for (int i = 0; i < 128; ++i) at_limit += "\u00e9";
  over = at_limit + "x";
  const std::string want = "数据集名称超长（≤128 字符）";
  // Takes auto so that results of different calls fit, and returns nothing because ASSERT needs a
  // void function. A failed ASSERT leaves the lambda, not the test.
  auto refused = [&](auto r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(statusOf(r.error()), 400);
    EXPECT_EQ(detailOf(r.error()), want);
  };
  refused(svc->Upload(ctx, over, "a\n1\n", "a.csv", "u1"));
  // A name derived from the filename meets the same limit as one that was given.
  refused(svc->Upload(ctx, "", "a\n1\n", over + ".csv", "u1"));
  refused(svc->Create(ctx, {.Name = over, .SourceRef = {.DSID = "7", .Query = "SELECT amount FROM sales"}}));
  refused(svc->Create(ctx, {.Name = over, .SourceType = "pipeline_output", .SourceRef = {.PipelineID = "p"}}));
  EXPECT_EQ(rowTableCount(ctx, db), 0);
  EXPECT_EQ(Must(svc->List(ctx, "all", 0, 0)).size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_));

  auto d = mustUpload("a\n1\n", "a.csv", at_limit);
  EXPECT_EQ(d.Name, at_limit);
  // The limit holds for renaming too, and the old name stays in place.
  refused(svc->Update(ctx, d.ID, {.Name = over}));
  EXPECT_EQ(Must(svc->Get(ctx, d.ID)).Name, at_limit);
  EXPECT_EQ(rowTableCount(ctx, db), 1);
}

// An upload or copy the database refuses part-way (PostgreSQL takes no
// invalid UTF-8, in a cell or in the record) leaves neither rows nor a record.
TEST_P(DatasetServiceTest, ARefusedUploadOrCopyLeavesNothingBehind) {
  // The byte 0xFF never occurs in valid UTF-8. The first case puts it in a cell after a good row
  // and the second in the dataset's name, so the failure strikes at different stages; the third is
  // clean and must be stored.
  struct Case {
    std::string name, data;
  } cases[] = {{"cell", "a\nok\nbad\xff\n"}, {"bad\xff", "a\n1\n"}, {"fine", "a\n1\n"}};
  int64_t stored = 0;
  for (const auto& c : cases) {
    auto r = svc->Upload(ctx, c.name, c.data, "u.csv", "u1");
    if (r) ++stored;
    else if (GetParam() == db::Dialect::SQLite) ADD_FAILURE() << ErrorText(r.error());
  }
  // PostgreSQL stores just the clean upload, while SQLite takes all three.
  EXPECT_EQ(stored, GetParam() == db::Dialect::Postgres ? 1 : 3);
  // Stored uploads have a folder each, so a surplus here would be the folder of an upload that was
  // refused.
  size_t kept = 0;
  if (std::filesystem::exists(dir_))
    for (const auto& e : std::filesystem::directory_iterator(dir_)) kept += e.is_directory();
  EXPECT_EQ(int64_t(kept), stored);
  // The same for a copy of a query.
  auto copy = svc->Create(ctx, {.Name = "copy", .SourceRef = {.DSID = "7", .Query = "SELECT CAST(X'61FF' AS TEXT) AS a"}});
  EXPECT_EQ(bool(copy), GetParam() == db::Dialect::SQLite);
  if (copy) ++stored;
  // Row tables and records must agree: 4 of each on SQLite, 1 of each on PostgreSQL.
  EXPECT_EQ(rowTableCount(ctx, db), stored);
  EXPECT_EQ(int64_t(Must(svc->List(ctx, "all", 0, 0)).size()), stored);
}

// A small file of short rows or sparse objects under a wide header would
// make rows times columns cells in memory and in the row table: the cells
// of an upload have the budget its bytes have, checked before any row.
TEST_P(DatasetServiceTest, UploadCellsHaveABudget) {
  // 33.6 million cells from a few hundred KB, under the column bound.
  constexpr int kWidth = 1000, kRows = 33600;
  // 1000 columns times 33600 rows is 33600000 cells, just over the limit of 33554432; 33554 rows
  // would still fit.
  std::string header, json = "[";
  for (int i = 0; i < kWidth; ++i) header += (i ? ",c" : "c") + std::to_string(i);
  std::string csv = header + "\n";
  for (int r = 0; r < kRows; ++r) {
    csv += "1\n";
    // The keys cycle through c0 to c999, so the union reaches the full width although each object
    // has a single key.
    json += (r ? ",{\"c" : "{\"c") + std::to_string(r % kWidth) + "\":1}";
  }
  json += "]";
  for (auto [data, file] : {std::pair{csv, "short.csv"}, std::pair{json, "sparse.json"}}) {
    auto r = svc->Upload(ctx, "", data, file, "u1");
    ASSERT_FALSE(r) << file;
    EXPECT_EQ(statusOf(r.error()), 400) << file;
    EXPECT_EQ(detailOf(r.error()), "上传数据单元格数超过上限（行数 × 列数 ≤ 33554432）") << file;
  }
  EXPECT_EQ(rowTableCount(ctx, db), 0);
}

// Rows, columns and cells are bounded, CSV and JSON alike; an upload past
// a bound fails with it named and leaves no table.
TEST_P(DatasetServiceTest, UploadRowsColumnsAndCellsAreBounded) {
  std::string rows_csv = "a\n", rows_json = "[";
  // Running to r <= kMaxUploadRows gives one row more than allowed, the smallest input that must
  // fail. The column loop and the cell length overshoot by one in the same way.
  for (size_t r = 0; r <= kMaxUploadRows; ++r) {
    rows_csv += "1\n";
    rows_json += r ? ",{\"a\":1}" : "{\"a\":1}";
  }
  rows_json += "]";
  std::string wide_csv, wide_json = "[{";
  for (size_t i = 0; i <= kMaxUploadColumns; ++i) {
    wide_csv += (i ? ",c" : "c") + std::to_string(i);
    wide_json += (i ? ",\"c" : "\"c") + std::to_string(i) + "\":1";
  }
  wide_csv += "\n1\n";
  wide_json += "}]";
  const std::string cell(kMaxUploadCellBytes + 1, 'x');
  const std::string rows = "上传数据行数超过上限（≤ " + std::to_string(kMaxUploadRows) + " 行）";
  const std::string cols = "上传数据列数超过上限（≤ " + std::to_string(kMaxUploadColumns) + " 列）";
  const std::string cells = "上传数据单元格超过上限（≤ " + std::to_string(kMaxUploadCellBytes) + " 字节）";
  const struct {
    std::string data, file, detail;
  } cases[] = {
      {rows_csv, "rows.csv", rows},
      {rows_json, "rows.json", rows},
      {wide_csv, "wide.csv", cols},
      {wide_json, "wide.json", cols},
      {"a,b\n1,\"" + cell + "\"\n", "cell.csv", cells},
      {"[{\"a\": \"" + cell + "\"}]", "cell.json", cells},
  };
  for (const auto& c : cases) {
    auto r = svc->Upload(ctx, "", c.data, c.file, "u1");
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(statusOf(r.error()), 400) << c.file;
    EXPECT_EQ(detailOf(r.error()), c.detail) << c.file;
  }
  EXPECT_EQ(rowTableCount(ctx, db), 0);

  // At the bounds, and with cells past the header's width (dropped), the
  // upload is whole.
  std::string at_csv = "a,b\n\"" + std::string(kMaxUploadCellBytes, 'y') + "\",2," + std::string(100000, ',') + "\n";
  // The row above has a cell of exactly the allowed size and a long tail of empty cells beyond
  // column b. These 2500 rows bring the total to 2501; counting the tail as real columns would
  // break the column bound.
  for (int r = 0; r < 2500; ++r) at_csv += std::to_string(r) + ",x\n";
  auto d = mustUpload(at_csv, "at.csv");
  EXPECT_EQ(d.RowCount, 2501);
}

// A dataset of many columns is profiled whole: the databases bound the
// expressions of one statement well below their column limits.
TEST_P(DatasetServiceTest, ProfilesAWideDataset) {
  constexpr int kWidth = 1000;
  std::string header, row;
  for (int i = 0; i < kWidth; ++i) {
    header += (i ? ",c" : "c") + std::to_string(i);
    row += (i ? "," : "") + std::to_string(i);
  }
  // The same row twice, so each column holds one distinct value and its average is its own index.
  auto d = mustUpload(header + "\n" + row + "\n" + row + "\n", "wide.csv");
  auto p = svc->Profile(ctx, d.ID);
  ASSERT_TRUE(p) << ErrorText(p.error());
  ASSERT_EQ(p->Columns.size(), size_t{kWidth});
  EXPECT_EQ(p->RowCount, 2);
  // The last column is where a profile that was cut short or shifted would show: c999 holds 999 in
  // both rows, giving 1 distinct value and an average of 999.
  const auto& last = p->Columns.back();
  EXPECT_EQ(last.Name, "c" + std::to_string(kWidth - 1));
  EXPECT_EQ(last.NullCount, 0);
  EXPECT_EQ(last.Distinct, 1);
  ASSERT_TRUE(last.Avg);
  EXPECT_DOUBLE_EQ(*last.Avg, kWidth - 1);
}

// The data platform's own database: SQLite or PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Dialects, DatasetServiceTest, ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres),
                         vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::caldrin::dataset
