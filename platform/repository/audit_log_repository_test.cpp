/*
 * Runs the audit log repository against a database table and checks the rows and error texts that
 * come back. The fixture migrates a renamed log table and the archive table, then points the
 * shared repository at the renamed one. Each test calls PutFive, and the expected lists name rows
 * by the ids this gives them, so changing those five events changes the expectations below.
 * Operations for linking, archiving and batches are reached by casting the same repository object
 * to narrower interfaces.
 */
#include "platform/repository/audit_log_repository.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <map>

#include "platform/repository/repository_testing.h"
#include "testing/must.h"

namespace vantri::repository {
namespace {

using namespace std::chrono_literals;

// Base instant of all event times; offsets such as kT0 + 1min keep the bounds in the tests exact.
const Time kT0 = *text::ParseRFC3339("2024-05-01T08:00:00Z");
// Differs from the default name, audit_log, so a query that ignored WithTable would miss these
// rows.
constexpr const char* kTable = "test_audit_log";

// Leaves ID at zero, so the database numbers the row on insert.
model::AuditLog Event(std::string user, std::string type, std::string result, Time ts) {
  model::AuditLog e;
  e.UserID = std::move(user);
  e.EventType = std::move(type);
  e.Result = std::move(result);
  e.Timestamp = ts;
  return e;
}

// Holds the repository under test; the context and database handle come from RepositoryTest.
class AuditLogRepositoryTest : public RepositoryTest {
 protected:
  // The base set-up runs first because ctx and db are needed below. A skip or fatal failure there
  // only leaves the base method, so it has to be tested for again before the database is touched.
  void SetUp() override {
    RepositoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The log model is migrated under the test's table name, while the archive model keeps its
    // own.
    RT_ASSERT_OK(db::Migrate(ctx, db, db::TableOf<model::AuditLog>().WithName(kTable)));
    RT_ASSERT_OK(db::Migrate<model::AuditArchive>(ctx, db));
    repo = NewAuditLogRepository(db)->WithTable(kTable);
  }

  // Five events: ids 1..5, one minute apart.
  void PutFive() {
    // Timestamps rise with the ids, so newest first always reads 5, 4, 3, 2, 1.
    std::vector<model::AuditLog> events = {
        Event("alice", "USER_LOGIN", "SUCCESS", kT0),
        Event("bob", "USER_LOGIN", "FAILURE", kT0 + 1min),
        Event("alice", "ROLE_CREATE", "SUCCESS", kT0 + 2min),
        Event("carol", "TOOL_RUN", "SUCCESS", kT0 + 3min),
        Event("bob", "ROLE_CREATE", "FAILURE", kT0 + 4min),
    };
    // events[n] becomes row n + 1. Only rows 3 and 5 carry details and only rows 4 and 5 a
    // reference, which lets the filter tests tell them apart.
    events[2].ActionDetails = R"({"resource_type":"role","name":"ops"})";
    events[3].RefType = "ai_decision";
    events[3].RefID = "trace-1";
    events[3].StepType = "plan";
    events[4].RefType = "ai_decision";
    events[4].RefID = "trace-2";
    events[4].ActionDetails = R"({"resource_type":"data_source"})";
    // Inserting one at a time in vector order is what ties each event to its id.
    for (auto& e : events) RT_ASSERT_OK(repo->Create(ctx, e));
  }

  // Keeps the order of the rows, so comparing the result checks sorting as well as membership.
  static std::vector<uint64_t> IDs(const std::vector<model::AuditLog>& rows) {
    std::vector<uint64_t> out;
    for (const auto& r : rows) out.push_back(r.ID);
    return out;
  }

  std::shared_ptr<AuditLogRepository> repo;
};

// Covers the switch of table, the last-row lookup, lookups by textual id, update, delete and the
// wrapping of a cancelled context.
TEST_P(AuditLogRepositoryTest, TableSwitchAndLookups) {
  auto base = NewAuditLogRepository(db);
  EXPECT_EQ(base->TableName(), "audit_log");
  auto* linker = dynamic_cast<hashLinker*>(repo.get());
  ASSERT_NE(linker, nullptr);
  // An empty table is a success holding no row, not an error.
  RT_ASSERT_OK_AND_ASSIGN(auto none, linker->GetLast(ctx));
  EXPECT_FALSE(none);

  PutFive();
  // Rows went to the product's table only; audit_log was never created.
  EXPECT_EQ(vantri::testing::Must(db::Count(ctx, db, "", {}, {}, db::TableOf<model::AuditLog>().WithName(kTable))), 5);
  // The unswitched repository still reads audit_log, and the missing table makes the call fail.
  EXPECT_FALSE(base->GetAll(ctx));

  RT_ASSERT_OK_AND_ASSIGN(auto last, linker->GetLast(ctx));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ID, 5u);
  EXPECT_EQ(last->Timestamp, kT0 + 4min);

  RT_ASSERT_OK_AND_ASSIGN(auto third, repo->GetByID(ctx, "3"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->ActionDetails, R"({"resource_type":"role","name":"ops"})");
  // Row 3 was stored without a reference, and it reads back as absent.
  EXPECT_FALSE(third->RefType);
  // An unknown id, text that is no number, an empty id and a negative one all give an empty result
  // without an error.
  for (const char* missing : {"99", "abc", "", "-1"}) {
    RT_ASSERT_OK_AND_ASSIGN(auto got, repo->GetByID(ctx, missing));
    EXPECT_FALSE(got) << missing;
  }

  third->Result = "CHANGED";
  RT_ASSERT_OK(repo->Update(ctx, *third));
  // Removing row 1 leaves four of the five; the update before it must not add a row.
  RT_ASSERT_OK(repo->Delete(ctx, "1"));
  RT_ASSERT_OK_AND_ASSIGN(auto all, repo->GetAll(ctx));
  ASSERT_EQ(all.size(), 4u);
  RT_ASSERT_OK_AND_ASSIGN(auto changed, repo->GetByID(ctx, "3"));
  EXPECT_EQ(changed->Result, "CHANGED");

  auto cancelled = ctx.WithCancel();
  cancelled.Cancel();
  auto failed = linker->GetLast(cancelled);
  ASSERT_FALSE(failed);
  // The message gains a prefix, yet the cause stays reachable through Is.
  EXPECT_EQ(failed.error()->Error(), "failed to get last audit log: context canceled");
  EXPECT_TRUE(Is(failed.error(), ctx::ErrCanceled()));
}

// Checks which rows each filter keeps and that they come newest first.
TEST_P(AuditLogRepositoryTest, FiltersAndOrder) {
  PutFive();
  // Empty lists and absent times switch a filter off, and a limit of 0 means no limit.
  struct Case {
    std::string name;
    std::vector<std::string> users, types;
    std::optional<Time> start, end;
    int limit, offset;
    std::vector<uint64_t> want;
  };
  // With limit 2 and offset 1, row 5 is skipped and rows 4 and 3 are returned. With offset 3
  // alone, rows 5, 4 and 3 are skipped and 2 and 1 remain.
  const std::vector<Case> cases = {
      {"all newest first", {}, {}, {}, {}, 0, 0, {5, 4, 3, 2, 1}},
      {"bounds inclusive", {}, {}, kT0 + 1min, kT0 + 3min, 0, 0, {4, 3, 2}},
      {"users", {"alice", "carol"}, {}, {}, {}, 0, 0, {4, 3, 1}},
      {"types and users", {"bob"}, {"ROLE_CREATE"}, {}, {}, 0, 0, {5}},
      {"limit and offset", {}, {}, {}, {}, 2, 1, {4, 3}},
      {"offset alone", {}, {}, {}, {}, 0, 3, {2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RT_ASSERT_OK_AND_ASSIGN(auto rows, repo->GetWithFilters(ctx, c.users, c.types, c.start, c.end, c.limit, c.offset));
    EXPECT_EQ(IDs(rows), c.want);
  }

  // The setter changes a default filter, so each case touches just the fields it is about.
  struct QueryCase {
    std::string name;
    std::function<void(domain::AuditExportFilter&)> set;
    std::vector<uint64_t> want;
  };
  // The quoted "role" is found in the details of row 3 but not in data_source of row 5. As a
  // wildcard pattern, r_le would match row 3 and data% would match row 5, so their empty results
  // prove the escaping.
  const std::vector<QueryCase> queries = {
      {"action", [](auto& f) { f.Action = "USER_LOGIN"; }, {2, 1}},
      {"result", [](auto& f) { f.Result = "FAILURE"; }, {5, 2}},
      {"resource type in details", [](auto& f) { f.ResourceType = "\"role\""; }, {3}},
      {"resource type with an underscore", [](auto& f) { f.ResourceType = "data_source"; }, {5}},
      // "_" and "%" are characters of the type, never wildcards.
      {"underscore is no wildcard", [](auto& f) { f.ResourceType = "r_le"; }, {}},
      {"percent is no wildcard", [](auto& f) { f.ResourceType = "data%"; }, {}},
      {"escape character is literal", [](auto& f) { f.ResourceType = "!"; }, {}},
      {"limit", [](auto& f) { f.Limit = 2; }, {5, 4}},
      {"end bound and user",
       [](auto& f) {
         // Alice owns rows 1 and 3; row 3 lies at two minutes, past the end bound.
         f.UserIDs = {"alice"};
         f.EndTime = kT0 + 1min;
       },
       {1}},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.name);
    domain::AuditExportFilter filter;
    q.set(filter);
    RT_ASSERT_OK_AND_ASSIGN(auto rows, repo->QueryEvents(ctx, filter));
    EXPECT_EQ(IDs(rows), q.want);
  }

  // An empty reference id accepts every id of the given type.
  RT_ASSERT_OK_AND_ASSIGN(auto refs, repo->GetByRef(ctx, "ai_decision", "", 0, 0));
  EXPECT_EQ(IDs(refs), (std::vector<uint64_t>{5, 4}));
  RT_ASSERT_OK_AND_ASSIGN(auto one, repo->GetByRef(ctx, "ai_decision", "trace-1", 0, 0));
  // Asserted rather than expected, because the next line indexes the first row.
  ASSERT_EQ(IDs(one), std::vector<uint64_t>{4});
  EXPECT_EQ(one[0].StepType, "plan");
  // Limit 1 after an offset of 1 gives the second newest row.
  RT_ASSERT_OK_AND_ASSIGN(auto paged, repo->GetByRef(ctx, "", "", 1, 1));
  EXPECT_EQ(IDs(paged), std::vector<uint64_t>{4});
}

// Checks totals, inclusive time bounds and grouping by the permitted columns.
TEST_P(AuditLogRepositoryTest, CountsAndGroups) {
  RT_ASSERT_OK_AND_ASSIGN(auto empty, repo->Count(ctx, {}, {}));
  EXPECT_EQ(empty, 0);
  PutFive();
  RT_ASSERT_OK_AND_ASSIGN(auto total, repo->Count(ctx, {}, {}));
  EXPECT_EQ(total, 5);
  // Both bounds count, so rows 2 and 3 are included.
  RT_ASSERT_OK_AND_ASSIGN(auto bounded, repo->Count(ctx, kT0 + 1min, kT0 + 2min));
  EXPECT_EQ(bounded, 2);

  // The lower bound drops row 1, leaving one USER_LOGIN instead of two.
  RT_ASSERT_OK_AND_ASSIGN(auto by_type, repo->GroupCount(ctx, "event_type", kT0 + 1min, {}));
  // A map makes the comparison independent of the order of the groups.
  std::map<std::string, int64_t> types;
  for (const auto& g : by_type) types[g.Key] = g.Count;
  EXPECT_EQ(types, (std::map<std::string, int64_t>{{"ROLE_CREATE", 2}, {"TOOL_RUN", 1}, {"USER_LOGIN", 1}}));
  RT_ASSERT_OK_AND_ASSIGN(auto by_result, repo->GroupCount(ctx, "result", {}, {}));
  std::map<std::string, int64_t> results;
  for (const auto& g : by_result) results[g.Key] = g.Count;
  EXPECT_EQ(results, (std::map<std::string, int64_t>{{"FAILURE", 2}, {"SUCCESS", 3}}));

  // Refused before any statement: a cancelled context would fail a query.
  auto cancelled = ctx.WithCancel();
  cancelled.Cancel();
  auto bad = repo->GroupCount(cancelled, "user_id", {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->Error(), "unsupported audit group column: user_id");
  // A supported column gets past the column check, so this time the cancelled context is what
  // fails.
  auto failed = repo->GroupCount(cancelled, "result", {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()->Error(), "failed to group audit logs by result: context canceled");
}

// Covers deletion by time, deletion together with an archive record, and the listing of archives.
TEST_P(AuditLogRepositoryTest, DeletesAndArchives) {
  auto* tx_repo = dynamic_cast<archiveTxRepo*>(repo.get());
  ASSERT_NE(tx_repo, nullptr);
  model::AuditArchive archive;
  // Without a cutoff both deletions are refused instead of removing every row.
  EXPECT_EQ(::vantri::testing::MustFail(repo->DeleteBefore(ctx, std::nullopt))->Error(), "delete before time cannot be nil");
  EXPECT_EQ(::vantri::testing::MustFail(tx_repo->DeleteArchivedTx(ctx, std::nullopt, 9, archive))->Error(),
            "delete before time cannot be nil");

  PutFive();
  // Rows up to the cutoff and the highest id only: row 4 is newer than the
  // bound id.
  archive.StartTime = kT0;
  archive.EndTime = kT0 + 2min;
  archive.FilePath = "data/archives/a.jsonl";
  archive.Count = 3;
  archive.SizeBytes = 10;
  archive.Product = "ostrel";
  // The time cutoff alone would take rows 1 to 4; a count of 3 shows that the id bound applies
  // too.
  RT_ASSERT_OK_AND_ASSIGN(auto deleted, tx_repo->DeleteArchivedTx(ctx, kT0 + 3min, 3, archive));
  EXPECT_EQ(deleted, 3);
  // The archive record was inserted by the same call, which wrote the new id back into the
  // argument.
  EXPECT_NE(archive.ID, 0u);
  RT_ASSERT_OK_AND_ASSIGN(auto left, repo->GetAll(ctx));
  EXPECT_EQ(IDs(left), (std::vector<uint64_t>{4, 5}));

  // The cutoff is inclusive: row 4 lies exactly on it and goes, row 5 is a minute later and stays.
  RT_ASSERT_OK_AND_ASSIGN(auto n, repo->DeleteBefore(ctx, kT0 + 3min));
  EXPECT_EQ(n, 1);

  model::AuditArchive other;
  other.FilePath = "b.jsonl";
  other.StartTime = other.EndTime = kT0;
  // Dated an hour ahead so that this record is the newer one and must be listed first.
  other.CreatedAt = text::Now() + 1h;
  RT_ASSERT_OK(repo->CreateArchive(ctx, other));
  RT_ASSERT_OK_AND_ASSIGN(auto archives, repo->GetArchives(ctx));
  ASSERT_EQ(archives.size(), 2u);
  EXPECT_EQ(archives[0].FilePath, "b.jsonl");
  EXPECT_FALSE(archives[0].Product);
  EXPECT_EQ(archives[1].Product, "ostrel");
}

// The deletion and the archive record must succeed or fail together.
TEST_P(AuditLogRepositoryTest, ArchiveTransactionRollsBackWhenTheRegistrationFails) {
  PutFive();
  // Without its table the archive record cannot be inserted, which forces the failure inside the
  // transaction.
  RT_ASSERT_OK(db.Exec(ctx, "DROP TABLE audit_archives"));
  model::AuditArchive archive;
  archive.FilePath = "x.jsonl";
  auto* tx_repo = dynamic_cast<archiveTxRepo*>(repo.get());
  // The cutoff and the id bound cover all five rows, so each of them would be gone if the deletion
  // were kept.
  auto r = tx_repo->DeleteArchivedTx(ctx, kT0 + 10min, 5, archive);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error()->Error().starts_with("failed to create audit archive record: ")) << r.error()->Error();
  RT_ASSERT_OK_AND_ASSIGN(auto rows, repo->GetAll(ctx));
  EXPECT_EQ(rows.size(), 5u);
  auto listed = repo->GetArchives(ctx);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error()->Error().starts_with("failed to get audit archives: "));
}

// Checks that CreateBatchTx writes ids back and leaves nothing behind on failure.
TEST_P(AuditLogRepositoryTest, BatchInsertsInOrderAllOrNone) {
  PutFive();
  auto* batch = dynamic_cast<batchCreator*>(repo.get());
  ASSERT_NE(batch, nullptr);
  // The second event is older than the first, so the ids 6 and 7 follow the vector's order and not
  // the time.
  std::vector<model::AuditLog> two = {Event("dave", "A", "SUCCESS", kT0 + 5min), Event("erin", "B", "SUCCESS", kT0)};
  RT_ASSERT_OK(batch->CreateBatchTx(ctx, two));
  EXPECT_EQ(IDs(two), (std::vector<uint64_t>{6, 7}));
  RT_ASSERT_OK_AND_ASSIGN(auto stored, repo->GetByID(ctx, "7"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->UserID, "erin");

  // The third row collides with row 1 after two were inserted: none stays.
  std::vector<model::AuditLog> three = {Event("f", "C", "SUCCESS", kT0), Event("g", "C", "SUCCESS", kT0),
                                        Event("h", "C", "SUCCESS", kT0)};
  three[2].ID = 1;
  ASSERT_FALSE(batch->CreateBatchTx(ctx, three));
  // After a failure the ids are zero, even the 1 that was set by hand.
  EXPECT_EQ(IDs(three), (std::vector<uint64_t>{0, 0, 0}));
  RT_ASSERT_OK_AND_ASSIGN(auto rows, repo->GetAll(ctx));
  EXPECT_EQ(rows.size(), 7u);
}

// A batch appended without reading ids back: numbered in its order after
// the rows before it, all or none, and the ids stay as given.
TEST_P(AuditLogRepositoryTest, AppendedBatchesAreNumberedInOrderAllOrNone) {
  PutFive();
  auto* batch = dynamic_cast<batchCreator*>(repo.get());
  ASSERT_NE(batch, nullptr);
  // More rows than one statement holds, so that several statements run.
  std::vector<model::AuditLog> many;
  // Numbered user names let the stored order be checked row by row.
  for (int i = 0; i < 300; ++i) many.push_back(Event("u" + std::to_string(i), "A", "SUCCESS", kT0 + 1s * i));
  RT_ASSERT_OK(batch->AppendBatchTx(ctx, many));
  EXPECT_EQ(IDs(many), std::vector<uint64_t>(300, 0));
  RT_ASSERT_OK_AND_ASSIGN(auto rows, repo->GetAll(ctx));
  ASSERT_EQ(rows.size(), 305u);
  // Sorted by id first, so the index arithmetic below does not depend on the order GetAll returns.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (size_t i = 0; i < 300; ++i) {
    // Indexes 0 to 4 hold the first five rows; for i = 0, index 5 must hold id 6 and user u0.
    EXPECT_EQ(rows[5 + i].ID, 6 + i);
    EXPECT_EQ(rows[5 + i].UserID, "u" + std::to_string(i));
  }

  std::vector<model::AuditLog> three = {Event("f", "C", "SUCCESS", kT0), Event("g", "C", "SUCCESS", kT0),
                                        Event("h", "C", "SUCCESS", kT0)};
  // Id 1 is taken, so the last row collides and the whole batch must be dropped.
  three[2].ID = 1;
  ASSERT_FALSE(batch->AppendBatchTx(ctx, three));
  RT_ASSERT_OK_AND_ASSIGN(auto after, repo->GetAll(ctx));
  EXPECT_EQ(after.size(), 305u);
}

// Parameterised tests run only for the values a suite is instantiated with, here the database
// dialects.
VT_INSTANTIATE_DIALECTS(AuditLogRepositoryTest);

}  // namespace
}  // namespace vantri::repository
