/*
 * Runs write actions end to end and checks what they leave behind: source rows, stored runs, edit
 * records, change events and audit details. The fixture keeps two databases apart, a source of the
 * dialect under test that holds the orders and a temporary SQLite platform database that holds
 * definitions and runs. A test adds its actions first, then swaps any port it needs, then calls
 * Run, which copies the current ports into a new Executor. The last tests need no action fixture:
 * some use in-memory ports, some only read request JSON, and one watches kept definitions through
 * two connections to one database.
 */
#include "products/caldrin/writepath/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/connector/connector_testing.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/semantic/overlay.h"
#include "products/caldrin/writepath/writeback.h"
#include "testing/at_once.h"
#include "testing/testdb.h"

namespace vantri::caldrin::writepath {
namespace {

// Grants whatever permission is asked to every user but one fixed name. Tests get the "forbidden"
// answer by running as that user, not by changing a port.
class AllowAll final : public Authorizer {
 public:
  Result<bool> AuthorizeUser(const ctx::Context&, const std::string& user, const std::string&,
                             const std::string&) override {
    return user != "mallory";
  }
};

// Keeps the part of an audit call that the tests look at. The event type, reference type and step
// type are dropped by the logger below.
struct AuditEvent {
  std::string user, ref, result;
  Json details;
};
class RecordingLogger final : public EventLogger {
 public:
  Status LogEventRef(const ctx::Context&, const std::string& user, const std::string&, const std::string&,
                     const std::string& ref, const std::string&, const Json& details, const std::string& result) override {
    // One logger serves all executors a test builds, and the sixteen-thread test logs through it
    // at the same time, so the append needs the lock. Tests read events without it, after their
    // runs have returned.
    std::lock_guard l(mu);
    // The values must follow the member order of AuditEvent. The first three are all strings, so a
    // swapped pair would still compile and would put the result where the user belongs.
    events.push_back({user, ref, result, details});
    return {};
  }
  std::mutex mu;
  std::vector<AuditEvent> events;
};

// Applies the level to the status property only; other names get 3, the highest level. Setting
// level to 1 therefore makes a refusal depend on status alone, and amount can still be written in
// the same test.
class FixedLevel final : public PropertyPermissionChecker {
 public:
  Result<int> PropertyPermissionLevel(const ctx::Context&, const std::string&, const std::string&,
                                      const std::string& prop, bool) override {
    return prop == "status" ? level : 3;
  }
  int level = 3;
};

// Gives three distinct answers: the code of a coded error, "plain" for an error without a code,
// and an empty string for no error. Comparing with "" thus asserts success, and an uncoded error
// cannot pass for it.
std::string Code(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Code : (e ? "plain" : "");
}

// A platform database with the ontology tables and a source database of
// the dialect under test holding the orders table.
class ExecutorDBTest : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override {
    auto src = vantri::testing::OpenTestDB(GetParam());
    if (!src) {
      // An unreachable server skips the test on a developer's machine only. In CI the same
      // condition falls through to FAIL, so a dialect cannot drop out of the run unnoticed.
      if (Is(src.error(), vantri::testing::ErrServerUnavailable()) && !vantri::testing::InCI())
        GTEST_SKIP() << src.error()->Error();
      FAIL() << src.error()->Error();
    }
    source_.emplace(std::move(*src));
    // The platform side is SQLite whatever the parameter says. The parameter varies only the
    // source database, so a failure under one dialect points at the write path and not at the
    // ontology tables.
    auto plat = vantri::testing::TempSQLite();
    ASSERT_TRUE(plat);
    platform_.emplace(std::move(*plat));
    ASSERT_TRUE(ontology::AutoMigrate(ctx, platform_->db()));
    repo = ontology::NewOntologyRepository(platform_->db());
    store = std::make_shared<OntologyStore>(repo);

    const auto& s = source_->db();
    // A MySQL TIMESTAMP is converted by the session time zone, while DATETIME keeps the value as
    // written. The lock tests compare this column with fixed texts, so it must come back
    // unchanged.
    std::string ts = GetParam() == db::Dialect::MySQL ? "DATETIME" : "TIMESTAMP";
    ASSERT_TRUE(s.Exec(ctx, "CREATE TABLE orders (id INTEGER PRIMARY KEY, status VARCHAR(32), amount INTEGER, "
                            "api_token VARCHAR(64), updated_at " + ts + ")"));
    ASSERT_TRUE(s.Exec(ctx, "CREATE TABLE rel (employee_id INTEGER, project_id INTEGER)"));
    // Many tests count on this one row: status open, amount 10, no token, and a lock time of
    // 2024-05-01 02:00:00. Changing a value here changes the expected results far below.
    ASSERT_TRUE(s.Exec(ctx, "INSERT INTO orders (id, status, amount, updated_at) VALUES (1, 'open', 10, '2024-05-01 02:00:00')"));

    // The data source number 5 must agree with the action configs and with the connector function
    // at the end of SetUp, which refuses other numbers.
    ontology::OntologyObjectType t{.Name = "order", .DisplayName = "Order", .DataSourceID = 5, .BaseTable = "orders",
                                   .PkColumn = "id"};
    ASSERT_TRUE(db::Insert(ctx, platform_->db(), t));
    type_id = t.ID;
    // The table also has updated_at, which is left undeclared here. The test of statements outside
    // their object type depends on that gap, so declaring the column would take away what it
    // checks.
    for (const char* p : {"id", "status", "amount", "api_token"}) {
      ontology::OntologyProperty prop{.ObjectTypeID = type_id, .Name = p, .DataType = "text"};
      ASSERT_TRUE(db::Insert(ctx, platform_->db(), prop));
    }
    // The join dataset names the same table and key columns that the link actions give as
    // relation_table, from_key and to_key. Both ends are the order type, since the fixture has no
    // second one.
    ontology::OntologyLink assignments{
        .Name = "assignments", .SourceObjectTypeID = type_id, .TargetObjectTypeID = type_id, .Cardinality = "N:N",
        .JoinDataset = R"({"join_table":"rel","source_key":"employee_id","target_key":"project_id"})"};
    ASSERT_TRUE(db::Insert(ctx, platform_->db(), assignments));
    logger = std::make_shared<RecordingLogger>();
    perms = std::make_shared<FixedLevel>();
    // The connector function captures these copies by value and not the fixture, because it is
    // copied into executors and into the wrappers and scope checkers that tests build on it.
    std::string url = source_->url();
    db::Dialect d = GetParam();
    // One store fills five ports, so runs, edits and events land in the platform database and can
    // be read back through repo. RecordScope and Lineage stay null; tests about record scope set
    // the first one themselves.
    ports.Ontology = store;
    ports.Runs = store;
    ports.Authz = std::make_shared<AllowAll>();
    ports.Logger = logger;
    ports.PropertyPerm = perms;
    ports.Edits = store;
    ports.Events = store;
    ports.Completion = store;
    ports.ConnectorFor = [url, d](const ctx::Context&, uint64_t ds) -> Result<connector::ConnectorPtr> {
      if (ds != 5) return Fail(NewError("no such data source"));
      return connector::CreateConnector(connector::SourceForTestURL(url, d));
    };
  }

  // Must return void, because ASSERT_TRUE cannot be used in a function that returns a value. An
  // action without a schema or rules stores empty strings for them.
  void AddAction(const std::string& name, const std::string& edit_type, const std::string& config,
                 const std::string& schema = "", const std::string& rules = "") {
    OntologyAction a{.Name = name, .ObjectTypeID = type_id, .ParamSchema = schema, .ValidationRules = rules,
                     .EditType = edit_type, .WriteBackConfig = config};
    ASSERT_TRUE(db::Insert(ctx, platform_->db(), a));
  }

  // Within one test, independent requests need different keys: a key seen before is answered as a
  // replay or a mismatch and does not reach the write. An empty mode means the request named none,
  // which the request hash tells apart from "RUN".
  Outcome Run(const std::string& action, Json params, const std::string& key, const std::string& user = "u1",
              const std::string& mode = "") {
    Executor ex(ports);
    ExecuteRequest r{.ActionName = action, .ObjectTypeID = type_id, .Params = std::move(params),
                     .IdempotencyKey = key, .Mode = mode, .UserID = user};
    return ex.Execute(ctx, std::move(r));
  }

  // One column of one order as text ("" when absent).
  std::string Col(int id, const std::string& col) {
    // Reads the source directly, past the executor. The column name is joined into the text
    // because a placeholder can stand only for a value; the id is bound.
    auto row = source_->db().Query(ctx, "SELECT " + col + " FROM orders WHERE id = ?", {id});
    EXPECT_TRUE(row);
    if (!row || row->empty()) return "";
    return std::string((*row)[0].Text(0));
  }
  // For a query that gives one integer in one row. A failed query gives -1, which no COUNT can
  // equal, so the caller's comparison fails as well.
  int64_t Count(const std::string& sql) {
    auto r = source_->db().QueryRow(ctx, sql);
    EXPECT_TRUE(r) << sql;
    return r ? *db::ToInt((*r)[0]) : -1;
  }
  // Ordering by id gives the order in which the edits were stored, and tests index into the list
  // on that basis. A failed query is recorded as a failure and gives an empty list.
  std::vector<OntologyEdit> Edits(const std::string& op) {
    auto e = db::Find<OntologyEdit>(ctx, platform_->db(), "operation_id = ?", {op}, {.order_by = "id"});
    EXPECT_TRUE(e);
    return e ? *e : std::vector<OntologyEdit>{};
  }

  ctx::Context ctx = ctx::Background();
  std::shared_ptr<ontology::OntologyRepository> repo;
  std::shared_ptr<OntologyStore> store;
  std::shared_ptr<RecordingLogger> logger;
  std::shared_ptr<FixedLevel> perms;
  Ports ports;
  uint64_t type_id = 0;

  // Optional because SetUp can end, by a skip or a failure, before either database is open.
  std::optional<vantri::testing::TestDB> source_, platform_;
};

// Works with or without amount in the request. With id 1 and status "closed" alone, the tests
// expect the SET list to shrink to status, where binding a null would wipe the amount.
constexpr const char* kModify =
    R"({"data_source_id":5,"sql_template":"UPDATE orders SET status = :status, amount = :amount WHERE id = :id"})";

// The steps build on each other: the create makes order 2, the modify changes order 1, and the
// delete at the end removes the order 2 made at the start.
TEST_P(ExecutorDBTest, WritesEachEditType) {
  // The config gives only the data source. The row still has to land in orders with id as its key,
  // and only the object type names those two.
  AddAction("create_order", "create", R"({"data_source_id":5})");
  AddAction("set_status", "modify", kModify);
  AddAction("drop_order", "delete", R"({"data_source_id":5})");
  AddAction("assign", "link", R"({"data_source_id":5,"relation_table":"rel","from_key":"employee_id","to_key":"project_id"})",
            R"({"properties":{"employee_id":{"type":"integer"},"project_id":{"type":"integer"}}})");

  auto c = Run("create_order", {{"id", 2}, {"status", "new"}, {"amount", 5}}, "c1");
  ASSERT_FALSE(c.Err) << ErrorText(c.Err);
  EXPECT_EQ(c.Response->RowsAffected, 1);
  EXPECT_EQ(Col(2, "status"), "new");
  auto ce = Edits(c.Response->OperationID);
  ASSERT_EQ(ce.size(), 3u);  // amount, id, status of the read-back row
  // The edits come in name order, amount, id, status, so index 2 is status. The columns the
  // request did not set, api_token and updated_at, give no edit.
  EXPECT_EQ(ce[2].PropertyAPIName, "status");
  EXPECT_EQ(ce[2].ObjectID, "2");
  // Edit values are stored as JSON text, so a string carries its own quotes: new is stored as
  // "new", quotes included.
  EXPECT_EQ(ce[2].NewValue, "\"new\"");
  EXPECT_EQ(ce[2].Mode, "pre");

  // Gives row 1 a secret before the modify reads it. Without it the search for tok-1 below would
  // pass even if states were stored unmasked.
  ASSERT_TRUE(source_->db().Exec(ctx, "UPDATE orders SET api_token = 'tok-1' WHERE id = 1"));
  auto m = Run("set_status", {{"id", 1}, {"status", "closed"}}, "m1");
  ASSERT_FALSE(m.Err) << ErrorText(m.Err);
  EXPECT_EQ(Col(1, "status"), "closed");
  EXPECT_EQ(Col(1, "amount"), "10");  // the missing optional assignment was dropped
  auto me = Edits(m.Response->OperationID);
  ASSERT_EQ(me.size(), 1u);  // status only: the key is not written
  EXPECT_EQ(me[0].PropertyAPIName, "status");
  EXPECT_EQ(me[0].OldValue, "\"open\"");
  auto events = repo->ListObjectChangeEvents(ctx, 0, 100);
  ASSERT_TRUE(events);
  // One event for the create and one for the modify, oldest first, so index 1 is the modify. The
  // count holds only here, before the link and the delete have run.
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1].ObjectID, "1");
  EXPECT_NE((*events)[1].PriorStateJSON.find("\"open\""), std::string::npos);
  EXPECT_NE((*events)[1].NewStateJSON.find("\"closed\""), std::string::npos);
  for (const auto& text : {(*events)[1].PriorStateJSON, (*events)[1].NewStateJSON, me[0].PriorState})
    EXPECT_EQ(text.find("tok-1"), std::string::npos) << text;  // a secret column never leaves in the clear

  auto l = Run("assign", {{"employee_id", 7}, {"project_id", 3}}, "l1");
  ASSERT_FALSE(l.Err) << ErrorText(l.Err);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM rel WHERE employee_id = 7 AND project_id = 3"), 1);

  auto d = Run("drop_order", {{"id", 2}}, "d1");
  ASSERT_FALSE(d.Err) << ErrorText(d.Err);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM orders WHERE id = 2"), 0);
  events = repo->ListObjectChangeEvents(ctx, 0, 100);
  // A deleted object has no new state, which is stored as the JSON text null and not as an empty
  // string.
  EXPECT_EQ(events->back().NewStateJSON, "null");

  int successes = 0;
  for (const auto& e : logger->events) successes += e.result == "success";
  // One success event for each of the four edit types. The loop adds the comparison result as 0 or
  // 1.
  EXPECT_EQ(successes, 4);
}

TEST_P(ExecutorDBTest, ReplaysOnlyTheSameRequest) {
  AddAction("set_status", "modify", kModify);
  auto first = Run("set_status", {{"id", 1}, {"status", "a"}}, "k1");
  ASSERT_FALSE(first.Err) << ErrorText(first.Err);
  // An operation id is "run_" followed by the run's id. Cutting four characters turns run_12 into
  // 12, the form that ReplayedFromRunID takes.
  std::string run_id = first.Response->OperationID.substr(4);

  // The same parameters in another order. The hash is written with sorted keys, so this must count
  // as the same request.
  auto again = Run("set_status", {{"status", "a"}, {"id", 1}}, "k1");
  ASSERT_TRUE(again.Response);
  EXPECT_EQ(Code(again.Err), "ACTION_IDEMPOTENT_REPLAY");
  EXPECT_EQ(again.Response->Status, "replayed");
  EXPECT_EQ(again.Response->ReplayedFromRunID, run_id);
  EXPECT_EQ(again.Response->OperationID, "run_" + run_id);
  EXPECT_EQ(again.Response->ChangedRecords, 1);
  EXPECT_EQ((*again.Response->ResultJSON)["rows_affected"], 1);

  // Each case changes one thing: a parameter, the user, or the mode. The hash covers action, mode
  // and parameters but not the user, so the second case rests on a comparison of its own. The
  // third shows that an omitted mode and "RUN" are different requests under one key.
  struct Case {
    Json params;
    std::string user, mode;
  } others[] = {{{{"id", 1}, {"status", "b"}}, "u1", ""}, {{{"id", 1}, {"status", "a"}}, "u2", ""},
                {{{"id", 1}, {"status", "a"}}, "u1", "RUN"}};
  for (const auto& o : others) {
    auto r = Run("set_status", o.params, "k1", o.user, o.mode);
    EXPECT_FALSE(r.Response);
    EXPECT_EQ(Code(r.Err), "IDEMPOTENCY_KEY_MISMATCH") << o.params.dump() << o.user << o.mode;
  }
  // None of the refused requests may have written: a "b" here would mean that the mismatch was
  // found only after the write.
  EXPECT_EQ(Col(1, "status"), "a");

  auto nokey = Run("set_status", {{"id", 1}, {"status", "c"}}, "");
  EXPECT_EQ(ErrorText(nokey.Err), "INVALID_REQUEST: idempotency_key is required");
  EXPECT_EQ(Col(1, "status"), "a");
}

TEST_P(ExecutorDBTest, OptimisticLock) {
  AddAction("locked", "modify",
            R"({"data_source_id":5,"sql_template":"UPDATE orders SET status = :status WHERE id = :id","optimistic_lock":true})");
  // The row holds a time in 2024 and the caller expects one in 2023, so the lock condition matches
  // no row. The answer then carries both the error and the current row.
  auto stale = Run("locked", {{"id", 1}, {"status", "x"}, {"expected_updated_at", "2023-01-01 00:00:00"}}, "s1");
  ASSERT_TRUE(stale.Response);
  EXPECT_EQ(Code(stale.Err), "ACTION_CONFLICT");
  EXPECT_EQ(stale.Response->Status, "conflict");
  ASSERT_TRUE(stale.Response->LatestState);
  EXPECT_EQ((*stale.Response->LatestState)["status"], "open");
  EXPECT_EQ(Col(1, "status"), "open");
  // The run was registered before the write, so the conflict has to close it as failed. The
  // VALIDATE request below meets the same conflict but must leave no run under its key.
  auto run = store->GetActionRunByIdempotencyKey(ctx, "s1");
  EXPECT_EQ((*run)->Status, "failed");
  EXPECT_EQ((*run)->ErrorCode, "ACTION_CONFLICT");

  auto pre = Run("locked", {{"id", 1}, {"status", "x"}, {"expected_updated_at", "2023-01-01 00:00:00"}}, "s2", "u1",
                 "VALIDATE");
  EXPECT_EQ(Code(pre.Err), "ACTION_CONFLICT");
  EXPECT_FALSE(store->GetActionRunByIdempotencyKey(ctx, "s2").value());

  // The same instant in another text form (SQLite compares the texts and
  // needs the retry; MariaDB refuses a "T" and "Z" in a datetime literal).
  std::string other = GetParam() == db::Dialect::MySQL ? "2024-05-01 02:00:00.000" : "2024-05-01T02:00:00Z";
  auto same = Run("locked", {{"id", 1}, {"status", "y"}, {"expected_updated_at", other}}, "s3");
  ASSERT_FALSE(same.Err) << ErrorText(same.Err);
  EXPECT_EQ(same.Response->RowsAffected, 1);
  EXPECT_EQ(Col(1, "status"), "y");
  // The retry writes the same statement: an optional SET parameter left out stays out.
  AddAction("locked_opt", "modify",
            R"({"data_source_id":5,"sql_template":"UPDATE orders SET status = :status, amount = :amount WHERE id = :id","optimistic_lock":true})");
  // The statement before this one set only status, so updated_at still has its first value and the
  // same lock text matches again. Amount is left out to see whether the retry also drops it.
  auto opt = Run("locked_opt", {{"id", 1}, {"status", "y2"}, {"expected_updated_at", other}}, "s3o");
  ASSERT_FALSE(opt.Err) << ErrorText(opt.Err);
  EXPECT_EQ(Col(1, "status"), "y2");
  EXPECT_EQ(Col(1, "amount"), "10");

  // In "post" mode a conflict still leaves the edits, against the current row.
  AddAction("locked_post", "modify",
            R"({"data_source_id":5,"mode":"post","sql_template":"UPDATE orders SET status = :status WHERE id = :id","optimistic_lock":true})");
  auto post = Run("locked_post", {{"id", 1}, {"status", "z"}, {"expected_updated_at", "2020-01-01 00:00:00"}}, "s4");
  EXPECT_EQ(Code(post.Err), "ACTION_CONFLICT");
  auto edits = Edits(post.Response->OperationID);
  ASSERT_EQ(edits.size(), 1u);  // status; the lock parameter is a control parameter
  // The old value y2 was written by request s3o above. An edit is stored against it although the
  // source row stays as it was, which the next line checks.
  EXPECT_EQ(edits[0].OldValue, "\"y2\"");
  EXPECT_EQ(Col(1, "status"), "y2");
}

TEST_P(ExecutorDBTest, Modes) {
  AddAction("set_status", "modify", kModify);
  // Validation stores no run, so the key mk stays free. That is why the VALIDATE_AND_EXECUTE
  // request below can use it and still write.
  auto v = Run("set_status", {{"id", 1}, {"status", "v"}}, "mk", "u1", "VALIDATE");
  ASSERT_FALSE(v.Err) << ErrorText(v.Err);
  EXPECT_EQ(v.Response->Mode, "VALIDATE");
  EXPECT_FALSE(store->GetActionRunByIdempotencyKey(ctx, "mk").value());
  EXPECT_EQ(Col(1, "status"), "open");

  auto ve = Run("set_status", {{"id", 1}, {"status", "v"}}, "mk", "u1", "VALIDATE_AND_EXECUTE");
  ASSERT_FALSE(ve.Err) << ErrorText(ve.Err);
  EXPECT_EQ(ve.Response->Mode, "VALIDATE_AND_EXECUTE");
  EXPECT_EQ(Col(1, "status"), "v");
  auto again = Run("set_status", {{"id", 1}, {"status", "v"}}, "mk", "u1", "VALIDATE_AND_EXECUTE");
  ASSERT_TRUE(again.Response);
  EXPECT_EQ(again.Response->Status, "replayed");  // answered by the validation phase
  EXPECT_EQ(Code(again.Err), "ACTION_IDEMPOTENT_REPLAY");

  // ASYNC is carried out before the call returns: status is already w below, and the note in the
  // result says so. A caller has nothing to wait for.
  auto a = Run("set_status", {{"id", 1}, {"status", "w"}}, "ak", "u1", "ASYNC");
  ASSERT_FALSE(a.Err) << ErrorText(a.Err);
  EXPECT_EQ(a.Response->Mode, "ASYNC");
  EXPECT_EQ((*a.Response->ResultJSON)["note"], AsyncNote);
  EXPECT_EQ(Col(1, "status"), "w");
}

// The statement adds to the amount, so a second execution would show: one run gives 10 + 1 = 11,
// two give 12. Setting a fixed value would hide the repeat.
TEST_P(ExecutorDBTest, SixteenConcurrentRunsOfOneKeyExecuteOnce) {
  AddAction("bump", "modify", R"({"data_source_id":5,"sql_template":"UPDATE orders SET amount = amount + :inc WHERE id = :id"})");
  std::vector<Outcome> out(16);
  // The vector has its full size beforehand and each thread writes only its own slot, so the
  // outcomes need no lock.
  vantri::testing::AtOnce(16, [&](int i) { out[static_cast<size_t>(i)] = Run("bump", {{"id", 1}, {"inc", 1}}, "same"); });
  // The others are replays of the finished run, or told that it is still
  // under way; none is answered as done without a result.
  int success = 0, replayed = 0, in_progress = 0;
  for (const auto& o : out) {
    if (!o.Response) {
      // An error with any other code is counted nowhere. The sum below then stays under 15 and the
      // test fails, so unexpected errors cannot hide among the replays.
      in_progress += Code(o.Err) == "ACTION_IN_PROGRESS";
      continue;
    }
    success += o.Response->Status == "success";
    replayed += o.Response->Status == "replayed" && o.Response->ResultJSON && !o.Response->ResultJSON->is_null();
  }
  EXPECT_EQ(success, 1);
  EXPECT_EQ(replayed + in_progress, 15);
  EXPECT_EQ(Col(1, "amount"), "11");
}

TEST_P(ExecutorDBTest, PostModeKeepsTheEditsOfARefusedWrite) {
  // A declared property whose column the table lacks: the source refuses the write.
  ontology::OntologyProperty ghost{.ObjectTypeID = type_id, .Name = "ghost", .DataType = "text"};
  // The property must be declared. An undeclared column is refused as WRITE_CONFIG_ERROR before
  // the write, and this test needs the database itself to refuse.
  ASSERT_TRUE(db::Insert(ctx, platform_->db(), ghost));
  AddAction("post", "modify",
            R"({"data_source_id":5,"mode":" POST ","sql_template":"UPDATE orders SET status = :status, api_token = :api_token, ghost = :ghost WHERE id = :id"})");
  // The config writes its mode as " POST ", with spaces and capitals, and must still be read as
  // post. The ASYNC request mode puts the note and the write-back error into one result, to show
  // that neither replaces the other.
  auto r = Run("post", {{"id", 1}, {"status", "z"}, {"api_token", "s3cret"}, {"ghost", 1}}, "p1", "u1", "ASYNC");
  ASSERT_FALSE(r.Err) << ErrorText(r.Err);
  // In post mode the run counts as a success although the source refused the write. The zero row
  // count and write_back_error are what tell a caller about it.
  EXPECT_EQ(r.Response->Status, "success");
  EXPECT_EQ(r.Response->RowsAffected, 0);
  const Json& res = *r.Response->ResultJSON;
  EXPECT_TRUE(res.contains("write_back_error"));
  EXPECT_EQ(res["note"], AsyncNote);
  auto edits = Edits(r.Response->OperationID);
  ASSERT_EQ(edits.size(), 3u);  // api_token, ghost and status against the key row
  // The edits come in name order: api_token, ghost, status. The indexes below follow from that.
  EXPECT_EQ(edits[0].PropertyAPIName, "api_token");
  EXPECT_EQ(edits[0].NewValue, "\"***\"");  // a secret is never stored in the clear
  EXPECT_EQ(edits[2].NewValue, "\"z\"");
  EXPECT_EQ(edits[2].Mode, "post");
  ASSERT_FALSE(logger->events.empty());
  EXPECT_TRUE(logger->events.back().details.contains("write_back_error"));
  EXPECT_EQ(logger->events.back().details["params"]["api_token"], "***");
  // No source row changed, so no change event may be published, although the edits were stored.
  EXPECT_TRUE(repo->ListObjectChangeEvents(ctx, 0, 10)->empty());
}

// A parameter the statement does not write leaves no pending edit, so a
// caller cannot lay a value of its choosing over query results.
TEST_P(ExecutorDBTest, EditsOnlyForWhatTheStatementWrites) {
  AddAction("set_status", "modify",
            R"({"data_source_id":5,"sql_template":"UPDATE orders SET status = :status WHERE id = :id"})");
  AddAction("void", "modify", R"({"data_source_id":5,"sql_template":"UPDATE orders SET status = 'void' WHERE id = :id"})");
  AddAction("drop_draft", "delete",
            R"({"data_source_id":5,"sql_template":"DELETE FROM orders WHERE id = :id AND status = 'draft'"})");
  AddAction("assign_any", "link",
            R"({"data_source_id":5,"relation_table":"rel","from_key":"employee_id","to_key":"project_id"})");
  // Each case also sends amount 0, which none of the statements writes. If a request parameter
  // were enough to store an edit, amount would appear in the edited list of all four.
  struct Case {
    std::string action;
    Json params;
    std::vector<std::string> edited;
  } cases[] = {
      {"set_status", {{"id", 1}, {"status", "closed"}, {"amount", 0}}, {"status"}},
      {"void", {{"id", 1}, {"status", "open"}, {"amount", 0}}, {}},  // status is written, but not this value
      {"drop_draft", {{"id", 1}, {"amount", 0}}, {}},                // deletes nothing, writes no property
      {"assign_any", {{"employee_id", 1}, {"project_id", 3}, {"amount", 0}}, {}},  // writes the relation table only
  };
  // The cases share order 1 and run in turn. Its status goes from open to closed to void, so
  // drop_draft finds no draft and deletes nothing.
  for (const auto& c : cases) {
    auto r = Run(c.action, c.params, "forge-" + c.action);
    ASSERT_FALSE(r.Err) << c.action << ": " << ErrorText(r.Err);
    std::vector<std::string> edited;
    for (const auto& e : Edits(r.Response->OperationID)) edited.push_back(e.PropertyAPIName);
    EXPECT_EQ(edited, c.edited) << c.action;
  }
  EXPECT_EQ(Col(1, "amount"), "10");
  // What the overlay lays over order 1: the status written, no forged amount.
  semantic::RepositoryEditReader reader(repo);
  auto overlay = semantic::LoadEditValues(ctx, &reader, type_id, {"1"}, {});
  ASSERT_TRUE(overlay) << ErrorText(overlay.error());
  ASSERT_TRUE(overlay->contains("1"));
  // The whole map is compared, so one extra property fails the test. Status reads "closed" from
  // the first case even though the source now holds void, because the second case stored no edit
  // of its own.
  EXPECT_EQ(overlay->at("1"), (std::map<std::string, Json, std::less<>>{{"status", "closed"}}));
}

// A user who may only read status cannot get a pending status edit through
// an action whose statement does not write status (the link and delete
// forms check no property at all).
TEST_P(ExecutorDBTest, NoPendingEditOfAPropertyTheCheckWouldRefuse) {
  AddAction("set_status", "modify",
            R"({"data_source_id":5,"sql_template":"UPDATE orders SET status = :status WHERE id = :id"})");
  AddAction("set_amount", "modify",
            R"({"data_source_id":5,"sql_template":"UPDATE orders SET amount = :amount WHERE id = :id"})");
  AddAction("assign_any", "link",
            R"({"data_source_id":5,"relation_table":"rel","from_key":"employee_id","to_key":"project_id"})");
  AddAction("drop_draft", "delete",
            R"({"data_source_id":5,"sql_template":"DELETE FROM orders WHERE id = :id AND status = 'draft'"})");
  // The executors reach the checker through a shared pointer, so the new level applies from the
  // next run. The refused set_status run proves that the check is active before the cases try to
  // get round it.
  perms->level = 1;
  auto refused = Run("set_status", {{"id", 1}, {"status", "hacked"}}, "ro-status");
  EXPECT_EQ(Code(refused.Err), "PROPERTY_EDIT_DENIED");
  // Each case puts status into the request of an action that does not write it. The run itself is
  // allowed and must succeed; only a stored edit of status would be wrong.
  struct Case {
    std::string action;
    Json params;
  } cases[] = {
      {"set_amount", {{"id", 1}, {"amount", 11}, {"status", "hacked"}}},
      {"assign_any", {{"employee_id", 1}, {"project_id", 3}, {"status", "hacked"}}},
      {"drop_draft", {{"id", 1}, {"status", "hacked"}}},
  };
  for (const auto& c : cases) {
    auto r = Run(c.action, c.params, "ro-" + c.action);
    ASSERT_FALSE(r.Err) << c.action << ": " << ErrorText(r.Err);
    for (const auto& e : Edits(r.Response->OperationID)) EXPECT_NE(e.PropertyAPIName, "status") << c.action;
  }
  semantic::RepositoryEditReader reader(repo);
  auto overlay = semantic::LoadEditValues(ctx, &reader, type_id, {"1"}, {"status"});
  ASSERT_TRUE(overlay) << ErrorText(overlay.error());
  EXPECT_FALSE(overlay->contains("1")) << "a read-only status was laid over order 1";
  EXPECT_EQ(Col(1, "status"), "open");
}

TEST_P(ExecutorDBTest, ChecksAnswerBeforeAnyWrite) {
  AddAction("checked", "modify", kModify,
            R"({"type":"object","required":["id"],"properties":{"status":{"type":"string","minLength":2},"id":{"type":"integer"}}})",
            R"([{"expr":"record.status == 'open'","message":"only open orders"},{"expr":"amount > 0"}])");
  // The first case already fails the schema, as "x" has one character and minLength is 2. The
  // second passes the schema and fails the rule amount > 0. The last one passes all checks but
  // only validates, so order 1 must still be open after the loop.
  struct Case {
    Json params;
    std::string user, mode, status, code;
  } cases[] = {
      {{{"id", 1}, {"status", "x"}}, "u1", "", "validation_failed", "VALIDATION_FAILED"},
      {{{"id", 1}, {"status", "ok"}, {"amount", -1}}, "u1", "", "validation_failed", "VALIDATION_FAILED"},
      {{{"id", 1}, {"status", "ok"}, {"amount", 3}}, "mallory", "", "forbidden", "FORBIDDEN"},
      // No rule (and so no read of the record) answers a caller without the permission.
      {{{"id", 1}, {"status", "ok"}, {"amount", -1}}, "mallory", "", "forbidden", "FORBIDDEN"},
      {{{"id", 1}, {"status", "ok"}, {"amount", 3}}, "u1", "VALIDATE", "success", ""},
  };
  for (const auto& c : cases) {
    // The key contains the user, the mode and the parameters, so no case can be answered as a
    // replay of another.
    auto r = Run("checked", c.params, "v-" + c.user + c.mode + c.params.dump(), c.user, c.mode);
    ASSERT_TRUE(r.Response) << ErrorText(r.Err);
    EXPECT_EQ(r.Response->Status, c.status) << c.params.dump();
    EXPECT_EQ(Code(r.Err), c.code) << c.params.dump();
  }
  EXPECT_EQ(Col(1, "status"), "open");

  perms->level = 1;
  auto denied = Run("checked", {{"id", 1}, {"status", "ok"}, {"amount", 3}}, "perm");
  EXPECT_EQ(Code(denied.Err), "PROPERTY_EDIT_DENIED");
  // The refusal has to name the level the user does hold, here read, and not just say no.
  EXPECT_NE(ErrorText(denied.Err).find("Read（只读）"), std::string::npos);

  // Modes are compared exactly, so lower-case run is unknown. The level is still 1 here, so this
  // answer also shows that the mode is judged before the property permission.
  auto lower = Run("checked", {{"id", 1}}, "mode", "u1", "run");
  EXPECT_EQ(ErrorText(lower.Err), "INVALID_REQUEST: unknown action mode \"run\"");
  EXPECT_EQ(Col(1, "status"), "open");
}

TEST_P(ExecutorDBTest, WorkflowNodesRunActionsThroughTheExecutor) {
  AddAction("set_status", "modify", kModify);
  ASSERT_TRUE(workflow::AutoMigrate(ctx, repo->DB()));
  auto svc = workflow::NewWorkflowService(repo->DB());
  // This executor copies the ports now. A port changed after this line would not reach the
  // workflow's actions.
  svc->SetActionRunner(std::make_shared<WorkflowActions>(std::make_shared<Executor>(ports)));
  workflow::CreateWorkflowRequest r{.Name = "close"};
  // A start node, one action and an end node. The action's status is the placeholder {{target}},
  // filled from the variables given to StartWorkflow, so the order must end up as done.
  r.Nodes = {{.ID = "s", .Type = "start"},
             {.ID = "act", .Type = "auto_task",
              .Config = {{"action", "set_status"}, {"object_type_id", type_id}, {"params", {{"id", 1}, {"status", "{{target}}"}}}}},
             {.ID = "e", .Type = "end"}};
  r.Edges = {{"s", "act", ""}, {"act", "e", ""}};
  auto id = svc->CreateWorkflow(ctx, r, "u1");
  ASSERT_TRUE(id) << ErrorText(id.error());
  ASSERT_TRUE(svc->PublishWorkflow(ctx, *id));
  auto run = svc->StartWorkflow(ctx, *id, {{"target", "done"}}, "u1");
  ASSERT_FALSE(run.Err) << ErrorText(run.Err);
  EXPECT_EQ(run.Instance->Status, "completed");
  EXPECT_EQ(Col(1, "status"), "done");
  // The run is found under a key made of the instance id and the node id, for example wf-7-act for
  // instance 7. A resumed instance builds the same key again and meets its own earlier run.
  auto stored = store->GetActionRunByIdempotencyKey(ctx, "wf-" + std::to_string(run.Instance->ID) + "-act");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->UserID, "u1");
}

// A null executor must give a coded 500 answer that the workflow can record, not a crash on the
// first action node.
TEST(WorkflowActionsTest, WithoutAnExecutorAnswersTheInternalError) {
  WorkflowActions runner(nullptr);
  auto r = runner.RunAction(ctx::Background(), {.ActionName = "set_status", .UserID = "u1"});
  ASSERT_FALSE(r);
  auto q = ierr::AsQuendel(r.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Code, "INTERNAL_SERVER_ERROR");
  EXPECT_EQ(q->Status, 500);
  EXPECT_EQ(q->Detail, "writepath executor 未注入");
}

// Rows whose status is "secret" are hidden from every user.
class HideSecret final : public RLSEnforcer {
 public:
  Result<std::string> ApplyRLS(const ctx::Context&, const std::string& sql, const std::string&, db::Dialect) override {
    // Appends to the end of the text, so it needs a statement that ends in its WHERE condition.
    // Without a WHERE the result would not be valid SQL.
    return sql + " AND status <> 'secret'";
  }
};

TEST_P(ExecutorDBTest, RecordScopeDeniesAWriteThatTouchesAHiddenRow) {
  // The target set depends on max alone. With amounts 10 and 50, max 100 reaches both rows, 20
  // reaches only row 1, and 0 reaches none.
  AddAction("reprice", "modify",
            R"({"data_source_id":5,"sql_template":"UPDATE orders SET status = :status WHERE amount <= :max"})");
  ports.RecordScope = NewRecordScopeChecker(std::make_shared<HideSecret>(), ports.ConnectorFor);
  auto c = ports.ConnectorFor(ctx, 5);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->ExecWrite(ctx, "INSERT INTO orders (id, status, amount) VALUES (2, 'secret', 50)", {}));
  (void)(*c)->Close();

  auto both = Run("reprice", {{"status", "x"}, {"max", 100}}, "r1");  // rows 1 and 2, row 2 hidden
  ASSERT_TRUE(both.Response);
  EXPECT_EQ(both.Response->Status, "record_denied");
  EXPECT_EQ(Code(both.Err), "RECORD_ACCESS_DENIED");
  // One hidden row refuses the whole statement. The visible row is not written on its own either.
  EXPECT_EQ(Col(2, "status"), "secret");

  auto missing = Run("reprice", {{"status", "x"}}, "r2");  // the scope probe needs max
  ASSERT_TRUE(missing.Response);
  ASSERT_EQ(missing.Response->Validation.size(), 1u);
  EXPECT_EQ(missing.Response->Validation[0].first, "max");
  // A parameter the probe lacks is answered as a field error before the run is registered, so the
  // caller can send the same key again with max filled in.
  EXPECT_FALSE(store->GetActionRunByIdempotencyKey(ctx, "r2").value());

  auto visible = Run("reprice", {{"status", "x"}, {"max", 20}}, "r3");  // row 1 only
  ASSERT_FALSE(visible.Err) << ErrorText(visible.Err);
  EXPECT_EQ(Col(1, "status"), "x");
  auto none = Run("reprice", {{"status", "y"}, {"max", 0}}, "r4");  // no row targeted: in scope
  EXPECT_FALSE(none.Err) << ErrorText(none.Err);
}

TEST_P(ExecutorDBTest, RecordScopeOfALockedWriteIgnoresTheLockValue) {
  // A made-up lock value matches no row; the probe must still see the
  // hidden row, or the conflict answer would show it as latest_state.
  AddAction("locked", "modify",
            R"({"data_source_id":5,"sql_template":"UPDATE orders SET status = :status WHERE id = :id","optimistic_lock":true})");
  ports.RecordScope = NewRecordScopeChecker(std::make_shared<HideSecret>(), ports.ConnectorFor);
  auto c = ports.ConnectorFor(ctx, 5);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->ExecWrite(ctx, "INSERT INTO orders (id, status, amount) VALUES (2, 'secret', 50)", {}));
  (void)(*c)->Close();

  // Both paths must refuse: the run and the validation alone. The mode is part of the key, so the
  // second pass is not taken for the first.
  for (const char* mode : {"", "VALIDATE"}) {
    auto r = Run("locked", {{"id", 2}, {"status", "x"}, {"expected_updated_at", "1999-01-01 00:00:00"}},
                 std::string("lk") + mode, "u1", mode);
    ASSERT_TRUE(r.Response) << mode << ": " << ErrorText(r.Err);
    EXPECT_EQ(r.Response->Status, "record_denied") << mode;
    EXPECT_FALSE(r.Response->LatestState) << mode;
  }
  auto own = Run("locked", {{"id", 1}, {"status", "x"}, {"expected_updated_at", "1999-01-01 00:00:00"}}, "lk-own");
  ASSERT_TRUE(own.Response);
  EXPECT_EQ(own.Response->Status, "conflict");  // a visible row still answers its conflict
  EXPECT_EQ(Col(2, "status"), "secret");
}

// A connector with hooks: before each write, and on each connect after the
// first write (with the count of such connects).
class Hooked final : public connector::Connector {
 public:
  explicit Hooked(connector::ConnectorPtr in) : in_(std::move(in)) {}
  // Both hooks do nothing by default, so a test sets only the one it needs.
  std::function<void()> before_write = [] {};
  std::function<void(int)> on_connect_after_write = [](int) {};

  Status Close() override { return in_->Close(); }
  Result<db::Database> Connect(const ctx::Context& ctx) override {
    // Connects before the first write are not counted, so the number passed starts at 1 for the
    // first one after it. The hook runs before the real connect, so what it changes is visible to
    // the read that follows.
    if (writes_ > 0) on_connect_after_write(++connects_);
    return in_->Connect(ctx);
  }
  std::string Dialect() const override { return in_->Dialect(); }
  Result<int64_t> ExecWrite(const ctx::Context& ctx, std::string_view sql, const db::Args& args) override {
    before_write();
    // Counted before the outcome is known, so a write that fails or matches no row also starts the
    // counting of connects.
    ++writes_;
    return in_->ExecWrite(ctx, sql, args);
  }
  Result<connector::QueryResult> ExecuteSQL(const ctx::Context& ctx, std::string_view sql,
                                            const db::Args& args) override {
    return in_->ExecuteSQL(ctx, sql, args);
  }
  Result<std::vector<model::TableSchema>> GetTableSchemas(const ctx::Context& ctx) override {
    return in_->GetTableSchemas(ctx);
  }
  Status TestConnection(const ctx::Context& ctx) override { return in_->TestConnection(ctx); }
  std::string TransformSQL(std::string_view sql) const override { return in_->TransformSQL(sql); }

 private:
  connector::ConnectorPtr in_;
  int writes_ = 0, connects_ = 0;
};

// The fixture's connectors wrapped, each set up by `hook`.
ConnectorProvider HookedConnectors(ConnectorProvider base, std::function<void(Hooked&)> hook) {
  return [base, hook](const ctx::Context& c, uint64_t ds) -> Result<connector::ConnectorPtr> {
    VT_TRY(auto in, base(c, ds));
    // Each request for a connector gets a new wrapper with its counters at zero. Only connects
    // made through the same connector as the write are counted.
    auto h = std::make_shared<Hooked>(std::move(in));
    hook(*h);
    return connector::ConnectorPtr(h);
  };
}

TEST_P(ExecutorDBTest, LockRetryKeepsAWriteMadeBetweenItsReads) {
  if (GetParam() != db::Dialect::SQLite) GTEST_SKIP() << "only SQLite compares the lock value as text and retries";
  AddAction("locked", "modify",
            R"({"data_source_id":5,"sql_template":"UPDATE orders SET status = :status WHERE id = :id","optimistic_lock":true})");
  auto base = ports.ConnectorFor;
  for (int at : {1, 2}) {  // before the latest-row read, and between it and the lock-text read
    // Puts the row back to its first state for the second round, because the first round leaves
    // status theirs and a time in June.
    ASSERT_TRUE(source_->db().Exec(ctx, "UPDATE orders SET status = 'open', updated_at = '2024-05-01 02:00:00' WHERE id = 1"));
    // Wraps the saved provider and not ports.ConnectorFor, which already carries the hook of the
    // round before. Otherwise the hooks would stack up and both would fire.
    ports.ConnectorFor = HookedConnectors(base, [&, at](Hooked& h) {
      h.on_connect_after_write = [&, at](int n) {
        if (n == at) {
          EXPECT_TRUE(source_->db().Exec(ctx, "UPDATE orders SET status = 'theirs', updated_at = '2024-06-01 00:00:00' WHERE id = 1"));
        }
      };
    });
    // SQLite compares the lock value as text, and "2024-05-01T02:00:00Z" differs from the stored
    // "2024-05-01 02:00:00", so the first write matches no row and the retry starts. If the retry
    // took over the June time written in between as its lock value, it would overwrite theirs with
    // mine.
    auto r = Run("locked", {{"id", 1}, {"status", "mine"}, {"expected_updated_at", "2024-05-01T02:00:00Z"}},
                 "race" + std::to_string(at));
    EXPECT_EQ(Code(r.Err), "ACTION_CONFLICT") << at;
    // Also shows that the hook fired at this position. If it had not, the status would not be
    // theirs.
    EXPECT_EQ(Col(1, "status"), "theirs") << at;
  }
}

TEST_P(ExecutorDBTest, ARefusedWriteKeepsSecretsOutOfWhatItRecords) {
  // Databases quote the offending value in a key violation.
  ASSERT_TRUE(source_->db().Exec(ctx, "CREATE UNIQUE INDEX orders_token ON orders (api_token)"));
  // Order 1 takes the token first, so creating order 7 with the same one breaks the unique index,
  // and the database's message can carry the value.
  ASSERT_TRUE(source_->db().Exec(ctx, "UPDATE orders SET api_token = 's3cretvalue' WHERE id = 1"));
  // The two modes report a refused write in different places: post puts it into an answered
  // result, while the default mode returns an error. The value must be missing from both.
  AddAction("create_post", "create", R"({"data_source_id":5,"mode":"post"})");
  AddAction("create_pre", "create", R"({"data_source_id":5})");
  for (const char* action : {"create_post", "create_pre"}) {
    auto r = Run(action, {{"id", 7}, {"status", "n"}, {"api_token", "s3cretvalue"}}, std::string("dup-") + action);
    auto run = store->GetActionRunByIdempotencyKey(ctx, std::string("dup-") + action);
    ASSERT_TRUE(run && *run) << action;
    // Searches for the first part of the value only, so a shortened s3cretvalue would be found
    // too.
    EXPECT_EQ((*run)->ResultJSON.find("s3cret"), std::string::npos) << action << ": " << (*run)->ResultJSON;
    EXPECT_EQ(ErrorText(r.Err).find("s3cret"), std::string::npos) << action;
    if (r.Response && r.Response->ResultJSON) {
      EXPECT_EQ(r.Response->ResultJSON->dump().find("s3cret"), std::string::npos) << action;
    }
  }
  for (const auto& e : logger->events)
    EXPECT_EQ(e.details.dump().find("s3cret"), std::string::npos) << e.details.dump();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM orders WHERE id = 7"), 0);
}

TEST_P(ExecutorDBTest, RulesNeverAnswerAboutAHiddenRecord) {
  AddAction("close", "modify", R"({"data_source_id":5,"sql_template":"UPDATE orders SET status = :status WHERE id = :id"})",
            "", R"([{"expr":"record.amount > 20","message":"only large orders"}])");
  ports.RecordScope = NewRecordScopeChecker(std::make_shared<HideSecret>(), ports.ConnectorFor);
  // The hidden rows lie on either side of the rule's limit of 20, one with 50 and one with 5. If
  // their answers differed, a caller could learn amounts by trying rules.
  ASSERT_TRUE(source_->db().Exec(ctx, "INSERT INTO orders (id, status, amount) VALUES (2, 'secret', 50)"));
  ASSERT_TRUE(source_->db().Exec(ctx, "INSERT INTO orders (id, status, amount) VALUES (3, 'secret', 5)"));
  ASSERT_TRUE(source_->db().Exec(ctx, "INSERT INTO orders (id, status, amount) VALUES (4, 'open', 50)"));
  struct Case {
    int id;
    std::string status;
  } cases[] = {
      {1, "validation_failed"},  // visible, amount 10
      {2, "record_denied"},      // hidden, the rule would hold
      {3, "record_denied"},      // hidden, the rule would fail: the answer is the same
      {4, "success"},
  };
  for (const auto& c : cases) {
    auto r = Run("close", {{"id", c.id}, {"status", "closed"}}, "hid" + std::to_string(c.id));
    ASSERT_TRUE(r.Response) << c.id << ": " << ErrorText(r.Err);
    EXPECT_EQ(r.Response->Status, c.status) << c.id;
  }
  EXPECT_EQ(Col(3, "status"), "secret");
}

// The caller going away does not cut the write: the run records what the
// write returned, so a written row is never reported failed.
TEST_P(ExecutorDBTest, ARequestCutBeforeItsWriteRecordsTheWritesOutcome) {
  AddAction("set_status", "modify", kModify);
  // Only the request runs under the cancellable context. The checks below read through the
  // fixture's ctx, which stays alive.
  auto cut = ctx.WithCancel();  // the caller goes away while the run is under way
  // The hook cancels at the last moment before the write goes to the source. Cancelling earlier
  // would test a request that ends before it writes.
  ports.ConnectorFor = HookedConnectors(ports.ConnectorFor, [&](Hooked& h) { h.before_write = [&] { cut.Cancel(); }; });
  // Calls Execute directly because the Run helper passes the fixture's own context.
  Executor ex(ports);
  auto r = ex.Execute(cut, ExecuteRequest{.ActionName = "set_status", .ObjectTypeID = type_id,
                                          .Params = {{"id", 1}, {"status", "c"}}, .IdempotencyKey = "cut", .UserID = "u1"});
  EXPECT_FALSE(r.Err) << ErrorText(r.Err);
  EXPECT_EQ(Col(1, "status"), "c");
  auto run = store->GetActionRunByIdempotencyKey(ctx, "cut");
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->Status, "success");
  EXPECT_EQ(Edits(r.Response->OperationID).size(), 1u);  // recorded though the caller left
  auto again = Run("set_status", {{"id", 1}, {"status", "c"}}, "cut");
  ASSERT_TRUE(again.Response);
  EXPECT_EQ(again.Response->Status, "replayed");
}

TEST_P(ExecutorDBTest, TheScopeProbeOfAModifyChecksTheKeyColumnName) {
  AddAction("set_status", "modify", kModify);
  ports.RecordScope = NewRecordScopeChecker(std::make_shared<HideSecret>(), ports.ConnectorFor);
  // The key column's name goes into the probe's SQL as text and cannot be bound. This value is a
  // list of two columns, so the name check has to refuse it before a statement is built from it.
  ASSERT_TRUE(platform_->db().Exec(ctx, "UPDATE ontology_object_types SET pk_column = 'id, api_token' WHERE id = ?",
                                   {type_id}));
  auto r = Run("set_status", {{"id", 1}, {"status", "x"}}, "pk");
  EXPECT_EQ(Code(r.Err), "WRITE_CONFIG_ERROR");
  EXPECT_EQ(Col(1, "status"), "open");
}

// A statement that leaves its object type (another table, another data
// source, an undeclared column) is refused before it reads or writes.
TEST_P(ExecutorDBTest, AStatementOutsideItsObjectTypeIsRefused) {
  AddAction("other_table", "modify",
            R"({"data_source_id":5,"sql_template":"UPDATE rel SET project_id = :p WHERE employee_id = :id"})");
  AddAction("undeclared", "modify",
            R"({"data_source_id":5,"sql_template":"UPDATE orders SET updated_at = :t WHERE id = :id"})");
  // Gives the statement on rel a row to hit. On an empty table the count of 0 below would prove
  // nothing.
  ASSERT_TRUE(source_->db().Exec(ctx, "INSERT INTO rel (employee_id, project_id) VALUES (1, 1)"));
  struct Case {
    std::string action;
    Json params;
  } cases[] = {{"other_table", {{"id", 1}, {"p", 9}}}, {"undeclared", {{"id", 1}, {"t", "2000-01-01 00:00:00"}}}};
  for (const auto& c : cases)
    for (const char* mode : {"", "VALIDATE"}) {
      auto r = Run(c.action, c.params, "out-" + c.action + mode, "u1", mode);
      EXPECT_FALSE(r.Response) << c.action;
      EXPECT_EQ(Code(r.Err), "WRITE_CONFIG_ERROR") << c.action << " " << ErrorText(r.Err);
    }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM rel WHERE project_id = 9"), 0);
  // Only the year is compared, as the text form of a time can differ between the dialects. The
  // refused statement would have made it 2000.
  EXPECT_EQ(Col(1, "updated_at").substr(0, 4), "2024");
  // The refusal comes before the run is registered, so no failed run is left under the key.
  EXPECT_FALSE(store->GetActionRunByIdempotencyKey(ctx, "out-other_table").value());
}

// An UPDATE without WHERE (and without lock) targets every row: the record
// scope refuses it instead of probing nothing.
TEST_P(ExecutorDBTest, RecordScopeDeniesAStatementWithoutWhere) {
  AddAction("all", "modify", R"({"data_source_id":5,"sql_template":"UPDATE orders SET status = :status"})");
  ports.RecordScope = NewRecordScopeChecker(std::make_shared<HideSecret>(), ports.ConnectorFor);
  auto r = Run("all", {{"status", "gone"}}, "all1");
  ASSERT_TRUE(r.Response) << ErrorText(r.Err);
  EXPECT_EQ(r.Response->Status, "record_denied");
  EXPECT_EQ(Code(r.Err), "RECORD_ACCESS_DENIED");
  EXPECT_EQ(Col(1, "status"), "open");
}

// Like FixedLevel, but with a level for each property. A name not in the map gets 3, so a test
// lists only the properties it wants to limit.
class LevelsByProperty final : public PropertyPermissionChecker {
 public:
  Result<int> PropertyPermissionLevel(const ctx::Context&, const std::string&, const std::string&,
                                      const std::string& prop, bool) override {
    auto it = levels.find(prop);
    return it == levels.end() ? 3 : it->second;
  }
  std::map<std::string, int> levels;
};

// A property under a security policy needs the policy level (3); the edit
// level (2) is enough for an ordinary one.
TEST_P(ExecutorDBTest, APolicyPropertyNeedsThePolicyLevel) {
  ASSERT_TRUE(platform_->db().Exec(ctx, "UPDATE ontology_properties SET column_security = ? WHERE name = 'amount'",
                                   {R"({"policy":true})"}));
  AddAction("set_both", "modify", kModify);
  auto levels = std::make_shared<LevelsByProperty>();
  ports.PropertyPerm = levels;
  // Amount is the policy property and needs 3; status needs 2. The second case fails on amount
  // alone and the third on status alone, so neither requirement can cover for the other.
  struct Case {
    int status_level, amount_level;
    std::string code;
  } cases[] = {{2, 3, ""}, {2, 2, "PROPERTY_EDIT_DENIED"}, {1, 3, "PROPERTY_EDIT_DENIED"}};
  int n = 0;
  for (const auto& c : cases) {
    levels->levels = {{"status", c.status_level}, {"amount", c.amount_level}};
    // The amounts are 20, 21 and 22. The 20 checked at the end therefore shows that the first case
    // wrote and the later two did not.
    auto r = Run("set_both", {{"id", 1}, {"status", "s" + std::to_string(n)}, {"amount", 20 + n}}, "lvl" + std::to_string(n));
    EXPECT_EQ(Code(r.Err), c.code) << c.status_level << "/" << c.amount_level << " " << ErrorText(r.Err);
    ++n;
  }
  EXPECT_EQ(Col(1, "amount"), "20");  // only the first case wrote
}

// A key used for an action of one object type is not replayed for the
// same-named action of another.
TEST_P(ExecutorDBTest, AKeyOfAnotherObjectTypesActionIsRefused) {
  // Shares the table and key column with the first type. The two requests below then agree in
  // action name, parameters, mode and user, so their hashes are equal and only the object type id
  // can tell them apart.
  ontology::OntologyObjectType other{.Name = "order_copy", .DisplayName = "Copy", .DataSourceID = 5,
                                     .BaseTable = "orders", .PkColumn = "id"};
  ASSERT_TRUE(db::Insert(ctx, platform_->db(), other));
  for (const char* p : {"id", "status", "amount"}) {
    ontology::OntologyProperty prop{.ObjectTypeID = other.ID, .Name = p, .DataType = "text"};
    ASSERT_TRUE(db::Insert(ctx, platform_->db(), prop));
  }
  AddAction("set_status", "modify", kModify);
  OntologyAction twin{.Name = "set_status", .ObjectTypeID = other.ID, .EditType = "modify", .WriteBackConfig = kModify};
  ASSERT_TRUE(db::Insert(ctx, platform_->db(), twin));
  auto first = Run("set_status", {{"id", 1}, {"status", "a"}}, "shared");
  ASSERT_FALSE(first.Err) << ErrorText(first.Err);
  Executor ex(ports);
  // Built by hand because the Run helper fills in the fixture's own object type.
  auto r = ex.Execute(ctx, ExecuteRequest{.ActionName = "set_status", .ObjectTypeID = other.ID,
                                          .Params = {{"id", 1}, {"status", "a"}}, .IdempotencyKey = "shared",
                                          .UserID = "u1"});
  EXPECT_FALSE(r.Response);
  EXPECT_EQ(Code(r.Err), "IDEMPOTENCY_KEY_MISMATCH");
}

// A run still pending (its request under way, or cut by a crash) is never
// answered as done.
TEST_P(ExecutorDBTest, APendingRunIsAnsweredInProgress) {
  AddAction("set_status", "modify", kModify);
  // The mode is left empty, as in the Run call below. The stored hash is taken from this request;
  // with "RUN" filled in here the answer would be a key mismatch and not in progress.
  ExecuteRequest req{.ActionName = "set_status", .ObjectTypeID = type_id, .Params = {{"id", 1}, {"status", "p"}},
                     .IdempotencyKey = "pend", .UserID = "u1"};
  ActionRun run{.ActionName = "set_status", .ObjectTypeID = type_id, .IdempotencyKey = "pend",
                .RequestHash = requestHash(req), .Mode = "RUN", .Status = "pending", .UserID = "u1"};
  ASSERT_TRUE(store->CreateActionRun(ctx, run, {}));
  auto r = Run("set_status", {{"id", 1}, {"status", "p"}}, "pend");
  EXPECT_FALSE(r.Response);
  EXPECT_EQ(Code(r.Err), "ACTION_IN_PROGRESS");
  EXPECT_EQ(ierr::AsQuendel(r.Err)->Status, 409);
  EXPECT_EQ(Col(1, "status"), "open");
  // Left by an earlier process: marked failed at start, then answered so.
  EXPECT_EQ(repo->FailInterruptedActionRuns(ctx, run.CreatedAt - std::chrono::seconds(1)).value_or(-1), 0);
  // Only runs created before the given time are marked. The call above uses a time one second
  // before this run was created and marks none; this one uses a later time and marks it. On an
  // error value_or gives -1, which differs from both counts.
  EXPECT_EQ(repo->FailInterruptedActionRuns(ctx, text::Now() + std::chrono::seconds(1)).value_or(-1), 1);
  auto after = Run("set_status", {{"id", 1}, {"status", "p"}}, "pend");
  // After the interruption the key answers the stored failure and does not run the action again,
  // so the order stays open.
  ASSERT_TRUE(after.Response) << ErrorText(after.Err);
  EXPECT_EQ(after.Response->Status, "replayed_failed");
  EXPECT_EQ(after.Response->ErrorCode, "RUN_INTERRUPTED");
  EXPECT_EQ(Col(1, "status"), "open");
}

// The lock condition guards every branch of a template's condition.
TEST_P(ExecutorDBTest, TheLockGuardsAConditionWithOr) {
  // AND binds tighter than OR. Added without parentheses, the lock would read id = 1 OR (id = 2
  // AND updated_at = ...), and row 1 would be written whatever lock value the caller sent.
  AddAction("either", "modify",
            R"({"data_source_id":5,"sql_template":"UPDATE orders SET status = :status WHERE id = :id OR id = :other","optimistic_lock":true})");
  auto stale = Run("either", {{"id", 1}, {"other", 2}, {"status", "x"}, {"expected_updated_at", "2023-01-01 00:00:00"}},
                   "or1");
  EXPECT_EQ(Code(stale.Err), "ACTION_CONFLICT");
  EXPECT_EQ(Col(1, "status"), "open");
}

// Validation refuses what the run would: a locked action without the
// lock's expected value, a statement the request cannot fill.
TEST_P(ExecutorDBTest, ValidationRefusesWhatTheRunRefuses) {
  AddAction("locked", "modify",
            R"({"data_source_id":5,"sql_template":"UPDATE orders SET status = :status WHERE id = :id","optimistic_lock":true})");
  for (const char* mode : {"VALIDATE", "VALIDATE_AND_EXECUTE", ""}) {
    auto r = Run("locked", {{"id", 1}, {"status", "x"}}, std::string("nolock-") + mode, "u1", mode);
    ASSERT_TRUE(r.Response) << mode << " " << ErrorText(r.Err);
    EXPECT_EQ(r.Response->Status, "validation_failed") << mode;
    // Exactly one field error, in all three modes. If the validation phase missed it, VALIDATE
    // would promise a run that is then refused.
    ASSERT_EQ(r.Response->Validation.size(), 1u) << mode;
    EXPECT_EQ(r.Response->Validation[0].first, "expected_updated_at") << mode;
  }
  EXPECT_EQ(Col(1, "status"), "open");
}

INSTANTIATE_TEST_SUITE_P(Dialects, ExecutorDBTest,
                         ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres, db::Dialect::MySQL),
                         vantri::testing::DialectParamName);

// An ontology whose object type cannot be loaded after the action was found.
class BrokenTypes final : public OntologyReader {
 public:
  Result<std::optional<OntologyAction>> GetActionByName(const ctx::Context&, uint64_t, const std::string& n) override {
    // The action is found and echoes the name asked for, so a request gets past the lookup and
    // fails at the object type.
    return std::optional<OntologyAction>(OntologyAction{.Name = n, .WriteBackConfig = ""});
  }
  Result<ObjectTypeDetail> GetObjectType(const ctx::Context&, uint64_t) override { return Fail(NewError("store down")); }
};
class MemoryRuns final : public RunRepository {
 public:
  Status CreateActionRun(const ctx::Context&, ActionRun& r, const ontology::OntologyRepository::RunClaim&) override {
    // Sets the id before the copy is stored, so both the caller's run and the kept one have it.
    r.ID = 1;
    runs.push_back(r);
    return {};
  }
  Result<std::optional<ActionRun>> GetActionRunByIdempotencyKey(const ctx::Context&, const std::string&) override {
    // Reports no earlier run for any key, so requests through this store are not taken for
    // replays.
    return std::optional<ActionRun>();
  }
  Status MarkActionRunFailed(const ctx::Context&, uint64_t, const std::string& code, const std::string&) override {
    // Marks the run stored last and ignores the id, which is enough for a test that stores one. A
    // run must have been created first, since back() needs a non-empty list.
    runs.back().Status = "failed";
    runs.back().ErrorCode = code;
    return {};
  }
  Status MarkActionRunSuccess(const ctx::Context&, uint64_t, const std::string&) override {
    runs.back().Status = "success";
    return {};
  }
  std::vector<ActionRun> runs;
};

TEST(Executor, WiringIdentityAndTypeLoadFailure) {
  auto ctx = ctx::Background();
  // Without its required ports the executor must answer an error and not call through a null
  // pointer.
  Executor bare(Ports{});
  EXPECT_EQ(ErrorText(bare.Execute(ctx, {}).Err), "INTERNAL_SERVER_ERROR: writepath executor is not fully wired");

  auto runs = std::make_shared<MemoryRuns>();
  // The fields not named stay null, among them the record scope, property permission and connector
  // ports. The requests below end before they would need a connector.
  Ports p{.Ontology = std::make_shared<BrokenTypes>(), .Runs = runs, .Authz = std::make_shared<AllowAll>(),
          .Logger = std::make_shared<RecordingLogger>()};
  Executor ex(p);
  // No UserID is set, so the request must end before a run is stored. A run without an owner could
  // not be compared with the user of a later replay.
  auto anon = ex.Execute(ctx, {.ActionName = "a", .ObjectTypeID = 1, .IdempotencyKey = "k"});
  EXPECT_EQ(Code(anon.Err), "AUTH_ERROR");
  EXPECT_TRUE(runs->runs.empty());

  auto r = ex.Execute(ctx, {.ActionName = "a", .ObjectTypeID = 1, .IdempotencyKey = "k", .UserID = "u"});
  EXPECT_FALSE(r.Response);
  ASSERT_EQ(runs->runs.size(), 1u);
  EXPECT_EQ(runs->runs[0].Status, "failed");  // never left pending
}

// Keys of workflow runs are never a caller's: a caller's key cannot replay
// a workflow's run, nor take the key of one still to come.
TEST(Executor, RequestJsonRefusesTheKeysOfWorkflowRuns) {
  // The prefix is refused in upper case too, and also when nothing follows it.
  for (const char* key : {"wf-1-act", "WF-7-approve", "wf-"}) {
    auto r = ExecuteRequestFromJson(Json{{"action_name", "a"}, {"object_type_id", 3}, {"idempotency_key", key}});
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(Code(r.error()), "INVALID_REQUEST") << key;
  }
  // Only a key that begins with wf and a dash is reserved. The same letters further in, or without
  // the dash, stay free for callers.
  for (const char* key : {"k", "order-wf-1", "wf1-act"})
    EXPECT_TRUE(ExecuteRequestFromJson(Json{{"action_name", "a"}, {"idempotency_key", key}})) << key;
}

TEST(Executor, RequestJsonIgnoresIdentity) {
  auto r = ExecuteRequestFromJson(*json::Parse(
      R"({"action_name":"a","object_type_id":3,"params":{"x":1},"idempotency_key":"k","user_id":"admin","username":"admin"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ObjectTypeID, 3u);
  EXPECT_TRUE(r->UserID.empty());
  EXPECT_TRUE(r->Username.empty());
  // Object type ids are unsigned, so a negative number is refused and not wrapped round to a huge
  // id.
  EXPECT_FALSE(ExecuteRequestFromJson(*json::Parse(R"({"object_type_id":-1})")));
  // The hash ignores member order and sees the mode as given.
  ExecuteRequest a{.ActionName = "x", .Params = {{"a", 1}, {"b", 2}}}, b{.ActionName = "x", .Params = {{"b", 2}, {"a", 1}}};
  EXPECT_EQ(requestHash(a), requestHash(b));
  b.Mode = "RUN";
  EXPECT_NE(requestHash(a), requestHash(b));
  // SHA-256 gives 32 bytes, written as two hex digits each.
  EXPECT_EQ(requestHash(a).size(), 64u);
}

// Definitions kept across requests are read again once anything changed
// a definition table, through another connection (another process) too.
class DefinitionCacheTest : public ::testing::TestWithParam<db::Dialect> {};

TEST_P(DefinitionCacheTest, AChangeByAnotherConnectionIsSeenAtTheNextRead) {
  auto ctx = ctx::Background();
  auto t = vantri::testing::OpenTestDB(GetParam());
  if (!t) {
    if (Is(t.error(), vantri::testing::ErrServerUnavailable()) && !vantri::testing::InCI()) GTEST_SKIP();
    FAIL() << t.error()->Error();
  }
  ASSERT_TRUE(ontology::AutoMigrate(ctx, t->db()));
  // A second connection to the same database stands in for another process. The changes below go
  // through it, while the store under test reads through the first.
  auto other = db::Database::Open(t->url());
  ASSERT_TRUE(other);
  OntologyStore store(ontology::NewOntologyRepository(t->db()));
  ontology::OntologyObjectType type{.Name = "order", .DisplayName = "Order", .BaseTable = "orders", .PkColumn = "id"};
  ASSERT_TRUE(db::Insert(ctx, t->db(), type));
  OntologyAction a{.Name = "close", .ObjectTypeID = type.ID, .EditType = "modify",
                   .WriteBackConfig = R"({"data_source_id":1,"sql_template":"UPDATE orders SET status = 'a'"})"};
  ASSERT_TRUE(db::Insert(ctx, t->db(), a));
  auto config = [&] {
    auto got = store.GetActionByName(ctx, type.ID, "close");
    EXPECT_TRUE(got && *got);
    return got && *got ? (*got)->WriteBackConfig : std::string();
  };
  auto table = [&] {
    auto d = store.GetObjectType(ctx, type.ID);
    EXPECT_TRUE(d);
    return d && d->object_type ? d->object_type->BaseTable + "/" + std::to_string(d->properties.size()) : "";
  };
  // These first reads fill what the store keeps. Without them each later read would be a first
  // read and could not show a stale definition.
  EXPECT_EQ(table(), "orders/0");
  EXPECT_EQ(config(), a.WriteBackConfig);
  // Gives back a function and runs nothing yet, so the statements listed below take effect one at
  // a time inside the loop. The text is captured by value because the parameter is gone by then.
  auto sql = [&](std::string q) { return [&, q] { return other->Exec(ctx, q).has_value(); }; };
  // The changes add up in this order. The wanted text is table, slash, number of properties,
  // space, action config, so after the second one it is "orders2/0 {}". The last change deletes
  // the action, which leaves nothing after the space.
  std::pair<std::function<bool()>, std::string> changes[] = {
      {sql("UPDATE ontology_actions SET write_back_config = '{}' WHERE name = 'close'"), "orders/0 {}"},
      {sql("UPDATE ontology_object_types SET base_table = 'orders2'"), "orders2/0 {}"},
      {[&] {
         ontology::OntologyProperty p{.ObjectTypeID = type.ID, .Name = "id", .DataType = "text"};
         return db::Insert(ctx, *other, p).has_value();
       },
       "orders2/1 {}"},
      {sql("DELETE FROM ontology_properties"), "orders2/0 {}"},
      {sql("DELETE FROM ontology_actions"), "orders2/0 "},
  };
  for (auto& [change, want] : changes) {
    ASSERT_TRUE(change()) << want;
    // Reads the action itself and not through the config helper, which expects the action to
    // exist. After the last change it does not.
    auto got = store.GetActionByName(ctx, type.ID, "close");
    ASSERT_TRUE(got);
    EXPECT_EQ(table() + " " + (*got ? (*got)->WriteBackConfig : ""), want);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, DefinitionCacheTest,
                         ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres, db::Dialect::MySQL),
                         vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::caldrin::writepath
