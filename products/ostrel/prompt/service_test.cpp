/*
 * Exercises a versioned prompt template store through its service, once per database dialect, and
 * the template, token and seed helpers without a database. The fixture migrates the prompts table
 * and builds the service on the same database handle, so a test can act through the service and
 * then read the raw rows to see version numbers and active flags. Failures are reduced to a code
 * and detail pair, which makes refusals comparable as plain values. The waiting tests hold a
 * transaction open, start a service call in a second thread, wait until it blocks, then commit and
 * join before they look at the result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "products/ostrel/prompt/prompt.h"
#include "testing/testdb.h"

namespace vantri::ostrel::prompt {
namespace {

using namespace std::chrono_literals;

// The code and detail of a failure.
std::pair<std::string, std::string> coded(const Error& err) {
  // An error of another type comes back as "uncoded" with its whole text, so a comparison with an
  // expected code fails and prints what really happened.
  auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(err);
  return q ? std::pair{q->Code, q->Detail} : std::pair{std::string("uncoded"), ErrorText(err)};
}

// Success maps to "ok", so one EXPECT_EQ covers both outcomes without touching error() on a good
// result. Status values go through it too.
template <class T>
std::pair<std::string, std::string> failure(const Result<T>& r) {
  if (r) return {"ok", ""};
  return coded(r.error());
}

class PromptServiceTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or a fatal assertion in the base SetUp returns from that function alone, so it has to
    // be checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db::Migrate<model::Prompt>(ctx, db));
    // The service shares the fixture's db, so rows that tests write by hand are rows it works on.
    svc = NewService(db, log::Logger(std::make_shared<log::MemorySink>()));
  }

  // Uses EXPECT because ASSERT needs a function returning void. After a failure the caller goes on
  // with a default Prompt, and its own checks report the rest.
  Prompt MustCreate(const std::string& name, const std::string& content = "v1 {{.Question}}") {
    auto p = svc->Create(ctx, {.Name = name, .Content = content, .ModelFamily = "", .Description = ""});
    EXPECT_TRUE(p) << ErrorText(p.error());
    return p ? *p : Prompt{};
  }
  // A failed ASSERT here leaves this helper only; the calling test is marked failed but continues.
  void MustUpdate(const std::string& name, const std::string& content) {
    auto p = svc->Update(ctx, name, {.Content = content, .ModelFamily = "", .Description = ""});
    ASSERT_TRUE(p) << ErrorText(p.error());
  }
  // (version, active) of every row of the name, highest first.
  std::vector<std::pair<int64_t, bool>> Rows(const std::string& name) {
    std::vector<std::pair<int64_t, bool>> out;
    // Reads the table directly, not through the service, so inactive versions show as stored. The
    // descending order lets tests write the expected list literally, such as {{2, true}, {1,
    // false}}.
    auto rows = db::Find<Prompt>(ctx, db, "name = ?", {name}, {.order_by = "version DESC"});
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& p : *rows) out.emplace_back(p.Version, p.Active);
    return out;
  }

  // True once another session's write on prompts waits for a lock
  // (PostgreSQL, MySQL); SQLite shows none: a short pause instead.
  bool WaitForABlockedWrite() {
    // On SQLite the return value proves nothing: true means that 200 ms have passed, not that a
    // write is waiting.
    if (dialect() == db::Dialect::SQLite) {
      std::this_thread::sleep_for(200ms);
      return true;
    }
    // The MySQL text contains "prompts" itself, so it would count its own process entry; excluding
    // "processlist" removes it. The idle session that holds the locks runs no statement, so its
    // info is NULL and does not match.
    const char* waiting = dialect() == db::Dialect::Postgres
                              ? "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                              : "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE '%prompts%' "
                                "AND info NOT LIKE '%processlist%'";
    // Polls up to 500 times with 10 ms between, so at least five seconds, then gives up with
    // false. The test then fails its expectation but still commits and releases the other thread.
    for (int i = 0; i < 500; ++i) {
      auto row = db.QueryRow(ctx, waiting);
      if (row) {
        // The count is accepted as an integer or as text, where anything but "0" means a waiter.
        auto as_int = db::ToInt((*row)[0]);
        auto as_text = db::ToText((*row)[0]);
        if (as_int ? *as_int > 0 : (as_text && *as_text != "0")) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<PromptService> svc;
};

// Create strips surrounding blanks before it stores the name, starts at version 1 as active, and
// fills in a default for an empty model family.
TEST_P(PromptServiceTest, CreateTrimsTheNameAndRefusesBadOnes) {
  auto p = MustCreate("  sales_summary \t");
  EXPECT_EQ(p.Name, "sales_summary");
  EXPECT_EQ(p.Version, 1);
  EXPECT_TRUE(p.Active);
  EXPECT_EQ(p.ModelFamily, "deepseek");
  EXPECT_NE(p.ID, 0u);

  // The last case conflicts because the name was created above, so that call must stay ahead of
  // the loop. Blank names and blank content, even a lone newline between spaces, count as empty.
  struct Case {
    CreateRequest req;
    std::string code, detail;
  } cases[] = {
      {{"sales-summary", "x", "", ""}, "INVALID_REQUEST", "模板名仅允许字母、数字、下划线"},
      {{"销售", "x", "", ""}, "INVALID_REQUEST", "模板名仅允许字母、数字、下划线"},
      {{"   ", "x", "", ""}, "INVALID_REQUEST", "模板名不能为空"},
      {{"n", " \n ", "", ""}, "INVALID_REQUEST", "模板内容不能为空"},
      {{"sales_summary", "other", "", ""}, "CONFLICT", "模板 \"sales_summary\" 已存在，请使用 PUT 更新"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.req.Name);
    EXPECT_EQ(failure(svc->Create(ctx, k.req)), (std::pair{k.code, k.detail}));
  }
  // The detail ends with the parser's own message, so the test pins just the prefix. The row check
  // afterwards shows that a template that does not parse is not stored.
  auto broken = svc->Create(ctx, {"t", "{{.Question", "", ""});
  ASSERT_FALSE(broken);
  EXPECT_EQ(coded(broken.error()).first, "INVALID_TEMPLATE");
  EXPECT_TRUE(coded(broken.error()).second.starts_with("模板解析失败: ")) << coded(broken.error()).second;
  EXPECT_EQ(Rows("t").size(), 0u);
}

// After versions 1 to 3 and a rollback to 1, the next number is 4: it follows the highest version,
// not the active one. Counting from the active one would give 2, which is already taken.
TEST_P(PromptServiceTest, UpdateAfterARollbackAddsTheNextVersionAsTheOnlyActiveOne) {
  ASSERT_TRUE(svc->Create(ctx, {"n", "v1", "qwen", "first"}));
  MustUpdate("n", "v2");
  MustUpdate("n", "v3");
  ASSERT_TRUE(svc->Rollback(ctx, "n", 1));
  auto p = svc->Update(ctx, "n", {.Content = "v4", .ModelFamily = "", .Description = ""});
  ASSERT_TRUE(p) << ErrorText(p.error());
  EXPECT_EQ(p->Version, 4);
  EXPECT_EQ(p->ModelFamily, "qwen");  // carried over
  EXPECT_EQ(p->Description, "");      // not carried over
  EXPECT_EQ(Rows("n"), (std::vector<std::pair<int64_t, bool>>{{4, true}, {3, false}, {2, false}, {1, false}}));
  auto active = svc->GetActive(ctx, "n");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Content, "v4");
  EXPECT_EQ(failure(svc->Update(ctx, "nope", {"x", "", ""})),
            (std::pair<std::string, std::string>{"NOT_FOUND", "模板 \"nope\" 不存在"}));
}

// The active version cannot be deleted, since the name would be left with no version to serve. The
// refusal and the unknown version are told apart by their codes.
TEST_P(PromptServiceTest, VersionsAreDeletedOnlyWhenInactive) {
  MustCreate("n");
  MustUpdate("n", "v2");
  MustUpdate("n", "v3");
  EXPECT_EQ(failure(svc->DeleteVersion(ctx, "n", 3)),
            (std::pair<std::string, std::string>{
                "CONFLICT", "版本 3 是模板 \"n\" 的当前生效版本，不可删除；请先回滚到其它版本，或删除整个模板"}));
  EXPECT_EQ(failure(svc->DeleteVersion(ctx, "n", 9)),
            (std::pair<std::string, std::string>{"NOT_FOUND", "模板 \"n\" 的版本 9 不存在"}));
  // Moving the active flag to 2 is what makes 3 deletable. With 3 gone the highest number is 2, so
  // the following update becomes version 3 again: a version number is not a lasting identity.
  ASSERT_TRUE(svc->Rollback(ctx, "n", 2));
  ASSERT_TRUE(svc->DeleteVersion(ctx, "n", 3));
  // The highest number is free again.
  MustUpdate("n", "again");
  EXPECT_EQ(Rows("n"), (std::vector<std::pair<int64_t, bool>>{{3, true}, {2, false}, {1, false}}));
}

// Version 2 is already active after the update, so the rollback must succeed and return it while
// leaving both rows as they are.
TEST_P(PromptServiceTest, RollbackToTheActiveVersionChangesNothing) {
  MustCreate("n");
  MustUpdate("n", "v2");
  auto p = svc->Rollback(ctx, "n", 2);
  ASSERT_TRUE(p) << ErrorText(p.error());
  EXPECT_TRUE(p->Active);
  EXPECT_EQ(p->Content, "v2");
  EXPECT_EQ(Rows("n"), (std::vector<std::pair<int64_t, bool>>{{2, true}, {1, false}}));
  EXPECT_EQ(failure(svc->Rollback(ctx, "n", 7)),
            (std::pair<std::string, std::string>{"NOT_FOUND", "模板 \"n\" 的版本 7 不存在"}));
}

// The names are created in reverse order to show that the list is sorted by name. For alpha it
// must hold version 2, the active one, and not 3, the highest.
TEST_P(PromptServiceTest, ListKeepsTheActiveVersionOfEachName) {
  MustCreate("zeta");
  MustCreate("alpha");
  MustUpdate("alpha", "a2");
  MustUpdate("alpha", "a3");
  ASSERT_TRUE(svc->Rollback(ctx, "alpha", 2));
  auto list = svc->List(ctx);
  ASSERT_TRUE(list) << ErrorText(list.error());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "alpha");
  EXPECT_EQ((*list)[0].Version, 2);
  EXPECT_EQ((*list)[1].Name, "zeta");
  auto versions = svc->ListVersions(ctx, "alpha");
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 3u);
  EXPECT_EQ((*versions)[0].Version, 3);
  // Deleting a name removes its whole history: a second delete and a version listing both answer
  // that it does not exist.
  ASSERT_TRUE(svc->Delete(ctx, "alpha"));
  EXPECT_EQ(failure(svc->Delete(ctx, "alpha")),
            (std::pair<std::string, std::string>{"NOT_FOUND", "模板 \"alpha\" 不存在"}));
  EXPECT_EQ(failure(svc->ListVersions(ctx, "alpha")),
            (std::pair<std::string, std::string>{"NOT_FOUND", "模板 \"alpha\" 不存在"}));
}

// Names no row can hold are unknown on every database, never a database
// error (PostgreSQL refuses to compare text with NUL or broken UTF-8).
TEST_P(PromptServiceTest, OddNamesAreUnknown) {
  MustCreate("n");
  // The NUL case passes its length because the literal alone would end at the NUL. "%" would match
  // under LIKE, and "n " and "N" would match "n" under a collation that ignores trailing blanks or
  // case.
  for (const std::string& name : {std::string("n\0x", 3), std::string("\xff\xfe"), std::string("n'--"),
                                 std::string("%"), std::string("n "), std::string("N")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failure(svc->GetActive(ctx, name)).first, "NOT_FOUND");
    EXPECT_EQ(failure(svc->Update(ctx, name, {"x", "", ""})).first, "NOT_FOUND");
    EXPECT_EQ(failure(svc->Delete(ctx, name)).first, "NOT_FOUND");
    EXPECT_EQ(failure(svc->ListVersions(ctx, name)).first, "NOT_FOUND");
    EXPECT_EQ(failure(svc->DeleteVersion(ctx, name, 1)).first, "NOT_FOUND");
    EXPECT_EQ(failure(svc->Rollback(ctx, name, 1)).first, "NOT_FOUND");
    EXPECT_EQ(failure(svc->Compile(ctx, name, {})).first, "NOT_FOUND");
  }
  // The loop also ran updates, deletes and rollbacks, so this shows that none of them reached the
  // row "n" through a similar name.
  EXPECT_EQ(Rows("n"), (std::vector<std::pair<int64_t, bool>>{{1, true}}));
}

TEST_P(PromptServiceTest, CompileRendersTheActiveVersion) {
  // The three placeholders cover a given value, a known name with no value, which renders as empty
  // text, and an unknown name, which renders as <no value>.
  MustCreate("n", "Q={{.Question}} S={{.ColumnSynonyms}} X={{.Foo}}");
  auto out = svc->Compile(ctx, "n", {{"Question", "销售额多少 by city"}});
  ASSERT_TRUE(out) << ErrorText(out.error());
  EXPECT_EQ(out->Name, "n");
  EXPECT_EQ(out->Version, 1);
  EXPECT_EQ(out->RenderedContent, "Q=销售额多少 by city S= X=<no value>");
  // Seven words, plus five Han characters divided by four and rounded down to one, make 8.
  EXPECT_EQ(out->EstimatedTokens, 8);  // Q by city S X no value, 5 Han / 4
  EXPECT_EQ(failure(svc->Compile(ctx, "missing", {})),
            (std::pair<std::string, std::string>{"NOT_FOUND", "模板 \"missing\" 不存在或尚无激活版本"}));
  // Parses, fails when run.
  MustUpdate("n", "{{index .Question 5}}");
  // Without variables Question is empty text, so index 5 is out of range and the failure comes
  // from rendering.
  auto bad = svc->Compile(ctx, "n", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(coded(bad.error()).first, "INVALID_TEMPLATE");
  EXPECT_TRUE(coded(bad.error()).second.starts_with("模板渲染失败: ")) << coded(bad.error()).second;
}

// Updates of one name at once: each either adds the next version or fails
// on the unique index; one version is active in the end.
TEST_P(PromptServiceTest, ConcurrentUpdatesKeepOneActiveVersion) {
  MustCreate("n");
  constexpr int kWriters = 8;
  std::atomic<int> ok{0};
  // Sized up front, so each thread writes its own element and no lock is needed. The success
  // counter is shared by the threads and therefore atomic.
  std::vector<std::string> codes(kWriters);
  std::vector<std::thread> writers;
  // The index is captured by value because the loop variable has moved on by the time a thread
  // runs.
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      auto p = svc->Update(ctx, "n", {"w" + std::to_string(i), "", ""});
      codes[static_cast<size_t>(i)] = failure(p).first;
      if (p) ++ok;
    });
  // The codes and the rows may be read only after all writers are joined.
  for (auto& t : writers) t.join();
  // Each reads the newest version under the name's lock: none is refused.
  for (const auto& c : codes) EXPECT_EQ(c, "ok");
  auto rows = Rows("n");
  ASSERT_EQ(ok.load(), kWriters);
  ASSERT_EQ(rows.size(), static_cast<size_t>(1 + kWriters));
  int active = 0;
  // Newest first, the nine rows must be versions 9 down to 1: rows[0] is 9 - 0 and rows[8] is 9 -
  // 8. A gap or a duplicate breaks this.
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first, static_cast<int64_t>(rows.size() - i));
    // A bool adds 0 or 1, so the sum is the number of active rows.
    active += rows[i].second;
  }
  EXPECT_EQ(active, 1);
  EXPECT_TRUE(rows[0].second);
}

// A rollback that waits on an update's transaction sees the version that
// update inserted: the name keeps one active version.
TEST_P(PromptServiceTest, ARollbackWaitingOnAnUpdateLeavesOneActiveVersion) {
  if (dialect() == db::Dialect::SQLite) GTEST_SKIP() << "SQLite runs one write transaction at a time";
  MustCreate("n");
  MustUpdate("n", "v2");
  // Plays the part of an update by hand: it clears the active flags and inserts version 3 as
  // active, but keeps the transaction open so the rollback meets its locks.
  auto tx = db.Begin(ctx);
  ASSERT_TRUE(tx) << ErrorText(tx.error());
  ASSERT_TRUE(tx->Exec(ctx, "UPDATE prompts SET active = ? WHERE name = ?", {false, "n"}));
  Prompt v3;
  v3.Name = "n";
  v3.Version = 3;
  v3.Content = "v3";
  v3.Active = true;
  ASSERT_TRUE(db::Insert(ctx, *tx, v3));
  // Starts as a failure so that a thread that never assigns it cannot pass for a successful
  // rollback.
  Result<Prompt> rolled = Fail(NewError("not run"));
  std::thread rollback([&] { rolled = svc->Rollback(ctx, "n", 1); });
  // Commit only once the rollback waits for the rows.
  EXPECT_TRUE(WaitForABlockedWrite());
  // The commit releases the rollback, and rolled may be read only after the join.
  ASSERT_TRUE(tx->Commit());
  rollback.join();
  ASSERT_TRUE(rolled) << ErrorText(rolled.error());
  // Version 3 did not exist for others when the rollback began. Had the rollback cleared just the
  // rows it saw then, 3 and 1 would both be active here.
  EXPECT_EQ(Rows("n"), (std::vector<std::pair<int64_t, bool>>{{3, false}, {2, false}, {1, true}}));
}

// A rollback to a version deleted while it waited keeps the name's active
// version and answers that the version is gone.
TEST_P(PromptServiceTest, ARollbackToAVersionDeletedMeanwhileChangesNothing) {
  MustCreate("n");
  MustUpdate("n", "v2");
  auto tx = db.Begin(ctx);
  ASSERT_TRUE(tx) << ErrorText(tx.error());
  // Removes the rollback's target without committing, while version 2 stays active.
  ASSERT_TRUE(tx->Exec(ctx, "DELETE FROM prompts WHERE name = ? AND version = ?", {"n", 1}));
  Result<Prompt> rolled = Fail(NewError("not run"));
  std::thread rollback([&] { rolled = svc->Rollback(ctx, "n", 1); });
  EXPECT_TRUE(WaitForABlockedWrite());
  ASSERT_TRUE(tx->Commit());
  rollback.join();
  EXPECT_EQ(failure(rolled), (std::pair<std::string, std::string>{"NOT_FOUND", "模板 \"n\" 的版本 1 不存在"}));
  // Clearing the flags and then finding no version 1 would leave the name without an active
  // version. Row 2 still being active shows that nothing of the failed rollback was kept.
  EXPECT_EQ(Rows("n"), (std::vector<std::pair<int64_t, bool>>{{2, true}}));
}

// A version made active while its delete waited is kept, and the delete
// says why.
TEST_P(PromptServiceTest, ADeleteOfAVersionMadeActiveMeanwhileIsRefused) {
  MustCreate("n");
  MustUpdate("n", "v2");
  auto tx = db.Begin(ctx);
  ASSERT_TRUE(tx) << ErrorText(tx.error());
  // Moves the flag from version 2 to version 1 in two steps that become visible together at the
  // commit. To the waiting delete, version 1 was inactive when it started.
  ASSERT_TRUE(tx->Exec(ctx, "UPDATE prompts SET active = ? WHERE name = ?", {false, "n"}));
  ASSERT_TRUE(tx->Exec(ctx, "UPDATE prompts SET active = ? WHERE name = ? AND version = ?", {true, "n", 1}));
  Status deleted = Fail(NewError("not run"));
  std::thread del([&] { deleted = svc->DeleteVersion(ctx, "n", 1); });
  EXPECT_TRUE(WaitForABlockedWrite());
  ASSERT_TRUE(tx->Commit());
  del.join();
  // The delete has to judge the flag as it stands after the wait. An answer based on an earlier
  // read would remove the active row.
  EXPECT_EQ(failure(deleted).first, "CONFLICT") << failure(deleted).second;
  EXPECT_EQ(Rows("n"), (std::vector<std::pair<int64_t, bool>>{{2, false}, {1, true}}));
}

// Seeding looks at whether the table has any row, not at which names are present, so a deleted
// seed does not come back while another template remains.
TEST_P(PromptServiceTest, SeedingFillsOnlyAnEmptyTable) {
  const log::Logger logger(std::make_shared<log::MemorySink>());
  ASSERT_TRUE(SeedTemplates(ctx, db, logger));
  auto list = svc->List(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  for (const auto& seed : seedPrompts()) {
    SCOPED_TRACE(seed.Name);
    auto p = svc->GetActive(ctx, seed.Name);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Version, 1);
    EXPECT_EQ(p->ModelFamily, "deepseek");
    EXPECT_EQ(p->Description, seed.Description);
    EXPECT_EQ(p->Content, seed.Content);
  }
  // A second start, and a table holding only another template, seed nothing.
  ASSERT_TRUE(SeedTemplates(ctx, db, logger));
  // Two of the three seeds are removed, so the next call finds one row and must leave the count at
  // 1.
  ASSERT_TRUE(svc->Delete(ctx, "text2sql_main"));
  ASSERT_TRUE(svc->Delete(ctx, "agent_plan"));
  ASSERT_TRUE(SeedTemplates(ctx, db, logger));
  auto n = db::Count<Prompt>(ctx, db, "");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
}

// Covers both ways seeding can fail: the dropped table breaks the count, and the second table lets
// the count give 0 but refuses the first insert.
TEST_P(PromptServiceTest, SeedingFailureIsADatabaseError) {
  ASSERT_TRUE(db.Exec(ctx, "DROP TABLE prompts"));
  auto st = SeedTemplates(ctx, db, log::Logger(std::make_shared<log::MemorySink>()));
  ASSERT_FALSE(st);
  EXPECT_EQ(coded(st.error()).first, "DB_ERROR");
  EXPECT_TRUE(coded(st.error()).second.starts_with("统计 prompts 表失败: ")) << coded(st.error()).second;
  // A table whose content column refuses the inserts.
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE prompts (id integer, name varchar(20), version integer, content varchar(8), "
                           "active boolean, model_family varchar(20), description text, created_at varchar(40), "
                           "updated_at varchar(40), CHECK (length(content) < 8))"));
  st = SeedTemplates(ctx, db, log::Logger(std::make_shared<log::MemorySink>()));
  ASSERT_FALSE(st);
  // The detail names text2sql_main because it is the first seed to be inserted.
  EXPECT_EQ(coded(st.error()).first, "DB_ERROR");
  EXPECT_TRUE(coded(st.error()).second.starts_with("初始化模板 text2sql_main 失败: ")) << coded(st.error()).second;
}

// Runs the TEST_P cases above per dialect; the plain TEST cases below need no database.
VT_INSTANTIATE_DIALECTS(PromptServiceTest);

TEST(RenderTemplate, PlaceholdersVariablesAndErrors) {
  struct Case {
    std::string body;
    Variables vars;
    std::string want;
  } cases[] = {
      {"{{.Question}} {{.Foo}}", {{"Question", "hi"}}, "hi <no value>"},
      {"{{.ColumnSynonyms}}", {}, ""},
      {"{{.Foo}}", {{"Foo", "given"}}, "given"},
      // Values are text, never read again as a template.
      {"[{{.Question}}]", {{"Question", "{{.SecurityHints}}"}}, "[{{.SecurityHints}}]"},
      {"{{if .Question}}q{{else}}none{{end}}", {}, "none"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    auto out = RenderTemplate(k.body, k.vars);
    ASSERT_TRUE(out) << ErrorText(out.error());
    EXPECT_EQ(*out, k.want);
  }
  EXPECT_FALSE(RenderTemplate("{{.Question", {}));
  EXPECT_FALSE(validateTemplate("{{.Question"));
  EXPECT_FALSE(validateTemplate("{{define \"x\"}}{{end}}"));
  // Validation only parses, so an index that can fail solely at run time passes here and is
  // refused by the render on the next line.
  EXPECT_TRUE(validateTemplate("{{index .Question 5}}"));
  EXPECT_FALSE(RenderTemplate("{{index .Question 5}}", {}));
}

// A template that writes without end stops at the engine's output bound.
TEST(RenderTemplate, OutputIsBounded) {
  // Twenty copies of a 1 MiB value make 20 MiB, past the 16 MiB bound, from a template of 260
  // bytes.
  const std::string big(1 << 20, 'x');
  std::string body;
  for (int i = 0; i < 20; ++i) body += "{{.Question}}";
  auto out = RenderTemplate(body, {{"Question", big}});
  EXPECT_FALSE(out);
  // A huge field width may be refused or cut down by the engine. Both are accepted, as long as the
  // output stays within 16 MiB.
  auto wide = RenderTemplate("{{printf \"%0999999999d\" 1}}", {});
  if (wide) {
    EXPECT_LE(wide->size(), size_t{16} << 20);
  }
}

// The estimate is the number of ASCII letter or digit runs plus a quarter of the Han characters,
// rounded down. "a_b-c 1.5" splits into a, b, c, 1 and 5; "ünïcode ok" gives n, code and ok. Kana
// and broken bytes count for nothing.
TEST(EstimateTokens, WordsAndHan) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"SELECT name FROM t", 4},
      {"销售额汇", 1},
      {"三个字", 0},
      {"八个汉字八个汉字", 2},
      {"a_b-c 1.5", 5},
      {"ünïcode ok", 3},
      {"こんにちは", 0},
      {"\xff\xfe", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(EstimateTokens(k.text), k.want);
  }
}

// The cases are matched to the seeds by position, so reordering the seeds means reordering this
// table. The fragments include headings directly followed by their placeholder, which pins the two
// together.
TEST(SeedPrompts, BodiesCarryTheirHeadingsAndPlaceholders) {
  struct Case {
    std::string name;
    std::vector<std::string> parts;
  } cases[] = {
      {"text2sql_main",
       {"## 规则", "## 输出规范（硬性）", "## 相关表结构\n{{.TableSchemas}}", "## 安全注意\n{{.SecurityHints}}",
        "\n---\n", "用户问题: {{.Question}}", "输出格式要求"}},
      {"intent_recognition",
       {"## 意图类别", "data_query", "analysis", "knowledge_qa", "visualization", "## 可用的数据源\n{{.KnowledgeContext}}",
        "## 历史对话上下文\n{{.HistoryContext}}", "## 用户问题\n{{.Question}}", "intent", "confidence",
        "data_source"}},
      {"agent_plan",
       {"## 用户目标\n{{.Question}}", "## 可用工具\n{{.KnowledgeContext}}", "## 历史对话上下文\n{{.HistoryContext}}",
        "## 安全提示\n{{.SecurityHints}}", "## 参考示例\n{{.FewShotExamples}}", "steps", "tool", "description",
        "parameters"}},
  };
  // Must be fatal, because the loop and the last check index the seeds.
  ASSERT_EQ(seedPrompts().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& seed = seedPrompts()[i];
    SCOPED_TRACE(seed.Name);
    EXPECT_EQ(seed.Name, cases[i].name);
    const std::string body = seed.Content;
    for (const auto& part : cases[i].parts) EXPECT_NE(body.find(part), std::string::npos) << part;
    EXPECT_TRUE(validateTemplate(body));
    // Rendering with no variables turns a known placeholder into empty text and an unknown one
    // into <no value>, so this finds a misspelled placeholder in a seed.
    auto out = RenderTemplate(body, {});
    ASSERT_TRUE(out) << ErrorText(out.error());
    EXPECT_EQ(out->find("<no value>"), std::string::npos);
  }
  // Eleven numbered rules.
  const std::string main = seedPrompts()[0].Content;
  EXPECT_NE(main.find("\n11. "), std::string::npos);
  EXPECT_EQ(main.find("\n12. "), std::string::npos);
}

}  // namespace
}  // namespace vantri::ostrel::prompt
