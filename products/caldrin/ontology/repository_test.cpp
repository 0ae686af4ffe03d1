/*
 * Runs the ontology repository against real database tables and checks what it returns, the exact
 * text of its errors and the rows left behind. The tests share a fixture that supplies the
 * context, the database handle, the repository and helpers that insert types and version rows
 * directly, so a test can start from a version history that the public calls would not easily
 * produce. The main themes are version numbering and merging, the action run life cycle, edit
 * records with their latest-value table and per-type edit versions, and the change-event feed.
 * Several tests make a call fail on purpose and then read the tables back to show that nothing was
 * half written. Others race threads or a forked process against the repository to show that
 * numbers and events stay unique and in order.
 */
#include "products/caldrin/ontology/repository.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <set>
#include <thread>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/ontology/test_util.h"
#include "testing/testdb.h"

namespace vantri::caldrin::ontology {
namespace {

// Both suites add nothing to the fixture. They are separate classes because GoogleTest
// instantiates parameters per suite, so each one can be given its own list of dialects at the end.
class RepoTest : public OntologyDBTest {};
class LatestEditsTest : public OntologyDBTest {};

// Existing version rows (number:status), then one operation; the number it
// yields or its error.
TEST_P(RepoTest, VersionArithmetic) {
  // One row of the table: the starting versions, the operation and its argument, and either the
  // number wanted or the error text. A non-empty err means the operation must fail, and want is
  // then ignored. In the text, %ID% and %TYPE% stand for ids that are known when the case runs.
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, const char*>> rows;
    const char* op;  // draft, strict, lenient, merge_id, rollback
    int64_t arg;     // base version, version number of the draft to merge, or rollback target
    int64_t want;
    const char* err;
  } cases[] = {
      {"draft on empty", {}, "draft", 0, 1, ""},
      {"strict on empty", {}, "strict", 0, 1, ""},
      {"strict base behind", {{1, "merged"}, {2, "merged"}, {3, "merged"}}, "strict", 2, 0,
       "CONFLICT: concurrent modification conflict: base_version 2 does not match main latest merged 3, refresh and retry"},
      {"strict on empty with base", {}, "strict", 1, 0,
       "CONFLICT: concurrent modification conflict: base_version 1 does not match empty main (expected 0), refresh and retry"},
      {"lenient base behind", {{1, "merged"}, {2, "merged"}, {3, "merged"}}, "lenient", 2, 4, ""},
      {"lenient base ahead", {{1, "merged"}, {2, "merged"}, {3, "merged"}}, "lenient", 4, 0,
       "CONFLICT: merge conflict: draft base_version 4 is ahead of main latest merged 3"},
      {"pending below latest skips taken", {{4, "review"}, {5, "merged"}, {6, "merged"}, {7, "draft"}}, "merge_id", 4, 8, ""},
      {"pending above latest keeps its number", {{5, "merged"}, {6, "merged"}, {7, "review"}}, "merge_id", 7, 7, ""},
      {"merged draft cannot merge again", {{1, "merged"}, {2, "merged"}}, "merge_id", 2, 0,
       "INVALID_VERSION_STATE: version %ID% already merged"},
      {"strict with open draft inserts its own row", {{1, "merged"}, {2, "merged"}, {3, "draft"}}, "strict", 2, 4, ""},
      {"rollback", {{1, "merged"}, {2, "merged"}, {3, "merged"}, {4, "merged"}, {5, "merged"}}, "rollback", 2, 6, ""},
      {"rollback with open draft", {{1, "merged"}, {2, "merged"}, {3, "review"}}, "rollback", 1, 4, ""},
      {"rollback to missing", {{1, "merged"}}, "rollback", 9, 0, "NOT_FOUND: version 9 not found for object type %TYPE%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new type for each case keeps the version histories apart, since all cases share one
    // database. The name comes from the position in the table: the first case gets "t0".
    uint64_t type_id = CreateType(std::string("t") + std::to_string(&c - cases));
    std::map<int64_t, uint64_t> ids;
    // Each row claims the number before it as its base, and version 1 has base 0. The row ids are
    // kept because merge_id needs the id of the draft, while the table gives its number.
    for (auto [n, st] : c.rows) ids[n] = InsertVersion(type_id, n, st, n > 1 ? n - 1 : 0);
    // Starts as a failure so that an op string matching none of the branches below fails the case
    // instead of passing unnoticed.
    Result<int64_t> got = Fail(NewError("no op"));
    std::string snap = SnapshotOf(type_id);
    if (std::string(c.op) == "draft") got = repo->CreateDraftVersion(ctx, type_id, snap, "", c.arg, "u");
    if (std::string(c.op) == "strict") got = repo->MergeSnapshotToMainStrict(ctx, type_id, snap, "", c.arg, "u");
    // Version id 0 names no draft, so this merge inserts a row of its own. With 1 to 3 merged and
    // base 2 it yields 4.
    if (std::string(c.op) == "lenient") got = repo->MergeSnapshotToMain(ctx, type_id, snap, "", c.arg, "u", 0);
    // Merges an existing draft by its row id. With 4 in review, 5 and 6 merged and 7 a draft,
    // number 4 lies below the latest merged one, so the row is renumbered to 8, because 7 is
    // taken. With 7 in review above a latest of 6, it keeps 7.
    if (std::string(c.op) == "merge_id") got = repo->MergeSnapshotToMain(ctx, type_id, snap, "", c.arg - 1, "u", ids[c.arg]);
    if (std::string(c.op) == "rollback") got = repo->RollbackToVersion(ctx, type_id, c.arg, "u");
    if (*c.err) {
      ASSERT_FALSE(got);
      std::string want = c.err;
      // The lengths 4 and 6 are those of the placeholders "%ID%" and "%TYPE%" and must change with
      // them.
      if (auto p = want.find("%ID%"); p != std::string::npos) want.replace(p, 4, std::to_string(ids[c.arg]));
      if (auto p = want.find("%TYPE%"); p != std::string::npos) want.replace(p, 6, std::to_string(type_id));
      EXPECT_EQ(got.error()->Error(), want);
      continue;
    }
    ASSERT_TRUE(got) << got.error()->Error();
    EXPECT_EQ(*got, c.want);
    auto v = repo->GetVersionByNumber(ctx, type_id, *got);
    ASSERT_TRUE(v && *v);
    EXPECT_EQ((*v)->Status, std::string(c.op) == "draft" ? "draft" : "merged");
    for (auto [n, st] : c.rows) {  // other rows keep their number and status
      // The merged draft is the one row allowed to change: its status moves to "merged" and its
      // number may move too.
      if (std::string(c.op) == "merge_id" && n == c.arg) continue;
      auto o = repo->GetVersionByID(ctx, ids[n]);
      EXPECT_EQ((*o)->Version, n);
      EXPECT_EQ((*o)->Status, st);
    }
    // Every operation but the draft writes to main, so the type itself must carry the new number.
    // A draft leaves the main tables as they were, which is why it is left out here.
    if (std::string(c.op) != "draft") {
      auto t = repo->GetObjectTypeByID(ctx, type_id);
      EXPECT_EQ((*t)->Version, *got);
    }
  }
}

// A rollback appends a version rather than removing the later ones. Going back to 2 from a history
// of 1 to 5 yields 6, with the snapshot of 2 copied unchanged.
TEST_P(RepoTest, RollbackKeepsTargetSnapshotAndRecordsItsDiff) {
  uint64_t type_id = CreateType("order");
  for (int64_t n = 1; n <= 5; ++n) InsertVersion(type_id, n, "merged", n - 1);
  auto v2 = repo->GetVersionByNumber(ctx, type_id, 2);
  auto n = repo->RollbackToVersion(ctx, type_id, 2, "alice");
  ASSERT_TRUE(n);
  auto v6 = repo->GetVersionByNumber(ctx, type_id, 6);
  // The base is 5, the latest merged version the rollback was applied on, and not the target 2,
  // which is recorded in the diff instead.
  EXPECT_EQ((*v6)->BaseVersion, 5);
  EXPECT_EQ((*v6)->Snapshot, (*v2)->Snapshot);
  EXPECT_EQ((*v6)->ChangeDiff,
            R"({"schema_version":"1.0","changes":[{"kind":"object_type","op":"rollback","api_name":"order","after":{"target_version":2}}]})");
  EXPECT_EQ((*v6)->CreatedBy, "alice");
}

// Creates a type with one child of each kind, then merges a new snapshot over it. Applying a
// snapshot replaces the child rows, so the ids of properties and actions do not survive a merge
// and must not be kept as lasting references.
TEST_P(RepoTest, CreateWithSnapshotAndApplyRenewsChildIDs) {
  OntologyObjectType t{.Name = "order", .DisplayName = "Order", .PkColumn = "id"};
  std::vector<OntologyProperty> props = {{.Name = "id", .DataType = "text", .IsPrimaryKey = true}};
  std::vector<OntologyLink> links = {{.Name = "self", .Cardinality = "1:1"}};
  std::vector<OntologyAction> actions = {{.Name = "close"}};
  auto n = repo->CreateObjectTypeWithSnapshot(ctx, t, props, links, actions);
  ASSERT_TRUE(n) << n.error()->Error();
  // The caller set the single PkColumn; the list form is filled in on the passed object, as is the
  // source id of the link, which could not be known before the type had an id.
  EXPECT_EQ(t.PkColumns, R"(["id"])");
  EXPECT_EQ(links[0].SourceObjectTypeID, t.ID);
  auto v1 = repo->GetVersionByNumber(ctx, t.ID, 1);
  EXPECT_EQ((*v1)->ChangeDiff,
            R"({"schema_version":"1.0","changes":[{"kind":"object_type","op":"add","api_name":"order"},{"kind":"property","op":"add","api_name":"id"},{"kind":"link","op":"add","api_name":"self"},{"kind":"action","op":"add","api_name":"close"}]})");
  // Deprecated stays deprecated; a link of another source is stored under the type.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE ontology_object_types SET status = 'deprecated' WHERE id = ?", {t.ID}));
  auto full = repo->GetFullDefinition(ctx, t.ID);
  ASSERT_TRUE(full);
  // An id that is not this type's, to show that the merge stores the link under the type being
  // merged whatever the snapshot says.
  full->links[0].SourceObjectTypeID = 999;
  // Base 1 is the version that creation recorded, so the strict merge accepts it and yields 2. The
  // merge must not bring the deprecated type back to life.
  auto m = repo->MergeSnapshotToMainStrict(ctx, t.ID, EncodeSnapshot(*full), "", 1, "system");
  ASSERT_TRUE(m) << m.error()->Error();
  auto after = repo->GetFullDefinition(ctx, t.ID);
  EXPECT_EQ(after->object_type->Status, "deprecated");
  EXPECT_EQ(after->object_type->Version, 2);
  EXPECT_NE(after->properties[0].ID, props[0].ID);
  EXPECT_NE(after->actions[0].ID, actions[0].ID);
  EXPECT_EQ(after->links[0].SourceObjectTypeID, t.ID);
}

TEST_P(RepoTest, DeleteVersionOnlyOwnAndOpen) {
  uint64_t a = CreateType("a"), b = CreateType("b");
  uint64_t va = InsertVersion(a, 1, "draft", 0);
  uint64_t merged = InsertVersion(a, 2, "merged", 0);
  OntologyApproval ap{.VersionID = va, .ApproverID = "u", .Decision = "approve"};
  ASSERT_TRUE(repo->CreateApproval(ctx, ap));
  // The version exists and is open but belongs to type a, so asking under type b deletes nothing.
  // The count on the next line shows that its approval was kept as well.
  EXPECT_FALSE(*repo->DeleteVersion(ctx, b, va));
  EXPECT_EQ(*repo->CountApprovals(ctx, va, "approve"), 1);
  EXPECT_FALSE(*repo->DeleteVersion(ctx, a, merged));
  EXPECT_TRUE(*repo->DeleteVersion(ctx, a, va));
  // The approvals go with their version, so no decision is left pointing at a deleted row.
  EXPECT_EQ(*repo->CountApprovals(ctx, va, "approve"), 0);
  auto st = repo->UpdateVersionStatus(ctx, 987654, "review");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "NOT_FOUND: version 987654 not found");
}

TEST_P(RepoTest, StatusTransitionsAreConditional) {
  uint64_t a = CreateType("a");
  uint64_t merged = InsertVersion(a, 1, "merged", 0);
  uint64_t review = InsertVersion(a, 2, "review", 1);
  // The row is "merged", not "review", so the update matches nothing. That is a plain false and
  // not an error: it means another request got there first.
  EXPECT_FALSE(*repo->TransitionVersionStatus(ctx, merged, "review", "draft"));
  EXPECT_EQ((*repo->GetVersionByID(ctx, merged))->Status, "merged");
  EXPECT_TRUE(*repo->TransitionVersionStatus(ctx, review, "review", "draft"));
  EXPECT_EQ((*repo->GetVersionByID(ctx, review))->Status, "draft");
  ASSERT_TRUE(repo->SubmitVersion(ctx, review, R"({"min_approvals":0,"self_approval":true})"));
  EXPECT_FALSE(repo->SubmitVersion(ctx, review, "{}"));  // no longer a draft
}

TEST_P(RepoTest, ListObjectTypesPagingAndRID) {
  CreateType("a");
  CreateType("b");
  // An empty rid together with a padded name exercises the fallback on read: the RID is built from
  // the trimmed name, so " a " gives "object-type:a".
  ASSERT_TRUE(db.Exec(ctx, "UPDATE ontology_object_types SET rid = '', name = ' a ' WHERE name = 'a'"));
  // Limit, offset and the rows wanted out of two. A limit of 0 or below does not cut the list, a
  // negative offset counts as none, and an offset works without a limit: {0, 1} skips one row and
  // returns the other.
  for (auto [limit, offset, want] : std::vector<std::tuple<int64_t, int64_t, size_t>>{{0, 0, 2}, {-1, -1, 2}, {1, 0, 1}, {0, 1, 1}}) {
    auto v = repo->ListObjectTypes(ctx, "", limit, offset);
    EXPECT_EQ(v->size(), want);
  }
  EXPECT_EQ(repo->ListObjectTypes(ctx, "", 0, 0)->at(0).RID, "object-type:a");
  uint64_t id = repo->ListObjectTypes(ctx, "", 0, 0)->at(0).ID;
  // The lookup depends on the static type of the id, not its value: 64-bit integers of either sign
  // are accepted, while the same number as text or as a 32-bit integer finds nothing.
  EXPECT_TRUE(*repo->GetByID(ctx, static_cast<int64_t>(id)));
  EXPECT_TRUE(*repo->GetByID(ctx, static_cast<unsigned long>(id)));
  EXPECT_FALSE(*repo->GetByID(ctx, std::to_string(id)));
  EXPECT_FALSE(*repo->GetByID(ctx, static_cast<int32_t>(id)));
}

TEST_P(RepoTest, ActionRuns) {
  // The quote in the key checks that the error text escapes it. The status is left unset here and
  // comes back as "pending".
  ActionRun r{.ActionName = "close", .ObjectTypeID = 1, .IdempotencyKey = "k\"1"};
  ASSERT_TRUE(repo->CreateActionRun(ctx, r));
  EXPECT_GT(r.ID, 0u);
  EXPECT_EQ(r.Status, "pending");
  // Action, type and status all differ from the first run, so the refusal must rest on the key
  // alone.
  ActionRun again{.ActionName = "other", .ObjectTypeID = 2, .IdempotencyKey = "k\"1", .Status = "success"};
  auto st = repo->CreateActionRun(ctx, again);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "ACTION_IDEMPOTENT_REPLAY: idempotency key \"k\\\"1\" already processed");
  ASSERT_TRUE(repo->MarkActionRunFailed(ctx, r.ID, "E1", R"({"ok":false})"));
  // A success mark after a failed one also clears the error code, so a finished run does not carry
  // a stale "E1".
  ASSERT_TRUE(repo->MarkActionRunSuccess(ctx, r.ID, R"({"ok":true})"));
  auto got = repo->GetActionRunByID(ctx, r.ID);
  EXPECT_EQ((*got)->Status, "success");
  EXPECT_EQ((*got)->ErrorCode, "");
  EXPECT_EQ((*got)->ResultJSON, R"({"ok":true})");
  EXPECT_FALSE(*repo->GetActionRunByID(ctx, 424242));
}

// Numbers run per object within a type and are shared by its properties: "a", "b", "a" on object
// 42 give 1, 2, 3, while object 43, and object 42 of type 8, start again at 1.
TEST_P(RepoTest, EditNumberingAndLatestValues) {
  auto edit = [&](uint64_t type, const char* obj, const char* prop, const char* val) {
    OntologyEdit e{.ObjectTypeID = type, .ObjectID = obj, .PropertyAPIName = prop, .NewValue = val};
    EXPECT_TRUE(repo->CreateEditRecord(ctx, e));
    return e.ObjectVersion;
  };
  EXPECT_EQ(edit(7, "42", "a", "1"), 1);
  EXPECT_EQ(edit(7, "42", "b", "2"), 2);
  EXPECT_EQ(edit(7, "42", "a", "3"), 3);
  EXPECT_EQ(edit(7, "43", "a", "4"), 1);
  // An edit without an object id does not start at 1 like a new object. It gets 4, one above the
  // highest number in type 7, which is the 3 of object 42.
  EXPECT_EQ(edit(7, "", "a", "5"), 4);
  EXPECT_EQ(edit(8, "42", "a", "6"), 1);
  auto vals = repo->GetLatestEditValues(ctx, 7, {"42", "43"});
  ASSERT_TRUE(vals);
  std::set<std::string> got;
  for (const auto& e : *vals) got.insert(e.ObjectID + "." + e.PropertyAPIName + "=" + e.NewValue);
  EXPECT_EQ(got, (std::set<std::string>{"42.a=3", "42.b=2", "43.a=4"}));
  EXPECT_TRUE(repo->GetLatestEditValues(ctx, 7, {})->empty());
  // The latest edit of a type is its last record, here the one without an object id. The later
  // edit of type 8 does not count.
  EXPECT_EQ((*repo->GetLatestEdit(ctx, 7))->NewValue, "5");
}

// Edits of one object written at once by two processes (two instances of
// the program, each with its own handle): every edit gets its own number,
// 1 to n.
TEST_P(RepoTest, EditsOfOneObjectOnTwoInstancesAreNumberedOnce) {
  if (GetParam() == db::Dialect::SQLite) GTEST_SKIP() << "one process owns a SQLite file";
  constexpr int kEach = 40;
  // Returns the number of failed writes, at most 40, so the child can pass it on as its exit code.
  // The name hides the POSIX write inside this test, hence the "::" on the call below.
  auto write = [](OntologyRepository& r, int from) {
    int failed = 0;
    for (int i = 0; i < kEach; ++i) {
      OntologyEdit e{.ObjectTypeID = 7, .ObjectID = "42", .PropertyAPIName = "a", .NewValue = std::to_string(from + i)};
      if (!r.CreateEditRecord(ctx::Background(), e)) ++failed;
    }
    return failed;
  };
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    // The child opens its own handle, because a database connection inherited through fork would
    // be shared with the parent and mix up both their protocols.
    auto other = NewOntologyRepository(SecondHandle());
    OntologyEdit probe{.ObjectTypeID = 8, .ObjectID = "1", .PropertyAPIName = "a", .NewValue = "0"};
    // The probe proves the connection works before the parent is released. It uses another type
    // and object, so it does not disturb the numbers counted for object 42. Code 100 cannot be
    // mistaken for a count of failed writes. _exit skips the exit handlers and static destructors
    // copied from the parent.
    if (!other->CreateEditRecord(ctx::Background(), probe)) _exit(100);  // connected
    (void)!::write(ready[1], "r", 1);
    close(ready[1]);
    _exit(write(*other, 100));
  }
  // The parent must drop its copy of the write end; otherwise, if the child died early, the read
  // below would wait for ever instead of seeing end of file.
  close(ready[1]);
  char c = 0;
  // Waits until the child is connected, so that the two loops overlap rather than run one after
  // the other.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  EXPECT_EQ(write(*repo, 0), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto rows = db.Query(ctx, "SELECT object_version FROM ontology_edits WHERE object_id = '42' ORDER BY object_version");
  ASSERT_TRUE(rows) << ErrorText(rows.error());
  std::vector<int64_t> numbers, want(2 * kEach);
  for (const auto& r : *rows) numbers.push_back(db::ToInt(r[0]).value_or(-1));
  // Wants exactly 1 to 80. A duplicate, a gap or a failed write would each make the sorted list
  // differ.
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(numbers, want);
}

// The overlay's table holds one row per (object, property) pair, the value
// of its highest edit; migration folds in edit records it does not hold
// (a table new to an old database, records an older process wrote).
TEST_P(LatestEditsTest, OneRowPerPairKeptWithTheRecordsAndCaughtUpByMigration) {
  auto edit = [&](const char* obj, const char* prop, const char* val) {
    OntologyEdit e{.ObjectTypeID = 7, .ObjectID = obj, .PropertyAPIName = prop, .NewValue = val};
    ASSERT_TRUE(repo->CreateEditRecord(ctx, e));
  };
  for (int i = 0; i < 5; ++i) edit("42", "a", std::to_string(i).c_str());
  edit("42", "b", "\"x\"");
  edit("43", "a", "9");
  auto pairs = [&] {
    // EXPECT and not ASSERT, since a fatal GoogleTest assertion can be used only in a function
    // returning void. The -1 matches no real count.
    auto n = db::Count<OntologyEditLatest>(ctx, db, "object_type_id = ?", {7});
    EXPECT_TRUE(n);
    return n ? *n : -1;
  };
  auto latest = [&] {
    std::set<std::string> got;
    auto vals = repo->GetLatestEditValues(ctx, 7, {"42", "43"});
    EXPECT_TRUE(vals);
    if (vals)
      for (const auto& e : *vals) got.insert(e.ObjectID + "." + e.PropertyAPIName + "=" + e.NewValue);
    return got;
  };
  const std::set<std::string> want{"42.a=4", "42.b=\"x\"", "43.a=9"};
  // Seven records were written, five of them for 42.a, but they cover three pairs.
  EXPECT_EQ(pairs(), 3);
  EXPECT_EQ(latest(), want);
  // A record written without the table, then the table emptied as a new one is.
  OntologyEdit old{.ObjectTypeID = 7, .ObjectID = "43", .PropertyAPIName = "a", .NewValue = "10", .ObjectVersion = 9};
  // Inserts the record directly, past the repository, so the latest-value table does not learn of
  // it until the migration folds it in and 43.a moves from 9 to 10.
  ASSERT_TRUE(db::Insert(ctx, db, old));
  ASSERT_TRUE(AutoMigrate(ctx, db));
  EXPECT_EQ(latest(), (std::set<std::string>{"42.a=4", "42.b=\"x\"", "43.a=10"}));
  // With the table empty, the migration has to rebuild it from all eight records and end with the
  // same three pairs.
  ASSERT_TRUE(db.Exec(ctx, "DELETE FROM ontology_edit_latest"));
  ASSERT_TRUE(AutoMigrate(ctx, db));
  EXPECT_EQ(pairs(), 3);
  EXPECT_EQ(latest(), (std::set<std::string>{"42.a=4", "42.b=\"x\"", "43.a=10"}));
}

// A run's success mark, edit records and change event commit together or
// not at all.
TEST_P(LatestEditsTest, CompletedRunWritesItsRowsInOneTransaction) {
  ActionRun run{.ActionName = "close", .ObjectTypeID = 7, .IdempotencyKey = "k1"};
  ASSERT_TRUE(repo->CreateActionRun(ctx, run));
  ObjectChangeEvent taken{.ObjectTypeID = 7, .ObjectID = "1"};
  ASSERT_TRUE(repo->PublishObjectChange(ctx, taken));
  std::vector<OntologyEdit> edits{{.ObjectTypeID = 7, .ObjectID = "1", .PropertyAPIName = "a", .NewValue = "1"},
                                  {.ObjectTypeID = 7, .ObjectID = "1", .PropertyAPIName = "b", .NewValue = "2"}};
  // An event whose id is taken fails the transaction.
  ObjectChangeEvent clash{.ID = taken.ID, .ObjectTypeID = 7, .ObjectID = "1"};
  // The mark and the edits are valid; the event alone fails, and it must take the others down with
  // it. The checks that follow find the run pending and both tables empty for type 7.
  EXPECT_FALSE(repo->CompleteActionRun(ctx, run.ID, R"({"rows_affected":1})", edits, &clash));
  EXPECT_EQ((*repo->GetActionRunByID(ctx, run.ID))->Status, "pending");
  EXPECT_EQ(*db::Count<OntologyEdit>(ctx, db, "object_type_id = ?", {7}), 0);
  EXPECT_EQ(*db::Count<OntologyEditLatest>(ctx, db, "object_type_id = ?", {7}), 0);
  // The ids are reset after the failure, the event's included. This is what lets the same objects
  // be passed again below: the event then gets a fresh id instead of clashing once more.
  EXPECT_EQ(edits[0].ID, 0u);
  EXPECT_EQ(clash.ID, 0u);
  ASSERT_TRUE(repo->CompleteActionRun(ctx, run.ID, R"({"rows_affected":1})", edits, &clash));
  auto got = *repo->GetActionRunByID(ctx, run.ID);
  EXPECT_EQ(got->Status, "success");
  EXPECT_EQ(got->ResultJSON, R"({"rows_affected":1})");
  EXPECT_EQ(edits[0].ObjectVersion, 1);
  EXPECT_EQ(edits[1].ObjectVersion, 2);
  EXPECT_EQ(*db::Count<OntologyEditLatest>(ctx, db, "object_type_id = ?", {7}), 2);
  EXPECT_GT(clash.ID, taken.ID);
  // One event after the first: the failed attempt left none behind.
  EXPECT_EQ(repo->ListObjectChangeEvents(ctx, taken.ID, 10)->size(), 1u);
}

// Every write of a type's latest values moves that type's edit version
// in its transaction, and no other type's; a run that fails moves none.
TEST_P(LatestEditsTest, EditVersionsMoveWithTheirTypesWrites) {
  // Reads the edit versions of types 7 and 8 as a pair, so each check also shows that the other
  // type did not move.
  auto versions = [&] {
    auto a = repo->GetEditVersion(ctx, 7), b = repo->GetEditVersion(ctx, 8);
    EXPECT_TRUE(a && b);
    return std::pair{a ? *a : -1, b ? *b : -1};
  };
  EXPECT_EQ(versions(), std::pair(int64_t{0}, int64_t{0}));
  OntologyEdit one{.ObjectTypeID = 7, .ObjectID = "1", .PropertyAPIName = "a", .NewValue = "1"};
  ASSERT_TRUE(repo->CreateEditRecord(ctx, one));
  EXPECT_EQ(versions(), std::pair(int64_t{1}, int64_t{0}));
  ActionRun run{.ActionName = "close", .ObjectTypeID = 8, .IdempotencyKey = "k1"};
  ASSERT_TRUE(repo->CreateActionRun(ctx, run));
  ObjectChangeEvent taken{.ObjectTypeID = 8, .ObjectID = "1"};
  ASSERT_TRUE(repo->PublishObjectChange(ctx, taken));
  std::vector<OntologyEdit> edits{{.ObjectTypeID = 8, .ObjectID = "1", .PropertyAPIName = "a", .NewValue = "1"},
                                  {.ObjectTypeID = 8, .ObjectID = "2", .PropertyAPIName = "a", .NewValue = "2"}};
  ObjectChangeEvent clash{.ID = taken.ID, .ObjectTypeID = 8, .ObjectID = "1"};
  EXPECT_FALSE(repo->CompleteActionRun(ctx, run.ID, "{}", edits, &clash));
  EXPECT_EQ(versions(), std::pair(int64_t{1}, int64_t{0}));
  ASSERT_TRUE(repo->CompleteActionRun(ctx, run.ID, "{}", edits, nullptr));
  // The two edits touch two objects, yet the version of type 8 goes from 0 to 1: it counts the
  // transaction, not the records.
  EXPECT_EQ(versions(), std::pair(int64_t{1}, int64_t{1}));
  // A record folded in by migration.
  OntologyEdit old{.ObjectTypeID = 7, .ObjectID = "1", .PropertyAPIName = "a", .NewValue = "3", .ObjectVersion = 9};
  ASSERT_TRUE(db::Insert(ctx, db, old));
  ASSERT_TRUE(AutoMigrate(ctx, db));
  EXPECT_EQ(versions(), std::pair(int64_t{2}, int64_t{1}));
  // A second migration finds nothing to fold in and must leave the versions alone, or each start
  // would make readers think the values had changed.
  ASSERT_TRUE(AutoMigrate(ctx, db));
  EXPECT_EQ(versions(), std::pair(int64_t{2}, int64_t{1}));
}

TEST_P(RepoTest, ChangeEventListingBounds) {
  for (int i = 0; i < 230; ++i) {
    ObjectChangeEvent e{.ObjectTypeID = 1, .ObjectID = std::to_string(i)};
    ASSERT_TRUE(repo->PublishObjectChange(ctx, e));
  }
  auto first = repo->ListObjectChangeEvents(ctx, 0, 0);
  // A limit of 0 gives a default page of 50, and 1000 is cut to 200.
  EXPECT_EQ(first->size(), 50u);
  EXPECT_EQ(repo->ListObjectChangeEvents(ctx, 0, 1000)->size(), 200u);
  // The first id minus one plus 200 is the id of the 200th event, so 30 of the 230 remain. This
  // relies on the ids being consecutive.
  auto all = repo->ListObjectChangeEvents(ctx, first->at(0).ID - 1 + 200, 200);
  ASSERT_EQ(all->size(), 30u);
  EXPECT_TRUE(repo->ListObjectChangeEvents(ctx, all->back().ID, 10)->empty());
  // Ids past the largest stored one find nothing, however large.
  for (uint64_t after : {uint64_t{1} << 63, ~uint64_t{0}}) {
    auto page = repo->ListObjectChangeEvents(ctx, after, 10);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->empty()) << after;
  }
}

TEST_P(RepoTest, ConcurrentMergesOfOneDraftOnlyOneWins) {
  uint64_t type_id = CreateType("order");
  InsertVersion(type_id, 1, "merged", 0);
  uint64_t draft = InsertVersion(type_id, 2, "review", 1);
  std::string snap = SnapshotOf(type_id);
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      auto r = repo->MergeSnapshotToMain(ctx, type_id, snap, "", 1, "u", draft);
      // An error with any other code is counted in neither total, so the sums below would fail and
      // show it.
      if (r) ++ok;
      else if (ierr::HasCode(r.error(), "INVALID_VERSION_STATE")) ++refused;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  // Still two versions: the winner took over the draft's row and the losers inserted nothing.
  EXPECT_EQ(repo->ListVersions(ctx, type_id)->size(), 2u);
}

// Two drafts of one type merged at the same moment: the second was built on
// main as it stood before the first landed and must not overwrite it.
TEST_P(RepoTest, MergeBuiltOnAnOlderMainIsRefused) {
  uint64_t type_id = CreateType("order");
  InsertVersion(type_id, 1, "merged", 0);
  uint64_t a = InsertVersion(type_id, 2, "review", 1), b = InsertVersion(type_id, 3, "review", 1);
  std::string snap = SnapshotOf(type_id);
  // The last argument is the main version the snapshot was built from. The first merge moves main
  // from 1 to 2, so the second, also built on 1, is refused.
  ASSERT_TRUE(repo->MergeSnapshotToMain(ctx, type_id, snap, "", 1, "u", a, 1));
  auto stale = repo->MergeSnapshotToMain(ctx, type_id, snap, "", 1, "u", b, 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error()->Error(),
            "CONFLICT: concurrent modification conflict: main latest merged version moved from 1 to 2 during the "
            "merge, refresh and retry");
  // The refused draft is still in review, so it can be merged again once rebuilt.
  EXPECT_EQ((*repo->GetVersionByID(ctx, b))->Status, "review");
  EXPECT_EQ((*repo->GetLatestMergedVersion(ctx, type_id))->Version, 2);
  // Naming the current main is enough: base version 1 is behind 2, which a lenient merge allows.
  // Number 3 is above the latest merged one, so the draft keeps it.
  auto fresh = repo->MergeSnapshotToMain(ctx, type_id, snap, "", 1, "u", b, 2);
  ASSERT_TRUE(fresh) << fresh.error()->Error();
  EXPECT_EQ(*fresh, 3);
}

// The reader pages on by the last id it saw. If an event became visible after one with a higher
// id, the reader would already be past it and miss it for good; this test would then find it
// missing from the ids seen.
TEST_P(RepoTest, ChangeFeedReaderNeverSkipsAnEvent) {
  constexpr int kWriters = 4, kEach = 40;
  std::atomic<bool> done{false};
  std::vector<uint64_t> seen;
  std::thread reader([&] {
    uint64_t after = 0;
    while (true) {
      // The flag must be read before the query. If it was already set, all writers had finished,
      // so an empty page means the end. Read afterwards, it could hide events published between
      // the query and the check.
      bool finished = done.load();
      auto page = repo->ListObjectChangeEvents(ctx, after, 200);
      ASSERT_TRUE(page);
      for (const auto& e : *page) {
        seen.push_back(e.ID);
        after = e.ID;
      }
      if (finished && page->empty()) break;
    }
  });
  std::vector<std::thread> ws;
  for (int w = 0; w < kWriters; ++w)
    ws.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        ObjectChangeEvent e{.ObjectTypeID = 1, .ObjectID = std::to_string(w * 1000 + i)};
        EXPECT_TRUE(repo->PublishObjectChange(ctx, e));
      }
    });
  for (auto& w : ws) w.join();
  done = true;
  reader.join();
  auto all = db::Find<ObjectChangeEvent>(ctx, db, "", {}, {.order_by = "id"});
  ASSERT_EQ(all->size(), static_cast<size_t>(kWriters * kEach));
  std::vector<uint64_t> ids;
  for (const auto& e : *all) ids.push_back(e.ID);
  // Compares the order as well as the contents, so a skipped, repeated or misplaced event fails.
  EXPECT_EQ(seen, ids);
}

VT_INSTANTIATE_ONTOLOGY_DIALECTS(RepoTest);
// A parameterised suite runs no tests until it is instantiated. These tests run once per dialect,
// and the last argument turns the dialect into the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Dialects, LatestEditsTest,
                         ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres, db::Dialect::MySQL),
                         vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::caldrin::ontology
